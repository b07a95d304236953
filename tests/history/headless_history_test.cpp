// The history through `dovize-headless --ipc-stdio` on a temporary data
// folder: start-up repair, the history commands and the media commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "core/derived_file.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_header.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

using dovize::testing::read_file_text;

using dovize::testing::write_file_text;

// What one finished launch left: its output lines as they were written, and all its log text.
struct Run {
  dovize::testing::ChildResult child;
  std::vector<std::string> raw;
  // Holds the log files and then the error output, so one message can appear in it twice. Count
  // messages in child.err instead.
  std::string logs;
  // The answer line of a call, keys in the order they were sent.
  ordered_json answer(int id) const {
    for (const auto& l : raw) {
      // Exceptions are off, so a line that is not JSON comes back discarded and is skipped. Event
      // lines have no "id" and are passed over too.
      auto j = ordered_json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.contains("id") && j["id"] == id) return j;
    }
    // A call that got no answer yields null, and contains("ok") on it is false, so an ASSERT on
    // that stops the test and prints "null".
    return ordered_json();
  }
  // Events come back in the order the process wrote them, and their number is the number of times
  // the event was sent.
  std::vector<ordered_json> events(const std::string& name) const {
    std::vector<ordered_json> out;
    for (const auto& l : raw) {
      auto j = ordered_json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.contains("event") && j["event"] == name) out.push_back(j);
    }
    return out;
  }
};

// A temporary user environment that outlives the launches made in it. Successive run calls are
// successive starts of the program on the same data folder, which is how the tests look at what
// one launch leaves for the next.
class Home {
 public:
  Home() {
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    // The base directory convention asks that the runtime folder be open to its owner alone.
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  }
  // The constructor does not create this folder, so a test that needs it before the first launch
  // has to make it or write a file into it.
  fs::path data() const { return dir_ / "config" / "Dovize"; }
  fs::path root() const { return dir_.path(); }

  Run run(const std::vector<std::pair<std::string, json>>& calls) const {
    std::string input;
    int id = 0;
    // Ids count from 1 in list order, so answer(3) belongs to the third call. The calls are all
    // sent up front and nothing here waits between them, so a test whose call needs an earlier
    // result uses a second launch.
    for (const auto& [cmd, args] : calls) input += json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    return run_input(input);
  }

  // Call lines as text (for payloads too large to build as values).
  Run run_input(const std::string& input) const {
    std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                             {"HOME", (dir_ / "home").string()},
                                                             // Its own single-instance socket: the test
                                                             // runs beside other instances.
                                                             {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                                             {"DOVIZE_LOG", std::nullopt},
                                                             {"NO_COLOR", "1"}};
    Run r;
    // The generous limit leaves room for the input of nearly 58 MB in ListAndSave. A launch that
    // overruns it is reported through child.timed_out, which most tests check first.
    r.child = dovize::testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, input, env, std::chrono::seconds(240));
    r.raw = r.child.out_lines();
    std::error_code ec;
    // A launch may end without a log folder, and iterating over a missing one would throw.
    if (fs::is_directory(data() / "logs", ec))
      for (const auto& e : fs::directory_iterator(data() / "logs")) r.logs += read_file_text(e.path());
    r.logs += r.child.err;
    return r;
  }

 private:
  dovize::testing::TempDir dir_;
};

// Pasted together as text with nothing escaped, so the arguments must need no escaping, and
// `extra` has to begin with its own comma. The 1 ms duration is what the totals in the repair test
// add up.
std::string record(const std::string& id, const std::string& type, const std::string& status,
                   const std::string& extra = "") {
  return R"({"id":")" + id + R"(","text":"Transcribing...","timestamp":1,"audio_file":"recordings/)" + id +
         R"(.wav","duration_ms":1,"status":")" + status + R"(","record_type":")" + type + "\"" + extra + "}";
}

