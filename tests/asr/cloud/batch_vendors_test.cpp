// The recognisers that take a finished recording in one request, against
// loopback HTTP peers: OpenAI-compatible chat completions (MiMo, custom),
// ElevenLabs batch (multipart) and StepFun (event stream).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "asr/cloud/elevenlabs_batch.hpp"
#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/recorded_providers.hpp"
#include "asr/cloud/stepfun_asr.hpp"
#include "asr/front/batch.hpp"
#include "audio/audio_utils.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "peers/chunked_http_peer.hpp"
#include "peers/http_server.hpp"

namespace dovize::asr::cloud {
namespace {

using namespace std::chrono_literals;
using testing::ChunkedHttpPeer;
using testing::HttpServer;
using testing::PieceReply;
using testing::ReceivedRequest;
using testing::Reply;

// The user texts the error classifier gives the Chinese texts of the pairs.
constexpr const char* kNoSpeech = "No valid speech was recognized. Please try again";
constexpr const char* kUnreadable = "Failed to read the server response. Please try again";
constexpr const char* kConnectionFailed = "Connection failed. Check your network and try again";
// What a service that never answers within the limit reads as: its address named.
std::string no_answer_from(const ChunkedHttpPeer& peer) {
  return peer.url("").substr(std::string_view("http://").size()) +
         " did not answer in time. Check your network and try again";
}

// The direct rule keeps a proxy configured on the machine out of the way, since these requests
// have to reach a loopback port.
net::HttpClient direct_client() {
  net::ClientBuilder b;
  b.proxy_rule = net::ProxyRule::direct;
  return *b.build();
}

Reply json_reply(const nlohmann::json& j, unsigned status = 200) {
  return Reply{status, j.dump(), "application/json", {}};
}

// The additional brace level around the message object is what makes "choices" an array with one
// element; without it the JSON library would build an object.
Reply transcript_reply(const std::string& text, unsigned status = 200) {
  return json_reply({{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}, status);
}

// Mono 16-bit audio at 16 kHz, so one second is 16000 samples or 32000 data bytes behind a 44-byte
// header. The timing checks below patch header bytes by offset and rely on that fixed layout.
std::vector<uint8_t> wav_of_seconds(double seconds) {
  std::vector<int16_t> s(static_cast<std::size_t>(seconds * 16000), 7);
  return *audio::samples_to_wav(s, 16000);
}

// ---- timing and addresses ---------------------------------------------------------

TEST(BatchTiming, LimitsAndDurations) {
  // The expected values fit twice the audio length plus 15, rounded up, with a floor of 30. So 7.5
  // s lands exactly on 30, 10 s gives 35, and 20.1 s gives 55.2, which becomes 56.
  EXPECT_EQ(batch_timeout_secs(1.0), 30u);
  EXPECT_EQ(batch_timeout_secs(7.5), 30u);
  EXPECT_EQ(batch_timeout_secs(10.0), 35u);
  EXPECT_EQ(batch_timeout_secs(20.0), 55u);
  EXPECT_EQ(batch_timeout_secs(20.1), 56u);

  const auto wav = wav_of_seconds(10);
  EXPECT_DOUBLE_EQ(audio_duration_secs(wav), 10.0);
  // Dropping the 44 header bytes leaves plain samples. With no header to read, the length is bytes
  // / 32000, here 320000 / 32000 = 10 s, the same answer as for the file.
  std::vector<uint8_t> raw(wav.begin() + 44, wav.end());
  EXPECT_DOUBLE_EQ(audio_duration_secs(raw), 10.0);
  // A data chunk declaring more than the file holds: length / 32000.
  auto overrun = wav_of_seconds(1);
  // Bytes 40 to 43 hold the data size, low byte first. Setting three of them declares 16,777,215
  // bytes in a file of 32,044, so the declared size is not used and the whole file, header
  // included, is divided by 32000.
  overrun[40] = 0xFF;
  overrun[41] = 0xFF;
  overrun[42] = 0xFF;
  EXPECT_DOUBLE_EQ(audio_duration_secs(overrun), static_cast<double>(overrun.size()) / 32000.0);
  // A stereo 8 kHz file is timed by its own byte rate; a later data chunk wins.
  auto stereo = wav_of_seconds(1);
  // The two rate bytes read 0x1F40, low byte first, which is 8000. Two channels of 2 bytes at 8000
  // Hz make 32000 bytes per second, so the unchanged 32000 data bytes still last one second.
  stereo[22] = 2;                        // channels
  stereo[24] = 0x40, stereo[25] = 0x1F;  // 8000 Hz
  EXPECT_DOUBLE_EQ(audio_duration_secs(stereo), 32000.0 / 32000.0);
  // Bytes with no WAV header at all are timed as 16 kHz mono 16-bit samples: 64000 / 32000 = 2 s.
  EXPECT_DOUBLE_EQ(audio_duration_secs(std::vector<uint8_t>(64000, 1)), 2.0);
}

TEST(BatchAddresses, UrlRules) {
  // Outer spaces and trailing slashes go first and the path is appended after that, unless the
  // address already ends in it. Appending without that check would double the path for users who
  // paste the full address.
  EXPECT_EQ(chat_completions_url(" https://h/v1/ "), "https://h/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://h/v1/chat/completions//"), "https://h/v1/chat/completions");
  // An empty address gets no default here, unlike the ElevenLabs one further down, which falls
  // back to its own endpoint.
  EXPECT_EQ(chat_completions_url(""), "/chat/completions");
  EXPECT_EQ(stepfun_sse_url("https://s/v1/audio/asr/sse/"), "https://s/v1/audio/asr/sse");
  EXPECT_EQ(stepfun_sse_url(" https://s/v1 "), "https://s/v1/audio/asr/sse");
  // The batch address is derived from the realtime one: wss becomes https, ws becomes http, and a
  // closing "/realtime" is cut once the trailing slash is gone. Host, port and any other path stay
  // as they are.
  EXPECT_EQ(elevenlabs_batch_url("wss://h.example/v1/speech-to-text/realtime/"), "https://h.example/v1/speech-to-text");
  EXPECT_EQ(elevenlabs_batch_url("ws://h.example:8080/stt"), "http://h.example:8080/stt");
  EXPECT_EQ(elevenlabs_batch_url("  "), std::string(kElevenLabsBatchEndpoint));
}

// ---- OpenAI-compatible ----------------------------------------------------------

class OpenAiAudioTest : public ::testing::Test {
 protected:
  // The request keeps a span and not a copy, so the caller's audio has to outlive it. The endpoint
  // is given with spaces and a trailing slash, which sends each request of this fixture through
  // the address clean-up as well.
  OpenAiAudioAsrRequest request(std::span<const uint8_t> audio) {
    OpenAiAudioAsrRequest r;
    r.audio = audio;
    r.api_key = "sk-test";
    r.endpoint = " " + peer.url("/v1/") + " ";
    r.model = "m1";
    r.language = "auto";
    r.provider_id = "custom_asr";
    return r;
  }
  // The handler reads answer when a request arrives, so a test picks the next reply by assigning
  // that member. answer is declared after peer and therefore built later, which works because no
  // request is sent until the fixture is complete.
  HttpServer peer{[this](const ReceivedRequest&) { return answer; }};
  Reply answer = transcript_reply("hello");
  net::HttpClient client = direct_client();
};

TEST_F(OpenAiAudioTest, BodyHeadersAndTranscript) {
  // Seven bytes are not a multiple of three, so the base64 text ends in padding. They are no
  // complete WAV either, which shows that the audio goes out as given under the stated MIME type.
  const std::vector<uint8_t> audio{'R', 'I', 'F', 'F', 0, 1, 2};
  auto r = request(audio);
  r.mime_type = "audio/wav";
  auto text = openai_audio_transcribe(client, r);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "hello");
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(got[0].header("api-key"), "");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  // The whole body is compared as text, so key order, spacing and the absence of further fields
  // are all pinned. A new request field has to be added here too, at its alphabetical place.
  EXPECT_EQ(got[0].body,
            R"({"asr_options":{"language":"auto"},"messages":[{"content":[{"input_audio":)"
            R"({"data":"data:audio/wav;base64,UklGRgABAg=="},"type":"input_audio"}],"role":"user"}],"model":"m1"})");

