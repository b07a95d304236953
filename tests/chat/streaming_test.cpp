/*
 * Feeds bytes held in memory to the stream reader and its event framing, and checks that the
 * result does not depend on where the bytes are cut. replay() passes the pieces to a StreamReader
 * in order, finishes it, and returns the assembled document or error with the texts reported on
 * the way. Recorded fixtures are replayed whole, at every split point and at random splits, and
 * compared with a golden document or an expected error. Later tests pin down the framing rules,
 * the UTF-8 messages and the keys that tie argument deltas to tool calls.
 */
#include "chat/reply_stream.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/atomic_file.hpp"

namespace dovize::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path fixtures() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/fixtures/sse";
}

// The outcome of reading a body cut into the given pieces: the assembled
// document's JSON text or the error, and every text reported on the way.
struct Outcome {
  // An error is marked by the prefix "error: ", which no JSON text can begin with, so the two
  // outcomes cannot be confused.
  std::string result;
  std::vector<std::string> texts;
};

// The cuts are offsets into the body, in ascending order and not past its end; otherwise end - at
// would wrap around. n cuts give n + 1 pieces: {3} on ten bytes feeds bytes 0 to 2, then 3 to 9.
// Equal cuts, or one at either end, feed an empty piece.
Outcome replay(const std::string& provider, std::string_view body, const std::vector<std::size_t>& cuts) {
  StreamReader reader(provider);
  Outcome out;
  std::size_t at = 0;
  auto on_text = [&](const std::string& t) { out.texts.push_back(t); };
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : body.size();
    auto fed = reader.feed(body.substr(at, end - at), on_text);
    at = end;
    // A failed feed ends the replay, and finish() is not called; texts reported before it are
    // kept.
    if (!fed) {
      out.result = "error: " + fed.error();
      return out;
    }
  }
  auto reply = reader.finish();
  out.result = reply ? reply->body.dump() : "error: " + reply.error();
  return out;
}

// A fixture carries either a golden document or an error text. When golden is set, error stays
// empty.
struct Fixture {
  std::string name;
  std::string provider;
  std::string body;
  std::optional<json> golden;
  std::string error;
};

std::vector<Fixture> load_fixtures() {
  std::vector<Fixture> out;
  for (const auto& entry : fs::directory_iterator(fixtures())) {
    // The expected results lie in the same folder, so other extensions are passed over.
    if (entry.path().extension() != ".sse") continue;
    Fixture f;
    f.name = entry.path().stem().string();
    // The file name picks the dialect: names starting with resp_ are read as openai, the rest as
    // deepseek. A new fixture has to follow this naming.
    f.provider = f.name.starts_with("resp_") ? "openai" : "deepseek";
    f.body = *read_file(entry.path());
    const fs::path golden = fixtures() / (f.name + ".golden.json");
    if (fs::exists(golden))
      f.golden = json::parse(*read_file(golden));
    else
      f.error = *read_file(fixtures() / (f.name + ".error.txt"));
    out.push_back(std::move(f));
  }
  // The random cuts come from one generator shared by all fixtures, so a fixed order is needed for
  // a fixture to get the same cuts on each run.
  std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return out;
}

// The golden document is compared as parsed JSON, so key order and spacing do not count; an error
// need only begin with the recorded text. A failed ASSERT leaves this helper alone, and the caller
// goes on with its next split.
void expect_outcome(const Fixture& f, const Outcome& got, const std::string& how) {
  if (f.golden) {
    ASSERT_FALSE(got.result.starts_with("error: ")) << f.name << " " << how << ": " << got.result;
    EXPECT_EQ(json::parse(got.result), *f.golden) << f.name << " " << how;
  } else {
    EXPECT_EQ(got.result.rfind("error: " + f.error, 0), 0u) << f.name << " " << how << ": " << got.result;
  }
}

TEST(StreamReassembly, EveryFixtureAtEverySplitPointAndRandomSplits) {
  const auto all = load_fixtures();
  // Guards against a folder with too few files, where the loops below would pass after checking
  // little or nothing.
  ASSERT_GE(all.size(), 13u);
  // A constant seed repeats the same splits, so a failing round can be run again.
  std::mt19937 rng(20261219);
  for (const Fixture& f : all) {
    const Outcome whole = replay(f.provider, f.body, {});
    expect_outcome(f, whole, "whole");
    // Both ends are included, giving an empty first or last piece. A body of n bytes is replayed n
    // + 1 times, so large fixtures make this test slow.
    for (std::size_t cut = 0; cut <= f.body.size(); ++cut) {
      const Outcome split = replay(f.provider, f.body, {cut});
      expect_outcome(f, split, "split at " + std::to_string(cut));
      // For an error fixture just the error is compared, not the texts reported before it.
      if (f.golden) {
        EXPECT_EQ(split.texts, whole.texts) << f.name << " split at " << cut;
      }
    }
    for (int round = 0; round < 50; ++round) {
      std::vector<std::size_t> cuts;
      std::uniform_int_distribution<std::size_t> pick(0, f.body.size());
      // One to eight cuts.
      const std::size_t n = rng() % 8 + 1;
      for (std::size_t i = 0; i < n; ++i) cuts.push_back(pick(rng));
      std::sort(cuts.begin(), cuts.end());
      const Outcome split = replay(f.provider, f.body, cuts);
      expect_outcome(f, split, "random round " + std::to_string(round));
      if (f.golden) {
        EXPECT_EQ(split.texts, whole.texts) << f.name << " round " << round;
      }
    }
  }
}