// A derived file again with another body, sealed as the program seals it
// (its form key taken from its own last line), for the same sources.
void reseal(const fs::path& file, const fs::path& data, std::string_view body) {
  // The file is a body followed by one last line that seals it. The form and the sources are read
  // from the existing file, so the new one differs from it in its body and in what the seal
  // derives from that.
  const std::string all = read_file_text(file);
  ASSERT_GE(all.size(), 2u);
  // The search starts before the final newline, or it would find that one. In "ab\nxyz\n", 7 bytes
  // long, it starts at 5 and finds the newline at 2, so the last line starts at 3.
  const std::size_t cut = all.rfind('\n', all.size() - 2);
  ASSERT_NE(cut, std::string::npos);
  std::istringstream line(all.substr(cut + 1));
  std::string start, kind, key;
  line >> start >> kind >> key;
  // The key is written in hexadecimal, hence base 16: "1f" reads as 31.
  const derived::Form form{kind, std::stoull(key, nullptr, 16)};
  auto read = derived::read_derived_file(file, form, data, UINTMAX_MAX);
  ASSERT_TRUE(read.has_value());
  const std::string_view pieces[] = {body};
  // The recorded sources are passed on as they were read, so the planted file is accepted for
  // exactly as long as the file it replaces would have been.
  ASSERT_TRUE(derived::write_derived_file(file, form, read->sources, pieces).ok());
}

// One changed byte anywhere in a derived file: the launch answers what a
// launch without it answers, and no output history of a record goes.
TEST(HeadlessHistory, ADamagedDerivedFileIsRebuiltNeverServed) {
  Home home;
  const fs::path doc = home.data() / "transcriptions.json";
  // The second record says that its output detail is "available", which ties it to the folder
  // created below under the same id.
  write_file_text(doc, R"({"version":"1.0","records":[)" + record("r1", "voice_input", "success") + "," +
                           record("r2", "voice_assistant", "success",
                                  R"(,"output_summary":{"schema_version":1,"attachment_count":0,)"
                                  R"("text_delivery":"pasted","attachment_delivery":"none",)"
                                  R"("send_verification":"verified","detail_state":"available"})") +
                           "]}");
  const fs::path owned = home.data() / "history_outputs" / "r2";
  fs::create_directories(owned);
  // This file stands for the user's stored output. A launch that believed a damaged file about
  // which records exist could take the folder for an orphan.
  write_file_text(owned / "note.txt", "kept");
  // Gives the sources an age before the first launch reads them, so that their stamps are not
  // those of the moment of reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Both answers are joined in one string, so a single comparison covers the list as well as the
  // totals.
  auto launch = [&] {
    auto r = home.run({{"get_transcriptions", json::object()}, {"get_transcription_totals", json::object()}});
    EXPECT_FALSE(r.child.timed_out) << r.child.err;
    return r.answer(1).dump() + "\n" + r.answer(2).dump();
  };
  const std::string first = launch();
  ASSERT_NE(first.find("\"r2\""), std::string::npos) << first;
  const fs::path files[] = {home.data() / "transcriptions.list.cache", home.data() / "transcriptions.index.json"};
  std::vector<std::string> pristine;
  // Both files must exist after the first launch, or the loop below would be damaging nothing.
  for (const auto& file : files) {
    ASSERT_TRUE(fs::exists(file)) << file;
    pristine.push_back(read_file_text(file));
  }
  // With both files gone this launch has to work from the document. Its answer is the yardstick
  // for every damaged case.
  for (const auto& file : files) fs::remove(file);
  const std::string without = launch();
  EXPECT_EQ(without, first);
  for (std::size_t f = 0; f < 2; ++f) {
    const std::string& whole = pristine[f];
    // The newline between body and seal. Positions below it fall in the body, positions above it
    // in the last line.
    const std::size_t cut = whole.rfind('\n', whole.size() - 2);
    // The places cover both ends, the middle of the body, the separator and several points of the
    // seal. The index is not checked on use, so `cut + 60` must still lie inside the file; a
    // shorter last line needs smaller offsets.
    std::vector<std::size_t> places = {0,        whole.size() / 4, whole.size() / 2, cut - 1,         cut, cut + 20,
                                       cut + 40, cut + 60,         whole.size() - 3, whole.size() - 1};
    // Aims at the digit of the id: the match starts at the quote, so +2 is the '2', and flipping
    // its lowest bit turns "r2" into "r3". The file then still reads well but names a record that
    // does not exist, the case most likely to cost r2 its folder.
    if (const auto id = whole.find("\"r2\""); id != std::string::npos) places.push_back(id + 2);
    for (std::size_t at : places) {
      SCOPED_TRACE(files[f].filename().string() + " byte " + std::to_string(at));
      // Both files are put back every time, because the launch before may have rebuilt either of
      // them, and one damaged byte is to be the sole difference.
      for (std::size_t g = 0; g < 2; ++g) write_file_text(files[g], pristine[g]);
      std::string changed = whole;
      // Flipping a bit guarantees a changed byte, which writing a fixed character would not: 'a'
      // (0x61) becomes 0x60.
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      write_file_text(files[f], changed);
      EXPECT_EQ(launch(), without);
      EXPECT_EQ(read_file_text(owned / "note.txt"), "kept");
    }
  }
}