  // The same key moves from the authorization header to api-key. One of the two headers carries it
  // at a time, and the other reads back as an empty string.
  r.bearer_auth = false;
  r.provider_id = "mimo";
  ASSERT_TRUE(openai_audio_transcribe(client, r).ok());
  got = peer.requests();
  EXPECT_EQ(got[1].header("api-key"), "sk-test");
  EXPECT_EQ(got[1].header("authorization"), "");
}

TEST_F(OpenAiAudioTest, Base64LimitIsCheckedBeforeSending) {
  // Base64 writes 4 characters for each started group of 3 bytes: 75 bytes are 25 groups and 100
  // characters, 76 bytes are 26 groups and 104. With a limit of 100 the first just fits, so the
  // limit is inclusive.
  const std::vector<uint8_t> audio75(75, 1);  // 100 base64 bytes
  const std::vector<uint8_t> audio76(76, 1);  // 104
  auto r = request(audio75);
  r.max_base64_bytes = 100;
  EXPECT_TRUE(openai_audio_transcribe(client, r).ok());
  auto big = request(audio76);
  big.max_base64_bytes = 100;
  auto failed = openai_audio_transcribe(client, big);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "ASR audio is too large");
  // One request for two calls: the oversized audio was refused without reaching the peer.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(OpenAiAudioTest, Replies) {
  // With ok false, an empty want means that just the failure is checked and its text is left open.
  // With ok true, an empty want is compared like any other text.
  struct Case {
    Reply reply;
    bool ok;
    std::string want;
  };
  // An empty content string is a valid transcript and surrounding spaces are kept, whereas
  // missing, null or wrongly shaped content reads as no speech. For failures the service's words
  // are taken from error.message, a plain error string, detail, message or a plain-text body; an
  // HTML page adds nothing to the status. Words longer than 300 characters are cut there and end
  // in three dots.
  const std::vector<Case> cases{
      {transcript_reply(""), true, ""},
      {transcript_reply("  spaced  "), true, "  spaced  "},
      // Outside 2xx: the status, a refused key, and the service's own words.
      {transcript_reply("hello", 500), false, "ASR request failed: HTTP 500"},
      {json_reply({{"error", {{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}}}}, 401),
       false, "The service refused the API key (Incorrect API key provided). Check the API key"},
      {Reply{403, "Forbidden\n", "text/plain", {}}, false,
       "The service refused the API key (Forbidden). Check the API key"},
      {Reply{401, "", "text/plain", {}}, false, "The service refused the API key. Check the API key"},
      {json_reply({{"detail", "Model whisper-9 not found"}}, 404), false,
       "ASR request failed: HTTP 404 (Model whisper-9 not found)"},
      {json_reply({{"error", "rate limited"}}, 429), false, "ASR request failed: HTTP 429 (rate limited)"},
      {Reply{502, "<html><body>Bad Gateway</body></html>", "text/html", {}}, false, "ASR request failed: HTTP 502"},
      // A server error carries the service's words as a refusal does: the
      // key it repeats masked, the text bounded.
      {json_reply({{"error", {{"message", "upstream overloaded for key sk-batch-secret-1"}, {"type", "server_error"}}}},
                  500),
       false, "ASR request failed: HTTP 500 (upstream overloaded for key ***)"},
      {Reply{503, "  busy, retry later \n", "text/plain", {}}, false,
       "ASR request failed: HTTP 503 (busy, retry later)"},
      {json_reply({{"message", std::string(400, 'x')}}, 500), false,
       "ASR request failed: HTTP 500 (" + std::string(300, 'x') + "...)"},
      {json_reply({{"choices", nlohmann::json::array()}}), false, kNoSpeech},
      {json_reply({{"choices", {{{"message", {{"content", nullptr}}}}}}}), false, kNoSpeech},
      {json_reply({{"choices", "flat"}}), false, kNoSpeech},
      {Reply{200, "not json", "application/json", {}}, false, ""},
  };
  const std::vector<uint8_t> audio(10, 0);
  // The masking case depends on this: the key is hidden in the error text because it is registered
  // as a known secret. It differs from the key the request itself carries.
  secrets::set_known_secrets(secrets::SecretSource::settings, {"sk-batch-secret-1"});
  for (const auto& c : cases) {
    // Has to come before the call, because the peer answers with whatever this member holds when
    // the request arrives.
    answer = c.reply;
    auto text = openai_audio_transcribe(client, request(audio));
    // ASSERT rather than EXPECT, since the next lines read either the value or the error and the
    // wrong one must not be touched.
    ASSERT_EQ(text.ok(), c.ok) << c.reply.body;
    if (c.ok)
      EXPECT_EQ(*text, c.want);
    else if (!c.want.empty()) {
      EXPECT_EQ(text.error(), c.want) << c.reply.body;
    }
  }
  // The list is set through a free function and not held by the fixture, so it is emptied here to
  // keep it from masking text in later tests.
  secrets::set_known_secrets(secrets::SecretSource::settings, {});
}

