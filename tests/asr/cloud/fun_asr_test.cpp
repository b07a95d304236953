// Fun-ASR server messages, failures and the hotword vocabulary against a
// loopback customization service.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "asr/cloud/aliyun_fun_asr_flash.hpp"
#include "asr/cloud/aliyun_fun_asr_messages.hpp"
#include "asr/cloud/aliyun_fun_asr_vocabulary.hpp"
#include "core/log.hpp"
#include "peers/chunked_http_peer.hpp"
#include "peers/faulty_http_peer.hpp"
#include "peers/http_server.hpp"

namespace dovize::asr::cloud {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ReceivedRequest;
using testing::Reply;

// Fields the test does not read, such as the words array and the null usage, must not stop the
// parse. The optional levels are dereferenced without checks, so a missing payload, output or
// sentence here is a broken precondition, not a reported mismatch.
TEST(FunAsrMessages, Reading) {
  auto m = parse_fun_asr_message(
      R"({"header":{"event":"result-generated","task_id":"t"},"payload":{"output":{"sentence":{"text":"你好","sentence_end":true,"words":[]}},"usage":null}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->header.event, "result-generated");
  EXPECT_EQ(m->payload->output->sentence->text, "你好");
  EXPECT_EQ(m->payload->output->sentence->sentence_end, true);

  // Absence is kept at the level where it occurs: with no payload key the payload itself is empty,
  // while a payload holding other keys is present but has an empty output. A missing event reads
  // as an empty string, so callers need no separate check for it.
  auto no_event = parse_fun_asr_message(R"({"header":{}})");
  ASSERT_TRUE(no_event.ok());
  EXPECT_EQ(no_event->header.event, "");
  EXPECT_FALSE(no_event->payload);
  auto bare_payload = parse_fun_asr_message(R"({"header":{"event":"x"},"payload":{"other":1}})");
  ASSERT_TRUE(bare_payload.ok());
  EXPECT_FALSE(bare_payload->payload->output);

  // Four ways to be refused: the header is missing, the text is not JSON, the event has the wrong
  // type, and the header key appears twice. Only the prefix is compared, because the parser's own
  // detail follows it.
  for (const char* bad : {"{}", "not json", R"({"header":{"event":5}})", R"({"header":{},"header":{}})"}) {
    auto r = parse_fun_asr_message(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().starts_with("Failed to parse Fun-ASR event: ")) << r.error();
  }
}

TEST(FunAsrMessages, TaskFailedAndRateLimit) {
  FunAsrServerMessage m;
  m.header.event = "task-failed";
  // Neither code nor message: the failure pair (its English text).
  EXPECT_EQ(fun_asr_error_message(m).message, "Aliyun Fun-ASR failed. Please try again");
  // With both parts set, the result is the code, a colon and the server's message with its letter
  // case unchanged.
  m.header.error_code = "Throttling";
  m.header.error_message = "Input Traffic EXCEEDS the limit of 2560KB/s";
  EXPECT_EQ(fun_asr_error_message(m).message, "Throttling: Input Traffic EXCEEDS the limit of 2560KB/s");
  // Either phrase is enough by itself and letter case is ignored: the first text has no rate
  // figure, and the second has nothing else.
  EXPECT_TRUE(is_aliyun_rate_limit("the TRAFFIC exceeds THE LIMIT"));
  EXPECT_TRUE(is_aliyun_rate_limit("2560kb/s"));
  EXPECT_FALSE(is_aliyun_rate_limit("quota exceeded"));
  EXPECT_FALSE(is_aliyun_rate_limit(""));
}

// The summary gives the event name and size, so a message can be logged without its content. Valid
// JSON lacking a string event is "unknown", even when the root is an array; text that is not JSON
// is "unparseable". The size counts the whole input: the task-started message is 35 bytes long.
TEST(FunAsrMessages, SummaryAndTexts) {
  EXPECT_EQ(fun_asr_event_summary("[1]"), "event=unknown bytes=3");
  EXPECT_EQ(fun_asr_event_summary("hello"), "event=unparseable bytes=5");
  EXPECT_EQ(fun_asr_event_summary(R"({"header":{"event":"task-started"}})"), "event=task-started bytes=35");
  EXPECT_EQ(fun_asr_event_summary(R"({"header":{"event":1}})"), "event=unknown bytes=22");
  EXPECT_EQ(closed_before_transcription_text(kFunAsrProviderName),
            "Aliyun Fun-ASR connection closed before transcription completed. Please try again");
  EXPECT_EQ(ws_send_timeout(10).message, "WebSocket send timeout (10s)");
  EXPECT_EQ(ws_send_error("broken").message, "WebSocket send error: broken");
  EXPECT_EQ(ws_read_error("reset").message, "WebSocket error: reset");
  // The Chinese texts fall in the localiser's keyword classes.
  EXPECT_EQ(fun_asr_closed_before_start().message, "Connection failed. Check your network and try again");
}

TEST(FunAsrVocabulary, EntryRules) {
  const std::string fifteen = "一二三四五六七八九十一二三四五";
  // Terms are trimmed before duplicates are dropped, so " Alpha " and "Alpha" give one entry,
  // while "alpha" stays because case counts. Inner spaces and tabs are left alone. An ASCII term
  // is limited by words: seven pass, eight do not. A term with Chinese text is limited by
  // characters: fifteen pass, sixteen do not, and the mixed term fails although it has only five
  // words.
  const std::vector<std::string> hotwords{
      " Alpha ",
      "Alpha",
      "alpha",
      "",
      "   ",
      "one two three four five six seven",
      "one two three four five six seven eight",
      "a  b\t\tc",
      fifteen,
      fifteen + "六",
      "mix 中文 words here ok",
  };
  const auto entries = fun_asr_vocabulary_entries(hotwords);
  std::vector<std::string> texts;
  for (const auto& e : entries) {
    texts.push_back(e.text);
    EXPECT_EQ(e.weight, 4);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Alpha", "alpha", "one two three four five six seven", "a  b\t\tc",
                                             fifteen}));  // the mixed term has 19 characters
  // The cap keeps the first 500 terms in order, so w499 is the last one for both sizes. The log
  // line is expected on reaching the cap, hence for exactly 500 terms too; a single term must not
  // produce it.
  for (std::size_t n : {500u, 600u}) {
    std::vector<std::string> many;
    for (std::size_t i = 0; i < n; ++i) many.push_back("w" + std::to_string(i));
    log::ScopedCapture capture;
    const auto kept = fun_asr_vocabulary_entries(many);
    EXPECT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.back().text, "w499");
    EXPECT_TRUE(capture.contains("[AliyunFunASR] truncating hotword vocabulary to 500 entries")) << n;
  }
  log::ScopedCapture capture;
  EXPECT_EQ(fun_asr_vocabulary_entries({"a"}).size(), 1u);
  EXPECT_FALSE(capture.contains("truncating"));
}