TEST(HeadlessHistory, StartupRepairsProcessingRecords) {
  Home home;
  // The assistant record stands between the two voice inputs, so the checks by position below also
  // show that the repair keeps the order.
  write_file_text(home.data() / "transcriptions.json", R"({"version":"1.0","records":[)" +
                                                           record("a1", "voice_input", "processing") + "," +
                                                           record("v1", "voice_assistant", "processing") + "," +
                                                           record("a2", "voice_input", "processing") + "]}");
  auto r = home.run({{"get_transcriptions", json::object()}, {"get_transcription_totals", json::object()}});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // The usage sums of the repaired records: the failed one left out.
  EXPECT_EQ(r.answer(2).dump(), R"({"id":2,"ok":{"total_duration_ms":2}})");
  EXPECT_NE(r.logs.find("[Transcription] Reconciled 1 stale voice assistant processing record(s)"), std::string::npos)
      << r.logs;
  EXPECT_NE(r.logs.find("[Transcription] Reconciled 2 stale voice input processing record(s)"), std::string::npos);
  auto answer = r.answer(1);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto& records = answer["ok"]["records"];
  // The two kinds are repaired differently: a voice input becomes "empty" with a text offering a
  // retry, an assistant record becomes "error" and gains an output summary.
  EXPECT_EQ(records[0]["status"], "empty");
  EXPECT_EQ(records[0]["text"], "No text generated. You can retry.");
  EXPECT_EQ(records[1]["status"], "error");
  EXPECT_EQ(records[1]["output_summary"].dump(),
            R"({"schema_version":1,"attachment_count":0,"text_delivery":"failed",)"
            R"("attachment_delivery":"not_applicable","send_verification":"unknown",)"
            R"("detail_state":"summary_only"})");
  EXPECT_EQ(records[2]["status"], "empty");

  // Nothing left to repair: the file is not rewritten.
  struct stat before {};
  ::stat((home.data() / "transcriptions.json").c_str(), &before);
  // No calls are sent, so whatever touches the document here is the start-up or the shutdown
  // itself.
  auto again = home.run({});
  struct stat after {};
  ::stat((home.data() / "transcriptions.json").c_str(), &after);
  // The two checks complement each other: replacing the file by a rename would give it a new
  // inode, writing it in place would move its modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(HeadlessHistory, AnUnparsableDocumentIsKeptAsideOnceAndTheHistoryGoesOn) {
  Home home;
  // This is valid JSON; what makes it unusable is the missing `version` field, as the message
  // below says.
  write_file_text(home.data() / "transcriptions.json", "{}");
  auto r = home.run({{"get_transcriptions", json::object()}});
  ASSERT_FALSE(r.child.timed_out);
  EXPECT_EQ(r.logs.find("Startup cleanup of"), std::string::npos) << r.logs;
  const std::string told = "[Transcription] Failed to parse transcriptions: missing field `version`";
  // Once on the process's own output (the log file holds the same line).
  const auto at = r.child.err.find(told);
  ASSERT_NE(at, std::string::npos) << r.child.err;
  EXPECT_EQ(r.child.err.find(told, at + 1), std::string::npos) << r.child.err;
  EXPECT_NE(r.logs.find("the history goes on with the 0 record(s) read from it"), std::string::npos) << r.logs;
  // The start must complete as usual in spite of the bad document, and announce itself once.
  EXPECT_EQ(r.events("backend-ready").size(), 1u) << r.child.out;
  auto answer = r.answer(1);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"].dump(), R"({"version":"1.0","records":[]})");
  // The end of the name varies, so the copies are found by prefix. There must be one, holding the
  // original bytes, so that nothing is lost when the history starts anew.
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(home.data()))
    if (e.path().filename().string().starts_with("transcriptions.broken-")) {
      EXPECT_EQ(read_file_text(e.path()), "{}");
      ++aside;
    }
  EXPECT_EQ(aside, 1u);
}

// Zeros after the first four letters, so this is no real WAV header. That is enough where the
// tests look at sizes and bytes; real_wav builds a playable one. Zero gives an empty array.
json wav_bytes(std::size_t n) {
  json bytes = json::array();
  const char riff[] = "RIFF";
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(i < 4 ? static_cast<unsigned char>(riff[i]) : 0);
  return bytes;
}

