// The answers of the listing commands over stored data, byte for byte as the
// output line carries them: the history, the activity log with its episodes
// and statistics, and the notes, each from a fixture data folder. Every
// command is asked twice in one process (the second answer comes from what
// the first one kept).
//
// The expected lines live beside the fixtures in tests/fixtures/stored_answers;
// DOVIZE_CAPTURE_STORED_ANSWERS=1 writes them from the build under test.
#include "child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path fixtures() { return fs::path(std::getenv("DOVIZE_SOURCE_DIR")) / "tests/fixtures/stored_answers"; }

bool capturing() {
  const char* v = std::getenv("DOVIZE_CAPTURE_STORED_ANSWERS");
  return v != nullptr && std::string(v) == "1";
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The answer lines in the order of the calls; a missing one is named.
std::vector<std::string> answers(const std::string& out, int count) {
  std::vector<std::string> found;
  const auto lines = lines_of(out);
  for (int id = 1; id <= count; ++id) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    std::string line = "(no answer " + std::to_string(id) + ")";
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) line = l;
    found.push_back(line);
  }
  return found;
}

class StoredAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
  }
  fs::path data() const { return dir / "config" / "Dovize"; }

  void copy_fixture(const std::string& store) {
    fs::create_directories(data());
    fs::copy(fixtures() / store, data(), fs::copy_options::recursive);
    // Fixed modification times: the notes show theirs.
    std::int64_t second = 1766000000;
    for (const auto& e : fs::recursive_directory_iterator(data())) {
      if (!e.is_regular_file()) continue;
      const struct timespec times[2] = {{second, 0}, {second, 250000000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
      second += 3600;
    }
  }

  // The calls, one per line, answered in order by one process.
  std::vector<std::string> run(const std::vector<std::pair<std::string, json>>& calls) {
    std::string input;
    int id = 0;
    for (const auto& [cmd, args] : calls) input += json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                             {"HOME", (dir / "home").string()},
                                                             {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                                             {"TZ", "UTC"},
                                                             {"DOVIZE_LOG", std::nullopt},
                                                             {"NO_COLOR", "1"}};
    auto r = testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, input, env, std::chrono::seconds(240));
    EXPECT_FALSE(r.timed_out) << r.err;
    return answers(r.out, id);
  }

  void check(const std::string& store, const std::vector<std::string>& got) {
    const fs::path expected = fixtures() / "answers" / (store + ".txt");
    if (capturing()) {
      fs::create_directories(expected.parent_path());
      std::ofstream out(expected, std::ios::binary);
      for (const auto& l : got) out << l << "\n";
      return;
    }
    const auto want = lines_of(testing::read_file_text(expected));
    ASSERT_EQ(got.size(), want.size()) << store;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << store << " answer " << i + 1;
  }

  testing::TempDir dir;
};

TEST_F(StoredAnswers, History) {
  copy_fixture("history");
  auto got = run({{"get_transcriptions", json::object()}, {"get_transcriptions", json::object()}});
  check("history", got);
}

TEST_F(StoredAnswers, Activity) {
  copy_fixture("activity");
  const std::vector<std::pair<std::string, json>> calls = {
      {"list_veziz_avovaz_events", json::object()},     {"list_veziz_avovaz_events", {{"limit", 5}}},
      {"list_veziz_avovaz_events", {{"limit", 0}}},     {"list_veziz_avovaz_events", {{"limit", 20}}},
      {"get_veziz_avovaz_stats", json::object()},       {"list_veziz_avovaz_episodes", {{"limit", 500}}},
      {"list_veziz_avovaz_episodes", {{"limit", 2}}},   {"list_veziz_avovaz_episodes", {{"limit", 0}}},
      {"list_veziz_avovaz_events", {{"limit", 5}}},     {"get_veziz_avovaz_stats", json::object()},
      {"list_veziz_avovaz_episodes", {{"limit", 500}}},
  };
  check("activity", run(calls));
}

TEST_F(StoredAnswers, Notes) {
  copy_fixture("notes");
  check("notes", run({{"list_notes", json::object()}, {"list_notes", json::object()}}));
}

}  // namespace
}  // namespace dovize