// The bodies are compared as text, not as parsed JSON, so key order and the lack of spaces are
// part of what is checked. Entries keep the order in which they were given.
TEST(FunAsrVocabulary, Bodies) {
  EXPECT_EQ(fun_asr_create_vocabulary_body("fun-asr-realtime", {{"词", 4}, {"b", 4}}),
            R"({"input":{"action":"create_vocabulary","prefix":"sdict","target_model":"fun-asr-realtime",)"
            R"("vocabulary":[{"text":"词","weight":4},{"text":"b","weight":4}]},"model":"speech-biasing"})");
  EXPECT_EQ(fun_asr_delete_vocabulary_body("v1"),
            R"({"input":{"action":"delete_vocabulary","vocabulary_id":"v1"},"model":"speech-biasing"})");
}

// Runs the vocabulary calls against a loopback server that replies with whatever the test last
// stored. Members are destroyed in reverse order: the runtime goes first, then the server, and
// last the reply that the server's handler reads through this object. Moving the reply below the
// server would break that order.
class VocabularyService : public ::testing::Test {
 protected:
  // The direct rule keeps a proxy configured on the machine from catching the loopback requests.
  // The base address ends in a slash, and the request target checked later shows that joining it
  // to the path must not double that slash.
  FunAsrVocabularyService service() {
    net::ClientBuilder b;
    b.proxy_rule = net::ProxyRule::direct;
    FunAsrVocabularyService s;
    s.client = *b.build();
    s.base_url = peer.url("/");
    return s;
  }
  // Two layers are unwrapped here: whether the task was joined within 20 seconds, and whether it
  // finished normally. Either failure throws. What is returned may itself be a result, so an HTTP
  // error reaches the test as a value and does not throw.
  template <class T>
  T run(Task<T> task) {
    auto r = rt.spawn(std::move(task)).join(20s);
    if (!r || !r->ok()) throw std::runtime_error("task failed");
    return std::move(**r);
  }
  // A void task has no value to move out, so it needs this overload; being a non-template, it wins
  // over the one above.
  void run(Task<void> task) {
    auto r = rt.spawn(std::move(task)).join(20s);
    if (!r || !r->ok()) throw std::runtime_error("task failed");
  }
  // Read anew at each request. Tests change it between calls to run, which block until the task is
  // joined.
  Reply answer;
  HttpServer peer{[this](const ReceivedRequest&) { return answer; }};
  Runtime rt{2};
};