TEST(HeadlessHistory, ListAndSave) {
  Home home;
  std::vector<std::pair<std::string, json>> calls = {{"get_transcriptions", json::object()}};
  // The sizes sit on the edges of the duration sum checked below. The last one, 0, merely holds
  // the place of the largest recording, which is put in when the input is written.
  for (std::size_t n : {44u, 138u, 140u, 96044u, 0u})
    calls.push_back({"save_transcription", {{"text", "t" + std::to_string(n)}, {"audioData", wav_bytes(n)}}});
  // The two refused calls: 256 does not fit in a byte, and the call after it has a negative
  // duration.
  calls.push_back({"save_transcription", {{"text", "x"}, {"audioData", json::array({1, 2, 256})}}});
  calls.push_back({"save_transcription", {{"text", "x"}, {"audioData", json::array()}, {"aiDurationMs", -1}}});
  calls.push_back(
      {"save_transcription",
       {{"text", "你好"},
        {"audioData", wav_bytes(44)},
        {"recordType", "voice_assistant"},
        {"aiTokenUsage", {{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3}, {"credits", 3}}},
        {"agentRunId", "../x"}}});
  // One at a time, so the listing runs before the first save.
  auto first = home.run({calls[0]});
  EXPECT_EQ(first.answer(1).dump(), R"({"id":1,"ok":{"version":"1.0","records":[]}})");
  // Listing an empty history must not create the document.
  EXPECT_FALSE(fs::exists(home.data() / "transcriptions.json"));
  // Removing the listing moves every save down by one, so the save at index i is sent with id i +
  // 1 and the assistant record gets id 8.
  calls.erase(calls.begin());
  // The largest recording (five minutes) is written as text directly.
  std::string input;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Replaces the placeholder of size 0, which is therefore never sent. An array of 28,800,044
    // JSON values would cost far more memory than its text.
    if (i == 4) {
      std::string big = R"({"id":5,"cmd":"save_transcription","args":{"text":"t28800044","audioData":[82,73,70,70)";
      // Every further element is the two characters ",0", so about 57.6 MB are reserved at once
      // instead of being reached by repeated growth.
      big.reserve(big.size() + 2 * 28800044);
      // Starts at 4 because the letters of RIFF are already written as 82, 73, 70, 70.
      for (std::size_t n = 4; n < 28800044; ++n) big += ",0";
      input += big + "]}}\n";
      continue;
    }
    input += json{{"id", i + 1}, {"cmd", calls[i].first}, {"args", calls[i].second}}.dump() + "\n";
  }
  auto r = home.run_input(input);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // The durations follow from the size alone: less 44 header bytes, divided by 96 bytes per
  // millisecond (48 kHz, 16 bit, mono), rounded down. So 138 gives 94 / 96 = 0, 140 gives 96 / 96
  // = 1, 96044 gives 1000 and 28800044 gives 300000.
  const std::uint32_t want[] = {0, 0, 1, 1000, 300000};
  for (int i = 0; i < 5; ++i) {
    auto a = r.answer(i + 1);
    ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
    EXPECT_EQ(a["ok"]["duration_ms"], want[i]) << i;
    EXPECT_EQ(a["ok"]["status"], "success");
    EXPECT_TRUE(std::regex_match(a["ok"]["audio_file"].get<std::string>(),
                                 std::regex(R"(^recordings/\d+_[0-9a-f-]{36}\.wav$)")));
  }
  auto byte_error = r.answer(6);
  ASSERT_TRUE(byte_error.contains("err"));
  // The message must name the argument and the command. What follows the colon is left open.
  EXPECT_TRUE(
      byte_error["err"].get<std::string>().starts_with("invalid args `audioData` for command `save_transcription`: "))
      << byte_error.dump();
  EXPECT_TRUE(r.answer(7).contains("err"));
  auto assistant = r.answer(8)["ok"];
  // The keys are collected in the order they were sent, so this checks their order as well, and
  // that fields without a value are left out instead of being sent as null.
  std::vector<std::string> keys;
  for (const auto& [k, v] : assistant.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "ai_token_usage", "timestamp", "audio_file", "duration_ms",
                                            "status", "record_type", "agent_run_id"}));
  // Credits went in as the integer 3 and come back as 3.0: the field is a floating-point number,
  // and the file must show it the same way.
  EXPECT_EQ(assistant["ai_token_usage"].dump(),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":3.0})");
  EXPECT_EQ(assistant["record_type"], "voice_assistant");
  // The file: every save is there, the later ones first, one WAV each.
  auto doc = ordered_json::parse(read_file_text(home.data() / "transcriptions.json"));
  // Eight calls less the two refused ones leave six records. The set below shows that no two share
  // a WAV, and the count of the folder that the refused calls left no file behind.
  ASSERT_EQ(doc["records"].size(), 6u);
  std::set<std::string> files;
  for (const auto& rec : doc["records"]) files.insert(rec["audio_file"].get<std::string>());
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.data() / "recordings"), fs::directory_iterator()), 6);
  EXPECT_NE(read_file_text(home.data() / "transcriptions.json").find("\"credits\": 3.0"), std::string::npos);
}

