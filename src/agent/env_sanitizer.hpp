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

// A variable that carries a credential: a name ending in _KEY, _TOKEN,
// _SECRET or _PASS, or in PASSWORD, PASSWD, PWD, APIKEY, PAT or CREDENTIALS
// with or without the "_" (or one of those words alone; PWD and OLDPWD, the
// shell's working folders, excepted), SSHPASS, or a variable of a model provider the
// application speaks to (ASCII letter case ignored). Commands the model asks
// to run never see these.
bool is_credential_env_var(std::string_view name);

// The value with the user information of a URL ("scheme://user:password@")
// taken out: "postgres://u:p@db/x" becomes "postgres://db/x". Any other
// value is returned unchanged.
std::string without_url_credentials(std::string_view value);

// The environment without its credential entries, and every URL-valued
// entry (a proxy variable's also without its scheme) without its user
// information.
std::map<std::string, std::string> remove_credential_env(std::map<std::string, std::string> env);

// A variable that leads to the user's desktop session: its bus, its X or
// Wayland display and their cookies, its session manager, its ssh and gpg
// agents, its accessibility bus, its sound server.
bool is_session_env_var(std::string_view name);

// The environment without its session entries.
std::map<std::string, std::string> remove_session_env(std::map<std::string, std::string> env);

// The first dangerous variable the command assigns before its program word,
// as written; nothing when the program word comes first or an assignment is
// malformed.
std::optional<std::string> find_dangerous_env_assignment(std::string_view command);

}  // namespace dovize::agent
