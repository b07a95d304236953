// Environment variables that make a child's interpreter, shell, editor,
// version-control hooks, compiler or dynamic loader run extra code, or that
// weaken TLS: their names, their removal from a child's environment, and the
// test for a command that sets one in front of its program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dovize::agent {

// The blocked names, or the prefixes DYLD_, LD_ and BASH_FUNC_ (ASCII letter
// case ignored).
bool is_dangerous_env_var(std::string_view name);

// The environment without its dangerous entries.
std::map<std::string, std::string> sanitize_child_env(std::map<std::string, std::string> env);

// A variable that carries a credential: a name ending in _KEY, _API_KEY,
// _TOKEN, _SECRET, _PASSWORD or _PASS (or one of those words alone), or a
// variable of a model provider the application speaks to (ASCII letter case
// ignored). Commands the model asks to run never see these.
bool is_credential_env_var(std::string_view name);

// The environment without its credential entries.
std::map<std::string, std::string> remove_credential_env(std::map<std::string, std::string> env);

// The first dangerous variable the command assigns before its program word,
// as written; nothing when the program word comes first or an assignment is
// malformed.
std::optional<std::string> find_dangerous_env_assignment(std::string_view command);

}  // namespace dovize::agent
