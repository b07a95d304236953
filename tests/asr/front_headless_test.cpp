// The speed test through dovize-headless (with the seams of
// dovize-headless-asr) on a temporary data folder holding the CTC fixture
// model as the SenseVoice model, and the recognisers' catalogue the Models
// page reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/child_process.hpp"
#include "peers/http_server.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace dovize::asr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One finished child run. Answers and events come out on the same stream, so both lookups scan one
// list: an answer is known by its "id", an event by its "event" name.
struct HeadlessRun {
  dovize::testing::ChildResult child;
  std::vector<json> lines;
  // The first line with this id wins, and null means that none came. The pointer leads into
  // `lines`, so it is good just as long as this run object lives and the vector is left alone.
  const json* answer(int id) const {
    for (const auto& l : lines)
      if (l.contains("id") && l["id"] == id) return &l;
    return nullptr;
  }
  bool saw_event(const std::string& name) const {
    for (const auto& l : lines)
      if (l.contains("event") && l["event"] == name) return true;
    return false;
  }
};

class SpeedTestHeadless : public ::testing::Test {
 protected:
  // The model has to lie under config/Dovize/models because run_lines() gives the child
  // home/config as XDG_CONFIG_HOME. Both folders must exist before a child is started.
  void SetUp() override {
    fs::create_directories(home / "config");
    fs::create_directories(home / "home");
    asr::testing::install_ctc_model(home / "config" / "Dovize" / "models");
  }
  // Joins the requests into one input, a JSON object per line, so a single child process handles
  // them all. Ids must differ within a call, or answer() would return the first answer for both.
  HeadlessRun run(const std::vector<std::pair<int, json>>& configs, std::vector<std::string> args = {}) {
    std::string input;
    for (const auto& [id, config] : configs)
      input += json{{"id", id}, {"cmd", "test_asr_performance"}, {"args", {{"config", config}}}}.dump() + "\n";
    return run_lines(input, std::move(args));
  }
  // Extra arguments go after --ipc-stdio. `args` is taken by value, so the insertion does not
  // reach the caller's vector.
  HeadlessRun run_lines(const std::string& input, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--ipc-stdio");
    HeadlessRun r;
    r.child = dovize::testing::run_child(DOVIZE_HEADLESS_ASR_PATH, args, input,
                                         {{"XDG_CONFIG_HOME", (home / "config").string()},
                                          {"HOME", (home / "home").string()},
                                          {"DOVIZE_LOG", std::nullopt}},
                                         std::chrono::seconds(120));
    // json::parse throws on text that is not JSON, so a stray print on standard output fails the
    // test. Empty lines are skipped because they would throw as well.
    for (const auto& line : r.child.out_lines())
      if (!line.empty()) r.lines.push_back(json::parse(line));
    return r;
  }
  // `edit` runs on the finished base object, so it can add a provider's own block beside
  // "provider"; operator[] creates the key when it is absent.
  static json settings(std::string provider, std::function<void(json&)> edit = nullptr) {
    json c = {{"asr", {{"provider", provider}}}, {"language", "en"}};
    if (edit) edit(c);
    return c;
  }
  // Folds the three outcomes into one string, so a failed comparison prints what really arrived:
  // the error, "<no answer>", or the whole successful answer.
  static std::string error_of(const HeadlessRun& r, int id) {
    const json* a = r.answer(id);
    if (!a) return "<no answer>";
    return a->contains("err") ? (*a)["err"].get<std::string>() : "<ok: " + a->dump() + ">";
  }
  dovize::testing::TempDir home;
};

