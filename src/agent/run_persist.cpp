/*
 * Stores each agent run as a JSON record in its own file, and loads, amends and deletes these
 * records by run id. When another program holds the data folder, a save or delivery update writes
 * a kept copy beside the record's place instead of waiting, and wakes the placing thread. That
 * thread moves kept copies into place once the folder is free, trying again while it is not. Until
 * then, readers prefer the kept copy. One process-wide KeptRuns carries the locks and the wake-up
 * flag that these paths share.
 */
#include "agent/run_persist.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/trace_redaction.hpp"
#include "core/known_secrets.hpp"
#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/stoppable_thread.hpp"

namespace dovize::agent {

namespace fs = std::filesystem;

namespace {

// A clock set before 1970 gives 0, so no minus sign gets into an id.
std::int64_t unix_millis_or_zero(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// The generator is seeded once per process and is not made for concurrent use, hence the mutex
// around each draw.
std::uint32_t process_random() {
  static std::mutex mutex;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<std::uint32_t>(rng());
}

// The records kept while another program holds the data folder: their
// files' writes and moves, one at a time in this process, and the word to
// the thread that puts them in place.
struct KeptRuns {
  // Held across whole file operations, and taken before `mu` where both are needed: a save calls
  // tell_kept_run while holding it. Taking it with `mu` held could deadlock.
  std::mutex files;
  // Guards `queued` only and is held briefly, apart from the file work.
  std::mutex mu;
  std::condition_variable cv;
  // Remembers a wake-up that comes while the thread is busy placing, when a bare notify would be
  // lost.
  bool queued = false;
};

KeptRuns& kept_runs() {
  static KeptRuns k;
  return k;
}

void tell_kept_run() {
  auto& k = kept_runs();
  {
    std::lock_guard lock(k.mu);
    k.queued = true;
  }
  k.cv.notify_all();
}

// The record as it stands: the kept one while there is one.
fs::path current_run_path(const fs::path& data_dir, std::string_view run_id) {
  const fs::path kept = kept_agent_run_path(data_dir, run_id);
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a dangling link counts as a kept record.
  return fs::exists(fs::symlink_status(kept, ec)) ? kept : agent_run_path(data_dir, run_id);
}

// Callers hold `files`. Having no kept copy is the ordinary case and stays silent; other failures
// are only logged.
void remove_kept_run(const fs::path& data_dir, std::string_view run_id) {
  const fs::path kept = kept_agent_run_path(data_dir, run_id);
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT)
    log::warn("[AgentRun] Failed to remove the kept run record {}: {}", kept.string(), last_os_error_text());
}

}  // namespace

fs::path agent_runs_dir(const fs::path& data_dir) { return data_dir / kAgentRunsFolder; }

// The id is joined unchecked, so it has to pass is_valid_agent_run_id before a file is touched
// through this path.
fs::path kept_agent_run_path(const fs::path& data_dir, std::string_view run_id) {
  return agent_runs_dir(data_dir) / (std::string(run_id) + std::string(kKeptRunSuffix));
}

// 1700000000000 ms and a draw of 255 give run_1700000000000_000000ff. The draw tells apart ids
// made in the same millisecond, and the result fits is_valid_agent_run_id.
std::string new_agent_run_id(const Clock& clock, const RandomU32& random) {
  return fmt::format("run_{}_{:08x}", unix_millis_or_zero(clock.wall_now()), random());
}

std::string new_agent_run_id() { return new_agent_run_id(SystemClock::instance(), &process_random); }

// Gives UTC with no fraction or one of 3, 6 or 9 digits, the shortest that loses nothing:
// 250,000,000 ns gives .250 and 1,500,000 ns gives .001500.
std::string format_created_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 need a borrow: -1 ns is first 0 s and -1
  // ns, then -1 s and 999,999,999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  // Subtracting 86399 makes the division round down for negative seconds: -1 becomes day -1, and
  // in_day is then 86399, that is 23:59:59 on 1969-12-31.
  const auto day_point = sys_days{} + days{secs >= 0 ? secs / 86400 : (secs - 86399) / 86400};
  const std::int64_t in_day = secs - duration_cast<seconds>(day_point.time_since_epoch()).count();
  const year_month_day ymd{floor<days>(day_point)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3600,
                                (in_day / 60) % 60, in_day % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

// Neither a dot nor a slash is allowed, so an id cannot name a file outside the runs folder.
bool is_valid_agent_run_id(std::string_view run_id) {
  if (run_id.size() < 4 || !run_id.starts_with("run_")) return false;
  for (char c : run_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

fs::path agent_run_path(const fs::path& data_dir, std::string_view run_id) {
  return agent_runs_dir(data_dir) / (std::string(run_id) + ".json");
}

// An entry that is no object, or has no textual role, is passed over; the type test comes first
// because get_ref throws on another type.
std::uint32_t count_assistant_messages(const std::vector<nlohmann::json>& conversation) {
  std::uint32_t n = 0;
  for (const auto& m : conversation) {
    auto role = m.find("role");
    if (role != m.end() && role->is_string() && role->get_ref<const std::string&>() == "assistant") ++n;
  }
  return n;
}

Status save_agent_run(const fs::path& data_dir, const AgentRunDetail& run) {
  std::error_code exists_ec;
  // Asked before the folder is created, so that a failed write removes only a folder this call
  // brought along.
  const bool had_folder = fs::exists(agent_runs_dir(data_dir), exists_ec);
  if (auto made = create_private_dir(agent_runs_dir(data_dir)); !made.ok()) {
    log::warn("[AgentRun] Failed to create agent_runs dir: {}", made.error());
    return err("Failed to create agent_runs dir: " + made.error());
  }
  // The id names the file; one that could leave the folder is refused.
  if (!is_valid_agent_run_id(run.run_id)) {
    log::warn("[AgentRun] Failed to serialize run {}: {}", run.run_id, kInvalidRunIdText);
    return err("Failed to serialize run " + run.run_id + ": " + std::string(kInvalidRunIdText));
  }
  // Known secrets are masked in the finished text, before either the record or its kept copy
  // reaches the disk.
  const std::string bytes = secrets::mask_known_secrets_in_json(write_run_record(run), kRedacted);
  std::lock_guard files(kept_runs().files);
  // Never a wait for the folder: while another program holds it, the record
  // is kept under a name of its own beside its place, and put there once the
  // folder is free (by the thread of place_kept_agent_runs, or the next start).
  auto folder = hold_data_folder(data_dir, std::chrono::milliseconds(0));
  // Three cases: a free folder takes the record in its place, a busy one leads to the kept copy,
  // and any other error fails the save without a write.
  const bool held = !folder.ok() && data_folder_busy(folder.error());
  const fs::path path = held ? kept_agent_run_path(data_dir, run.run_id) : agent_run_path(data_dir, run.run_id);
  auto written = folder.ok() || held ? write_file_atomic(path, bytes) : Status(std::move(folder).take_error());
  if (!written.ok()) {
    log::warn("[AgentRun] Failed to write run sidecar {}: {}", path.string(), written.error());
    // A failed save leaves nothing behind: the folder goes when it came with it (and is empty).
    if (!had_folder) ::rmdir(agent_runs_dir(data_dir).c_str());
    return err("Failed to write run sidecar " + path.string() + ": " + written.error());
  }
  if (held) {
    log::info("[AgentRun] Another program holds the data folder: run {} is kept until it lets go", run.run_id);
    tell_kept_run();
  } else {
    // An older kept copy has to go once the new record is in place, because current_run_path would
    // go on preferring it.
    remove_kept_run(data_dir, run.run_id);
  }
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size serves the log line only; failing to read it does not fail the save.
  if (ec) size = 0;
  log::info("[AgentRun] Persisted run {} ({} messages, {} bytes)", run.run_id, run.messages.size(), size);
  return {};
}

// Takes neither `files` nor the data folder, so a reader does not wait for a writer. The id is
// tested before a path is built from it.
Result<AgentRunDetail> load_agent_run(const fs::path& data_dir, std::string_view run_id) {
  if (!is_valid_agent_run_id(run_id)) return err(std::string(kInvalidRunIdText));
  const fs::path path = current_run_path(data_dir, run_id);
  auto text = read_file(path);
  if (!text.ok()) {
    log::warn("[AgentRun] Failed to read run sidecar {}: {}", path.string(), text.error());
    return err("无法读取 Agent 链路记录: " + text.error());
  }
  auto run = read_run_record(*text);
  if (!run.ok()) {
    log::warn("[AgentRun] Failed to parse run sidecar {}: {}", path.string(), run.error());
    return err("Agent 链路记录格式错误: " + run.error());
  }
  return run;
}

void delete_agent_run(const fs::path& data_dir, std::string_view run_id) {
  if (!is_valid_agent_run_id(run_id)) return;
  {
    // The kept copy goes first, under the lock. In the other order the placing thread could move
    // it into place after the record's removal, and the deleted run would be back.
    std::lock_guard files(kept_runs().files);
    remove_kept_run(data_dir, run_id);
  }
  const fs::path path = agent_run_path(data_dir, run_id);
  std::error_code ec;
  // The entry itself is tested, so a dangling link is removed too; a record that is not there is
  // no error.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (!fs::remove(path, ec) && ec)
    log::warn("[AgentRun] Failed to delete run sidecar {}: {}", path.string(), os_error_text(ec));
}

// Kept copies lie in the same folder and go with it. A missing folder is left at that, and a
// failure is only logged.
void clear_agent_runs(const fs::path& data_dir) {
  const fs::path dir = agent_runs_dir(data_dir);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return;
  fs::remove_all(dir, ec);
  if (ec) log::warn("[AgentRun] Failed to clear agent_runs dir {}: {}", dir.string(), os_error_text(ec));
}

// Reads the record, replaces its delivery event and writes it whole. `files` is held throughout,
// so a save or the placing thread in this process cannot slip in between and have its change
// overwritten.
Status update_agent_run_delivery(const fs::path& data_dir, std::string_view run_id, bool failed,
                                 std::uint64_t attachment_count, bool text_ready,
                                 int (*rename_file)(const char*, const char*)) {
  if (!is_valid_agent_run_id(run_id)) return err(std::string(kInvalidRunIdText));
  std::lock_guard files(kept_runs().files);
  // From the read to the write, no other process rewrites the record; while
  // another program holds the folder, the change goes into the kept record.
  auto folder = hold_data_folder(data_dir, std::chrono::milliseconds(0));
  const bool held = !folder.ok() && data_folder_busy(folder.error());
  if (!folder.ok() && !held) return std::move(folder).take_error();
  const fs::path kept = kept_agent_run_path(data_dir, run_id);
  const fs::path read_from = current_run_path(data_dir, run_id);
  // Decided before the write, because a busy folder makes this call create the kept copy itself.
  const bool was_kept = read_from == kept;
  auto text = read_file(read_from);
  if (!text.ok()) return err("Failed to read Agent run: " + text.error());
  auto parsed = read_run_record(*text);
  if (!parsed.ok()) return err("Failed to parse Agent run: " + parsed.error());
  AgentRunDetail run = std::move(*parsed);
  // Earlier outcomes are dropped first, so a repeated update leaves one delivery event, the
  // latest, at the end.
  std::erase_if(run.runtime_events, [](const AgentRuntimeTraceEvent& e) { return e.event == kDeliveryOutcomeEvent; });
  AgentRuntimeTraceEvent outcome;
  outcome.event = std::string(kDeliveryOutcomeEvent);
  outcome.metadata = FreeValue::object();
  // Keys in ascending order, as every free value in a record.
  (*outcome.metadata)["attachment_count"] = attachment_count;
  (*outcome.metadata)["status"] = failed ? "error" : "paste_triggered";
  (*outcome.metadata)["text_ready"] = text_ready;
  run.runtime_events.push_back(std::move(outcome));
  const std::string bytes = write_run_record(run);

  AtomicWriteOptions options;
  // The name is fixed per run; two updates in this process cannot meet on it, as `files` is held.
  options.temp_name = std::string(run_id) + ".json.delivery.tmp";
  options.rename_file = rename_file;
  // While the folder is busy the whole amended record goes into the kept copy, even if it was read
  // from its place; the placing thread later puts it over the older one.
  if (auto failure = replace_file_atomic(held ? kept : agent_run_path(data_dir, run_id), bytes, options)) {
    if (failure->step == AtomicWriteStep::rename) return err("Failed to finalize Agent run update: " + failure->detail);
    return err("Failed to update Agent run: " + failure->detail);
  }
  // After a kept write the thread is told. After a write in place, a kept copy that was read from
  // is now outdated and would hide the new record, so it is removed.
  if (held)
    tell_kept_run();
  else if (was_kept)
    remove_kept_run(data_dir, run_id);
  return ok_status();
}

// Stops at the first failure and leaves the rest for the next call: with a, b and c kept and b
// failing, a is in place while b and c stay kept.
Status place_kept_agent_runs(const fs::path& data_dir) {
  std::lock_guard files(kept_runs().files);
  std::vector<std::string> ids;
  std::error_code ec;
  // The ids are gathered before anything is moved, so the folder does not change under the
  // iterator. A missing runs folder sets `ec`, which ends the loop with no ids.
  for (fs::directory_iterator it(agent_runs_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(kKeptRunSuffix)) continue;
    name.resize(name.size() - kKeptRunSuffix.size());
    if (is_valid_agent_run_id(name)) ids.push_back(std::move(name));
  }
  // With nothing kept, the data folder is not asked for at all.
  if (ids.empty()) return ok_status();
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir, std::chrono::milliseconds(0)));
  for (const auto& id : ids) {
    auto text = read_file(kept_agent_run_path(data_dir, id));
    if (!text.ok()) return err("Failed to read the kept run record " + id + ": " + text.error());
    // Written before the kept copy is removed: a stop in between leaves both, and the next call
    // just places the same bytes again.
    DOVIZE_TRY(write_file_atomic(agent_run_path(data_dir, id), *text));
    remove_kept_run(data_dir, id);
    log::info("[AgentRun] Run {} is in place now that the data folder is free", id);
  }
  return ok_status();
}

// The handle hides the thread's type but still destroys it properly, as a shared_ptr keeps the
// deleter of what it was made from. The first pass runs at once and so picks up copies left by an
// earlier start.
std::shared_ptr<void> start_placing_kept_agent_runs(const fs::path& data_dir) {
  return std::make_shared<StoppableThread>([data_dir](const CancelToken& stop) {
    auto& k = kept_runs();
    // Taking and dropping the lock before the notify closes a gap: a thread that has tested
    // is_cancelled but is not yet asleep still holds `mu`, so the notify cannot come before its
    // wait.
    auto registration = stop.on_cancel([&k] {
      { std::lock_guard lock(k.mu); }
      k.cv.notify_all();
    });
    bool told = false;
    while (!stop.is_cancelled()) {
      // Called without `mu`, since it takes `files`, and savers take `mu` while holding `files`.
      auto placed = place_kept_agent_runs(data_dir);
      std::unique_lock lock(k.mu);
      if (placed.ok()) {
        told = false;
        // Until the next record is kept.
        k.cv.wait(lock, [&] { return k.queued || stop.is_cancelled(); });
        k.queued = false;
        continue;
      }
      // One warning per stretch of failures; a pass that succeeds arms it again.
      if (!told) log::warn("[AgentRun] Kept run records wait for the data folder: {}", placed.error());
      told = true;
      // Tried again a little later: the holder lets go at a moment nobody tells.
      k.cv.wait_for(lock, kKeptRunRetry, [&] { return stop.is_cancelled(); });
      k.queued = false;
    }
  });
}

}  // namespace dovize::agent