TEST(StreamReassembly, TextIsReportedWholeAndOncePerChange) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\n\n"
      "data: [DONE]\n\n";
  // The empty piece and the usage event change nothing, so "a" and "ab" are the two reports.
  EXPECT_EQ(replay("kimi", body, {}).texts, (std::vector<std::string>{"a", "ab"}));
  // The done event repeats text already known and causes no report, while a refusal delta is
  // appended to the same text: "x", then "xy".
  const std::string responses =
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n"
      "data: {\"type\":\"response.output_text.done\",\"text\":\"x\"}\n\n"
      "data: {\"type\":\"response.refusal.delta\",\"delta\":\"y\"}\n\n";
  EXPECT_EQ(replay("openai", responses, {}).texts, (std::vector<std::string>{"x", "xy"}));
}

// A streamed event nested past the reader's limit (a provider's `usage`
// 20 KB deep) is an error of that event, read before anything copies it.
TEST(StreamReassembly, DeepEventsAreRefusedBeforeAnythingWalksThem) {
  // The brackets balance, so the depth is the one thing wrong with this JSON.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  for (const char* provider : {"deepseek", "openai"}) {
    SCOPED_TRACE(provider);
    // One event serves both dialects: it has the choices of one and the type of the other.
    const std::string body =
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"type\":\"x\",\"usage\":" + deep + "}\n\n";
    auto out = replay(provider, body, {});
    EXPECT_TRUE(out.result.starts_with("error: ")) << out.result.substr(0, 200);
    EXPECT_NE(out.result.find("recursion limit exceeded"), std::string::npos) << out.result.substr(0, 200);
  }
}

TEST(SseFraming, DelimitersCommentsAndFields) {
  SseBuffer buffer;
  // The later event name replaces the earlier one, and id and retry leave no trace. "data" without
  // a colon adds no line. Spaces after the colon go, both of them before y, but the one after x
  // stays. The comment block and the block with just an event name have no data and give no event.
  auto events =
      sse_line_parser(buffer, "event: a\nid: 1\nretry: 5\ndata\ndata:x \r\nevent:b\ndata:  y\n\n:c\n\nevent: lost\n\n");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0], (SseEvent{"b", "x \ny"}));
  // "\n\r\n" does not end an event; the CRLF pair does.
  events = sse_line_parser(buffer, "data: 1\n\r\n");
  EXPECT_TRUE(events->empty());
  // The first call left "data: 1" waiting, so this data joins it as a second line of one event.
  events = sse_line_parser(buffer, "data: 2\r\n\r\n");
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].data, "1\n2");
  EXPECT_TRUE(buffer.pending().empty());
  // A lone carriage return stays in its line.
  events = sse_line_parser(buffer, "data: a\rb\n\n");
  EXPECT_EQ((*events)[0].data, "a\rb");
}

// The reader takes each event's data where it lies: the fields are read as
// the framing reads them (CR LF line ends, comments, names, empty values,
// values on several lines joined with LF).
TEST(StreamReassembly, EventFieldsAsTheFramingReadsThem) {
  // The first event is split between JSON tokens, where the joining line feeds are harmless white
  // space. The event without data is ignored. "b\\rc" reaches the parser as a JSON escape, so the
  // reported text holds a real carriage return.
  const std::string body =
      ": comment\r\nevent: chunk\r\ndata: {\"choices\":[{\"delta\":\r\ndata:\r\ndata:  {\"content\":\"a\"}}]}\r\n\r\n"
      "event: nothing\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\\rc\"}}]}\n\n"
      "data:{\"choices\":[{\"delta\":\ndata:{\"content\":\"d\"}}]}\n\ndata: [DONE]\n\n";
  for (std::size_t cut = 0; cut <= body.size(); cut += 7) {
    Outcome out = replay("deepseek", body, {cut});
    EXPECT_EQ(out.texts, (std::vector<std::string>{"a", "ab\rc", "ab\rcd"})) << "cut at " << cut;
    // In the assembled document's text the carriage return is escaped again, hence the doubled
    // backslash.
    EXPECT_NE(out.result.find("\"content\":\"ab\\rcd\""), std::string::npos) << out.result;
  }
}