TEST_F(VocabularyService, CreateAndDelete) {
  // The id is padded on purpose: it must come back exactly as sent, spaces included, and the
  // unknown keys must be ignored.
  answer = Reply{200, R"({"output":{"vocabulary_id":" vocab-1 ","extra":1},"request_id":"r"})", "application/json", {}};
  auto id = run(fun_asr_create_vocabulary(service(), "dk", "fun-asr-realtime", {{"a", 4}}));
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, " vocab-1 ");
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/services/audio/asr/customization");
  EXPECT_EQ(got[0].header("authorization"), "Bearer dk");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].body, fun_asr_create_vocabulary_body("fun-asr-realtime", {{"a", 4}}));

  // A delete needs only a success status; the empty object carries nothing that the call has to
  // find.
  answer = Reply{200, "{}", "application/json", {}};
  EXPECT_TRUE(run(fun_asr_delete_vocabulary(service(), "dk", "vocab-1")).ok());
  EXPECT_EQ(peer.requests().back().body, fun_asr_delete_vocabulary_body("vocab-1"));
  EXPECT_TRUE(run(fun_asr_delete_vocabulary(service(), "dk", "   ")).ok());
  EXPECT_EQ(peer.requests().size(), 2u);  // a blank id sends nothing
  answer = Reply{500, "{}", "application/json", {}};
  EXPECT_EQ(run(fun_asr_delete_vocabulary(service(), "dk", "vocab-1")).error(), "HTTP 500");
  // Discarding returns nothing to the caller, so a failed delete shows up only as this log line.
  log::ScopedCapture capture;
  run(fun_asr_discard_vocabulary(service(), "dk", std::string("vocab-1")));
  EXPECT_TRUE(capture.contains("[AliyunFunASR] failed to cleanup hotword vocabulary: HTTP 500")) << capture.joined();
  // The server's request list keeps growing through the test, so the check with no id compares
  // against the count taken just before it.
  const auto before = peer.requests().size();
  run(fun_asr_discard_vocabulary(service(), "dk", std::nullopt));
  EXPECT_EQ(peer.requests().size(), before);
}