TEST(OpenAiAudioTimeout, SilentPeerTimesOut) {
  ChunkedHttpPeer peer([](const ReceivedRequest&) {
    PieceReply r;
    // Longer than the 2 s checked at the end, so a pass means that the client gave up by itself
    // and did not just wait for the peer.
    r.stall = 3s;
    return r;
  });
  const std::vector<uint8_t> audio(10, 0);
  OpenAiAudioAsrRequest r;
  r.audio = audio;
  r.endpoint = peer.url("/v1");
  r.provider_id = "mimo";
  BatchAsrLimits limits;
  // Shrinks the unit in which the limit is counted and leaves the calculation alone. Ten bytes of
  // audio fall under the floor of 30 units.
  limits.second = 5ms;  // 30 "seconds" are 150 ms
  const auto start = std::chrono::steady_clock::now();
  auto text = openai_audio_transcribe(direct_client(), r, limits);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), no_answer_from(peer));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(OpenAiAudioBodies, MimoAndCustomSettings) {
  std::vector<ReceivedRequest> seen;
  HttpServer peer([&](const ReceivedRequest&) { return transcript_reply("ok"); });
  const auto client = direct_client();
  const std::vector<int16_t> samples(4800, 100);  // 0.1 s at 48 kHz

  config::MimoAsrConfig mimo;
  // This access method reads token_plan_api_key. The blank value counts as not set, and the
  // ordinary key beside it is not used in its place.
  mimo.access_method = "token_plan";
  mimo.api_key = "plain";
  mimo.token_plan_api_key = "  ";
  auto r = transcribe_mimo_batch(client, samples, 48000, mimo, std::nullopt);
  EXPECT_EQ(r.error(), "Please configure Xiaomi MiMo Token Plan API key first");
  // The reverse case: with the default access method the ordinary key is the one that counts, and
  // a filled token plan key does not stand in for a blank one. Each message names the key that is
  // needed.
  mimo = {};
  mimo.endpoint = std::string(config::kMimoAsrApiBase);
  mimo.api_key = " ";
  mimo.token_plan_api_key = "tp";
  EXPECT_EQ(transcribe_mimo_batch(client, samples, 48000, mimo, std::nullopt).error(),
            "Please configure Xiaomi MiMo API key first");

  mimo = {};
  // The key and model carry spaces on purpose: the key must arrive trimmed as "k1", and a blank
  // model must become the default one seen in the body.
  mimo.api_key = " k1 ";
  mimo.endpoint = peer.url("/mimo/v1");
  mimo.model = " ";
  ASSERT_TRUE(transcribe_mimo_batch(client, samples, 48000, mimo, std::string("en-US")).ok());
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/mimo/v1/chat/completions");
  EXPECT_EQ(got[0].header("api-key"), "k1");
  EXPECT_EQ(got[0].header("authorization"), "");
  auto body = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(body["model"], "mimo-v2.5-asr");
  // The region is dropped from the language tag, so "en-US" is sent as "en"; the custom provider
  // below does the same with an underscore, "zh_CN" to "zh".
  EXPECT_EQ(body["asr_options"]["language"], "en");
  const std::string url = body["messages"][0]["content"][0]["input_audio"]["data"];
  // The prefix is 22 characters long, which is the number subtracted from the size below. Without
  // it the base64 length would mean nothing, hence the ASSERT. The WAV of 3244 bytes needs 1082
  // groups of three, so 4328 characters.
  ASSERT_TRUE(url.starts_with("data:audio/wav;base64,"));
  // 0.1 s at 48 kHz becomes 1600 samples at 16 kHz: 44 + 3200 bytes of WAV.
  EXPECT_EQ(url.size() - 22, 4 * ((44 + 3200 + 2) / 3));

  // The settings are checked in the order key, endpoint, model. Each step below fills in one of
  // them and meets the message for the next.
  config::CustomAsrProviderConfig custom;
  EXPECT_EQ(transcribe_custom_openai_asr(client, samples, 16000, custom, std::nullopt).error(),
            "Please configure the custom speech recognition provider API key");
  custom.api_key = "ck";
  EXPECT_EQ(transcribe_custom_openai_asr(client, samples, 16000, custom, std::nullopt).error(),
            "Please configure the custom speech recognition provider endpoint");
  custom.endpoint = peer.url("/c/");
  // A list whose entries are all blank counts as having no model.
  custom.models = {" "};
  EXPECT_EQ(transcribe_custom_openai_asr(client, samples, 16000, custom, std::nullopt).error(),
            "Please add a custom speech recognition model");
  // Blank entries are passed over and the first one with text is used, trimmed.
  custom.models = {"", " m2 "};
  ASSERT_TRUE(transcribe_custom_openai_asr(client, samples, 16000, custom, std::string("zh_CN")).ok());
  got = peer.requests();
  // The call refused for its missing model already had this peer as its endpoint, so a count of
  // two also shows that it sent nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/c/chat/completions");
  EXPECT_EQ(got[1].header("authorization"), "Bearer ck");
  body = nlohmann::json::parse(got[1].body);
  EXPECT_EQ(body["model"], "m2");
  EXPECT_EQ(body["asr_options"]["language"], "zh");
  const std::string url16 = body["messages"][0]["content"][0]["input_audio"]["data"];
  // At 16 kHz there is nothing to resample: 4800 samples are 9600 bytes, with the header 9644,
  // which gives 3215 groups and 12860 characters.
  EXPECT_EQ(url16.size() - 22, 4 * ((44 + 9600 + 2) / 3));  // 4800 samples sent as they are
}

