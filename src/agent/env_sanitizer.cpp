#include "agent/env_sanitizer.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"

namespace dovize::agent {
namespace {

constexpr std::array<std::string_view, 39> kBlockedNames = {
    "NODE_OPTIONS",
    "NODE_PATH",
    "PYTHONHOME",
    "PYTHONPATH",
    "PYTHONSTARTUP",
    "PYTHONBREAKPOINT",
    "BASH_ENV",
    "ENV",
    "SHELLOPTS",
    "PS4",
    "PROMPT_COMMAND",
    "IFS",
    "GIT_EDITOR",
    "GIT_EXTERNAL_DIFF",
    "GIT_SEQUENCE_EDITOR",
    "GIT_EXEC_PATH",
    "GIT_SSH",
    "GIT_SSH_COMMAND",
    "GIT_ASKPASS",
    "GIT_HOOK_PATH",
    "GIT_TEMPLATE_DIR",
    "EDITOR",
    "VISUAL",
    "SUDO_EDITOR",
    "SUDO_ASKPASS",
    "NODE_TLS_REJECT_UNAUTHORIZED",
    "SSLKEYLOGFILE",
    "CC",
    "CXX",
    "CFLAGS",
    "LDFLAGS",
    "RUSTC_WRAPPER",
    "DOTNET_STARTUP_HOOKS",
    "SHELL",
    "GCONV_PATH",
    "VIMINIT",
    "EXINIT",
    "GVIMINIT",
    "EMACSLOADPATH",
};

constexpr std::array<std::string_view, 3> kBlockedPrefixes = {"DYLD_", "LD_", "BASH_FUNC_"};

constexpr std::array<std::string_view, 6> kCredentialSuffixes = {"_KEY",    "_API_KEY",  "_TOKEN",
                                                                 "_SECRET", "_PASSWORD", "_PASS"};
// The providers' own variables: keys, tokens, organisation and project ids,
// base addresses and credential files of the services the settings name.
constexpr std::array<std::string_view, 22> kProviderPrefixes = {
    "OPENAI_",   "AZURE_OPENAI_", "ANTHROPIC_", "CLAUDE_", "GEMINI_",   "GOOGLE_API_", "GOOGLE_GENAI_", "DEEPSEEK_",
    "MOONSHOT_", "KIMI_",         "DASHSCOPE_", "QWEN_",   "ZHIPU",     "MINIMAX_",    "SILICONFLOW_",  "VOLC",
    "ARK_",      "OPENROUTER_",   "MIMO_",      "OLLAMA_", "LMSTUDIO_", "CODEX_",
};
constexpr std::array<std::string_view, 1> kProviderNames = {"GOOGLE_APPLICATION_CREDENTIALS"};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// The words of the text, split at Unicode white space.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  for (;;) {
    text = unicode::trim_start(text);
    if (text.empty()) return;
    std::size_t end = 0;
    while (end < text.size()) {
      std::string_view rest = text.substr(end);
      if (unicode::trim_start(rest).size() != rest.size()) break;
      ++end;
    }
    if (!f(text.substr(0, end))) return;
    text.remove_prefix(end);
  }
}

}  // namespace

bool is_dangerous_env_var(std::string_view name) {
  std::string upper = ascii_upper(name);
  if (std::find(kBlockedNames.begin(), kBlockedNames.end(), upper) != kBlockedNames.end()) return true;
  return std::any_of(kBlockedPrefixes.begin(), kBlockedPrefixes.end(),
                     [&](std::string_view p) { return upper.starts_with(p); });
}

bool is_credential_env_var(std::string_view name) {
  const std::string upper = ascii_upper(name);
  for (std::string_view suffix : kCredentialSuffixes)
    if (upper.ends_with(suffix) || upper == suffix.substr(1)) return true;
  if (std::find(kProviderNames.begin(), kProviderNames.end(), upper) != kProviderNames.end()) return true;
  return std::any_of(kProviderPrefixes.begin(), kProviderPrefixes.end(),
                     [&](std::string_view p) { return upper.starts_with(p); });
}

std::map<std::string, std::string> remove_credential_env(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& entry) { return is_credential_env_var(entry.first); });
  return env;
}

std::map<std::string, std::string> sanitize_child_env(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& entry) { return is_dangerous_env_var(entry.first); });
  return env;
}

std::optional<std::string> find_dangerous_env_assignment(std::string_view command) {
  std::optional<std::string> found;
  for_each_word(command, [&](std::string_view word) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = word.substr(0, eq);
    if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
    if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
    if (is_dangerous_env_var(name)) {
      found = std::string(name);
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace dovize::agent