TEST(SseFraming, EveryCutOfTheBytesGivesTheSameEvents) {
  // Holds the five events 1, 2, "3\n4", the named one and 5, among a comment and extra blank
  // lines. "tail" has no blank line after it and must stay pending.
  const std::string body =
      "data: 1\r\n\r\ndata: 2\n\ndata: 3\n\r\ndata: 4\r\n\r\n:c\n\nevent: e\r\ndata: \xe4\xb8\x96\n\n\n\ndata: "
      "5\r\n\r\ntail";
  SseBuffer whole_buffer;
  auto whole = sse_line_parser(whole_buffer, body);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), 5u);
  EXPECT_EQ((*whole)[2], (SseEvent{std::nullopt, "3\n4"}));
  EXPECT_EQ((*whole)[3], (SseEvent{"e", "\xe4\xb8\x96"}));
  // Pieces of one byte separate each CR from its LF and split the three-byte character.
  for (std::size_t piece = 1; piece < body.size(); ++piece) {
    SseBuffer buffer;
    std::vector<SseEvent> got;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      auto events = sse_line_parser(buffer, std::string_view(body).substr(at, piece));
      ASSERT_TRUE(events.ok()) << piece;
      got.insert(got.end(), events->begin(), events->end());
    }
    EXPECT_EQ(got, *whole) << "pieces of " << piece;
    EXPECT_EQ(buffer.pending(), "tail") << "pieces of " << piece;
  }
}

TEST(SseFraming, Utf8FaultsNameTheSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  // "Incomplete" means that the text ends inside a sequence; "invalid" counts the bytes that were
  // good up to the break, as with \xe4\xb8 before x. Bytes such as \xc0, or \xed before \xa0, fail
  // at once with a count of 1. In the long case the index is 8 + 3 + 8 = 19. Literals are broken
  // after \x96 because the letters a to f would be read as part of the hex escape.
  const Case cases[] = {
      {"ok 世界", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe4\xb8", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe4\xb8x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Past the first eight bytes, read a word at a time while they are ASCII.
      {"abcdefghij\xff", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"12345678\xe4\xb8\x96"
       "abcdefgh\xe4\xb8",
       "incomplete utf-8 byte sequence from index 19"},
      {"abcdefgh\xe4\xb8\x96"
       "abcdefgh\xe4\xb8\x96",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_fault(c.bytes), c.want) << c.bytes;
  SseBuffer buffer;
  // The event before the faulty one comes first; the fault is held for the
  // next call, which fails whatever bytes it brings.
  auto first = sse_line_parser(buffer, "data: a\n\ndata: \xe4\xb8\n\ndata: rest");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].data, "a");
  EXPECT_TRUE(buffer.holds_fault());
  // Even empty input brings out the held error, and reporting it clears the fault.
  auto failed = sse_line_parser(buffer, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(buffer.holds_fault());
  // The index counts from the start of the faulty event, not of the stream. The sequence is called
  // incomplete because the event is checked without its closing blank line.
  EXPECT_EQ(failed.error(), "Chat streaming SSE UTF-8 parse failed: incomplete utf-8 byte sequence from index 6");
  // The faulty event is dropped, and the bytes after it are still there.
  EXPECT_EQ(buffer.pending(), "data: rest");
}

TEST(ResponsesCalls, KeysAndTheCallInProgress) {
  StreamAccumulator acc;
  const json item = json::parse(R"({"id":"i","call_id":"c"})");
  // The calls below fix the order of preference: the item's id, the item's call_id, the event's
  // item_id, then output_index as "output_3". A negative index gives no key.
  EXPECT_EQ(responses_call_key(json::object(), &item), "i");
  const json only_call = json::parse(R"({"call_id":"c"})");
  EXPECT_EQ(responses_call_key(json::parse(R"({"item_id":"e"})"), &only_call), "c");
  EXPECT_EQ(responses_call_key(json::parse(R"({"item_id":"e","output_index":3})"), nullptr), "e");
  EXPECT_EQ(responses_call_key(json::parse(R"({"output_index":3})"), nullptr), "output_3");
  EXPECT_EQ(responses_call_key(json::parse(R"({"output_index":-3})"), nullptr), std::nullopt);
  EXPECT_EQ(find_pending_response_call(acc, json::object()), nullptr);
  parse_responses_stream_event(
      acc, json::parse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call"}})"));
  parse_responses_stream_event(
      acc, json::parse(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call"}})"));
  // Two calls in progress: a delta without a key goes nowhere.
  parse_responses_stream_event(acc, json::parse(R"({"type":"response.function_call_arguments.delta","delta":"x"})"));
  // With two candidates the delta cannot be assigned, so both argument strings stay empty.
  EXPECT_EQ(acc.response_calls[0].second.arguments, "");
  EXPECT_EQ(acc.response_calls[1].second.arguments, "");
}

}  // namespace
}  // namespace dovize::chat