TEST(HeadlessHistory, DeleteRemovesOnlyWhatBelongsToTheRecord) {
  Home home;
  const fs::path d = home.data();
  // Some of these are near misses that r1 names but must not take along: a folder differing in
  // case, a name with a backslash, which is an ordinary character in a file name here, and d.jpg,
  // reached by stepping out of the screenshots folder.
  for (const char* f : {"recordings/a.wav", "screenshots/a.jpg", "Screenshots/b.jpg", "screenshots\\c.jpg", "d.jpg",
                        "agent_runs/run_1_ab.json", "agent_runs/run_keep.json", "screenshots/keep.jpg"})
    write_file_text(d / f, "x");
  write_file_text(home.root() / "x.wav", "outside");
  write_file_text(home.root() / "abs.wav", "outside");
  const std::string paths =
      R"(,"screenshot_paths":["screenshots/a.jpg","Screenshots/b.jpg","screenshots\\c.jpg","screenshots/../d.jpg"],)"
      R"("agent_run_id":"run_1_ab")";
  const std::string doc = std::string(R"({"version":"1.0","records":[)") +
                          R"({"id":"r1","text":"t","timestamp":1,"audio_file":"recordings/a.wav","duration_ms":1)" +
                          paths + "}," +
                          R"({"id":"r2","text":"t","timestamp":1,"audio_file":"../x.wav","duration_ms":1},)" +
                          R"({"id":"r3","text":"t","timestamp":1,"audio_file":")" + (home.root() / "abs.wav").string() +
                          R"(","duration_ms":1},)" +
                          R"({"id":"r4","text":"t","timestamp":1,"audio_file":"recordings/k.wav","duration_ms":1,)" +
                          R"("screenshot_path":"screenshots/keep.jpg","agent_run_id":"run_keep"}]})";
  // Four records: r1 with files of its own, r2 and r3 whose audio paths lead out of the recordings
  // folder, and r4, which is never deleted and whose files must therefore stay.
  write_file_text(d / "transcriptions.json", doc);
  auto r = home.run({{"delete_transcription", {{"id", "r1"}}},
                     {"delete_transcription", {{"id", "r2"}}},
                     {"delete_transcription", {{"id", "r3"}}},
                     {"delete_transcription", {{"id", "nope"}}}});
  ASSERT_FALSE(r.child.timed_out);
  // The unknown id "nope" is answered like the others, ok with null: deleting what is not there is
  // no error.
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(r.answer(i).contains("ok") && r.answer(i)["ok"].is_null()) << i;
  EXPECT_FALSE(fs::exists(d / "recordings/a.wav"));
  EXPECT_FALSE(fs::exists(d / "screenshots/a.jpg"));
  EXPECT_FALSE(fs::exists(d / "agent_runs/run_1_ab.json"));
  // The first three were named by r1 but are not plain paths inside the screenshots folder; the
  // last two belong to r4, which is still in the history.
  for (const char* f :
       {"Screenshots/b.jpg", "screenshots\\c.jpg", "d.jpg", "agent_runs/run_keep.json", "screenshots/keep.jpg"})
    EXPECT_TRUE(fs::exists(d / f)) << f;
  EXPECT_TRUE(fs::exists(home.root() / "x.wav"));
  EXPECT_TRUE(fs::exists(home.root() / "abs.wav"));
  auto left = ordered_json::parse(read_file_text(d / "transcriptions.json"));
  ASSERT_EQ(left["records"].size(), 1u);
  EXPECT_EQ(left["records"][0]["id"], "r4");

  // Clearing removes the named screenshots and runs, not the folders.
  write_file_text(d / "screenshots/chat.jpg", "x");
  // No record names this run or the screenshot before it; they stand for files other parts of the
  // program keep in the same folders.
  write_file_text(d / "agent_runs/learn_run.json", "x");
  auto cleared = home.run({{"clear_transcriptions", json::object()}});
  EXPECT_TRUE(cleared.answer(1)["ok"].is_null()) << cleared.answer(1).dump();
  // The exact bytes of an empty history: indented by two spaces, with no newline at the end.
  EXPECT_EQ(read_file_text(d / "transcriptions.json"), "{\n  \"version\": \"1.0\",\n  \"records\": []\n}");
  // The recordings folder goes as a whole, unlike the other two, where files are removed one by
  // one.
  EXPECT_FALSE(fs::exists(d / "recordings"));
  EXPECT_FALSE(fs::exists(d / "screenshots/keep.jpg"));
  EXPECT_FALSE(fs::exists(d / "agent_runs/run_keep.json"));
  EXPECT_TRUE(fs::exists(d / "screenshots/chat.jpg"));
  EXPECT_TRUE(fs::exists(d / "agent_runs/learn_run.json"));
}

