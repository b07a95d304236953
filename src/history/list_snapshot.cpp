#include "history/list_snapshot.hpp"

#include "agent/run_persist.hpp"
#include "core/atomic_file.hpp"
#include "core/atomic_file_writer.hpp"
#include "core/edition.hpp"
#include "core/json/record.hpp"
#include "core/split_work.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// Raised whenever the answer's form changes, so that no answer of an older
// form is taken.
constexpr int kListSnapshotForm = 1;
constexpr std::size_t kRunsPerPart = 200;
constexpr std::uintmax_t kSlackBytes = std::uintmax_t{64} << 20;
constexpr std::size_t kMostParts = 8;

struct StampFields {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

const json::Record<StampFields>& describe_json(json::Tag<StampFields>) {
  using S = StampFields;
  static const json::Record<S> record{"StampFields",
                                      json::field("device", &S::device),
                                      json::field("inode", &S::inode),
                                      json::field("size", &S::size),
                                      json::field("mtime_ns", &S::mtime_ns),
                                      json::field("ctime_ns", &S::ctime_ns)};
  return record;
}

struct RunFields {
  std::string id;
  std::optional<StampFields> stamp;
};

const json::Record<RunFields>& describe_json(json::Tag<RunFields>) {
  using S = RunFields;
  static const json::Record<S> record{"RunFields", json::field("id", &S::id), json::field("stamp", &S::stamp)};
  return record;
}

struct Trailer {
  int form = 0;
  std::string version;
  StampFields document;
  std::uint64_t answer_bytes = 0;
  std::vector<RunFields> runs;
};

const json::Record<Trailer>& describe_json(json::Tag<Trailer>) {
  using S = Trailer;
  static const json::Record<S> record{"Trailer",
                                      json::field("form", &S::form),
                                      json::field("version", &S::version),
                                      json::field("document", &S::document),
                                      json::field("answer_bytes", &S::answer_bytes),
                                      json::field("runs", &S::runs)};
  return record;
}

StampFields fields_of(const FileStamp& stamp) {
  return {static_cast<std::uint64_t>(stamp.dev), static_cast<std::uint64_t>(stamp.ino),
          static_cast<std::int64_t>(stamp.size), stamp.mtime_ns, stamp.ctime_ns};
}

FileStamp stamp_of(const StampFields& f) {
  FileStamp stamp;
  stamp.dev = static_cast<dev_t>(f.device);
  stamp.ino = static_cast<ino_t>(f.inode);
  stamp.size = static_cast<off_t>(f.size);
  stamp.mtime_ns = f.mtime_ns;
  stamp.ctime_ns = f.ctime_ns;
  return stamp;
}

struct LaterWrite {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::pair<fs::path, ListSnapshot>> pending;
  std::chrono::steady_clock::time_point due;
  bool running = false;
  bool now = false;  // a flush waits
};

// Kept for the life of the process: a write may still run while it ends.
LaterWrite& later_write() {
  static auto* w = new LaterWrite;
  return *w;
}

}  // namespace

fs::path list_snapshot_path(const fs::path& document) { return document.parent_path() / kListSnapshotFileName; }

bool shown_runs_unchanged(const fs::path& data_dir, const std::vector<ShownRun>& runs) {
  // Many runs are looked up in parts side by side.
  const std::size_t parts = split_count(runs.size(), kRunsPerPart, kMostParts);
  std::atomic<bool> unchanged{true};
  run_split(parts, [&](std::size_t part) {
    for (std::size_t i = part * runs.size() / parts; i < (part + 1) * runs.size() / parts && unchanged; ++i) {
      const auto now = file_stamp(agent::agent_run_path(data_dir, runs[i].id));
      if (now != runs[i].stamp || (now && !file_stamp_settled(*now))) unchanged = false;
    }
  });
  return unchanged;
}

