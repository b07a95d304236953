// The note list as the knowledge folder grows: 100 / 1,000 / 5,000 notes of a
// few paragraphs with headings and descriptions, in the form the note writer
// gives them. list_notes through the dispatcher, unchanged and after one note
// was saved (the pages list again on every "memory-changed"); and the first
// list_notes of a launch: a release dovize-headless started on the folder,
// the command written as soon as "backend-ready" was sent, timed until its
// answer is read. Medians, each beside its goal, and a figure over its goal
// fails the run.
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

// The first list_notes of a launch, the median of `runs` launches.
double first_list_ms(const fs::path& home, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    bench::HeadlessChild child(DOVIZE_HEADLESS_PATH, home);
    if (!child.wait_for_line("{\"event\":\"backend-ready\"")) {
      std::fprintf(stderr, "no backend-ready\n");
      return 1e9;
    }
    const auto t = Clock::now();
    child.write_line(R"({"id":1,"cmd":"list_notes","args":{}})");
    if (!child.wait_for_line("{\"id\":1,")) std::fprintf(stderr, "list_notes: no answer\n");
    times.push_back(ms_since(t));
  }
  return bench::percentile(times, 0.5);
}

}  // namespace

int main() {
  const std::vector<long> sizes = {100, 1000, 5000};
  bench::GrowthTable table("notes", "notes", sizes);
  const std::string list = "list_notes", after = "list_notes after one note was saved";
  table.goal(list, "ms", 1000, 10);
  table.goal(after, "ms", 1000, 10);
  const std::string first = "list_notes, first call of a launch";
  table.goal(first, "ms", 1000, 10);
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
    table.set(first, "ms", n, first_list_ms(home.root(), 7));
    std::printf("%ld notes done\n", n);
    std::fflush(stdout);
  }
  return table.print() ? 0 : 1;
}
