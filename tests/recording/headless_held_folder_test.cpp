// The saves and the start of dovize-headless-dictation while another
// program holds the data folder's write lock: what the user is told, how
// soon, and what is on disk after.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/background_child.hpp"
#include "headless_dictation_run.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dovize::testing::read_file_text;

constexpr const char* kBusy =
    "Another program is using the Dovize data folder, so this change was not saved. Try again once that program lets "
    "go of the folder.";

class HeldFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
  }
  std::map<std::string, std::optional<std::string>> env() const { return testing::headless_dictation_env(dir.path()); }
  fs::path data_dir() const { return dir.path() / "config" / "Dovize"; }

  // The program, its wait for another program's hold set to `wait`.
  std::unique_ptr<testing::BackgroundChild> start(std::chrono::milliseconds wait) const {
    return std::make_unique<testing::BackgroundChild>(
        DOVIZE_HEADLESS_DICTATION_PATH,
        std::vector<std::string>{"--ipc-stdio", "--data-folder-wait-ms=" + std::to_string(wait.count())}, env());
  }

  // Sends a command and waits for its answer (the whole line).
  struct Answer {
    json line;
    Clock::duration took{};
  };
  Answer ask(testing::BackgroundChild& app, int id, const std::string& cmd, json args = json::object()) {
    const auto sent = Clock::now();
    app.write_input(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n");
    Answer a;
    EXPECT_TRUE(app.wait_for(
        [&](const std::string& out, const std::string&) {
          for (auto& j : testing::json_lines(out))
            if (j.is_object() && j.value("id", 0) == id && (j.contains("ok") || j.contains("err"))) {
              a.line = j;
              return true;
            }
          return false;
        },
        120s))
        << cmd << "\n"
        << app.err();
    a.took = Clock::now() - sent;
    return a;
  }
  json ok(testing::BackgroundChild& app, int id, const std::string& cmd, json args = json::object()) {
    auto a = ask(app, id, cmd, std::move(args));
    EXPECT_TRUE(a.line.contains("ok")) << cmd << ": " << a.line.dump();
    return a.line.value("ok", json());
  }

  // A settled folder: the settings saved, one note, one dictionary word.
  json note;
  void settle_folder() {
    auto app = start(20s);
    json config = ok(*app, 1, "get_config");
    config["language"] = "en";
    ok(*app, 2, "save_config", {{"config", config}});
    const json made = ok(*app, 3, "create_note", {{"title", "Plan"}});
    note = ok(*app, 4, "get_note", {{"id", made["meta"]["id"]}});
    ok(*app, 5, "save_core_memory_content", {{"memoryType", "dictionary"}, {"content", "Dovize\n"}});
    app->close_input();
    ASSERT_EQ(app->wait_exit(60s), 0) << app->err();
    ASSERT_TRUE(note.contains("revision")) << note.dump();
  }
  fs::path note_file() const { return data_dir() / "memory" / "knowledge" / "Plan.md"; }

  testing::TempDir dir;
};

// Three saves while another program holds the folder: the first waits for
// it once (here 4 s) and is refused, the next two are told at once, each in
// the user's words; nothing on disk changed. Once the program lets go, the
// same saves are on disk.
TEST_F(HeldFolder, SavesWhileAnotherProgramHoldsTheFolderWaitOnceAndAreToldAtOnceAfter) {
  settle_folder();
  const std::string config_before = read_file_text(data_dir() / "config.json");
  const std::string note_before = read_file_text(note_file());
  const std::string dictionary_before = read_file_text(data_dir() / "memory" / "dictionary.md");
  auto app = start(4000ms);
  json config = ok(*app, 1, "get_config");
  ASSERT_TRUE(config.is_object());
  config["language"] = "de";
  const json note_save = {{"id", note["meta"]["id"]},
                          {"title", "Plan"},
                          {"content", "# Plan\n\nTyped while the folder was held"},
                          {"expectedRevision", note["revision"]}};
  const json word = {{"memoryType", "dictionary"}, {"content", "Dovize\nDovize Lab\n"}};

  auto holder = testing::hold_write_lock(data_dir());
  const Answer saves[] = {ask(*app, 10, "save_knowledge_note_snapshot", note_save),
                          ask(*app, 11, "save_config", {{"config", config}}),
                          ask(*app, 12, "save_core_memory_content", word)};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saves[i].line.value("err", ""), kBusy) << saves[i].line.dump();
    if (i > 0) {
      EXPECT_LT(saves[i].took, 2s) << "a save waited again for the same hold";
    }
  }
  EXPECT_TRUE(holder->running()) << "the lock was let go before the saves were answered";
  EXPECT_EQ(read_file_text(data_dir() / "config.json"), config_before);
  EXPECT_EQ(read_file_text(note_file()), note_before);
  EXPECT_EQ(read_file_text(data_dir() / "memory" / "dictionary.md"), dictionary_before);
  // The settings read as stored.
  EXPECT_EQ(ok(*app, 13, "get_config").value("language", ""), "en");

  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  const json saved = ok(*app, 20, "save_knowledge_note_snapshot", note_save);
  EXPECT_EQ(saved.value("content", ""), "# Plan\n\nTyped while the folder was held\n") << saved.dump();
  ok(*app, 21, "save_config", {{"config", config}});
  ok(*app, 22, "save_core_memory_content", word);
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0) << app->err();
  EXPECT_NE(read_file_text(note_file()).find("Typed while the folder was held"), std::string::npos);
  EXPECT_EQ(json::parse(read_file_text(data_dir() / "config.json"))["language"], "de");
  EXPECT_NE(read_file_text(data_dir() / "memory" / "dictionary.md").find("Dovize Lab\n"), std::string::npos);
}

// A start while another program holds the folder, with settings of an older
// version that the start migrates: the first reads of the pages are answered
// at once, well before the 20 s a write waits; the settings read migrated,
// the file as it was until the program lets go.
TEST_F(HeldFolder, AStartWhileAnotherProgramHoldsTheFolderAnswersItsFirstReadsAtOnce) {
  settle_folder();
  json stored = json::parse(read_file_text(data_dir() / "config.json"));
  stored.erase("config_version");
  std::ofstream(data_dir() / "config.json", std::ios::trunc) << stored.dump(2);
  const std::string config_before = read_file_text(data_dir() / "config.json");

  auto holder = testing::hold_write_lock(data_dir());
  const auto started = Clock::now();
  auto app = start(20s);
  const json config = ok(*app, 1, "get_config");
  const json notes = ok(*app, 2, "list_notes");
  const json dictionary = ok(*app, 3, "get_core_memory", {{"memoryType", "dictionary"}});
  ok(*app, 4, "get_skills");
  EXPECT_LT(Clock::now() - started, 5s) << app->err();
  EXPECT_EQ(config.value("language", ""), "en");
  EXPECT_TRUE(config.contains("config_version")) << config.dump();
  EXPECT_NE(notes.dump().find("\"Plan\""), std::string::npos) << notes.dump();
  EXPECT_EQ(dictionary.value("content", ""), "Dovize\n") << dictionary.dump();
  EXPECT_TRUE(holder->running());
  EXPECT_EQ(read_file_text(data_dir() / "config.json"), config_before);
  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0) << app->err();
}

}  // namespace
}  // namespace dovize