TEST_F(VocabularyService, CreateFailures) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // An id of only spaces counts as missing, although padding around a real id is kept. The 403
  // case carries a usable id and the 401 case an empty body, which shows that the status is judged
  // before the body is read.
  const std::vector<Case> cases{
      {Reply{200, "{}", "application/json", {}}, "Vocabulary response missing vocabulary_id"},
      {Reply{200, R"({"output":{"vocabulary_id":"  "}})", "application/json", {}},
       "Vocabulary response missing vocabulary_id"},
      {Reply{200, R"({"output":null})", "application/json", {}}, "Vocabulary response missing vocabulary_id"},
      {Reply{403, R"({"output":{"vocabulary_id":"v"}})", "application/json", {}}, "HTTP 403"},
      {Reply{401, "", "text/plain", {}}, "HTTP 401"},
  };
  for (const auto& c : cases) {
    answer = c.reply;
    EXPECT_EQ(run(fun_asr_create_vocabulary(service(), "k", "m", {{"a", 4}})).error(), c.want) << c.reply.body;
  }
  answer = Reply{200, "not json", "text/plain", {}};
  auto bad = run(fun_asr_create_vocabulary(service(), "k", "m", {{"a", 4}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Failed to parse vocabulary response: ")) << bad.error();
}

// A customization service that stalls, drips or breaks off: the create ends
// within the call's limit with its time-out text or the dropped
// connection's error (the session then goes on without the vocabulary), and
// the next create is answered.
TEST(FunAsrVocabularyFaults, EachFaultEndsTheCreateWithinTheLimit) {
  using dovize::testing::HttpFault;
  // The text is 55 bytes long, and its length enters the expected error for the broken-off
  // transfer below.
  const std::string body = R"({"output":{"vocabulary_id":"vocab-1"},"request_id":"r"})";
  dovize::testing::FaultyHttpPeer peer({200, "application/json", body, ""});
  FunAsrVocabularyService service;
  service.client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
  service.base_url = peer.url("/");
  // Short enough to keep the test quick; it also appears in the expected time-out text as 0.5s.
  service.limit = 500ms;
  Runtime rt{2};
  // Only a task that fails to end throws. The create's own error is returned, since that is what
  // the loop examines.
  auto create = [&] {
    auto r = rt.spawn(fun_asr_create_vocabulary(service, "k", "fun-asr-realtime", {{"a", 4}})).join(20s);
    if (!r || !r->ok()) throw std::runtime_error("task failed");
    return std::move(**r);
  };
  const std::string sending =
      "error sending request for url (" + peer.url("/api/v1/services/audio/asr/customization") + "): request failed: ";
  for (HttpFault fault : dovize::testing::kHttpFaults) {
    SCOPED_TRACE(dovize::testing::http_fault_name(fault));
    peer.set_fault(fault);
    // The bound is far above the 500 ms limit to allow for a slow machine, yet below the 20-second
    // join, so a create that hangs is still caught.
    const auto start = std::chrono::steady_clock::now();
    auto id = create();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_FALSE(id.ok());
    // Half the body, rounded down, arrives before the close: 27 of 55 bytes, so the error must
    // report 28 remaining. A close and a reset give the transport's error after the request
    // address; the other faults merely stop progress and end at the limit.
    if (fault == HttpFault::close_mid_body)
      EXPECT_EQ(id.error(), sending + "transfer closed with " + std::to_string(body.size() - body.size() / 2) +
                                " bytes remaining to read");
    else if (fault == HttpFault::reset_mid_body)
      EXPECT_EQ(id.error(), sending + "Recv failure: Connection reset by peer");
    else
      EXPECT_EQ(id.error(), "Vocabulary request timed out (0.5s)");
  }
  // The client and server are the same as in the loop, so this shows that earlier faults leave
  // nothing behind that spoils a later request.
  peer.set_fault(HttpFault::none);
  auto id = create();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "vocab-1");
}

// ---- flash ------------------------------------------------------------------------

const std::string kPrefix = "用户词典上下文，用于提高专有名词、产品名、人名、地名和术语的识别准确率：";

nlohmann::json flash_body(const std::vector<std::string>& terms, std::string_view model = "") {
  const std::vector<uint8_t> wav{1, 2, 3};
  return nlohmann::json::parse(fun_asr_flash_request_body(wav, model, terms));
}

// Gives the text of the middle message when the term list produced one. Without usable terms the
// request holds the audio message alone, and the empty return also avoids indexing past its end.
std::string context_of(const nlohmann::json& body) {
  const auto& messages = body["input"]["messages"];
  if (messages.size() != 3) return "";
  return messages[1]["content"][0]["text"];
}

TEST(FunAsrFlash, RequestBody) {
  // Three bytes fill one base64 group exactly, giving AQID without padding. The model name is
  // trimmed, and the sample rate is written as a string.
  const std::vector<uint8_t> wav{1, 2, 3};
  EXPECT_EQ(
      fun_asr_flash_request_body(wav, " m1 ", {}),
      R"({"input":{"messages":[{"content":[{"input_audio":{"data":"data:audio/wav;base64,AQID"},)"
      R"("type":"input_audio"}],"role":"user"}]},"model":"m1","parameters":{"format":"wav","sample_rate":"16000"}})");
  // Blank terms count as no terms, so the two context messages are left out altogether. A blank
  // model selects the default one.
  EXPECT_EQ(flash_body({" ", ""})["input"]["messages"].size(), 1u);
  EXPECT_EQ(flash_body({})["model"], "fun-asr-flash-2026-06-15");
  const auto body = flash_body({" A ", "A", "", "B"});
  const auto& messages = body["input"]["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["role"], "assistant");
  EXPECT_EQ(messages[0]["content"][0]["text"], "我会参考用户词典上下文进行语音识别，只输出当前音频的转写文本。");
  EXPECT_EQ(messages[0]["content"][0]["type"], "input_text");
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(context_of(body), kPrefix + "A、B");
  EXPECT_EQ(messages[2]["content"][0]["type"], "input_audio");

  // At most 500 terms are used: t0 to t499 appear and t500 does not.
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("t" + std::to_string(i));
  const std::string ctx = context_of(flash_body(many));
  EXPECT_NE(ctx.find("、t499"), std::string::npos);
  EXPECT_EQ(ctx.find("t500"), std::string::npos);

  // Terms are added whole until the length limit. Two of 3998 characters plus the separator make
  // 7997 and fit; a third would make 11996 and is left out. The first term is kept even at 9000
  // characters, so one long term never leaves the context empty.
  const std::string huge(9000, 'x');
  EXPECT_EQ(context_of(flash_body({huge, "y"})), kPrefix + huge);
  const std::string a(3998, 'a'), b(3998, 'b'), c(3998, 'c');
  EXPECT_EQ(context_of(flash_body({a, b, c})), kPrefix + a + "、" + b);
}

TEST(FunAsrFlash, LimitsAndModels) {
  // Builds a 44-byte header followed by 32000 bytes for each second of silence. The numbers are
  // little-endian, so 0x80, 0x3E reads as 0x3E80.
  auto wav_of = [](double secs) {
    std::vector<uint8_t> w(44 + static_cast<std::size_t>(secs * 32000), 0);
    std::memcpy(w.data(), "RIFF", 4);
    std::memcpy(w.data() + 8, "WAVE", 4);
    w[24] = 0x80, w[25] = 0x3E;  // 16000
    w[28] = 0x00, w[29] = 0x7D;  // 32000
    return w;
  };
  // The 3-second clip gets the minimum of 30, and longer audio gets more.
  EXPECT_EQ(fun_asr_flash_timeout_secs(fun_asr_flash_duration_secs(wav_of(3))), 30u);
  EXPECT_EQ(fun_asr_flash_timeout_secs(fun_asr_flash_duration_secs(wav_of(20.2))), 41u);
  // Without the RIFF and WAVE marks there is no header to skip, so every byte counts at 32000 per
  // second: 64000 bytes last 2 seconds.
  EXPECT_DOUBLE_EQ(fun_asr_flash_duration_secs(std::vector<uint8_t>(44, 0)), 44.0 / 32000.0);
  EXPECT_DOUBLE_EQ(fun_asr_flash_duration_secs(std::vector<uint8_t>(64000, 0)), 2.0);
  EXPECT_TRUE(is_fun_asr_flash_model(" fun-asr-flash-2026-06-15 "));
  EXPECT_TRUE(is_fun_asr_flash_model("fun-asr-flash-x"));
  EXPECT_FALSE(is_fun_asr_flash_model("fun-asr-realtime"));
}

TEST(FunAsrFlash, ExtractText) {
  struct Case {
    const char* reply;
    const char* want;  // nullptr: no transcript
  };
  // A blank text falls through to the next place, here the sentence. Lists join the texts of their
  // objects and skip bare strings, giving "ac". Inside an object, a text of the wrong type yields
  // to content, but a blank string does not. An output_text is found inside a text object, not
  // directly under result.
  const Case cases[] = {
      {R"({"output":{"text":"  hi  "}})", "hi"},
      {R"({"output":{"text":"   ","sentence":{"text":"x"}}})", "x"},
      {R"({"output":{"text":[{"text":"a"},"b",{"content":"c"}]}})", "ac"},
      {R"({"output":{"text":{"text":5,"content":"x"}}})", "x"},
      {R"({"output":{"text":{"text":" ","content":"x"}}})", nullptr},
      {R"({"choices":[{"message":{"content":[{"text":"he"},{"text":"llo"}]}}]})", "hello"},
      {R"({"output":{"transcripts":[{"text":"t"}]}})", "t"},
      {R"({"output":{"choices":[{"message":{"content":"oc"}}]}})", "oc"},
      {R"({"output":{"result":{"text":{"output_text":"r"}}}})", "r"},
      {R"({"output":{"result":{"output_text":"r"}}})", nullptr},
      {R"({"output":{"text":null,"sentence":true}})", nullptr},
      {R"([])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = fun_asr_flash_extract_text(nlohmann::json::parse(c.reply));
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.reply;
      EXPECT_EQ(*r, c.want) << c.reply;
    } else {
      EXPECT_FALSE(r.ok()) << c.reply;
    }
  }
}

// Runs whole transcriptions with the service's second shortened to 5 ms, so the minimum limit of
// 30 "seconds" passes in 150 ms.
class FlashService : public ::testing::Test {
 protected:
  FunAsrFlashService service(const std::string& base) {
    net::ClientBuilder b;
    b.proxy_rule = net::ProxyRule::direct;
    FunAsrFlashService s;
    s.client = *b.build();
    s.base_url = base;
    s.second = 5ms;
    return s;
  }
  // Sends 100 fixed bytes with a blank model. A task that does not end becomes an error result
  // here instead of an exception.
  Result<std::string> run(FunAsrFlashService s, std::vector<std::string> terms = {}) {
    auto r = rt.spawn(fun_asr_flash_transcribe(std::move(s), "dk", "", std::vector<uint8_t>(100, 1), std::move(terms)))
                 .join(20s);
    if (!r || !r->ok()) return err("did not end");
    return std::move(**r);
  }
  Runtime rt{2};
};

TEST_F(FlashService, RequestAndReplies) {
  Reply answer{200, R"({"output":{"text":" 识别结果 "}})", "application/json", {}};
  HttpServer peer([&](const ReceivedRequest&) { return answer; });
  log::ScopedCapture capture;
  auto text = run(service(peer.url("/")), {"a", "b"});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "识别结果");
  const auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/services/aigc/multimodal-generation/generation");
  EXPECT_EQ(got[0].header("authorization"), "Bearer dk");
  EXPECT_EQ(got[0].header("x-dashscope-sse"), "disable");
  EXPECT_EQ(got[0].body, fun_asr_flash_request_body(std::vector<uint8_t>(100, 1), "", {"a", "b"}));
  // 100 bytes make 34 groups of three, the last one padded, and 34 times 4 gives the 136 base64
  // bytes.
  EXPECT_TRUE(capture.contains(
      "[AliyunFunASRFlash] request_start audio_bytes=100 base64_bytes=136 context_terms=2 timeout_secs=30"))
      << capture.joined();
  EXPECT_TRUE(capture.contains("[AliyunFunASRFlash] http_response status=200"));

  // The body holds a usable text, so only the status can make this call fail. The next two replies
  // succeed by status and fail on the body: first not JSON, then no text.
  answer = Reply{401, R"({"output":{"text":"x"}})", "application/json", {}};
  EXPECT_FALSE(run(service(peer.url("/"))).ok());
  answer = Reply{200, "not json", "application/json", {}};
  EXPECT_FALSE(run(service(peer.url("/"))).ok());
  answer = Reply{200, R"({"output":{}})", "application/json", {}};
  EXPECT_FALSE(run(service(peer.url("/"))).ok());
}

// A reply that stalls after its head has the limit again, counted from the
// head (30 "seconds" of 100 ms here): it ends at about 3 s, long before the
// 6 s that twice the limit from the start would give.
TEST_F(FlashService, ABodyThatStallsHasTheLimitAgainFromTheHead) {
  testing::ChunkedHttpPeer peer([](const ReceivedRequest&) {
    testing::PieceReply r;
    // The head promises 500 bytes but only a fragment follows, and the connection stays open
    // beyond the 20-second join, so nothing but the client's limit can end the call in time.
    r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "500"}};
    r.pieces = {R"({"output":)"};
    r.hold_open = 60s;
    return r;
  });
  auto s = service(peer.url("/"));
  s.second = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(std::move(s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The body stopped coming: the service is named.
  EXPECT_EQ(r.error(), peer.url("").substr(std::string_view("http://").size()) +
                           " did not answer in time. Check your network and try again");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5500ms);
}

TEST_F(FlashService, SilentPeerTimesOut) {
  testing::ChunkedHttpPeer peer([](const ReceivedRequest&) {
    testing::PieceReply r;
    // Stalling for 3 s against a bound of 2 s shows that the client gave up by itself, and did not
    // end because the server finished.
    r.stall = 3s;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(service(peer.url("/"))).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace dovize::asr::cloud