TEST(HeadlessHistory, OpeningTheRecordingsFolderCreatesIt) {
  Home home;
  // On a fresh home neither this folder nor the data folder above it exists, so the command has to
  // make both.
  auto r = home.run({{"open_recordings_dir", json::object()}});
  ASSERT_FALSE(r.child.timed_out);
  EXPECT_TRUE(r.answer(1).contains("ok") && r.answer(1)["ok"].is_null()) << r.answer(1).dump();
  EXPECT_TRUE(fs::is_directory(home.data() / "recordings"));
  EXPECT_NE(r.logs.find("Opening recordings directory: " + (home.data() / "recordings").string()), std::string::npos)
      << r.logs;
}

TEST(HeadlessHistory, MediaAndTraceCommands) {
  Home home;
  const fs::path d = home.data();
  write_file_text(home.root() / "outside.wav", "RIFF-outside");
  // Creating a link does not create its parent folder, so the data folder has to be there first.
  fs::create_directories(d);
  // The link itself lies inside the data folder and only its target is outside, so comparing the
  // path as text would let it through.
  fs::create_symlink(home.root() / "outside.wav", d / "link.wav");
  // An unknown key is dropped; the answer keeps the record's declared key order.
  write_file_text(
      d / "agent_runs/run_z.json",
      R"({"z":1,"messages":[],"run_id":"run_z","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p",)"
      R"("iterations":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0}})");
  // Four letters and no image: the command is expected to hand out the bytes without looking at
  // what they are.
  write_file_text(d / "screenshots/s.jpg", "JPEG");
  auto r = home.run({{"save_transcription", {{"text", "t"}, {"audioData", wav_bytes(48)}}},
                     {"get_recording_audio", {{"audioFile", "../outside.wav"}}},
                     {"get_recording_audio", {{"audioFile", "link.wav"}}},
                     {"get_recording_audio", {{"audioFile", "recordings/none.wav"}}},
                     {"get_recording_audio", {{"audioFile", ""}}},
                     {"get_screenshot_image", {{"screenshotPath", "screenshots/s.jpg"}}},
                     {"get_screenshot_image", {{"screenshotPath", "screenshots/../../outside.wav"}}},
                     {"get_agent_run", {{"runId", "run"}}},
                     {"get_agent_run", {{"runId", "run_"}}},
                     {"get_agent_run", {{"runId", "run_z"}}},
                     {"get_agent_run", {{"runId", "run_a.b"}}},
                     {"open_recordings_parent_dir", json::object()}});
  ASSERT_FALSE(r.child.timed_out);
  const std::string audio_file = r.answer(1)["ok"]["audio_file"];
  // The name of the saved file is known only from the first launch's answer, so reading it back
  // takes a second one, which also shows that the recording outlasts the process.
  auto playback = home.run({{"get_recording_audio", {{"audioFile", audio_file}}}});
  const auto bytes = playback.answer(1)["ok"];
  ASSERT_TRUE(bytes.is_array()) << playback.answer(1).dump();
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes[0], 82);
  EXPECT_EQ(bytes[1], 73);
  EXPECT_EQ(bytes[2], 70);
  EXPECT_EQ(bytes[3], 70);
  EXPECT_EQ(r.answer(2)["err"], "Audio file not found: ../outside.wav");
  // The refused link gets the same words as a file that does not exist, so the answer does not
  // tell the two cases apart.
  EXPECT_EQ(r.answer(3)["err"], "Audio file not found: link.wav");
  EXPECT_EQ(r.answer(4)["err"], "Audio file not found: recordings/none.wav");
  // An empty name leads to a directory, which passes the lookup and fails when it is read, hence
  // the different message.
  EXPECT_TRUE(r.answer(5)["err"].get<std::string>().starts_with("Failed to read audio file: Is a directory"))
      << r.answer(5).dump();
  EXPECT_EQ(r.answer(6)["ok"], json::array({74, 80, 69, 71}));
  EXPECT_EQ(r.answer(7)["err"], "Screenshot not found: screenshots/../../outside.wav");
  // The form of the id is checked before any file is looked for: "run" lacks the underscore and
  // "run_a.b" has a dot, so both are invalid. "run_" passes that check and fails later, because
  // there is no such file.
  EXPECT_EQ(r.answer(8)["err"], "Invalid Agent run id");
  EXPECT_TRUE(r.answer(9)["err"].get<std::string>().starts_with("无法读取 Agent 链路记录: No such file or directory"))
      << r.answer(9).dump();
  EXPECT_EQ(
      r.answer(10)["ok"].dump(),
      R"({"run_id":"run_z","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0},"messages":[]})");
  EXPECT_EQ(r.answer(11)["err"], "Invalid Agent run id");
  // The parent of the recordings folder is the data folder itself, as the logged path shows.
  EXPECT_TRUE(r.answer(12)["ok"].is_null()) << r.answer(12).dump();
  EXPECT_NE(r.logs.find("Opening recordings parent directory: " + d.string()), std::string::npos);
}

