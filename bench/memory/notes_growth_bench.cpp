// The note list as the knowledge folder grows: 100 / 1,000 / 5,000 notes of a
// few paragraphs with headings and descriptions, in the form the note writer
// gives them. list_notes through the dispatcher, unchanged and after one note
// was saved (the pages list again on every "memory-changed"); and the first
// list_notes of a launch: a release dovize-headless started on the folder,
// the command written as soon as "backend-ready" was sent, timed until its
// answer is read, after each way the launch before can have left the folder:
// a launch that listed, a session that ended with a note written (and never
// listed after it), and none with this program (the first launch after an
// update: no kept list, the notes as an earlier release left them). Medians,
// each beside its goal (min and max printed after the table), and a figure
// over its goal fails the run.
#include "commands/command_table.hpp"
#include "memory/commands.hpp"
#include "memory/document.hpp"
#include "memory/notes.hpp"
#include "memory/storage.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/growth_table.hpp"
#include "support/headless_child.hpp"
#include "support/notes_data.hpp"
#include "support/percentile.hpp"
#include "support/bench_home.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bench::BenchHome;
using bench::ms_since;

namespace fs = std::filesystem;
using namespace dovize;
using Clock = std::chrono::steady_clock;

class Pages {
 public:
  Pages() : shell_(std::make_shared<platform::HeadlessShell>()), app_(shell_) {
    auto table = std::make_shared<commands::CommandTable>();
    memory::register_commands(*table);
    dispatcher_ = std::make_unique<commands::Dispatcher>(table, commands::make_thread_pool_runner(2), app_);
  }
  // The answer as the window's shell takes it: as text, in the envelope of
  // the page bridge (empty on failure).
  std::string list_notes() {
    auto done = std::make_shared<std::promise<std::string>>();
    platform::PageCall c;
    c.cmd = "list_notes";
    c.reply = [done](bool, platform::Json) { done->set_value(std::string()); };
    c.reply_json_text = [done](const std::string& text) {
      constexpr std::string_view head = "{\"ok\":true,\"value\":";
      std::string envelope;
      envelope.reserve(head.size() + text.size() + 1);
      envelope.append(head).append(text).push_back('}');
      done->set_value(std::move(envelope));
    };
    dispatcher_->invoke(c);
    return done->get_future().get();
  }
  // The notes an answer lists: each summary opens with its id, and a quote
  // inside a text is escaped.
  static size_t count(const std::string& envelope) {
    size_t n = 0;
    for (size_t at = envelope.find("{\"id\":"); at != std::string::npos; at = envelope.find("{\"id\":", at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

// How the launch before the timed one left the folder.
enum class Before { listed, wrote_a_note, no_kept_list };

struct Spread {
  double min = 0, median = 0, max = 0;
};

// A session that saves one note's content and ends, as a hidden session at
// login that dictated does: it lists only at its start, as every start does.
void session_writing_a_note(const fs::path& home, int r) {
  bench::HeadlessChild child(DOVIZE_HEADLESS_PATH, home);
  if (!child.wait_for_line("{\"event\":\"backend-ready\"")) {
    std::fprintf(stderr, "no backend-ready\n");
    return;
  }
  const nlohmann::json call = {
      {"id", 1},
      {"cmd", "save_note_content"},
      {"args",
       {{"id", "Note " + std::to_string(r)}, {"content", bench::note_body(r) + "\nSaved " + std::to_string(r)}}}};
  child.write_line(call.dump());
  std::string line;
  if (!child.read_line("{\"id\":1,", line) || line.find("\"ok\"") == std::string::npos)
    std::fprintf(stderr, "save_note_content: %s\n", line.c_str());
}

// The first list_notes of `runs` launches, each after `before`.
Spread first_list_ms(const fs::path& home, int runs, Before before) {
  const auto calls =
      bench::first_calls_of_launches(DOVIZE_HEADLESS_PATH, home, runs, R"({"id":1,"cmd":"list_notes","args":{}})",
                                     "{\"id\":1,", "list_notes: no answer", [&](int i) {
                                       if (before == Before::no_kept_list)
                                         fs::remove(home / "config" / "Dovize" / "memory" / "notes.list.cache");
                                       else if (before == Before::wrote_a_note)
                                         session_writing_a_note(home, i);
                                     });
  if (calls.size() < static_cast<size_t>(runs)) return {1e9, 1e9, 1e9};
  const std::vector<double> times = bench::answer_times(calls);
  return {bench::percentile(times, 0), bench::percentile(times, 0.5), bench::percentile(times, 1)};
}

}  // namespace

int main() {
  const std::vector<long> sizes = {100, 1000, 5000};
  bench::GrowthTable table("notes", "notes", sizes);
  const std::string list = "list_notes", after = "list_notes after one note was saved";
  table.goal(list, "ms", 1000, 10);
  table.goal(after, "ms", 1000, 10);
  const std::vector<std::pair<std::string, Before>> launches = {
      {"list_notes, first call of a launch", Before::listed},
      {"list_notes, first call after a session that ended with a note written", Before::wrote_a_note},
      {"list_notes, first call of the first launch after an update", Before::no_kept_list},
  };
  for (const auto& [row, _] : launches) table.goal(row, "ms", 1000, 10);
  std::vector<std::string> spreads;
  Pages pages;
  for (long n : sizes) {
    BenchHome home("dovize-bench-notes");
    if (!bench::write_notes(static_cast<int>(n))) return 2;
    pages.list_notes();
    std::vector<double> unchanged, saved;
    for (int r = 0; r < 9; ++r) {
      auto t = Clock::now();
      const std::string answer = pages.list_notes();
      unchanged.push_back(ms_since(t));
      const size_t count = Pages::count(answer);
      if (count < static_cast<size_t>(n)) std::fprintf(stderr, "listed %zu notes of %ld\n", count, n);
      (void)memory::note_content_update("Note " + std::to_string(r),
                                        bench::note_body(r) + "\nEdited " + std::to_string(r));
      t = Clock::now();
      pages.list_notes();
      saved.push_back(ms_since(t));
    }
    table.set(list, "ms", n, bench::percentile(unchanged, 0.5));
    table.set(after, "ms", n, bench::percentile(saved, 0.5));
    table.set("resident memory of the process after the lists", "MiB", n, bench::self_resident_mib());
    // The lists here keep theirs on disk too: put down now, so that none
    // lands between the launches.
    memory::keep_note_list_now();
    // A launch that lists leaves the kept list the timed launches start from.
    (void)first_list_ms(home.root(), 1, Before::listed);
    for (const auto& [row, before] : launches) {
      const Spread s = first_list_ms(home.root(), 7, before);
      table.set(row, "ms", n, s.median);
      char line[256];
      std::snprintf(line, sizeof line, "%s, %ld notes: min %.1f, median %.1f, max %.1f ms", row.c_str(), n, s.min,
                    s.median, s.max);
      spreads.push_back(line);
    }
    std::printf("%ld notes done\n", n);
    std::fflush(stdout);
  }
  const bool within = table.print();
  for (const auto& line : spreads) std::printf("%s\n", line.c_str());
  return within ? 0 : 1;
}
