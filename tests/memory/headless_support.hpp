// The memory commands through `dovize-headless --ipc-stdio` on a temporary
// data folder: the run, its answers, events and log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <map>

#include "app/background_child.hpp"
#include "app/child_process.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory::testing {

using nlohmann::json;
using nlohmann::ordered_json;

struct Run {
  dovize::testing::ChildResult child;
  std::vector<std::string> raw;
  std::string logs;
  ordered_json answer(int id) const {
    for (const auto& l : raw) {
      auto j = ordered_json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.contains("id") && j["id"] == id) return j;
    }
    return ordered_json();
  }
  std::vector<ordered_json> events(const std::string& name) const {
    std::vector<ordered_json> out;
    for (const auto& l : raw) {
      auto j = ordered_json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.contains("event") && j["event"] == name) out.push_back(j);
    }
    return out;
  }
  bool logged(const std::string& text) const { return logs.find(text) != std::string::npos; }
};

// One request line of the stdio protocol.
inline std::string request(int id, const std::string& cmd, const json& args) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

// The answer to request `id` in the output so far; null while there is none.
inline json answer_to(const std::string& out, int id) {
  std::size_t start = 0;
  for (std::size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    auto j = json::parse(out.substr(start, nl - start), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("id", -1) == id) return j;
  }
  return nullptr;
}

// Waits (a minute at most) for the answer to request `id` of a run beside
// the test.
inline bool answered(dovize::testing::BackgroundChild& app, int id) {
  return app.wait_for([id](const std::string& out, const std::string&) { return !answer_to(out, id).is_null(); },
                      std::chrono::seconds(60));
}

// A wave file's bytes as the save command takes them: "RIFF" and `n` - 4
// more.
inline json wav_bytes(std::size_t n) {
  json bytes = json::array();
  const char riff[] = "RIFF";
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(i < 4 ? static_cast<unsigned char>(riff[i]) : 1);
  return bytes;
}

class Headless {
 public:
  Headless() { make_folders(); }
  // The temporary folder in `base` (a file system of the test's own).
  explicit Headless(const fs::path& base) : dir_(base) { make_folders(); }
  fs::path data() const { return dir_ / "config" / "Dovize"; }
  fs::path memory() const { return data() / "memory"; }
  fs::path knowledge() const { return memory() / "knowledge"; }
  fs::path root() const { return dir_.path(); }

  // The state a finished start leaves: built-in notes and every marker, so
  // the start-up templates write nothing.
  void settled() const {
    for (const char* m :
         {".default_knowledge_templates_seeded_v1", ".default_common_reply_template_seeded_v2",
          ".default_about_me_format_v3", ".default_business_faq_format_v3", ".default_common_reply_template_format_v3",
          ".default_dovize_faq_format_v3", ".migrated_v3_no_frontmatter", ".user_moved_to_knowledge_v07"})
      write_file_text(memory() / m, "");
    write_file_text(knowledge() / "About Me.md", "me\n");
    write_file_text(knowledge() / "FAQ.md", "faq\n");
  }

  // The environment of a run on this folder.
  std::map<std::string, std::optional<std::string>> env(const std::string& log_level = "debug") const {
    return {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"DOVIZE_LOG", log_level},
            {"NO_COLOR", "1"}};
  }

  Run run(const std::vector<std::pair<std::string, json>>& calls, const std::string& log_level = "debug",
          std::chrono::seconds deadline = std::chrono::seconds(120)) const {
    std::string input;
    int id = 0;
    for (const auto& [cmd, args] : calls) input += json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    Run r;
    r.child = dovize::testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, input, env(log_level), deadline);
    r.raw = r.child.out_lines();
    std::error_code ec;
    if (fs::is_directory(data() / "logs", ec))
      for (const auto& e : fs::directory_iterator(data() / "logs")) r.logs += read_file_text(e.path());
    r.logs += r.child.err;
    return r;
  }

 private:
  void make_folders() const {
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  }

  dovize::testing::TempDir dir_;
};

}  // namespace dovize::memory::testing