// A 48 kHz mono 16-bit WAV of `n` bytes in all (44 of them the header).
json real_wav(std::uint32_t n) {
  // `n` must be at least 44: the subtraction is unsigned and would wrap to a huge data size below
  // that.
  json bytes = json::array();
  for (char c : dovize::testing::pcm16_mono_wav_header(48000, n - 44)) bytes.push_back(static_cast<unsigned char>(c));
  for (std::uint32_t i = 44; i < n; ++i) bytes.push_back(i % 7);
  return bytes;
}

TEST(HeadlessHistory, RetryOfASavedRecording) {
  Home home;
  // The key is a single blank, which has to count as no key at all. The retry then ends at its
  // planning step, so the test needs no network.
  write_file_text(home.data() / "config.json", R"({"asr":{"provider":"soniox","soniox":{"api_key":" "}}})");
  // 9600 bytes of sound at 96 per millisecond make a recording of 100 ms. It is saved in a launch
  // of its own because the retry needs the id from the answer.
  auto saved = home.run({{"save_transcription", {{"text", "t"}, {"audioData", real_wav(44 + 9600)}}}});
  const std::string id = saved.answer(1)["ok"]["id"];
  // The saved record holds a success: a failure leaves it and is the answer.
  auto r = home.run({{"retry_transcription", {{"recordId", "x"}}}, {"retry_transcription", {{"recordId", id}}}});
  ASSERT_FALSE(r.child.timed_out);
  EXPECT_EQ(r.answer(1)["err"], "Record not found: x");
  EXPECT_EQ(r.answer(2)["err"], "Soniox API key is not configured") << r.answer(2).dump();
  // The log line has to name the record and the provider that was asked for, so that a failed
  // retry can be traced.
  EXPECT_NE(r.logs.find("[RetryTranscription] Plan failed: record_id=" + id + ", requested_asr_provider=soniox"),
            std::string::npos)
      << r.logs;
  // The record did not change, so no update may be announced for it.
  EXPECT_TRUE(r.events("transcription-updated").empty());
}

