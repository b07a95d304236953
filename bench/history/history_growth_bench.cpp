// The history's cost as it grows: 100 / 1,000 / 10,000 / 50,000 records in a
// data folder shaped as the writers leave it (dictations with their
// recognition, correction and focus fields, voice-assistant records with
// their output summaries and agent runs, error records), written by the
// document writer and the run-record writer.
//
// Per size: start-up of dovize-headless to its "backend-ready" event and the
// launch's first history command right after it, from the command line
// written to its answer read (after a run that listed the history and ended,
// as a user's day before; after a run that saved a record and ended; and,
// for comparison, with no answer kept by a run before); the first record a
// launch saves, beside the next one it saves; the history command through
// the dispatcher on
// its task pool, once after a record was written (its answer built again)
// and once more unchanged; one record written by save_transcription; the
// history command and one record written right after the document was read
// from disk again (as after a start, or a change behind the process); and
// the resident memory of dovize-headless after ten history commands with a
// record written before each. Figures are medians; each is printed beside its goal, and a figure
// over its goal fails the run.
#include "commands/command_table.hpp"
#include "core/file_stamp.hpp"
#include "core/heap.hpp"
#include "history/commands.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"
#include "agent/run_record.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/growth_table.hpp"
#include "support/history_data.hpp"
#include "support/headless_child.hpp"
#include "support/percentile.hpp"
#include "support/bench_home.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace {

using bench::BenchHome;
using bench::ms_since;

namespace fs = std::filesystem;
using namespace dovize;
using Clock = std::chrono::steady_clock;

// The history command as a page calls it: through the dispatcher, on its
// task pool, answered as text.
class Pages {
 public:
  Pages() : shell_(std::make_shared<platform::HeadlessShell>()), app_(shell_) {
    auto table = std::make_shared<commands::CommandTable>();
    history::register_commands(*table, {});
    dispatcher_ = std::make_unique<commands::Dispatcher>(table, commands::make_thread_pool_runner(4), app_);
  }
  // The answer's size in bytes; 0 on failure.
  size_t get_transcriptions() {
    auto done = std::make_shared<std::promise<size_t>>();
    platform::PageCall call;
    call.cmd = "get_transcriptions";
    call.reply = [done](bool, platform::Json) { done->set_value(0); };
    call.reply_json_text = [done](const std::string& text) {
      // The window's shell sends the answer on in a copy of its own, in the
      // envelope of the page bridge.
      constexpr std::string_view head = "{\"ok\":true,\"value\":";
      std::string envelope;
      envelope.reserve(head.size() + text.size() + 1);
      envelope.append(head).append(text).push_back('}');
      done->set_value(envelope.size());
    };
    dispatcher_->invoke(call);
    return done->get_future().get();
  }