std::optional<ListSnapshot> current_list_snapshot(const fs::path& data_dir, const fs::path& document,
                                                  const FileStamp& stamp) {
  if (!file_stamp_settled(stamp)) return std::nullopt;
  // An answer is shorter than its document with the images' paths of its
  // runs: a file far longer is not one, and is not read.
  const fs::path path = list_snapshot_path(document);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > 2 * static_cast<std::uintmax_t>(stamp.size) + kSlackBytes) return std::nullopt;
  auto text = read_file(path);
  if (!text.ok()) return std::nullopt;
  // The answer holds no line break: its last one comes before the trailer.
  std::string& all = *text;
  if (all.empty() || all.back() != '\n') return std::nullopt;
  const std::size_t cut = all.rfind('\n', all.size() - 2);
  if (cut == std::string::npos) return std::nullopt;
  auto trailer = json::from_text<Trailer>(std::string_view(all).substr(cut + 1, all.size() - cut - 2));
  if (!trailer.ok() || trailer->form != kListSnapshotForm || trailer->version != kAppVersion ||
      trailer->answer_bytes != cut || stamp_of(trailer->document) != stamp)
    return std::nullopt;
  ListSnapshot snapshot;
  snapshot.document = stamp;
  for (auto& run : trailer->runs) {
    if (!agent::is_valid_agent_run_id(run.id)) return std::nullopt;
    snapshot.runs.push_back(
        {std::move(run.id), run.stamp ? std::optional<FileStamp>(stamp_of(*run.stamp)) : std::nullopt});
  }
  if (!shown_runs_unchanged(data_dir, snapshot.runs)) return std::nullopt;
  all.resize(cut);
  snapshot.answer = std::make_shared<const std::string>(std::move(all));
  return snapshot;
}

void write_list_snapshot(const fs::path& document, const ListSnapshot& snapshot) {
  if (!snapshot.answer || snapshot.answer->find('\n') != std::string::npos) return;
  Trailer trailer;
  trailer.form = kListSnapshotForm;
  trailer.version = std::string(kAppVersion);
  trailer.document = fields_of(snapshot.document);
  trailer.answer_bytes = snapshot.answer->size();
  for (const auto& run : snapshot.runs)
    trailer.runs.push_back({run.id, run.stamp ? std::optional<StampFields>(fields_of(*run.stamp)) : std::nullopt});
  const std::string tail = "\n" + json::to_text(trailer) + "\n";
  const std::string& answer = *snapshot.answer;
  (void)replace_file_atomic_with(list_snapshot_path(document), [&](int fd) {
    for (std::string_view piece : {std::string_view(answer), std::string_view(tail)}) {
      while (!piece.empty()) {
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return 0;
  });
}

void write_list_snapshot_later(const fs::path& document, ListSnapshot snapshot, std::chrono::milliseconds delay) {
  auto& w = later_write();
  std::lock_guard hold(w.mu);
  w.pending.emplace(document, std::move(snapshot));
  w.due = std::chrono::steady_clock::now() + delay;
  w.changed.notify_all();
  if (w.running) return;
  try {
    std::thread([&w] {
      std::unique_lock lock(w.mu);
      while (w.pending) {
        if (!w.now && std::chrono::steady_clock::now() < w.due) {
          const auto due = w.due;
          w.changed.wait_until(lock, due);
          continue;
        }
        // Made under the lock, so that a drop never comes between.
        auto next = std::move(*w.pending);
        w.pending.reset();
        write_list_snapshot(next.first, next.second);
      }
      w.running = false;
      w.now = false;
      w.changed.notify_all();
    }).detach();
    w.running = true;
  } catch (const std::system_error&) {
    // No thread: nothing is kept, and the next start reads the document.
    w.pending.reset();
  }
}

void drop_list_snapshot(const fs::path& document) {
  auto& w = later_write();
  std::lock_guard hold(w.mu);
  w.pending.reset();
  w.changed.notify_all();
  const fs::path path = list_snapshot_path(document);
  (void)::unlink(path.c_str());
}

void flush_list_snapshot_writes() {
  auto& w = later_write();
  std::unique_lock lock(w.mu);
  if (!w.running) return;
  w.now = true;
  w.changed.notify_all();
  w.changed.wait(lock, [&] { return !w.running; });
}

}  // namespace dovize::history
