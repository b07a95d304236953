#include "agent/env_sanitizer.hpp"

#include <gtest/gtest.h>

using namespace dovize::agent;

TEST(EnvSanitizer, DangerousNames) {
  for (auto name : {"NODE_OPTIONS", "node_options", "Ld_Preload", "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
                    "BASH_FUNC_x%%", "SSLKEYLOGFILE", "GIT_SSH_COMMAND", "EMACSLOADPATH", "Shell"})
    EXPECT_TRUE(is_dangerous_env_var(name)) << name;
  for (auto name : {"LD", "DYLD", "PATH", "HOME", "BASH_FUNC", "NODE", "LANG"})
    EXPECT_FALSE(is_dangerous_env_var(name)) << name;
}

TEST(EnvSanitizer, KeepsOnlyHarmlessEntries) {
  auto kept = sanitize_child_env({{"Path", "/bin"}, {"SSLKEYLOGFILE", "/tmp/k"}, {"GIT_SSH_COMMAND", "x"}});
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"Path", "/bin"}}));
}

TEST(EnvSanitizer, LeadingAssignments) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"A=1 B=2 PYTHONPATH=/x python a.py", "PYTHONPATH"}, {"node_options=--x node a.js", "node_options"},
      {"python a.py PYTHONPATH=/x", std::nullopt},         {"1A=2 NODE_OPTIONS=x node", std::nullopt},
      {"A-B=1 NODE_OPTIONS=x node", std::nullopt},         {"=1 NODE_OPTIONS=x", std::nullopt},
      {"A=1\u3000LD_PRELOAD=/x.so ls", "LD_PRELOAD"},      {"", std::nullopt},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(find_dangerous_env_assignment(command), expected) << command;
}

TEST(EnvSanitizer, CredentialNames) {
  for (auto name : {"OPENAI_API_KEY", "openai_api_key", "AWS_SECRET_ACCESS_KEY", "GITHUB_TOKEN", "DB_PASSWORD",
                    "SMTP_PASS", "CLIENT_SECRET", "TOKEN", "ANTHROPIC_AUTH_TOKEN", "OPENAI_BASE_URL", "GEMINI_MODEL",
                    "DASHSCOPE_WORKSPACE", "GOOGLE_APPLICATION_CREDENTIALS", "AZURE_OPENAI_ENDPOINT",
                    // Credentials under other names: the word ends the name with or without a "_".
                    "PGPASSWORD", "MYSQL_PWD", "SSHPASS", "SOME_APIKEY", "GH_PAT", "ftp_passwd", "AWS_CREDENTIALS",
                    "PASSWORD", "APIKEY"})
    EXPECT_TRUE(is_credential_env_var(name)) << name;
  for (auto name : {"PATH", "HOME", "KEYBOARD", "MONKEY", "BYPASS", "TOKENIZERS_PARALLELISM", "DISPLAY", "LANG",
                    "DOVIZE_SANDBOX_HARMLESS", "PWD", "OLDPWD", "PASSWORD_STORE_DIR", "CREDENTIALS_FILE"})
    EXPECT_FALSE(is_credential_env_var(name)) << name;
  auto kept = remove_credential_env({{"PATH", "/bin"}, {"OPENAI_API_KEY", "sk"}, {"X_TOKEN", "t"}});
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
}

TEST(EnvSanitizer, UrlValuesLoseTheirUserPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://app:s3cret@db.example:5432/main", "postgres://db.example:5432/main"},
      {"http://user:pw@proxy.example:3128", "http://proxy.example:3128"},
      {"https://token@github.com/o/r.git?x=1", "https://github.com/o/r.git?x=1"},
      {"socks5h://u:p:q@@h:1", "socks5h://h:1"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"http://example.com?q=a@b#c@d", "http://example.com?q=a@b#c@d"},
      {"mailto:me@example.com", "mailto:me@example.com"},
      {"me@example.com", "me@example.com"},
      {"1http://u:p@h", "1http://u:p@h"},
      {"", ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(without_url_credentials(value), expected) << value;
  auto kept = remove_credential_env({{"DATABASE_URL", "mysql://root:pw@127.0.0.1/db"},
                                     {"PGPASSWORD", "pw"},
                                     {"https_proxy", "http://u:p@proxy:3128/"},
                                     {"PWD", "/home/u"},
                                     {"ALL_PROXY", "u:p@socks.example:1080"},
                                     {"NOTE", "u:p@host"}});
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"ALL_PROXY", "socks.example:1080"},
                                                      {"DATABASE_URL", "mysql://127.0.0.1/db"},
                                                      {"NOTE", "u:p@host"},
                                                      {"PWD", "/home/u"},
                                                      {"https_proxy", "http://proxy:3128/"}}));
}

TEST(EnvSanitizer, SessionNames) {
  auto kept = remove_session_env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus"},
                                  {"DISPLAY", ":0"},
                                  {"WAYLAND_DISPLAY", "wayland-0"},
                                  {"XAUTHORITY", "/run/user/1/xauth"},
                                  {"SSH_AUTH_SOCK", "/run/user/1/ssh"},
                                  {"XDG_RUNTIME_DIR", "/run/user/1"},
                                  {"PATH", "/bin"}});
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"PATH", "/bin"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}));
}
