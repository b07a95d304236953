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
                    "DASHSCOPE_WORKSPACE", "GOOGLE_APPLICATION_CREDENTIALS", "AZURE_OPENAI_ENDPOINT"})
    EXPECT_TRUE(is_credential_env_var(name)) << name;
  for (auto name : {"PATH", "HOME", "KEYBOARD", "MONKEY", "BYPASS", "TOKENIZERS_PARALLELISM", "DISPLAY", "LANG",
                    "DOVIZE_SANDBOX_HARMLESS"})
    EXPECT_FALSE(is_credential_env_var(name)) << name;
  auto kept = remove_credential_env({{"PATH", "/bin"}, {"OPENAI_API_KEY", "sk"}, {"X_TOKEN", "t"}});
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
}
