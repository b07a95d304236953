/*
 * Tests environment variable names against fixed tables for three groups, those that make a child
 * run other code, those that carry credentials and those that lead to the desktop session, and
 * filters an environment by each. Each test of a whole variable name upper-cases it first, so the
 * tables must hold upper-case entries. The three filters take the map by value and return what is
 * left; the credential one also rewrites values it keeps. The check of a command line applies the
 * first test to the assignments in front of its program word.
 */
#include "agent/env_sanitizer.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"

namespace dovize::agent {
namespace {

// Compared with the whole name, so a short entry such as ENV or CC does not catch ENVIRONMENT or
// CCACHE_DIR.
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

// The array's size must equal the number of entries: a spare slot would hold an empty view, and
// every name starts with that. LDFLAGS does not begin with "LD_", which is why it stands among the
// whole names.
constexpr std::array<std::string_view, 3> kBlockedPrefixes = {"DYLD_", "LD_", "BASH_FUNC_"};

constexpr std::array<std::string_view, 4> kCredentialSuffixes = {"_KEY", "_TOKEN", "_SECRET", "_PASS"};
// Words that end a credential's name whether or not a "_" comes before them
// (PGPASSWORD, MYSQL_PWD, SOME_APIKEY, GH_PAT).
constexpr std::array<std::string_view, 6> kCredentialEndings = {"PASSWORD", "PASSWD", "PWD",
                                                                "APIKEY",   "PAT",    "CREDENTIALS"};
// Whole names of well-known credentials that no ending gives away (sshpass's
// password).
constexpr std::array<std::string_view, 1> kCredentialNames = {"SSHPASS"};
// The shell's working folders, which end in PWD without being passwords.
constexpr std::array<std::string_view, 2> kWorkingFolderNames = {"PWD", "OLDPWD"};

// Compared whole as well. XDG_ACTIVATION_TOKEN also ends in _TOKEN, so the credential filter takes
// it out too.
constexpr std::array<std::string_view, 19> kSessionNames = {
    "DBUS_SESSION_BUS_ADDRESS",
    "DBUS_STARTER_ADDRESS",
    "DBUS_STARTER_BUS_TYPE",
    "DISPLAY",
    "XAUTHORITY",
    "XAUTHLOCALHOSTNAME",
    "WAYLAND_DISPLAY",
    "WAYLAND_SOCKET",
    "SESSION_MANAGER",
    "SSH_AUTH_SOCK",
    "SSH_AGENT_PID",
    "GPG_AGENT_INFO",
    "GNOME_KEYRING_CONTROL",
    "GNOME_KEYRING_PID",
    "AT_SPI_BUS_ADDRESS",
    "DESKTOP_STARTUP_ID",
    "XDG_ACTIVATION_TOKEN",
    "PULSE_SERVER",
    "PULSE_COOKIE",
};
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
  // Only the bytes a to z change, so the result does not depend on the locale and UTF-8 sequences
  // come through intact.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A proxy variable's value may leave out the scheme ("user:pw@proxy:3128"),
// which curl and others read as http://.
bool is_proxy_env_var(std::string_view name) { return ascii_upper(name).ends_with("PROXY"); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// The words of the text, split at Unicode white space.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  // The callback gets one word at a time and returns false to stop the walk; text that is empty or
  // all white space never reaches it.
  for (;;) {
    text = unicode::trim_start(text);
    if (text.empty()) return;
    std::size_t end = 0;
    while (end < text.size()) {
      std::string_view rest = text.substr(end);
      // White space may take several bytes, so a word's end is found by trying to trim at each
      // position: when the rest gets shorter, white space begins there.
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
  // Cutting the "_" off the suffix lets the bare word match too: API_KEY and KEY are credentials,
  // MONKEY is not.
  for (std::string_view suffix : kCredentialSuffixes)
    if (upper.ends_with(suffix) || upper == suffix.substr(1)) return true;
  if (std::find(kCredentialNames.begin(), kCredentialNames.end(), upper) != kCredentialNames.end()) return true;
  // PWD and OLDPWD skip only the endings, which would otherwise match them through "PWD"; the
  // provider tests below still run for them.
  if (std::find(kWorkingFolderNames.begin(), kWorkingFolderNames.end(), upper) == kWorkingFolderNames.end())
    for (std::string_view ending : kCredentialEndings)
      if (upper.ends_with(ending)) return true;
  if (std::find(kProviderNames.begin(), kProviderNames.end(), upper) != kProviderNames.end()) return true;
  // ZHIPU and VOLC carry no "_" in the table, so they match whatever follows them, while the other
  // prefixes need theirs.
  return std::any_of(kProviderPrefixes.begin(), kProviderPrefixes.end(),
                     [&](std::string_view p) { return upper.starts_with(p); });
}

// Cuts the text between "://" and the last "@" of the authority, and copies everything else byte
// for byte without decoding it.
std::string without_url_credentials(std::string_view value) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  const std::size_t colon = value.find("://");
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(value[0])) return std::string(value);
  for (char c : value.substr(0, colon))
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::string(value);
  const std::size_t authority = colon + 3;
  std::size_t end = value.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = value.size();
  const std::size_t at = value.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, authority)) + std::string(value.substr(authority + at + 1));
}

std::map<std::string, std::string> remove_credential_env(std::map<std::string, std::string> env) {
  // Whole entries go first, so the loop below rewrites only the values that stay.
  std::erase_if(env, [](const auto& entry) { return is_credential_env_var(entry.first); });
  for (auto& [name, value] : env) {
    if (is_proxy_env_var(name) && value.find("://") == std::string::npos)
      value = without_url_credentials("x://" + value).substr(4);
    else
      value = without_url_credentials(value);
  }
  return env;
}

bool is_session_env_var(std::string_view name) {
  return std::find(kSessionNames.begin(), kSessionNames.end(), ascii_upper(name)) != kSessionNames.end();
}

std::map<std::string, std::string> remove_session_env(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& entry) { return is_session_env_var(entry.first); });
  return env;
}

std::map<std::string, std::string> sanitize_child_env(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& entry) { return is_dangerous_env_var(entry.first); });
  return env;
}

std::optional<std::string> find_dangerous_env_assignment(std::string_view command) {
  std::optional<std::string> found;
  // Returning true moves on to the next word and false ends the search. "A=1 LD_PRELOAD=x ls"
  // passes over A and finds LD_PRELOAD; "ls LD_PRELOAD=x" ends at ls with nothing found.
  for_each_word(command, [&](std::string_view word) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = word.substr(0, eq);
    // A shell assignment needs a name of letters, digits and "_" that does not start with a digit;
    // a word such as "=x" or "1A=x" therefore counts as the program word.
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
