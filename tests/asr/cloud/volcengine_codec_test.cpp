/*
 * Checks the binary frames and JSON records exchanged with the Volcengine service without opening
 * a connection. Outgoing frames are built as strings and handed to a push function, while a stream
 * state carries the sequence number and the alive flag from one send to the next. Incoming frames
 * are assembled byte by byte and parsed into an acknowledgement, a response or an error text. The
 * later tests cover the records by themselves: the request's JSON, the reading of responses, the
 * sign-in headers, and how refusals, connection errors and service codes turn into messages for
 * the user.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "asr/cloud/volcengine_codec.hpp"
#include "asr/cloud/volcengine_records.hpp"
#include "core/log.hpp"
#include "volcengine_peer.hpp"

namespace dovize::asr::cloud {
namespace {

using namespace dovize::asr::cloud::testing;

// ---- frames the client sends ------------------------------------------------------

TEST(VolcengineFrames, FullClientRequestHeaderAndPayload) {
  // A frame is a 4-byte header, a big-endian sequence number, a big-endian payload size and the
  // payload, so the payload starts at 12. The size counts the compressed bytes, not the JSON.
  const std::string json = volcengine_request_json(volcengine_full_client_request(true, std::nullopt));
  auto frame = volcengine_request_frame(1, kVolcengineFullClientRequest, json, false);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->substr(0, 8), bytes({0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(frame->substr(8, 4), be32(static_cast<uint32_t>(frame->size() - 12)));
  EXPECT_EQ(*volcengine_gunzip(frame->substr(12)), json);
}

TEST(VolcengineFrames, AudioSequenceAndLastFrame) {
  // The state starts out not alive, and sending is refused until the flag is set.
  VolcengineStreamState state;
  state.alive->store(true);
  std::vector<std::string> queue;
  auto push = [&](std::string f) {
    queue.push_back(std::move(f));
    return true;
  };
  // This frame takes number 1 but does not touch the state; the caller must advance the counter
  // itself, or the first audio frame would repeat the number.
  ASSERT_TRUE(volcengine_request_frame(state.sequence, 1, "{}", false).ok());
  ++state.sequence;  // the session counts the request frame
  const std::string pcm = bytes({1, 0, 2, 0, 0xFF, 0x7F});
  // These frames take 2, 3 and 4 and leave the counter at 5. Each send advances it by one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(volcengine_stream_send(state, pcm, false, push).ok());
  EXPECT_EQ(state.sequence, 5);
  ASSERT_TRUE(volcengine_stream_send(state, {}, true, push).ok());
  EXPECT_EQ(state.sequence, 5);  // the last frame leaves the counter
  ASSERT_EQ(queue.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(queue[i].substr(0, 4), bytes({0x11, 0x21, 0x11, 0x00}));
    EXPECT_EQ(queue[i].substr(4, 4), be32(static_cast<uint32_t>(i + 2)));
    EXPECT_EQ(*volcengine_gunzip(queue[i].substr(12)), pcm);
  }
  const std::string& last = queue[3];
  // The last frame carries its number negated: the counter is 5, so -5 is sent, which is FF FF FF
  // FB. The low half of the second byte changes from 1 to 3 to mark the end.
  EXPECT_EQ(last.substr(0, 8), bytes({0x11, 0x23, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFB}));
  // An empty payload still goes out as a gzip stream of its own size.
  const std::string empty_gzip = gzip("");
  // Gzip has a header and a trailer even around nothing, so the size field of an empty last frame
  // is not 0.
  EXPECT_GT(empty_gzip.size(), 0u);
  EXPECT_EQ(last.substr(8, 4), be32(static_cast<uint32_t>(empty_gzip.size())));
  EXPECT_EQ(last.size(), 12 + empty_gzip.size());
  EXPECT_EQ(*volcengine_gunzip(last.substr(12)), "");
}

TEST(VolcengineFrames, SendAfterTheConnectionEnded) {
  VolcengineStreamState state;
  state.sequence = 3;
  int pushed = 0;
  // Counts the call and then reports success, so the count of 0 below proves that a dead
  // connection is noticed before anything is pushed.
  auto push = [&](std::string) { return ++pushed, true; };
  auto r = volcengine_stream_send(state, "ab", false, push);  // alive is false
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WebSocket connection lost");
  EXPECT_EQ(pushed, 0);
  state.alive->store(true);
  // Here the flag is set but the queue refuses the frame. The error is the same, and the counter
  // stays at 3: a number is used up only by a frame that was accepted.
  auto closed = volcengine_stream_send(state, "ab", false, [](std::string) { return false; });
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "WebSocket connection lost");
  EXPECT_EQ(state.sequence, 3);
}

TEST(VolcengineFrames, GzipIsOneStandardMember) {
  const std::string text(5000, 'x');
  const std::string z = gzip(text);
  // 18 bytes are the least a gzip member can have: a 10-byte header and an 8-byte trailer.
  ASSERT_GE(z.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(z[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(z[1]), 0x8b);
  EXPECT_LT(z.size(), text.size() / 10);
  EXPECT_EQ(*volcengine_gunzip(z), text);
  auto bad = volcengine_gunzip("not gzip at all");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("gzip decompression failed: ")) << bad.error();
  // A stream cut in half must fail as a whole; handing back the part that could be unpacked would
  // pass off broken data as a response.
  auto cut = volcengine_gunzip(z.substr(0, z.size() / 2));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().starts_with("gzip decompression failed: ")) << cut.error();
}

// ---- frames the service sends ----------------------------------------------------

TEST(VolcengineParse, ShortFramesAreAcknowledgements) {
  // Anything below 8 bytes is an acknowledgement without further reading. The 7-byte frame has the
  // flags of a last frame, yet is_last stays false because they are not looked at.
  for (std::string f : {std::string(), bytes({0x11}), bytes({0x11, 0x93, 0x11, 0, 0, 0, 0})}) {
    auto r = volcengine_parse_response(f);
    ASSERT_TRUE(r.ok()) << f.size();
    EXPECT_EQ(*r, volcengine_ack_response(std::nullopt, false));
    EXPECT_EQ(r->message, "ack");
  }
  // A header size (15 words) beyond the message.
  auto r = volcengine_parse_response(bytes({0x1F, 0x93, 0x11, 0, 0, 0, 0, 1, 0, 0}));
  // 15 words are 60 bytes against a message of 10, so nothing behind the header can be read and
  // the flags are ignored too.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->header_sequence);
  EXPECT_FALSE(r->is_last);
}

TEST(VolcengineParse, HeaderFieldsAndAcknowledgements) {
  // Flag 0x1 with fewer than 4 bytes after the header: no sequence; then no
  // payload size field either, so an acknowledgement.
  auto no_seq = volcengine_parse_response(bytes({0x12, 0x93, 0x11, 0, 0, 0, 0, 0, 7, 0}));
  // The header is 2 words, 8 of the 10 bytes, which leaves 2. The header itself was complete, so
  // its last-frame flag counts, unlike in the frames that are too short.
  ASSERT_TRUE(no_seq.ok());
  EXPECT_EQ(*no_seq, volcengine_ack_response(std::nullopt, true));
  // Payload size 0 and 1: acknowledgements that keep the header's values.
  for (std::string payload : {std::string(), std::string("x")}) {
    // The frame is marked as compressed, but a payload of one byte is never unpacked; "x" would
    // fail as gzip.
    auto r = volcengine_parse_response(server_frame(9, 0x3, 1, -7, payload));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, volcengine_ack_response(-7, true));
  }
  // Flag 0x4: a word skipped before the payload size.
  std::string f = bytes({0x11, 0x95, 0x10, 0}) + be32(3) + be32(0xDEADBEEF) + be32(9) + "{\"code\":5}";
  // Dropping the closing brace makes the payload exactly 9 bytes, as the size field says. The
  // frame is complete, then, and the failure comes from the JSON.
  auto skipped = volcengine_parse_response(f.substr(0, f.size() - 1));  // payload "{"code":5" of 9 bytes
  ASSERT_FALSE(skipped.ok());
  EXPECT_TRUE(skipped.error().starts_with("Failed to parse response: ")) << skipped.error();
  // With the size raised to 10 the JSON is whole, and "trailing" lies beyond the payload.
  f = bytes({0x11, 0x95, 0x10, 0}) + be32(3) + be32(0xDEADBEEF) + be32(10) + "{\"code\":5}trailing";
  auto read = volcengine_parse_response(f);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->code, 5);
  EXPECT_EQ(read->header_sequence, 3);
  // Payload without any "{".
  auto no_json = volcengine_parse_response(server_frame(9, 0x1, 0, 4, "plain words"));
  ASSERT_TRUE(no_json.ok());
  EXPECT_EQ(*no_json, volcengine_ack_response(4, false));
}

TEST(VolcengineParse, ResponsesPlainAndCompressed) {
  const std::string json =
      R"({"reqid":"r","code":20000000,"message":"OK","sequence":-3,)"
      R"("result":{"text":"你好","utterances":[{"text":"你好","start_time":10,"end_time":900,"definite":true}]},)"
      R"("addition":{"duration":"1200"}})";
  // Only compression 1 is unpacked; 7 is read as plain bytes just like 0. In the plain form,
  // reading starts at the first brace, so the leading words are skipped, and white space after the
  // JSON is accepted.
  for (int compression : {0, 1, 7}) {
    std::string payload = compression == 1 ? gzip(json) : "junk " + json + " \r\n\t";
    auto r = volcengine_parse_response(server_frame(9, 0x3, compression, -3, payload));
    ASSERT_TRUE(r.ok()) << compression << ": " << r.error();
    EXPECT_EQ(r->reqid, "r");
    // The body's sequence and the header's are separate fields that happen to agree here. is_last
    // comes from the header's flags.
    EXPECT_EQ(r->code, 20000000);
    EXPECT_EQ(r->sequence, -3);
    EXPECT_EQ(r->header_sequence, -3);
    EXPECT_TRUE(r->is_last);
    ASSERT_TRUE(r->result);
    EXPECT_EQ(r->result->text, "你好");
    ASSERT_TRUE(r->result->utterances);
    EXPECT_EQ(r->result->utterances->at(0), (VolcengineUtterance{"你好", 10, 900, true}));
    EXPECT_EQ(r->addition->duration, "1200");
  }
  // Bytes after the payload are ignored.
  auto extra = volcengine_parse_response(server_frame(9, 0x1, 0, 2, "{}") + "garbage");
  // An empty object is a response with default values; the bytes behind the declared size never
  // reach the JSON reader.
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->header_sequence, 2);
}

TEST(VolcengineParse, Failures) {
  struct Case {
    std::string frame;
    std::string want;
  };
  const std::string body = "{\"code\":1}";
  std::string incomplete = server_frame(9, 0x1, 0, 2, body);
  // The body has 10 bytes, so the full frame has 22; two fewer leave the 20 named in the error.
  incomplete.resize(incomplete.size() - 2);
  const Case cases[] = {
      {incomplete, "Incomplete response: expected 22 bytes (header 12 + payload 10), got 20"},
      {server_frame(9, 0x1, 1, 2, "not gzip"), ""},
      {server_frame(9, 0x1, 0, 2, "{\"code\":1} x"), ""},
      {server_frame(9, 0x1, 0, 2, "{\"code\":\"1\"}"), ""},
  };
  for (const auto& c : cases) {
    auto r = volcengine_parse_response(c.frame);
    ASSERT_FALSE(r.ok());
    // An empty expected text means that only the failure is checked in the loop. Two of those
    // frames are parsed again below for the start of their message, where the library's own
    // wording follows.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error(), c.want);
    }
  }
  EXPECT_TRUE(volcengine_parse_response(cases[1].frame).error().starts_with("gzip decompression failed: "));
  // Unlike trailing white space, a word after the object but still inside the payload is an error.
  EXPECT_TRUE(volcengine_parse_response(cases[2].frame).error().starts_with("Failed to parse response: trailing"))
      << volcengine_parse_response(cases[2].frame).error();
}

TEST(VolcengineParse, ErrorFrames) {
  struct Case {
    std::string frame;
    const char* want;
  };
  // The first frame names a code that has its own text, but its size field is missing, so the code
  // is not used and the general message comes out. A message reading "unknown", in any case and
  // with blanks around it, counts as no message.
  const Case cases[] = {
      // Too short for the code and the size.
      {bytes({0x11, 0xF1, 0x10, 0}) + be32(1) + be32(45000002), "Volcengine ASR failed. Please try again later"},
      // Code with an empty payload.
      {server_frame(15, 0x1, 0, 1, "", 45000002), "No valid audio was received. Please record again"},
      {server_frame(15, 0x0, 0, std::nullopt, "", 0), "Volcengine ASR failed. Please try again later"},
      // Message members in order of preference; plain text; trimming.
      {server_frame(15, 0x1, 1, 1, gzip(R"({"error":" Unknown ","message":5})"), 20000000),
       "Volcengine ASR failed. Please try again later"},
      {server_frame(15, 0x1, 0, 1, "  unknown \n", 1), "Volcengine ASR failed. Please try again later"},
      {server_frame(15, 0x1, 0, 1, R"({"code":1})", 55000031), "Volcengine server is busy. Please try again later"},
  };
  for (const auto& c : cases) {
    auto r = volcengine_parse_response(c.frame);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  // Flag 0x4 skips a word before the error code.
  auto skipped =
      volcengine_parse_response(bytes({0x11, 0xF5, 0x10, 0}) + be32(1) + be32(7) + be32(45000151) + be32(2) + "{}");
  // The sequence 1 is read, the word 7 is skipped, and only then comes the code. Reading 7 as the
  // code would give another text.
  EXPECT_EQ(skipped.error(), "Audio format is invalid. Please record again");
  // The message of a payload reaches the localiser: an English one stays.
  auto english = volcengine_parse_response(server_frame(15, 0x1, 0, 1, R"({"err_msg":" quota exhausted "})", 7));
  // The text under "err_msg" is trimmed before it is passed on, so the result equals a direct call
  // with the bare words.
  EXPECT_EQ(english.error(), volcengine_error_message(7, "quota exhausted"));
  auto text = volcengine_parse_response(server_frame(15, 0x1, 0, 1, "plain \xFF failure", 7));
  // A byte that is not valid UTF-8 becomes the replacement character before the text goes on; the
  // words around it survive.
  EXPECT_EQ(text.error(), volcengine_error_message(7, "plain \xEF\xBF\xBD failure"));
}

TEST(VolcengineParse, LogsTheHeader) {
  log::ScopedCapture capture;
  (void)volcengine_parse_response(server_frame(9, 0x9, 0, 12, "{}"));
  // The 14 bytes are header 4, sequence 4, size 4 and payload 2. In 0x99 the upper half is the
  // message type and the lower half the flags; 0x10 splits the same way into serialization 1 and
  // compression 0.
  EXPECT_TRUE(capture.contains("[VolcengineASR] Response raw header: [0x11, 0x99, 0x10, 0x00], len=14, header_size=4"))
      << capture.joined();
  EXPECT_TRUE(
      capture.contains("[VolcengineASR] Response parsed: msg_type=0x9, flags=0x9, serialization=1, compression=0"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Sequence: 12"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Payload size: 2 bytes (payload_offset=12)"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Parsed response: code=0, message=, sequence=0"));
}

// ---- records ------------------------------------------------------------------

TEST(VolcengineRecords, RequestJson) {
  // The text is compared whole, so member order counts. Without a context the "corpus" member is
  // absent, not null.
  EXPECT_EQ(volcengine_request_json(volcengine_full_client_request(false, std::nullopt)),
            R"({"user":{"uid":"darovorurevu"},"audio":{"format":"pcm","codec":"raw","rate":16000,"bits":16,)"
            R"("channel":1},"request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,)"
            R"("enable_ddc":true,"show_utterances":true,"enable_nonstream":false}})");
  // The first argument switches enable_nonstream, and the quotes inside the context must come out
  // escaped.
  EXPECT_EQ(volcengine_request_json(volcengine_full_client_request(true, std::string("会议 \"纪要\""))),
            R"({"user":{"uid":"darovorurevu"},"audio":{"format":"pcm","codec":"raw","rate":16000,"bits":16,)"
            R"("channel":1},"request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,)"
            R"("enable_ddc":true,"show_utterances":true,"enable_nonstream":true,)"
            R"("corpus":{"context":"会议 \"纪要\""}}})");
}

TEST(VolcengineRecords, ResponseReading) {
  auto empty = volcengine_read_response("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, ServerResponse{});
  // A null object or list reads as absent, and unknown members are skipped whatever they hold, so
  // additions by the service do not break the reading.
  auto nulls = volcengine_read_response(R"({"result":{"utterances":null},"addition":null,"other":[1,{"a":2}]})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  ASSERT_TRUE(nulls->result);
  EXPECT_FALSE(nulls->result->utterances);
  EXPECT_FALSE(nulls->addition);
  EXPECT_FALSE(volcengine_read_response(R"({"result":null})")->result);
  // The reader is strict about what it knows: a number in quotes, a value one past the 32-bit
  // limit, null for a plain string, a repeated member and an unfinished object each fail the whole
  // response.
  for (const char* bad : {R"({"code":"1"})", R"({"code":2147483648})", R"({"message":null})", R"({"code":1,"code":2})",
                          R"({"result":{"text":null}})", R"({"reqid":"a")"}) {
    EXPECT_FALSE(volcengine_read_response(bad).ok()) << bad;
  }
  // The lower limit itself is still accepted.
  EXPECT_EQ(volcengine_read_response(R"({"code":-2147483648})")->code, INT32_MIN);
}

TEST(VolcengineRecords, AuthHeaders) {
  // The kind of credential decides the headers: a single key fills one, while an app id with its
  // token fills two others.
  EXPECT_EQ(volcengine_auth_headers(VolcengineApiKey{"k"}), (WsHeaderList{{"X-Api-Key", "k"}}));
  EXPECT_EQ(volcengine_auth_headers(VolcengineAppIdToken{"app", "tok"}),
            (WsHeaderList{{"X-Api-App-Key", "app"}, {"X-Api-Access-Key", "tok"}}));
}

TEST(VolcengineRecords, KeywordTest) {
  // Case is folded on both sides: here in the text, in the next line in the keyword.
  EXPECT_TRUE(contains_any_keyword("bad SIGNATURE here", {"signature"}));
  EXPECT_TRUE(contains_any_keyword("denied: accessdenied", {"AccessDenied"}));
  EXPECT_TRUE(contains_any_keyword("账户已欠费", {"x", "欠费"}));
  EXPECT_FALSE(contains_any_keyword("", {"a"}));
  EXPECT_FALSE(contains_any_keyword("ÉTÉ", {"été"}));  // only ASCII letters fold
}

// Sets http_error, which marks a peer that did answer, only with a refusal. Results made by
// failure() carry no response and are judged by their error text.
WsConnectResult refusal(unsigned status, WsHeaderList headers, std::string body = {}) {
  WsConnectResult r;
  r.http_error = true;
  r.error = "HTTP refused";
  r.response.status = status;
  r.response.headers = std::move(headers);
  r.response.body = std::move(body);
  return r;
}

TEST(VolcengineRecords, HandshakeRejections) {
  struct Case {
    WsConnectResult failure;
    const char* want;
  };
  // Words in the message header, the status-code header or the body go before the HTTP status: a
  // 404 whose body mentions a signature is a credential problem, not a wrong endpoint. The status
  // decides when no keyword matches, with 500 to 599 as one group; 418 and 600 fall through to the
  // text that gives the number.
  const Case cases[] = {
      {refusal(403, {{"X-Api-Message", "requested resource AccessDenied"}}),
       "Volcengine service is not enabled or the resource has no permission. Check service and permissions in the "
       "console"},
      {refusal(404, {}, "bad Signature"), "Volcengine authentication failed. Check credential settings"},
      {refusal(200, {{"x-api-status-code", "ServiceOverdue"}}),
       "The Volcengine account is overdue or the service is disabled. Check the Volcengine console and try again"},
      {refusal(403, {}, "账户余额不足"),
       "The Volcengine account is overdue or the service is disabled. Check the Volcengine console and try again"},
      {refusal(418, {}), "Volcengine request failed (HTTP 418). Please try again later"},
      {refusal(503, {}), "Volcengine service is temporarily unavailable. Please try again later"},
      {refusal(500, {}), "Volcengine service is temporarily unavailable. Please try again later"},
      {refusal(599, {}), "Volcengine service is temporarily unavailable. Please try again later"},
      {refusal(600, {}), "Volcengine request failed (HTTP 600). Please try again later"},
      {refusal(400, {}), "Volcengine request parameters are invalid. Check model and audio settings"},
      {refusal(401, {}), "Volcengine authentication failed. Check credential settings"},
      {refusal(403, {}), "Access denied. Check Volcengine credentials, permissions, service status, or account status"},
      {refusal(404, {}), "Volcengine endpoint was not found. Check endpoint or model settings"},
      {refusal(429, {}), "Volcengine requests are rate limited. Please try again later"},
      // A header value that is not visible ASCII is absent.
      {refusal(403, {{"X-Api-Message", "余额不足"}}),
       "Access denied. Check Volcengine credentials, permissions, service status, or account status"},
      {refusal(429, {{"X-Api-Message", "invalid token \x01"}}),
       "Volcengine requests are rate limited. Please try again later"},
      {WsConnectResult::failure("operation Timeout"), "Connection timed out. Check your network"},
  };
  for (const auto& c : cases) EXPECT_EQ(volcengine_handshake_error(c.failure), c.want) << c.failure.response.status;
}

TEST(VolcengineRecords, HandshakeLogLine) {
  log::ScopedCapture capture;
  (void)volcengine_handshake_error(
      refusal(401, {{"X-Api-Status-Code", "45000010"}, {"X-Tt-Logid", "2025\"x"}, {"X-Api-Message", "\xE9"}}, "nope"));
  // Absent values are written as None and quotes inside a value are escaped. The message header is
  // not visible ASCII, so it counts as absent. Of the body only the length is logged.
  EXPECT_TRUE(
      capture.contains("[VolcengineASR] Handshake rejected: http_status=401, api_status_code=Some(\"45000010\"), "
                       "api_message=None, logid=Some(\"2025\\\"x\"), body_len=4"))
      << capture.joined();
}

TEST(VolcengineRecords, ConnectErrorTexts) {
  struct Case {
    const char* error;
    const char* want;
  };
  // The order of the tests matters: an HTTP status in the text wins over the word "timeout" behind
  // it. Matching is narrow, so "timed out" and the short lower-case "connection reset" end in the
  // general message.
  const Case cases[] = {
      {"HTTP 403 Forbidden timeout",
       "Access denied. Check Volcengine credentials, permissions, service status, or account status"},
      {"read Timeout", "Connection timed out. Check your network"},
      {"operation timed out", "Connection failed. Check your network and try again"},
      {"failed to resolve host", "DNS lookup failed. Check your network"},
      {"os error 10054", "Connection was interrupted. Check your network and try again"},
      {"Connection reset by peer", "Connection was interrupted. Check your network and try again"},
      {"connection reset", "Connection failed. Check your network and try again"},
      {"", "Connection failed. Check your network and try again"},
  };
  for (const auto& c : cases) EXPECT_EQ(volcengine_connect_error_message(c.error), c.want) << c.error;
}

TEST(VolcengineRecords, ServiceCodes) {
  struct Case {
    int32_t code;
    const char* message;
    const char* want;
  };
  // A known code wins over the message sent with it, as "x" shows. 55000031 lies inside the range
  // 55000000 to 55099999 but has its own text, so it must be tested before the range. The last row
  // is an ideographic space, which is trimmed like a blank.
  const Case cases[] = {
      {45000001, "x", "Request parameters are invalid. Check Volcengine model and audio settings"},
      {45000002, "", "No valid audio was received. Please record again"},
      {45000081, "", "Volcengine recognition timed out. Please try again"},
      {45000151, "", "Audio format is invalid. Please record again"},
      {55000031, "", "Volcengine server is busy. Please try again later"},
      {55000000, "", "Volcengine service had an internal error. Please try again later"},
      {55099999, "", "Volcengine service had an internal error. Please try again later"},
      {55100000, "", "Volcengine ASR failed. Please try again later"},
      {20000000, "  Unknown ", "Volcengine ASR failed. Please try again later"},
      {0, "", "Volcengine ASR failed. Please try again later"},
      {0, "\xE3\x80\x80", "Volcengine ASR failed. Please try again later"},
  };
  for (const auto& c : cases) EXPECT_EQ(volcengine_error_message(c.code, c.message), c.want) << c.code;
  // A real message goes through the localiser with its own fallback.
  EXPECT_EQ(volcengine_error_message(55100000, " 未知问题 "), "Volcengine ASR failed. Please try again");
  // A code without a meaning of its own leaves the choice to the message, and a Chinese timeout
  // text is mapped to the matching English one.
  EXPECT_EQ(volcengine_error_message(1, "连接超时"), "Request timed out. Check your network and try again");
}

}  // namespace
}  // namespace dovize::asr::cloud