// All five requests go to one child, so this also checks that a failed request does not keep the
// others from being answered and that the exit code stays 0.
TEST_F(SpeedTestHeadless, LocalModelAndSetupAndRecognitionFailures) {
  auto r = run(
      {{1, settings("local")},
       {2, settings("soniox",
                    [](json& c) {
                      // A key made of spaces has to count as missing: request 2 expects the
                      // "Please configure" text.
                      c["asr"]["soniox"] = {{"api_key", "  "}};
                    })},
       {3, settings("dovize_member")},
       {4, settings("volcengine",
                    [](json& c) {
                      // The key is filled in so that the request gets past the setup check and
                      // fails in recognition instead. Its error therefore carries the "Test
                      // failed: " prefix, which the setup errors of requests 2 and 3 lack.
                      c["asr"]["volcengine"] = {{"api_key", "vk"}};
                    })},
       {5, settings("soniox",
                    [](json& c) {
                      c["asr"]["soniox"] = {{"api_key", "sk"}, {"endpoint", "ws://127.0.0.1:9/transcribe-websocket"}};
                    })}},
      {"--fake-cloud=volcengine-fails"});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  const json* local = r.answer(1);
  ASSERT_TRUE(local && local->contains("ok")) << (local ? local->dump() : r.child.err);
  ASSERT_TRUE((*local)["ok"].is_string());
  // "ok" holds JSON as a string, hence the second parse. It must be ordered_json: plain json sorts
  // its keys, which would put audio_duration_secs first and break the order check below.
  const auto result = nlohmann::ordered_json::parse((*local)["ok"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "transcription_text", "audio_duration_secs",
                                            "transcription_time_secs", "speed_multiplier"}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["transcription_text"], "hello world");
  // Comparing the dumped text pins the digits as well as the value. 169344 samples at 48000 a
  // second are 3.528 s, which the log line rounds to 3.53.
  EXPECT_EQ(result["audio_duration_secs"].dump(), "3.528");
  EXPECT_NE(r.child.err.find("[Performance Test] Audio duration: 3.53s (169344 samples)"), std::string::npos);

  EXPECT_EQ(error_of(r, 2), "Please configure Soniox API Key");
  EXPECT_EQ(error_of(r, 3), "Please sign in");
  EXPECT_TRUE(r.saw_event("auth-expired"));
  EXPECT_EQ(error_of(r, 4), "Test failed: Volcengine ASR failed: quota exceeded");
  // The application's own Soniox client is used: nothing listens there.
  EXPECT_EQ(error_of(r, 5),
            "Failed to connect to Soniox ASR: Could not connect to 127.0.0.1:9. Is the service running, and "
            "reachable from here?");
  // A setup error goes to the caller but must not be logged as a failed performance test.
  EXPECT_EQ(r.child.err.find("[Performance Test] Failed: Please configure"), std::string::npos);
}

TEST_F(SpeedTestHeadless, StreamingProviderThatOnlySendsPartialsTimesOut) {
  auto r = run({{1, settings("soniox",
                             [](json& c) {
                               c["asr"]["soniox"] = {{"api_key", "sk"}};
                             })}},
               {"--fake-cloud=soniox-partials", "--front-second-ms=10"});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  // The run ends by the time limit since partial results never complete a transcription. The
  // message still says 30s although the child was started with --front-second-ms=10.
  EXPECT_EQ(error_of(r, 1), "Test failed: Soniox transcription timed out (30s)");
}

// Alibaba Cloud with a flash model: the clip goes as one WAV request to the
// DashScope peer, whose text is the answer.
TEST_F(SpeedTestHeadless, AliyunFlashModelAnswersWithThePeersText) {
  // Both are declared before the server because its handler holds references to them: locals are
  // destroyed in reverse order, so the server goes first.
  std::vector<dovize::testing::ReceivedRequest> got;
  std::mutex mu;
  dovize::testing::HttpServer dashscope([&](const dovize::testing::ReceivedRequest& r) {
    std::lock_guard lock(mu);
    got.push_back(r);
    return dovize::testing::Reply{200, R"({"output":{"text":"flash text"}})", "application/json", {}};
  });
  auto r = run({{1, settings("aliyun_qwen",
                             [](json& c) {
                               c["asr"]["aliyun"] = {{"api_key", "ak"}, {"model", "fun-asr-flash-2026-06-15"}};
                             })}},
               {"--dashscope-base=" + dashscope.url("/")});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  const json* answer = r.answer(1);
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : r.child.err);
  const auto result = json::parse((*answer)["ok"].get<std::string>());
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["transcription_text"], "flash text");
  // The server is still alive here, so the list is read under the handler's lock. The size bound
  // at the end is 3.5 s x 32000 bytes x 4/3, about 149333 characters, a little under what the full
  // clip needs, so a cut clip would fail it.
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/services/aigc/multimodal-generation/generation");
  EXPECT_EQ(got[0].header("authorization"), "Bearer ak");
  // The clip (3.528 s) as a 16 kHz WAV in base64 inside the body.
  EXPECT_GT(got[0].body.size(), 3.5 * 32000 * 4 / 3);
}

// The Models page's recognisers as the program answers them, byte for byte
// the file the pages' tests answer with (tests/fixtures/asr).
TEST_F(SpeedTestHeadless, TheRecogniserCatalogueIsTheOneThePagesTestsUse) {
  // Written as a raw line because run() can send no command but test_asr_performance.
  auto r = run_lines(R"({"id":1,"cmd":"get_asr_provider_catalogue","args":{}})"
                     "\n");
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  // The output is parsed again from the raw lines: r.lines holds plain json, whose sorted keys
  // would lose the order that the comparison with the file depends on.
  std::optional<nlohmann::ordered_json> answer;
  for (const auto& line : r.child.out_lines()) {
    if (line.empty()) continue;
    auto value = nlohmann::ordered_json::parse(line);
    if (value.contains("id") && value["id"] == 1) answer = std::move(value);
  }
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : r.child.err);
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  const fs::path file = fs::path(root ? root : ".") / "tests/fixtures/asr/recognisers.json";
  // The fixture must be indented by two spaces, keep the program's key order and end in one
  // newline, or the texts differ.
  EXPECT_EQ((*answer)["ok"].dump(2) + "\n", dovize::testing::read_file_text(file));
}

}  // namespace
}  // namespace dovize::asr