 private:
  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

const char* headless_path() { return DOVIZE_HEADLESS_PATH; }

// The document replaced by a copy of itself, as another process would
// write it, and left until its stamp has settled: the next read takes it
// from disk.
void replace_behind(const fs::path& data) {
  const fs::path doc = history::transcriptions_path(data);
  const fs::path copy = data / "transcriptions.copy";
  fs::copy_file(doc, copy, fs::copy_options::overwrite_existing);
  fs::rename(copy, doc);
  for (;;) {
    const auto stamp = file_stamp(doc);
    if (!stamp || file_stamp_settled(*stamp)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  // The commands timed here run under the heap policy of the application.
  dovize::limit_heap_retention();
  const std::vector<long> sizes = {100, 1000, 10000, 50000};
  bench::GrowthTable table("history", "records", sizes);
  const std::string start = "start-up to backend-ready", list = "get_transcriptions after a write",
                    again = "get_transcriptions unchanged", write = "one record written (save_transcription)",
                    rss = "resident memory after ten lists", reread = "get_transcriptions, the document read from disk",
                    first_write = "one record written after the document was read",
                    first = "first get_transcriptions of a launch (after backend-ready)",
                    unkept_first = "first get_transcriptions, no answer kept by the run before",
                    launch_write = "first record written in a launch (save_transcription after backend-ready)",
                    launch_write_ratio = "first record written in a launch / the next one",
                    after_write = "first get_transcriptions after a run that ended with a write";
  table.goal(start, "ms", 10000, 80);
  table.goal(start, "ms", 50000, 150);
  table.goal(first, "ms", 10000, 60);
  table.goal(first, "ms", 50000, 300);
  table.goal(list, "ms", 10000, 60);
  table.goal(write, "ms", 10000, 40);
  table.goal(write, "ms", 50000, 150);
  // Against the next write where the document's length decides what a write
  // costs; a history of a hundred records is written in a few milliseconds,
  // most of them the launch's first use of its code and folders.
  for (long n : {1000L, 10000L, 50000L}) table.goal(launch_write_ratio, "x", n, 1.5);
  table.goal(launch_write, "ms", 10000, 40);
  table.goal(launch_write, "ms", 50000, 150);
  table.goal(after_write, "ms", 10000, 60);
  table.goal(after_write, "ms", 50000, 300);
  table.goal(rss, "MiB", 10000, 120);
  table.goal(rss, "MiB", 50000, 400);
  Pages pages;
  for (long n : sizes) {
    BenchHome home("dovize-bench-history");
    bench::build_history(home.data(), static_cast<int>(n));
    const int runs = n >= 50000 ? 5 : 9;

    // A launch whose answer must be built from the document: the first one
    // after the data was made, or after the answer kept on disk was lost.
    // It lists the history and ends, as the user's session before, and so
    // leaves that answer kept for the next.
    const auto first_lists = [&](int launches, const std::function<void(int)>& before) {
      return bench::first_calls_of_launches(headless_path(), home.root(), launches,
                                            R"({"id":1,"cmd":"get_transcriptions","args":{}})",
                                            "{\"id\":1,\"ok\":", "no history answer", before);
    };
    const auto unkept =
        first_lists(n >= 50000 ? 3 : 5, [&](int) { fs::remove(home.data() / "transcriptions.list.cache"); });
    table.set(unkept_first, "ms", n, bench::percentile(bench::answer_times(unkept), 0.5));

    // Timed from the start to the event, then the launch's first history
    // command from the line written to its answer read.
    const auto firsts = first_lists(runs, nullptr);
    std::vector<double> starts;
    for (const auto& c : firsts) starts.push_back(c.start_ms);
    table.set(start, "ms", n, bench::percentile(starts, 0.5));
    table.set(first, "ms", n, bench::percentile(bench::answer_times(firsts), 0.5));

    // A launch whose first command is a dictation saved (the first after a
    // sign-in), then one more: the run before listed the history and ended,
    // or saved a record and ended; each run ends with a record saved, and
    // the next launch's first list is timed too.
    std::vector<double> launch_writes, ratios, lists_after_write;
    const std::string save_line = R"(,"cmd":"save_transcription","args":{"text":"one more","audioData":[0,0,0,0]}})";
    for (int i = 0; i < runs; ++i) {
      {
        bench::HeadlessChild child(headless_path(), home.root());
        if (!child.wait_for_line("{\"event\":\"backend-ready\"")) std::fprintf(stderr, "no backend-ready\n");
        auto t = Clock::now();
        child.write_line(R"({"id":1)" + save_line);
        if (!child.wait_for_line("{\"id\":1,\"ok\":")) std::fprintf(stderr, "no save answer\n");
        const double first_ms = ms_since(t);
        t = Clock::now();
        child.write_line(R"({"id":2)" + save_line);
        if (!child.wait_for_line("{\"id\":2,\"ok\":")) std::fprintf(stderr, "no save answer\n");
        const double next_ms = ms_since(t);
        launch_writes.push_back(first_ms);
        ratios.push_back(first_ms / std::max(next_ms, 0.01));
      }
      // The files of the run before settled, as at a later sign-in.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      bench::HeadlessChild child(headless_path(), home.root());
      if (!child.wait_for_line("{\"event\":\"backend-ready\"")) std::fprintf(stderr, "no backend-ready\n");
      const auto t = Clock::now();
      child.write_line(R"({"id":1,"cmd":"get_transcriptions","args":{}})");
      if (!child.wait_for_line("{\"id\":1,\"ok\":")) std::fprintf(stderr, "no history answer\n");
      lists_after_write.push_back(ms_since(t));
      child.write_line(R"({"id":2)" + save_line);
      child.wait_for_line("{\"id\":2,");
    }
    table.set(launch_write, "ms", n, bench::percentile(launch_writes, 0.5));
    table.set(launch_write_ratio, "x", n, bench::percentile(ratios, 0.5));
    table.set(after_write, "ms", n, bench::percentile(lists_after_write, 0.5));

    pages.get_transcriptions();  // the first read of the document
    std::vector<double> after_write, unchanged, writes;
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      if (!bench::save_one_dictation()) std::fprintf(stderr, "save failed\n");
      writes.push_back(ms_since(t));
      t = Clock::now();
      pages.get_transcriptions();
      after_write.push_back(ms_since(t));
      t = Clock::now();
      pages.get_transcriptions();
      unchanged.push_back(ms_since(t));
    }
    table.set(list, "ms", n, bench::percentile(after_write, 0.5));
    table.set(again, "ms", n, bench::percentile(unchanged, 0.5));
    table.set(write, "ms", n, bench::percentile(writes, 0.5));

    std::vector<double> rereads, first_writes;
    for (int i = 0; i < 3; ++i) {
      replace_behind(home.data());
      auto t = Clock::now();
      pages.get_transcriptions();
      rereads.push_back(ms_since(t));
      t = Clock::now();
      if (!bench::save_one_dictation()) std::fprintf(stderr, "save failed\n");
      first_writes.push_back(ms_since(t));
    }
    table.set(reread, "ms", n, bench::percentile(rereads, 0.5));
    table.set(first_write, "ms", n, bench::percentile(first_writes, 0.5));

    {
      bench::HeadlessChild child(headless_path(), home.root());
      child.wait_for_line("{\"event\":\"backend-ready\"");
      for (int i = 1; i <= 10; ++i) {
        child.write_line(R"({"id":)" + std::to_string(2 * i) +
                         R"(,"cmd":"save_transcription","args":{"text":"one more","audioData":[0,0,0,0]}})");
        child.wait_for_line("{\"id\":" + std::to_string(2 * i) + ",");
        child.write_line(R"({"id":)" + std::to_string(2 * i + 1) + R"(,"cmd":"get_transcriptions","args":{}})");
        child.wait_for_line("{\"id\":" + std::to_string(2 * i + 1) + ",");
      }
      table.set(rss, "MiB", n, child.resident_mib());
    }
    std::printf("%ld records done\n", n);
    std::fflush(stdout);
  }
  return table.print() ? 0 : 1;
}