TEST(OpenAiAudioBodies, MimoLimitIsTenMebibytes) {
  HttpServer peer([&](const ReceivedRequest&) { return transcript_reply("ok"); });
  config::MimoAsrConfig mimo;
  mimo.api_key = "k";
  mimo.endpoint = peer.url("/v1");
  // 246 s at 16 kHz: 7,872,044 WAV bytes, 10,496,060 in base64.
  const std::vector<int16_t> samples(246 * 16000, 0);
  EXPECT_EQ(transcribe_mimo_batch(direct_client(), samples, 16000, mimo, std::nullopt).error(),
            "ASR audio is too large");
  EXPECT_TRUE(peer.requests().empty());
}

// ---- ElevenLabs batch ------------------------------------------------------------

struct FormPart {
  std::string name;
  // Empty when the part has no filename attribute, as with ordinary form fields.
  std::string file_name;
  std::string content_type;
  std::string data;
};

// The parts of a multipart/form-data body, in order.
std::vector<FormPart> parse_form(const ReceivedRequest& req) {
  const std::string ct = req.header("content-type");
  const auto at = ct.find("boundary=");
  if (at == std::string::npos) return {};
  // Takes everything behind "boundary=" (9 characters), so the boundary must be unquoted and the
  // last parameter of the header. In the body each boundary is preceded by two more dashes.
  const std::string delimiter = "--" + ct.substr(at + 9);
  std::vector<FormPart> parts;
  const std::string& body = req.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes straight after the delimiter mark the end of the form; a further part would have
    // CRLF there.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", pos);
    const std::string head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter and not to the data, so it is part of
    // the search and stays out of the part. Starting at head_end also finds the end of a part with
    // no data.
    const auto next = body.find("\r\n" + delimiter, head_end);
    FormPart p;
    p.data = body.substr(head_end + 4, next - head_end - 4);
    auto attr = [&](const std::string& key) {
      // The key is matched anywhere in the head, and name=" also occurs inside filename=". Looking
      // up "name" gives the right value because that attribute is written before filename.
      const auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      const auto e = head.find('"', k + key.size() + 2);
      return head.substr(k + key.size() + 2, e - k - key.size() - 2);
    };
    p.name = attr("name");
    p.file_name = attr("filename");
    const auto t = head.find("Content-Type: ");
    // 14 is the length of "Content-Type: ". When this is the last header, no CRLF follows in head;
    // the length then comes out huge and substr stops at the end of the text.
    if (t != std::string::npos) p.content_type = head.substr(t + 14, head.find("\r\n", t) - t - 14);
    parts.push_back(std::move(p));
    // Skips the CRLF so that pos stands on the next delimiter, which is what the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

TEST(ElevenLabsKeyterms, Selection) {
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("term" + std::to_string(i));
  // The flag chooses between two sets of limits: true is the batch request with up to 1000 terms,
  // false the smaller set with up to 50.
  EXPECT_EQ(select_keyterms(many, true).size(), 1000u);
  EXPECT_EQ(select_keyterms(many, false).size(), 50u);
  const std::string forty(40, 'a');
  const std::string fifty_one(51, 'b');
  // Terms are trimmed first and compared afterwards, so " x " and "x" count as one. The
  // 51-character term, the empty one, the one with six words and those with angle brackets or
  // braces drop out; five words are still allowed. The order of the input is kept.
  EXPECT_EQ(
      select_keyterms({forty, fifty_one, " x ", "x", "", "a b c d e", "a b c d e f", "x<y", "k{v}", "中文词语"}, true),
      (std::vector<std::string>{forty, "x", "a b c d e", "中文词语"}));
  // The small set stops at 20 characters, so 21 are too many. The last term is short enough but
  // has six words, because the ideographic space separates words as well; were it an ordinary
  // character, there would be five.
  EXPECT_EQ(select_keyterms({std::string(21, 'c'), std::string(20, 'd'), "a\u3000b c d e f"}, false),
            (std::vector<std::string>{std::string(20, 'd')}));
}

TEST(ElevenLabsBatch, UploadAndTranscript) {
  HttpServer peer([](const ReceivedRequest&) { return json_reply({{"text", "你好 world"}, {"words", {}}}); });
  config::ElevenLabsAsrConfig section;
  section.api_key = "  xi-key ";
  // A realtime address in the settings is accepted and turned into the batch one, as the target
  // checked below shows.
  section.endpoint = peer.url("/v1/speech-to-text/realtime/");
  section.model = " ";
  // A negative value and one with two different bytes make both sign handling and byte order
  // visible in the uploaded data.
  const std::vector<int16_t> samples{1, -2, 0x1234};
  std::vector<std::string> hotwords;
  for (int i = 0; i < 1200; ++i) hotwords.push_back("kw" + std::to_string(i));
  // Put in front so that it would show up as the first key term if the length rule failed. It also
  // must not use up one of the 1000 places, which the last term, kw999, confirms.
  hotwords.insert(hotwords.begin(), std::string(51, 'z'));

  // Has to exist before the call, as it is this call's log lines that are checked at the end.
  log::ScopedCapture capture;
  auto text = elevenlabs_batch_transcribe(direct_client(), std::string("en-US"), samples, 16000, section, hotwords);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "你好 world");
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/speech-to-text");
  EXPECT_EQ(got[0].header("xi-api-key"), "xi-key");
  const auto parts = parse_form(got[0]);
  // One file part, six fields and 1000 key terms, each term in a part of its own under the same
  // name. The ASSERT keeps the indexing below within range.
  ASSERT_EQ(parts.size(), 7u + 1000u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "audio.pcm");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  // The length is given because the second byte is zero and would otherwise end the string. The
  // samples are sent low byte first: -2 is FE FF.
  EXPECT_EQ(parts[0].data, std::string("\x01\x00\xFE\xFF\x34\x12", 6));
  const std::vector<std::pair<std::string, std::string>> fields{
      {"model_id", "scribe_v2"},          {"tag_audio_events", "false"},   {"no_verbatim", "true"},
      {"timestamps_granularity", "none"}, {"file_format", "pcm_s16le_16"}, {"language_code", "en"}};
  // Part 0 is the file, so field i is found in part i + 1.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(parts[i + 1].name, fields[i].first);
    EXPECT_EQ(parts[i + 1].data, fields[i].second);
  }
  EXPECT_EQ(parts[7].name, "keyterms");
  EXPECT_EQ(parts[7].data, "kw0");  // the 51-character term is left out
  EXPECT_EQ(parts.back().data, "kw999");
  EXPECT_TRUE(capture.contains("[ElevenLabsASR] batch_request_start audio_bytes=6 keyterms=1000 timeout_secs=30"))
      << capture.joined();
  EXPECT_TRUE(capture.contains("[ElevenLabsASR] batch_http_response status=200"));
  // The key is sent in a header but must not turn up in the log.
  EXPECT_FALSE(capture.contains("xi-key"));
}

