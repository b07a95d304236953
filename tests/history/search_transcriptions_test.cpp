// search_transcriptions over the fixture history: the lenient arguments, the
// inclusive UTC day bounds, the order and the exact answer texts.
#include "history/search_transcriptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "agent/tool_api.hpp"
#include "history/commands.hpp"
#include "history/kept_takes.hpp"
#include "history/reconcile.hpp"
#include "support/folder_holder.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

using namespace dovize::agent;
using namespace dovize::history;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Takes the source root from DOVIZE_SOURCE_DIR; without that variable the path is relative, so the
// tests must then run from the source root.
fs::path fixture_history() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/fixtures/agent/transcriptions.json";
}

// GoogleTest builds a new fixture object for each test, so each one starts from its own copy of
// the history and may replace, damage or remove it without touching another test.
struct SearchTranscriptionsTest : ::testing::Test {
  dovize::testing::IsolatedHome home;

  SearchTranscriptionsTest() {
    register_history_tools();
    fs::create_directories(home.data_dir());
    // copy_file without options fails if the target exists, so the data folder must not hold a
    // document yet at this point.
    fs::copy_file(fixture_history(), home.data_dir() / "transcriptions.json");
  }
  dovize::Result<ToolResult> call(json args) {
    return dovize::testing::run_sync(make_catalogue_tool("search_transcriptions")->execute(std::move(args), nullptr));
  }
  // The texts of the answer, in order ("   " + text lines).
  std::vector<std::string> texts(json args) {
    auto r = call(std::move(args));
    // ASSERT_ macros need a function returning void, so a failed call is recorded with EXPECT_ and
    // the early return below keeps the error result from being dereferenced.
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    if (!r.ok()) return out;
    std::size_t at = 0;
    // A text line is recognised by its newline and three spaces, four characters in all. Skipping
    // exactly four keeps a space that belongs to the text, so " leading space counts" comes back
    // with its space, and an empty text comes back as "". A text with line breaks would give its
    // first line.
    while ((at = r->output.find("\n   ", at)) != std::string::npos) {
      at += 4;
      out.push_back(r->output.substr(at, r->output.find('\n', at) - at));
    }
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST_F(SearchTranscriptionsTest, ExactAnswer) {
  // The upper-case query must also find "hello world", so matching ignores case, while the title
  // repeats the query as it was typed.
  auto r = call({{"query", "HELLO"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "Search: HELLO");
  EXPECT_EQ(r->output,
            "Found 2 transcription(s):\n\n"
            "1. [2024-05-02 00:00] [firefox]\n   HELLO from the next day\n\n"
            "2. [2024-05-01 23:59] [code]\n   hello world\n\n");
  EXPECT_EQ(r->preview, "- HELLO from the next day\n- hello world");
  // value_or turns an absent extra into a JSON null, so the comparison fails cleanly instead of
  // reading an empty optional.
  EXPECT_EQ(r->extra.value_or(json()), json({{"count", 2}}));

  // Equal timestamps keep their history order; no application without focus.
  auto same = call({{"query", "same second"}});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->output,
            "Found 2 transcription(s):\n\n"
            "1. [2024-04-24 23:06]\n   same second, first in history\n\n"
            "2. [2024-04-24 23:06] [code]\n   same second, second in history\n\n");
}

TEST_F(SearchTranscriptionsTest, RecentWithoutArguments) {
  // Arguments that are not an object count as no arguments. The fixture holds 25 records, so a
  // count of 20 shows the default limit at work.
  for (const json& args : {json::object(), json::array(), json("hello"), json(nullptr)}) {
    auto r = call(args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->title, "Recent transcriptions") << args;
    EXPECT_TRUE(r->output.starts_with("Found 20 transcription(s):\n\n1. [2024-05-02 00:00] [firefox]\n")) << args;
    EXPECT_EQ(r->extra.value_or(json()), json({{"count", 20}}));
    // The three newest in the preview.
    EXPECT_EQ(r->preview, "- HELLO from the next day\n- hello world\n- same second, first in history");
  }
}

TEST_F(SearchTranscriptionsTest, FilterTable) {
  const Texts hello = {"HELLO from the next day", "hello world"};
  // An argument of the wrong type or form is dropped rather than reported. A limit of 1 cuts the
  // two matches to one, but "1", 1.0 and -1 leave both. The date rows meet at midnight: date_to
  // 2024-05-01 ends at 1714607999 and date_from 2024-05-02 begins at 1714608000, one second later,
  // so each picks a different one of the two records.
  const struct {
    json args;
    Texts texts;
  } cases[] = {
      {{{"query", "hello"}, {"limit", 1}}, {"HELLO from the next day"}},
      {{{"query", "hello"}, {"limit", "1"}}, hello},  // a string is no limit
      {{{"query", "hello"}, {"limit", -1}}, hello},
      {{{"query", "hello"}, {"limit", 1.0}}, hello},
      {{{"query", "hello"}, {"limit", 1000}}, hello},
      {{{"query", "hello"}, {"date_to", "2024-05-01"}}, {"hello world"}},                // 23:59:59 is in
      {{{"query", "hello"}, {"date_from", "2024-05-02"}}, {"HELLO from the next day"}},  // 00:00:00 is in
      {{{"query", "hello"}, {"date_from", "2024-05-02"}, {"date_to", "2024-05-01"}}, {}},
      {{{"query", "hello"}, {"date_from", "2024-02-30"}}, hello},  // not a date: no bound
      {{{"query", "hello"}, {"date_from", 20240502}}, hello},      // not a string: no bound
      {{{"query", "hello"}, {"date_to", "2024-5-1"}}, {"hello world"}},
      {{{"query", "hello"}, {"date_to", "+2024-+05-+01"}}, {"hello world"}},
      {{{"query", "hello"}, {"date_to", " 2024-05-01"}}, hello},
      {{{"date_from", "2024-01-01"}, {"date_to", "2024-01-01"}}, {" leading space counts"}},
      {{{"query", " leading"}}, {" leading space counts"}},
      {{{"query", "  leading"}}, {}},
      {{{"query", "hello world extra"}}, {}},
      {{{"query", 5}, {"date_from", "2024-02-29"}, {"date_to", "2024-02-29"}}, {""}},  // empty text, empty query
      {{{"query", "x"}, {"date_from", "2024-02-29"}, {"date_to", "2024-02-29"}}, {}},
      {{{"query", "汉字"}}, {"这是一段二十个汉字的中文测试文本内容好的"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.args), c.texts) << c.args;
  // As parsed from the model's text: "18446744073709551615" is a whole number, "1e1" is not.
  EXPECT_EQ(texts(json::parse(R"({"query":"hello","limit":1})")).size(), 1u);
  // 2^64 - 1 does not fit a signed 64-bit integer; the JSON library keeps it as unsigned. It must
  // not shrink to a small limit on conversion, so both matches are expected.
  EXPECT_EQ(texts(json::parse(R"({"query":"hello","limit":18446744073709551615})")).size(), 2u);
  // The value equals 1, but the exponent makes the parser store a floating-point number, which is
  // not taken as a limit.
  EXPECT_EQ(texts(json::parse(R"({"query":"hello","limit":1e0})")).size(), 2u);
  // A limit above the number of records returns the whole fixture; the kept takes test below
  // builds its own counts on this 25.
  EXPECT_EQ(texts({{"limit", 100}}).size(), 25u);
  // The string is ignored and the default applies, which is 20 as well; the "1" row in the table
  // is what shows that strings are not read as numbers.
  EXPECT_EQ(texts({{"limit", "20"}}).size(), 20u);
  EXPECT_EQ(texts({{"limit", 100}, {"date_from", "2024-02-30"}}).size(), 25u);
}

TEST_F(SearchTranscriptionsTest, NoResults) {
  // Zero is a valid limit and yields nothing, unlike -1, which is ignored. The message names the
  // query only when there is one.
  const struct {
    json args;
    const char* output;
  } cases[] = {
      {{{"limit", 0}}, "No transcriptions found."},
      {{{"limit", 0}, {"query", "hello"}}, "No transcriptions matching 'hello' found."},
      {{{"query", "nowhere"}}, "No transcriptions matching 'nowhere' found."},
  };
  for (const auto& c : cases) {
    auto r = call(c.args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output, c.output) << c.args;
    EXPECT_EQ(r->title, "Transcriptions");
    EXPECT_EQ(r->preview, "No results");
    EXPECT_FALSE(r->extra);
  }
  // A missing document counts as an empty history, not as an error.
  fs::remove(home.data_dir() / "transcriptions.json");
  EXPECT_EQ(call(json::object())->output, "No transcriptions found.");
}

TEST_F(SearchTranscriptionsTest, CjkPreviewIsCutAtACharacter) {
  auto r = call({{"query", "汉字"}});
  ASSERT_TRUE(r.ok());
  // The cut falls at 40 bytes but never inside a character: these characters take three bytes
  // each, so 13 of them (39 bytes) fit and a fourteenth would reach 42. The output below still
  // carries all 20.
  EXPECT_EQ(r->preview, "- 这是一段二十个汉字的中文测...");
  EXPECT_NE(r->output.find("   这是一段二十个汉字的中文测试文本内容好的\n"), std::string::npos);
}

TEST_F(SearchTranscriptionsTest, DatesAreUtcWhateverTheLocalZone) {
  // Shanghai is eight hours ahead of UTC, so a time formatted in the local zone would read
  // 2024-05-02 07:59 instead of the expected 2024-05-01 23:59.
  dovize::testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  ::tzset();
  auto r = call({{"query", "hello world"}});
  ::tzset();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->output.find("[2024-05-01 23:59] [code]"), std::string::npos) << r->output;
}

// The search reads the records the process keeps: a history replaced on disk
// behind it, or written by the process itself, is what the next search sees.
TEST_F(SearchTranscriptionsTest, FollowsTheHistoryAsItChanges) {
  // Searching before the change gives the process records to keep, so the next search shows
  // whether they are refreshed.
  EXPECT_EQ(texts({{"query", "hello world"}}), Texts{"hello world"});
  const fs::path path = home.data_dir() / "transcriptions.json";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the rename puts it in place.
  std::ofstream(home.data_dir() / "other.json")
      << R"({"version":"1.0","records":[{"id":"a","text":"Hello World, replaced","timestamp":1714608000,)"
         R"("audio_file":"","duration_ms":1}]})";
  fs::rename(home.data_dir() / "other.json", path);
  EXPECT_EQ(texts({{"query", "hello world"}}), Texts{"Hello World, replaced"});

  {
    // The lock covers both the edit and its write, so no other holder of it can change the history
    // between them; the block releases it before the next search.
    std::lock_guard lock(transcription_store_lock());
    auto edit = edit_transcription_store(path);
    ASSERT_TRUE(edit.ok()) << edit.error();
    TranscriptionRecord r;
    r.id = "b";
    r.text = "hello world, written";
    r.timestamp = 1714608001;
    edit->insert_front(std::move(r));
    ASSERT_TRUE(write_transcription_store(path, edit->view()).ok());
  }
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(texts({{"query", "hello world"}}), (Texts{"hello world, written", "Hello World, replaced"}));
}

// While another process holds the data folder, the search sees the history
// as its list does: a take kept beside its recording is found in its kept
// version (once, where the document holds an older one), one the document
// never held is found too, and a record whose removal waits for the folder
// is not. Once the folder frees, the document holds the same.
TEST_F(SearchTranscriptionsTest, SeesTheKeptTakesAndNotTheRecordsPendingRemoval) {
  const fs::path data = home.data_dir();
  const fs::path path = transcriptions_path(data);
  auto record = [](std::string id, std::int64_t timestamp, std::string text) {
    TranscriptionRecord r;
    // The id is copied, not moved, because the audio path below still needs it: "both" at
    // 1714608100 gives "recordings/1714608100_both.wav".
    r.id = id;
    r.text = std::move(text);
    r.timestamp = timestamp;
    r.audio_file = "recordings/" + std::to_string(timestamp) + "_" + id + ".wav";
    r.record_type = "voice_input";
    r.status = "success";
    return r;
  };
  const auto both = record("both", 1714608100, "take text as the document had it");
  auto both_kept = both;
  both_kept.text = "take text as kept";
  // The latest timestamp of all puts this take first in the expected answers; it is never written
  // to the document here.
  const auto fresh = record("fresh", 1767000000, "take text of a fresh take");
  {
    std::lock_guard lock(transcription_store_lock());
    auto store = read_transcription_store(path);
    ASSERT_TRUE(store.ok()) << store.error();
    store->records.push_front(both);
    ASSERT_TRUE(write_transcription_store(path, *store).ok());
  }
  fs::create_directories(data / "recordings");
  // Each take gets a recording and, at the path take_file_path names, a store holding just that
  // record. This has to be done before the repairs below run.
  for (const auto& take : {both_kept, fresh}) {
    std::ofstream(data / take.audio_file) << "RIFF";
    TranscriptionStore one;
    one.records.push_back(take);
    std::ofstream(take_file_path(data, take)) << store_file_text(one);
  }

  dovize::testing::OtherProcessHolder held(data);
  ASSERT_GT(held.pid(), 0);
  // Runs only once the other process has the folder; were it free, the takes could go straight
  // into the document and the first half would check nothing.
  run_startup_repairs(RecordsAfterRepairs::keep_for_list, {});
  ASSERT_TRUE(delete_transcription_in(data, "rec-02").ok());
  // The delete reports success although the folder is held; this confirms that the removal is
  // still pending.
  ASSERT_FALSE(kept_takes().listed(data).removed.empty());
  const Texts takes = {"take text of a fresh take", "take text as kept"};
  // The same checks run while the folder is held and after it frees, since the search must give
  // identical answers in both states.
  const auto shown = [&] {
    EXPECT_EQ(texts({{"query", "take text"}}), takes);
    EXPECT_EQ(texts({{"query", "hello"}}), Texts{"hello world"});
    EXPECT_EQ(call({{"query", "next day"}})->output, "No transcriptions matching 'next day' found.");
    auto recent = call(json::object());
    ASSERT_TRUE(recent.ok()) << recent.error();
    EXPECT_EQ(recent->preview, "- take text of a fresh take\n- take text as kept\n- hello world");
    EXPECT_EQ(recent->extra.value_or(json()), json({{"count", 20}}));
    EXPECT_EQ(texts({{"limit", 100}}).size(), 26u);  // 25, one gone, two takes, one of them in the document
  };
  {
    SCOPED_TRACE("while the folder is held");
    shown();
    // These 26 are the 25 of the fixture plus the older "both", with the deleted record still
    // among them.
    EXPECT_EQ(read_transcription_store(path)->records.size(), 26u) << "the document is as it was";
  }

  EXPECT_EQ(held.let_go(), 0);
  // The document catches up in the background, so this polls for at least 20 seconds (2000 waits
  // of 10 ms) before the assertion below gives up.
  for (int i = 0; i < 2000 && !kept_takes().listed(data).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(kept_takes().listed(data).empty());
  SCOPED_TRACE("once the document holds it all");
  EXPECT_EQ(read_transcription_store(path)->records.size(), 26u);
  // The count is 26 before and after, as one record left and one came, so the text is what proves
  // that the kept version replaced the older one.
  EXPECT_EQ(find_record(*read_transcription_store(path), "both")->text, "take text as kept");
  shown();
}

TEST_F(SearchTranscriptionsTest, UnreadableHistoryFails) {
  fs::remove(home.data_dir() / "transcriptions.json");
  // A folder in the document's place makes reading fail whatever rights the user has, which file
  // permissions would not do for root.
  fs::create_directories(home.data_dir() / "transcriptions.json");
  auto r = call(json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to load transcriptions: Failed to read transcriptions: ")) << r.error();
}

TEST_F(SearchTranscriptionsTest, Definition) {
  const ToolDefinition d = make_catalogue_tool("search_transcriptions")->definition();
  EXPECT_EQ(d.name, "search_transcriptions");
  EXPECT_EQ(d.description,
            "Search the user's voice transcription history. Returns matching transcriptions with timestamps and text. "
            "Can filter by keyword, date range, or return recent transcriptions.");
  // Comparing parsed values makes key order and spacing irrelevant. The raw string needs its J
  // delimiter because a description contains a parenthesis followed by a quote, which would end a
  // plain one.
  EXPECT_EQ(d.parameters, json::parse(R"J({"type":"object","properties":{
              "query":{"type":"string","description":"Search keyword to filter transcriptions (optional, returns all if empty)"},
              "limit":{"type":"integer","description":"Max number of results (default 20)","default":20},
              "date_from":{"type":"string","description":"Start date filter (ISO format: YYYY-MM-DD), optional"},
              "date_to":{"type":"string","description":"End date filter (ISO format: YYYY-MM-DD), optional"}}})J"));
}

TEST(DateBound, Table) {
  const struct {
    const char* text;
    bool start;
    // No value means no bound, which differs from 0, the valid start of 1970-01-01; earlier days
    // are negative. With start false the bound is the day's last second: 1714521600 + 86399 =
    // 1714607999.
    std::optional<std::int64_t> bound;
  } cases[] = {
      {"2024-05-01", true, 1714521600},
      {"2024-05-01", false, 1714607999},
      {"2024-1-5", true, 1704412800},
      {"+2024-01-05", true, 1704412800},
      {"2024-02-29", true, 1709164800},
      {"1970-01-01", true, 0},
      {"1969-12-31", true, -86400},
      {"0-03-01", true, -62162035200},
      {"2024-02-30", true, std::nullopt},
      {"2023-02-29", true, std::nullopt},
      {"2024-13-01", true, std::nullopt},
      {"2024-00-10", true, std::nullopt},
      {"2024-01-00", true, std::nullopt},
      {"2024-01", true, std::nullopt},
      {"2024-01-05-1", true, std::nullopt},
      {" 2024-01-05", true, std::nullopt},
      {"2024-01-05 ", true, std::nullopt},
      {"2024--01", true, std::nullopt},
      {"2024-01-05T00", true, std::nullopt},
      {"", true, std::nullopt},
      {"99999999999-01-01", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_bound(c.text, c.start), c.bound) << c.text << " " << c.start;
}

TEST(TranscriptionPreview, Lines) {
  auto record = [](std::string text) {
    dovize::history::TranscriptionRecord r;
    r.text = std::move(text);
    return r;
  };
  // The first two sit on either side of the 40-byte limit: 40 letters stay whole, 41 are cut to 40
  // and get "...". The third has 14 characters in 42 bytes and keeps 13. An empty text still takes
  // a line.
  const std::vector<dovize::history::TranscriptionRecord> records = {
      record(std::string(40, 'a')), record(std::string(41, 'b')), record("汉字汉字汉字汉字汉字汉字汉字"), record("")};
  // The pointers refer into records, which is const and so never reallocates under them.
  std::vector<const dovize::history::TranscriptionRecord*> refs;
  for (const auto& r : records) refs.push_back(&r);
  EXPECT_EQ(transcription_preview_lines(refs, 10),
            (Texts{"- " + std::string(40, 'a'), "- " + std::string(40, 'b') + "...", "- 汉字汉字汉字汉字汉字汉字汉...",
                   "- "}));
  EXPECT_EQ(transcription_preview_lines(refs, 2).size(), 2u);
  EXPECT_TRUE(transcription_preview_lines({}, 3).empty());
}

}  // namespace
