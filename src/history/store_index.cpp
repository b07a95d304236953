#include "history/store_index.hpp"

#include "core/atomic_file.hpp"
#include "core/json/record.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// An index is a few numbers and one id per voice-assistant record: anything
// much longer is not one.
constexpr std::int64_t kMaxIndexBytes = std::int64_t{64} << 20;

bool describes(const StoreIndex& index, const FileStamp& stamp) {
  return index.device == static_cast<std::uint64_t>(stamp.dev) &&
         index.inode == static_cast<std::uint64_t>(stamp.ino) && index.size == static_cast<std::int64_t>(stamp.size) &&
         index.mtime_ns == stamp.mtime_ns && index.ctime_ns == stamp.ctime_ns;
}

}  // namespace

const json::Record<StoreIndex>& describe_json(json::Tag<StoreIndex>) {
  using S = StoreIndex;
  static const json::Record<S> record{"StoreIndex",
                                      json::field("device", &S::device),
                                      json::field("inode", &S::inode),
                                      json::field("size", &S::size),
                                      json::field("mtime_ns", &S::mtime_ns),
                                      json::field("ctime_ns", &S::ctime_ns),
                                      json::field("records", &S::records),
                                      json::field("processing_voice_assistant", &S::processing_voice_assistant),
                                      json::field("processing_voice_input", &S::processing_voice_input),
                                      json::field("total_duration_ms", &S::total_duration_ms),
                                      json::field("available_output_ids", &S::available_output_ids)};
  return record;
}

StoreIndex store_index_of(const TranscriptionStore& store, const FileStamp& stamp) {
  StoreIndex index;
  index.device = static_cast<std::uint64_t>(stamp.dev);
  index.inode = static_cast<std::uint64_t>(stamp.ino);
  index.size = static_cast<std::int64_t>(stamp.size);
  index.mtime_ns = stamp.mtime_ns;
  index.ctime_ns = stamp.ctime_ns;
  index.records = store.records.size();
  for (const auto& r : store.records) {
    if (r.status == "processing") {
      if (r.record_type == "voice_assistant") ++index.processing_voice_assistant;
      if (r.record_type == "voice_input") ++index.processing_voice_input;
    }
    if (r.status != "error") index.total_duration_ms += r.duration_ms;
    if (r.output_summary && r.output_summary->detail_state == "available") index.available_output_ids.push_back(r.id);
  }
  return index;
}

fs::path store_index_path(const fs::path& document) { return document.parent_path() / kStoreIndexFileName; }

Status write_store_index(const fs::path& document, const StoreIndex& index) {
  return write_file_atomic(store_index_path(document), json::to_text(index));
}

namespace {

struct LaterWrites {
  std::mutex mu;
  std::condition_variable idle;
  std::optional<std::pair<fs::path, StoreIndex>> pending;
  bool running = false;
};

// Kept for the life of the process: a write may still run while it ends.
LaterWrites& later_writes() {
  static auto* writes = new LaterWrites;
  return *writes;
}

}  // namespace

void write_store_index_later(const fs::path& document, StoreIndex index) {
  auto& w = later_writes();
  std::lock_guard hold(w.mu);
  w.pending.emplace(document, std::move(index));
  if (w.running) return;
  try {
    std::thread([&w] {
      std::unique_lock lock(w.mu);
      while (w.pending) {
        auto next = std::move(*w.pending);
        w.pending.reset();
        lock.unlock();
        (void)write_store_index(next.first, next.second);
        lock.lock();
      }
      w.running = false;
      w.idle.notify_all();
    }).detach();
    w.running = true;
  } catch (const std::system_error&) {
    // No thread: written here.
    auto next = std::move(*w.pending);
    w.pending.reset();
    (void)write_store_index(next.first, next.second);
  }
}

void wait_for_store_index_writes() {
  auto& w = later_writes();
  std::unique_lock lock(w.mu);
  w.idle.wait(lock, [&] { return !w.running && !w.pending; });
}

std::optional<StoreIndex> current_store_index(const fs::path& document) {
  const auto stamp = file_stamp(document);
  if (!stamp || !file_stamp_settled(*stamp)) return std::nullopt;
  const fs::path path = store_index_path(document);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size > kMaxIndexBytes) return std::nullopt;
  auto text = read_file(path);
  if (!text.ok()) return std::nullopt;
  auto index = json::from_text<StoreIndex>(*text);
  if (!index.ok() || !describes(*index, *stamp)) return std::nullopt;
  return std::move(*index);
}

}  // namespace dovize::history