TEST(ElevenLabsBatch, Failures) {
  // The handler refers to this variable, so assigning it changes the reply to the next request.
  Reply answer;
  HttpServer peer([&](const ReceivedRequest&) { return answer; });
  config::ElevenLabsAsrConfig section;
  section.endpoint = peer.url("/v1/speech-to-text");
  const std::vector<int16_t> samples(48000, 3);  // 1 s at 48 kHz
  const auto client = direct_client();

  // A key of spaces counts as missing and is refused before any request goes out.
  section.api_key = "   ";
  EXPECT_EQ(elevenlabs_batch_transcribe(client, std::nullopt, samples, 48000, section, {}).error(),
            "Please configure ElevenLabs API Key");
  EXPECT_TRUE(peer.requests().empty());
  section.api_key = "k";

  struct Case {
    Reply reply;
    bool ok;
    std::string want;
  };
  // An empty text is a valid result, while null, absent and non-string texts all read as no
  // speech.
  const std::vector<Case> cases{
      {json_reply({{"text", ""}}), true, ""},
      {json_reply({{"text", nullptr}}), false, kNoSpeech},
      {json_reply({{"language_code", "en"}}), false, kNoSpeech},
      {json_reply({{"text", 5}}), false, kNoSpeech},
      {json_reply({{"text", "x"}}, 401), false, ""},
  };
  for (const auto& c : cases) {
    answer = c.reply;
    auto text = elevenlabs_batch_transcribe(client, std::string("auto"), samples, 48000, section, {});
    ASSERT_EQ(text.ok(), c.ok) << c.reply.body;
    if (c.ok) {
      EXPECT_EQ(*text, c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(text.error(), c.want);
    }
  }
  // The blank-key call left no request, so the front entry is that of the first case.
  const auto got = peer.requests();
  // 48 kHz is resampled: 16000 samples, 32000 bytes; "auto" sends no language.
  const auto parts = parse_form(got.front());
  EXPECT_EQ(parts[0].data.size(), 32000u);
  for (const auto& p : parts) EXPECT_NE(p.name, "language_code");
  // The 401: the request-failed pair, its English text shown.
  answer = json_reply({{"text", "x"}}, 401);
  auto unauthorised = elevenlabs_batch_transcribe(client, std::nullopt, samples, 48000, section, {});
  EXPECT_NE(unauthorised.error(), "");
}

TEST(ElevenLabsBatch, SilentPeerTimesOut) {
  ChunkedHttpPeer peer([](const ReceivedRequest&) {
    PieceReply r;
    r.stall = 3s;
    return r;
  });
  config::ElevenLabsAsrConfig section;
  section.api_key = "k";
  section.endpoint = peer.url("/v1/speech-to-text");
  BatchAsrLimits limits;
  // 160 samples are 10 ms of audio, so the floor of 30 units applies: 150 ms against a stall of 3
  // s.
  limits.second = 5ms;
  const std::vector<int16_t> samples(160, 0);
  auto text = elevenlabs_batch_transcribe(direct_client(), std::nullopt, samples, 16000, section, {}, limits);
  EXPECT_EQ(text.error(), no_answer_from(peer));
  // 20 s of audio: a limit of 55 seconds.
  EXPECT_EQ(limits.reply_limit(20.0), 55 * 5ms);
}

// ---- StepFun -----------------------------------------------------------------------

TEST(StepFunEvents, BlocksAndPayloads) {
  // The block is returned without its blank line, together with the rest of the buffer.
  auto block = take_sse_event_block("data: a\r\n\r\nrest");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->first, "data: a");
  EXPECT_EQ(block->second, "rest");
  // The second line end is incomplete, so there is no block yet. A reader that cut here would
  // split an event whose separator is still arriving.
  EXPECT_FALSE(take_sse_event_block("data: a\r\n\rdata"));
  // Cuts at the first blank line alone; further events stay in the rest for the next call.
  EXPECT_EQ(take_sse_event_block("a\n\nb\n\nc")->second, "b\n\nc");

  std::string acc;
  // A block with no data line is skipped without touching the collected text.
  EXPECT_TRUE(std::holds_alternative<StepFunContinue>(apply_stepfun_event("event: x\nid: 1", acc)));
  EXPECT_TRUE(std::holds_alternative<StepFunContinue>(
      apply_stepfun_event("data: {\"type\":\"transcript.text.delta\",\"delta\":\"你\"}", acc)));
  EXPECT_EQ(acc, "你");
  // The end marker is recognised with spaces around it and carries no text itself, so the result
  // is what the deltas have collected.
  auto done = apply_stepfun_event("data:  [DONE] ", acc);
  ASSERT_TRUE(std::holds_alternative<StepFunFinished>(done));
  EXPECT_EQ(std::get<StepFunFinished>(done).text, "你");
  // Several data lines are joined with LF.
  std::string acc2;
  // The JSON is broken between a key and its value, where a line feed is allowed, so it parses
  // once the lines are joined.
  auto joined = apply_stepfun_event("data: {\"type\":\r\ndata: \"transcript.text.done\",\"text\":\"a\"}", acc2);
  ASSERT_TRUE(std::holds_alternative<StepFunFinished>(joined));
  EXPECT_EQ(std::get<StepFunFinished>(joined).text, "a");
  // A repeated key makes the payload unreadable instead of letting one of the two values win.
  auto bad = apply_stepfun_event("data: {\"type\":\"x\",\"type\":\"y\"}", acc2);
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
  EXPECT_EQ(std::get<Error>(bad).message, kUnreadable);

  // A null member reads the same as an absent one, and unknown members are ignored even when
  // nested.
  EXPECT_EQ(*parse_stepfun_payload(R"({"type":"t","delta":null,"extra":{"a":[1]}})"),
            (StepFunSsePayload{"t", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(*parse_stepfun_payload("{}"), StepFunSsePayload{});
  // The text must be a single JSON object: trailing characters fail, and so does an array.
  EXPECT_FALSE(parse_stepfun_payload(R"({"type":"t"} x)").ok());
  EXPECT_FALSE(parse_stepfun_payload(R"(["t"])").ok());
}

// Feeds the pieces to a reader; the outcome.
Result<std::string> read_pieces(const std::vector<std::string>& pieces) {
  StepFunSseReader reader;
  for (const auto& p : pieces)
    if (auto r = reader.feed(p)) return std::move(*r);
  return reader.finish();
}

// The text goes in unescaped, so it must contain no quotes or backslashes, but raw invalid bytes
// can be passed through. No blank line is added: the cases choose their own event separator.
std::string delta(const std::string& d) { return "data: {\"type\":\"transcript.text.delta\",\"delta\":\"" + d + "\"}"; }

TEST(StepFunReader, Streams) {
  const std::string ni = "你";  // three bytes
  struct Case {
    std::vector<std::string> pieces;
    bool ok;
    std::string want;
  };
  // An end marker with no deltas before it is a successful empty transcript, whereas deltas
  // without any end marker are a failure and the partial text is not returned. The error event
  // settles the outcome, so the delta behind it is not read.
  const std::vector<Case> cases{
      // A character split over two chunks arrives whole.
      {{delta(ni).substr(0, 47), delta(ni).substr(47) + "\n\n",
        delta("好") + "\n\ndata: {\"type\":\"transcript.text.done\"}\n\n"},
       true,
       "你好"},
      // CR LF CR LF and LF LF cut the same events, also split between chunks.
      {{delta("a") + "\r", "\n\r\n" + delta("b") + "\r\n\r\n", "data: [DONE]\r\n\r\n"}, true, "ab"},
      {{delta("a") + "\n", "\n" + delta("b") + "\n\ndata: [DONE]\n\n"}, true, "ab"},
      // The done text wins unless it is blank.
      {{delta("x") + "\n\ndata: {\"type\":\"transcript.text.done\",\"text\":\"你好。\"}\n\n"}, true, "你好。"},
      {{delta("x") + "\n\ndata: {\"type\":\"transcript.text.done\",\"text\":\"  \"}\n\n"}, true, "x"},
      {{"data: [DONE]\n\n"}, true, ""},
      // A final block without its blank line is still read.
      {{delta("x") + "\n\ndata: {\"type\":\"transcript.text.done\",\"text\":\"end\"}"}, true, "end"},
      // Deltas, then the end of the body: the connection-closed pair.
      {{delta("x") + "\n\n"}, false, kConnectionFailed},
      {{}, false, kConnectionFailed},
      {{"data: {\"type\":\"error\"}\n\n", delta("late") + "\n\n"}, false, ""},
      {{"data: not json\n\n"}, false, kUnreadable},
  };
  for (const auto& c : cases) {
    auto r = read_pieces(c.pieces);
    ASSERT_EQ(r.ok(), c.ok) << (c.pieces.empty() ? "" : c.pieces[0]) << " -> " << (r.ok() ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // An invalid byte becomes U+FFFD; a character cut off at the end too.
  EXPECT_EQ(*read_pieces({delta("a\xFF") + "\n\ndata: [DONE]\n\n"}), "a\xEF\xBF\xBD");
}

TEST(StepFunReader, ErrorEventWithoutMessage) {
  auto r = read_pieces({"data: {\"type\":\"error\"}\n\n"});
  ASSERT_FALSE(r.ok());
  auto with = read_pieces({"data: {\"type\":\"error\",\"message\":\"quota\"}\n\n"});
  ASSERT_FALSE(with.ok());
  // The fixed text stands in when the service gives no message. For the event with "quota" the
  // test asks just for a failure.
  EXPECT_EQ(r.error(), "StepFun ASR failed. Please try again");
}

TEST(StepFunTranscribe, RequestAndStream) {
  const std::string ni = "你";
  ChunkedHttpPeer peer([&](const ReceivedRequest&) {
    PieceReply r;
    const std::string d = delta(ni) + "\n\n";
    // The JSON in front of the character is 47 bytes long, so cutting at 48 sends one of its three
    // bytes in the first piece and two in the second. Decoding piece by piece would damage it. The
    // last piece is not valid JSON, and the call still succeeds because reading stops at the done
    // event.
    r.pieces = {"event: x\n" + d.substr(0, 48), d.substr(48), delta("好") + "\r\n\r\n",
                "data: {\"type\":\"transcript.text.done\"}\n\n", "data: ignored\n\n"};
    return r;
  });
  config::StepFunAsrConfig section;
  section.api_key = " sf-key ";
  section.endpoint = peer.url("/v1/audio/asr/sse/");
  // An empty model is replaced by the default, which appears in the expected body.
  section.model = "";
  const std::vector<int16_t> samples(4800, 2);  // 0.1 s at 48 kHz
  log::ScopedCapture capture;
  auto text = stepfun_transcribe(direct_client(), std::string("en_US"), samples, 48000, section, {"术语", "b"});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "你好");
  const auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/audio/asr/sse");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sf-key");
  EXPECT_EQ(got[0].header("accept"), "text/event-stream");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(got[0].body);
  const std::string data = body["audio"]["data"];
  // 3200 bytes are 1067 groups of three, so 4268 characters. Here raw samples are sent without a
  // WAV header, unlike in the chat completions requests.
  EXPECT_EQ(data.size(), 4 * ((3200 + 2) / 3));  // resampled to 1600 samples
  // The audio comes before "input" in the body, so comparing from there to the end covers
  // everything else without spelling out the base64 text.
  EXPECT_EQ(got[0].body.substr(got[0].body.find("\"input\"")),
            R"("input":{"format":{"bits":16,"channel":1,"codec":"pcm_s16le","rate":16000,"type":"pcm"},)"
            R"("transcription":{"enable_itn":true,"hotwords":["术语","b"],"language":"en",)"
            R"("model":"stepaudio-2.5-asr"}}}})");
  EXPECT_TRUE(got[0].body.starts_with("{\"audio\":{\"data\":\""));
  EXPECT_TRUE(capture.contains("[StepFunASR] Resampling from 48000Hz to 16000Hz"));
  EXPECT_TRUE(capture.contains("[StepFunASR] request_start pcm_bytes=3200 audio_secs=0.10 hotwords=2 timeout_secs=30"))
      << capture.joined();
  EXPECT_TRUE(capture.contains("[StepFunASR] http_response status=200"));
  // The time differs from run to run, so the check ends before the number.
  EXPECT_TRUE(capture.contains("[StepFunASR] first_delta elapsed_ms="));
  // Counts characters and not bytes: the two characters of the transcript take six bytes in UTF-8.
  EXPECT_TRUE(capture.contains("text_chars=2"));
  EXPECT_FALSE(capture.contains("sf-key"));
}

TEST(StepFunTranscribe, Failures) {
  PieceReply answer;
  ChunkedHttpPeer peer([&](const ReceivedRequest&) { return answer; });
  config::StepFunAsrConfig section;
  section.endpoint = peer.url("/v1");
  const std::vector<int16_t> samples(160, 0);
  const auto client = direct_client();
  section.api_key = "  ";
  EXPECT_EQ(stepfun_transcribe(client, std::nullopt, samples, 16000, section, {}).error(),
            "Please configure StepFun API key first");
  EXPECT_TRUE(peer.requests().empty());
  section.api_key = "k";

  // The body is a readable stream, yet the status decides and the delta is not used.
  answer.status = 500;
  answer.pieces = {delta("x") + "\n\n"};
  EXPECT_EQ(stepfun_transcribe(client, std::nullopt, samples, 16000, section, {}).error(),
            "StepFun ASR request failed: HTTP 500");
  answer.status = 200;
  // Two deltas and then the end of the body: without a done event the text so far is dropped and
  // the call fails.
  answer.pieces = {delta("x") + "\n\n", delta("y") + "\n\n"};
  EXPECT_EQ(stepfun_transcribe(client, std::nullopt, samples, 16000, section, {}).error(), kConnectionFailed);

  answer.stall = 3s;
  BatchAsrLimits limits;
  limits.second = 5ms;
  EXPECT_EQ(stepfun_transcribe(client, std::nullopt, samples, 16000, section, {}, limits).error(),
            no_answer_from(peer));

  // 20 s of audio: audio_secs 20.00 and a limit of 55 seconds.
  answer.stall = 0ms;
  answer.pieces = {"data: [DONE]\n\n"};
  // Created after the failing calls, so the lines checked below can come from the last call alone.
  log::ScopedCapture capture;
  // 320000 samples at 16 kHz are 20 s and 640000 bytes; twice 20 plus 15 gives the 55 in the log
  // line.
  const std::vector<int16_t> twenty(320000, 0);
  EXPECT_TRUE(stepfun_transcribe(client, std::nullopt, twenty, 16000, section, {}).ok());
  EXPECT_TRUE(capture.contains("pcm_bytes=640000 audio_secs=20.00 hotwords=0 timeout_secs=55")) << capture.joined();
  EXPECT_FALSE(capture.contains("Resampling"));
}

// ---- the recognition front's road for recorded audio ----------------------------------

TEST(RecordedAudioRoad, ReachesEveryBatchProvider) {
  HttpServer chat([](const ReceivedRequest&) { return transcript_reply("chat text"); });
  HttpServer eleven([](const ReceivedRequest&) { return json_reply({{"text", "eleven text"}}); });
  ChunkedHttpPeer step([](const ReceivedRequest&) {
    PieceReply r;
    r.pieces = {delta("step text") + "\n\ndata: [DONE]\n\n"};
    return r;
  });
  CloudAsrRegistry registry;
  RecordedProviderOptions options;
  options.client = [] { return direct_client(); };
  register_recorded_audio_providers(registry, options);
  // Added by hand, since the registration above does not bring an entry for this provider.
  registry.add(std::make_shared<ElevenLabsRecordedProvider>(options));  // the batch part of the entry
  FrontContext ctx;
  ctx.blocking = std::make_shared<BlockingPool>();
  // The context holds a plain pointer, so the registry has to live as long as calls are made
  // through it.
  ctx.registry = &registry;
  // Outlives the test: a blocking-pool thread may still be leaving its
  // wake-up of a finished call when the test ends.
  static Runtime rt{2};

  config::AppConfig settings;
  settings.asr.mimo.api_key = "mk";
  settings.asr.mimo.endpoint = chat.url("/v1");
  settings.asr.stepfun.api_key = "sk";
  settings.asr.stepfun.endpoint = step.url("/v1");
  settings.asr.elevenlabs.api_key = "ek";
  // Given as the realtime address, as a user would have it for live sessions; the recorded road
  // still has to reach the batch path.
  settings.asr.elevenlabs.endpoint = eleven.url("/v1/speech-to-text/realtime");
  settings.asr.elevenlabs.model = "scribe_v2";
  config::CustomAsrProviderConfig custom;
  custom.id = "custom_asr_provider_1";
  custom.api_key = "ck";
  custom.endpoint = chat.url("/custom/v1");
  custom.model = "cm";
  const std::vector<int16_t> samples(9600, 5);

  // Refers to settings by pointer, so changes made between calls take effect on the next one. A
  // call that does not end within 20 s turns into an error and does not hang the run.
  auto recognise = [&](const std::string& provider) {
    RecordedAudioRequest request;
    request.provider = provider;
    request.samples = samples;
    request.sample_rate = 48000;
    request.config = &settings;
    // The custom provider's settings travel in the request itself, not in the application
    // settings, and are added just for ids of that kind.
    if (is_custom_asr_provider_id(provider)) request.custom = custom;
    auto r = rt.spawn(asr::recognise_recorded(request, ctx)).join(std::chrono::seconds(20));
    if (!r || !r->ok()) return Result<std::string>(err("did not end"));
    return std::move(**r);
  };
  EXPECT_EQ(*recognise("mimo"), "chat text");
  EXPECT_EQ(*recognise("custom_asr_provider_1"), "chat text");
  EXPECT_EQ(*recognise("stepfun"), "step text");
  EXPECT_EQ(*recognise("elevenlabs"), "eleven text");
  const auto got = chat.requests();
  // The MiMo and the custom provider share this peer, in the order of the calls above, so index 0
  // is MiMo and index 1 the custom one.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("api-key"), "mk");
  EXPECT_EQ(got[1].target, "/custom/v1/chat/completions");
  // Other ElevenLabs models replay through a live session, not this entry.
  settings.asr.elevenlabs.model = "scribe_v2_realtime";
  EXPECT_EQ(recognise("elevenlabs").error(), "Unsupported cloud ASR provider: elevenlabs");
  // Still the single request of the earlier successful call, so the refused model sent nothing.
  EXPECT_EQ(eleven.requests().size(), 1u);
}

}  // namespace
}  // namespace dovize::asr::cloud
