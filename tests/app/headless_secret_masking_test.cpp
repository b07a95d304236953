// The settings' key echoed back by a provider in other spellings (base64
// alone and inside basic credentials, JSON escapes) never reaches the log
// file, standard error or the answers and events of `dovize-headless
// --ipc-stdio`: a loopback peer refuses chat turns (the stream, then the
// plain call it falls back to) with 401, 400 and 503 bodies that repeat the
// key each way. The key has no vendor prefix the pattern masks know.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "peers/model_peer.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "KnownKey-Headless-7788zzQQ";

struct Echo {
  const char* text;  // the test text that selects the reply
  int status;
  std::string body;
  const char* spelling;  // what of the body carries the key
};

TEST(HeadlessSecretMasking, EchoedKeySpellingsReachNoLogAndNoAnswer) {
  const Echo echoes[] = {
      {"base64", 401,
       "invalid credential S25vd25LZXktSGVhZGxlc3MtNzc4OHp6UVE=", "S25vd25LZXktSGVhZGxlc3MtNzc4OHp6UVE="},
      {"basic", 401, R"({"error":"bad Authorization: Basic Oktub3duS2V5LUhlYWRsZXNzLTc3ODh6elFR"})",
       "Oktub3duS2V5LUhlYWRsZXNzLTc3ODh6elFR"},
      {"user5", 401, "Basic YWxpY2U6S25vd25LZXktSGVhZGxlc3MtNzc4OHp6UVE= refused",
       "YWxpY2U6S25vd25LZXktSGVhZGxlc3MtNzc4OHp6UVE="},
      {"user3", 503, "upstream said: Basic Ym9iOktub3duS2V5LUhlYWRsZXNzLTc3ODh6elFR",
       "Ym9iOktub3duS2V5LUhlYWRsZXNzLTc3ODh6elFR"},
      {"user2", 503, "proxy Basic YWI6S25vd25LZXktSGVhZGxlc3MtNzc4OHp6UVE", "YWI6S25vd25LZXktSGVhZGxlc3MtNzc4OHp6UVE"},
      {"escaped", 400,
       R"({"error":{"message":"Invalid key \u004b\u006e\u006f\u0077\u006e\u004b\u0065\u0079\u002d\u0048\u0065\u0061)"
       R"(\u0064\u006c\u0065\u0073\u0073\u002d\u0037\u0037\u0038\u0038\u007a\u007a\u0051\u0051"}})",
       R"(\u004b\u006e\u006f\u0077\u006e\u004b\u0065\u0079)"},
      {"mixed", 400, R"({"error":{"message":"Invalid key Known\u004bey-Headless-7788zzQ\u0051"}})",
       R"(Known\u004bey-Headless-7788zzQ\u0051)"},
  };
  testing::ModelPeer peer{testing::ModelDialect::chat_completions};
  // The turns may run in either order and each request repeats the earlier
  // turns' messages: a reply answers the latest "spelling ..." of its body.
  for (int i = 0; i < 64; ++i)
    peer.script_from_request([&](const testing::ModelRequest& r) {
      testing::ModelReply reply;
      reply.status = 500;
      std::size_t latest = 0;
      for (const auto& e : echoes) {
        const auto at = r.body.rfind(std::string("spelling ") + e.text + "\"");
        if (at != std::string::npos && at >= latest) {
          latest = at;
          reply.status = e.status;
          reply.body = e.body;
          // The 503s are retried at once.
          if (e.status == 503) reply.headers = {{"Retry-After", "0"}};
        }
      }
      return reply;
    });

  testing::TempDir dir;
  fs::create_directories(dir / "config" / "Dovize");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  // The key is the saved settings' own, as a user's would be.
  testing::write_file_text(
      dir / "config" / "Dovize" / "config.json",
      json{{"ai",
            {{"providers", {{"deepseek", {{"enabled", true}, {"api_key", kKey}, {"endpoint", peer.url("/v1")}}}}}}}}
          .dump());
  std::string input;
  int id = 0;
  for (const auto& e : echoes)
    input += json{{"id", ++id},
                  {"cmd", "send_chat_message"},
                  {"args",
                   {{"text", std::string("spelling ") + e.text},
                    {"attachments", json::array()},
                    {"chatProvider", "deepseek"}}}}
                 .dump() +
             "\n";
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                                 {"HOME", (dir / "home").string()},
                                                                 {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                                                 {"DOVIZE_LOG", "debug"},
                                                                 {"NO_COLOR", "1"}};
  auto child = testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, input, env, std::chrono::seconds(240));
  ASSERT_FALSE(child.timed_out) << child.err;

  std::string log_file;
  for (const auto& e : fs::directory_iterator(dir / "config" / "Dovize" / "logs"))
    if (e.path().filename().string().starts_with("dovize.")) log_file += testing::read_file_text(e.path());
  // Each refusal was logged, its body masked, in the file and on standard
  // error alike.
  for (const std::string& log : {log_file, child.err}) {
    std::size_t refusals = 0;
    for (std::size_t at = log.find("[Agent LLM] API error "); at != std::string::npos;
         at = log.find("[Agent LLM] API error ", at + 1)) {
      ++refusals;
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find("***"), std::string::npos) << line;
    }
    EXPECT_GE(refusals, std::size(echoes)) << log;
  }
  std::size_t errors = 0;
  for (const auto& line : child.out_lines())
    if (line.find("\"event\":\"chat-event\"") != std::string::npos &&
        line.find("\"type\":\"error\"") != std::string::npos)
      ++errors;
  EXPECT_EQ(errors, std::size(echoes)) << child.out;
  for (const auto& e : echoes) {
    SCOPED_TRACE(e.text);
    for (const std::string& where : {child.out, child.err, log_file}) {
      EXPECT_EQ(where.find(e.spelling), std::string::npos) << where;
      EXPECT_EQ(where.find(kKey), std::string::npos) << where;
    }
  }
}

}  // namespace
}  // namespace dovize