// The answer a run built is kept on disk when it ends and is the next
// launch's first answer while the document and the agent runs it shows are
// as they were; any change of either, and any delete, makes the launch read
// the document again.
TEST(HeadlessHistory, TheNextLaunchAnswersWithTheListTheRunBeforeKept) {
  Home home;
  fs::create_directories(home.data() / "agent_runs");
  const fs::path doc = home.data() / "transcriptions.json";
  const fs::path kept = home.data() / "transcriptions.list.cache";
  // The records get their images from different places: r1 names its own screenshot, while r2
  // names a run, whose images the list has to read from a second file. That makes the run file a
  // source of the kept answer too.
  write_file_text(doc, R"({"version":"1.0","records":[)" +
                           record("r1", "voice_input", "success", R"(,"screenshot_path":"screenshots/own.jpg")") + "," +
                           record("r2", "voice_assistant", "success", R"(,"agent_run_id":"run_1_ab")") + "]}");
  // The image names used here have the same length, so a rewritten run file keeps its size, and a
  // comparison of sizes alone would miss the change.
  auto write_run = [&](const std::string& image) {
    write_file_text(home.data() / "agent_runs/run_1_ab.json",
                    R"({"run_id":"run_1_ab","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p",)"
                    R"("iterations":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
                    R"("tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0},)"
                    R"("messages":[{"role":"user","images":[")" +
                        image + R"("]}]})");
  };
  write_run("screenshots/a.jpg");
  // Settled, as files written a while before the launch.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Every call is a complete launch, so it can answer from the kept list at its start and write
  // that list anew at its end.
  auto list = [&] {
    auto r = home.run({{"get_transcriptions", json::object()}});
    EXPECT_FALSE(r.child.timed_out) << r.child.err;
    return r.answer(1).dump();
  };
  const std::string first = list();
  EXPECT_NE(first.find(R"("screenshot_paths":["screenshots/a.jpg"])"), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(kept));
  const std::string on_disk = read_file_text(kept);
  // The file holds the value of "ok" without the id around it, since the id belongs to the call,
  // and then a newline and the sealing line.
  const std::string answer = ordered_json::parse(first)["ok"].dump();
  ASSERT_TRUE(on_disk.starts_with(answer + "\n")) << on_disk.substr(0, 300);
  // The list contains the texts of the history, so nobody but the owner may read it.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The launch takes the kept answer as it stands, without the document:
  // one planted there (sealed as the program seals it) is what it answers.
  std::string planted = answer;
  // Both texts are 15 characters long, so the body keeps its length. The first match is the text
  // of r1.
  planted.replace(planted.find("Transcribing..."), 15, "Planted text...");
  reseal(kept, home.data(), planted);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The planted words stand nowhere but in the kept file, so seeing them proves that the answer
  // came from there.
  EXPECT_NE(list().find("Planted text..."), std::string::npos);

  // The document touched: read again, and the right answer kept anew.
  write_file_text(doc, read_file_text(doc));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The document was rewritten with the same bytes, so nothing but its stamp can have told the
  // program to read it again. The planted text must be gone.
  EXPECT_EQ(list(), first);
  ASSERT_TRUE(read_file_text(kept).starts_with(answer + "\n"));
  // Planted again, under the stamps of now.
  reseal(kept, home.data(), planted);

  // The run record changed: its new images are shown.
  write_run("screenshots/b.jpg");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The kept file was planted again just before, so the right answer requires noticing the run
  // file although the document is as it was.
  const std::string after_run = list();
  EXPECT_NE(after_run.find(R"("screenshot_paths":["screenshots/b.jpg"])"), std::string::npos) << after_run;
  // The whole kept answer has to be dropped; one that was merely given the new images would still
  // show the planted text.
  EXPECT_EQ(after_run.find("Planted"), std::string::npos);

  // A delete takes the kept answer with it at once: the deleted text is not
  // left on disk for the next launch, whose answer the run builds again
  // before it ends.
  auto del = home.run({{"delete_transcription", {{"id", "r1"}}}});
  EXPECT_TRUE(del.answer(1).contains("ok")) << del.answer(1).dump();
  // The file is there again because the run wrote a new one as it ended, so its content is what
  // has to be checked and not its absence.
  ASSERT_TRUE(fs::exists(kept));
  // The id is searched with its quotes, so that it matches as a complete value and not as part of
  // a path such as recordings/r1.wav.
  EXPECT_EQ(read_file_text(kept).find("\"r1\""), std::string::npos);
  // The remaining record shows that the list was really built again and not just emptied.
  EXPECT_NE(read_file_text(kept).find("\"r2\""), std::string::npos);
  const std::string after_delete = list();
  EXPECT_EQ(after_delete.find("\"r1\""), std::string::npos);
  // Checked once more after a further launch, which could have written the file again from
  // something older.
  EXPECT_EQ(read_file_text(kept).find("\"r1\""), std::string::npos);
}

}  // namespace
}  // namespace dovize::history
