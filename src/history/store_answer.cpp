// The history command's answer: built from the kept records with the
// screenshot lists the pages are shown, kept in memory until the records or
// a run record it shows change, and kept on disk for the next start
// ("transcriptions.list.cache"), built again there a while after a change.
#include "history/kept_store.hpp"

#include "agent/run_persist.hpp"
#include "core/atomic_file.hpp"
#include "core/derived_file.hpp"
#include "core/heap.hpp"
#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"
#include "core/split_work.hpp"
#include "core/unicode.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_set>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// A history this long has its answer written in parts side by side.
constexpr std::size_t kRecordsPerPart = 1000;
constexpr std::size_t kRunsPerPart = 50;
constexpr std::size_t kMostParts = 8;

// The images of a run's record whose file has the stamp `now`.
RunImages read_run_images(const fs::path& data_dir, const std::string& run_id, const std::optional<FileStamp>& now) {
  RunImages entry;
  entry.stamp = now;
  auto run = agent::load_agent_run(data_dir, run_id);
  entry.readable = run.ok();
  if (run.ok())
    for (const auto& message : run->messages)
      for (const auto& image : message.images) entry.images.push_back(image);
  return entry;
}

// Whether a kept run record still stands for its file.
bool run_current(const RunImages& run, const std::optional<FileStamp>& now) {
  return run.stamp == now && (!now || file_stamp_settled(*now));
}

// The kept run records, those of another data folder let go.
void use_runs_of(StoreCache& c, const fs::path& data_dir) {
  const fs::path runs = agent::agent_runs_dir(data_dir);
  if (c.runs_dir == runs) return;
  c.runs.clear();
  c.runs_dir = runs;
}

// The images of a run's record, read again when its file changed; null when
// the record cannot be read (the loader logs why).
const std::vector<std::string>* run_images(StoreCache& c, const fs::path& data_dir, const std::string& run_id) {
  use_runs_of(c, data_dir);
  const auto now = file_stamp(agent::agent_run_path(data_dir, run_id));
  auto it = c.runs.find(run_id);
  if (it == c.runs.end() || !run_current(it->second, now))
    it = c.runs.insert_or_assign(run_id, read_run_images(data_dir, run_id, now)).first;
  it->second.seen = true;
  return it->second.readable ? &it->second.images : nullptr;
}

// The run records the answer will look up that are not kept as their files
// stand, read (many of them side by side) and kept.
void read_runs_ahead(StoreCache& c, const fs::path& data_dir, const TranscriptionStore& store) {
  use_runs_of(c, data_dir);
  std::vector<std::pair<std::string, std::optional<FileStamp>>> wanted;
  std::unordered_set<std::string_view> named;
  for (const auto& record : store.records) {
    if (!record.screenshot_paths.empty() || !record.agent_run_id) continue;
    const std::string& run_id = *record.agent_run_id;
    if (!agent::is_valid_agent_run_id(run_id) || !named.insert(run_id).second) continue;
    auto now = file_stamp(agent::agent_run_path(data_dir, run_id));
    auto it = c.runs.find(run_id);
    if (it == c.runs.end() || !run_current(it->second, now)) wanted.emplace_back(run_id, now);
  }
  if (wanted.empty()) return;
  std::vector<RunImages> read(wanted.size());
  const std::size_t parts = split_count(wanted.size(), kRunsPerPart, kMostParts);
  run_split(parts, [&](std::size_t part) {
    for (std::size_t i = part * wanted.size() / parts; i < (part + 1) * wanted.size() / parts; ++i)
      read[i] = read_run_images(data_dir, wanted[i].first, wanted[i].second);
  });
  for (std::size_t i = 0; i < wanted.size(); ++i) c.runs.insert_or_assign(wanted[i].first, std::move(read[i]));
}

// Whether every run record the kept answer was built from is unchanged.
bool runs_unchanged(const StoreCache& c) {
  for (const auto& [run_id, run] : c.runs)
    if (!run_current(run, file_stamp(c.runs_dir / (run_id + ".json")))) return false;
  return true;
}

// collect_screenshot_paths with the kept run records.
std::vector<std::string> shown_screenshot_paths(StoreCache& c, const fs::path& data_dir,
                                                const TranscriptionRecord& record) {
  std::vector<std::string> list;
  if (record.screenshot_path) push_unique_path(list, *record.screenshot_path);
  if (record.agent_run_id && agent::is_valid_agent_run_id(*record.agent_run_id))
    if (const auto* images = run_images(c, data_dir, *record.agent_run_id))
      for (const auto& image : *images) push_unique_path(list, image);
  return list;
}

// While it lives, every record without a stored screenshot list carries the
// one its paths and run give, as the pages are shown it; the lists go again
// however it ends, as the records are the document's. The kept run records
// not looked up meanwhile are let go.
class ShownLists {
 public:
  ShownLists(StoreCache& c, const fs::path& data_dir, TranscriptionStore& store) : records_(store.records) {
    for (auto& [_, run] : c.runs) run.seen = false;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (!records_[i].screenshot_paths.empty()) continue;
      given_.push_back(i);
      records_[i].screenshot_paths = shown_screenshot_paths(c, data_dir, records_[i]);
    }
    std::erase_if(c.runs, [](const auto& entry) { return !entry.second.seen; });
  }
  ~ShownLists() {
    for (std::size_t i : given_) records_[i].screenshot_paths.clear();
  }
  ShownLists(const ShownLists&) = delete;
  ShownLists& operator=(const ShownLists&) = delete;

 private:
  std::deque<TranscriptionRecord>& records_;
  std::vector<std::size_t> given_;
};

// A record's compact text as the answer carried it when it went through a
// value tree: the one floating-point member in the tree's number form.
std::string shown_record_text(const TranscriptionRecord& r) {
  std::string text = record_compact_text(r);
  if (r.ai_token_usage && r.ai_token_usage->credits)
    json::retext_number_member(text, "credits", *r.ai_token_usage->credits, text.find("\"ai_token_usage\":{"));
  return text;
}

// The answer's text around its records.
void open_answer(std::string& text, std::string_view version) {
  text += "{\"version\":";
  json::append_escaped(text, version);
  text += ",\"records\":[";
}
void close_answer(std::string& text) { text += "]}"; }

// The records' texts as the pages are shown them, joined with commas, put
// after `text`. A long history is written in parts side by side, once every
// record carries the screenshot list it is shown with.
void append_shown_records(StoreCache& c, const fs::path& data_dir, TranscriptionStore& store, std::string& text) {
  const auto& records = store.records;
  read_runs_ahead(c, data_dir, store);
  const ShownLists shown(c, data_dir, store);
  auto write = [&](std::string& out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > 0) out += ',';
      out += shown_record_text(records[i]);
    }
  };
  const std::size_t parts = split_count(records.size(), kRecordsPerPart, kMostParts);
  if (parts < 2) {
    write(text, 0, records.size());
    return;
  }
  std::vector<std::string> texts(parts);
  run_split(parts, [&](std::size_t part) {
    std::string& out = texts[part];
    out.reserve(c.answer_size / parts + c.answer_size / parts / 16);
    advise_large_pages(out);
    write(out, part * records.size() / parts, (part + 1) * records.size() / parts);
  });
  std::size_t size = text.size();
  for (const auto& part : texts) size += part.size();
  text.reserve(size);
  for (const auto& part : texts) text += part;
}

// The spare answer's storage, emptied, when nothing but the cache holds it;
// else nothing.
std::string reusable_answer_storage(StoreCache& c) {
  std::string text;
  if (c.spare && c.spare.use_count() == 1) {
    // The replies that held it let go with a release; what they read of it
    // happens before it is written again.
    std::atomic_thread_fence(std::memory_order_acquire);
    text = std::move(*c.spare);
    text.clear();
  }
  c.spare.reset();
  return text;
}

// The answer kept on disk for the document at `path` while the records kept
// are not that document's whole, when it is already taken; null otherwise,
// with `look` telling whether the disk may hold one for the document as it
// stands (its stamp then).
std::shared_ptr<const std::string> snapshot_answer(StoreCache& c, const fs::path& data_dir, const fs::path& path,
                                                   std::optional<FileStamp>& look) {
  look.reset();
  const auto stamp = file_stamp(path);
  if (!stamp || (kept_for(c, path, *stamp) && c.kept != Kept::front_only)) return nullptr;
  if (c.snapshot && c.snapshot_path == path && c.snapshot->document == *stamp &&
      shown_runs_unchanged(data_dir, c.snapshot->runs))
    return c.snapshot->answer;
  c.snapshot.reset();
  look = stamp;
  return nullptr;
}

// Marks the read of the answer on disk being made while it lives, and wakes
// the callers waiting for it once it ends (under the kept records' lock,
// taken again if the read ended in a throw).
class SnapshotReading {
 public:
  SnapshotReading(StoreCache& c, std::unique_lock<std::recursive_mutex>& hold) : c_(c), hold_(hold) {
    c_.snapshot_reading = true;
  }
  ~SnapshotReading() {
    if (!hold_.owns_lock()) hold_.lock();
    c_.snapshot_reading = false;
    c_.snapshot_read.notify_all();
  }
  SnapshotReading(const SnapshotReading&) = delete;
  SnapshotReading& operator=(const SnapshotReading&) = delete;

 private:
  StoreCache& c_;
  std::unique_lock<std::recursive_mutex>& hold_;
};

// The answer `answer`, built from the records of the document with `stamp`
// and the run records of `c`, as kept on disk; none when a run record it
// shows did not stand for its file.
std::optional<ListSnapshot> snapshot_of(const StoreCache& c, std::shared_ptr<const std::string> answer,
                                        const FileStamp& stamp) {
  ListSnapshot snapshot;
  snapshot.answer = std::move(answer);
  snapshot.document = stamp;
  for (const auto& [run_id, run] : c.runs) {
    if (!run_current(run, run.stamp)) return std::nullopt;
    snapshot.runs.push_back({run_id, run.stamp});
  }
  return snapshot;
}

// The answer just built kept on disk for the next start, when the records
// and every run record it shows stand for their files.
void keep_answer_on_disk(StoreCache& c, const fs::path& path) {
  if (!c.trusted || c.kept == Kept::no_file || !c.answer) return;
  if (auto snapshot = snapshot_of(c, c.answer, c.stamp)) write_list_snapshot_later(path, std::move(*snapshot));
}

// The answer of `store` in `text` (emptied first), with the run records of `c`.
void build_answer(StoreCache& c, const fs::path& data_dir, TranscriptionStore& store, std::string& text) {
  text.clear();
  text.reserve(c.answer_size + c.answer_size / 16 + 4096);
  advise_large_pages(text);
  open_answer(text, store.version);
  append_shown_records(c, data_dir, store, text);
  close_answer(text);
}

// How long after a change the answer is built again for the disk: a run of
// changes builds it once.
constexpr auto kAnswerRefreshDelay = std::chrono::seconds(10);

// The answer of the document at `path` built again and kept on disk, from
// the kept records when they are the file's whole, else from the file read
// on this thread (the kept records stay as they are). Called where no lock
// of the store is held: the kept records are taken only when their lock is
// free, and a change meanwhile asks for the answer again.
void refresh_kept_answer(const fs::path& path) {
  auto& c = cache();
  const fs::path data_dir = path.parent_path();
  // A document written a moment ago is kept for only once its stamp can
  // stand for its bytes, a tenth of a second later; where the file system
  // keeps whole seconds, never.
  auto stamp = file_stamp(path);
  if (!stamp || file_stamp_coarse(*stamp)) return;
  for (int i = 0; stamp && !file_stamp_settled(*stamp) && i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stamp = file_stamp(path);
  }
  if (!stamp || !file_stamp_settled(*stamp)) return;
  {
    std::unique_lock hold(c.mu, std::try_to_lock);
    if (!hold.owns_lock()) {
      refresh_kept_answer_later(path);
      return;
    }
    if (kept_for(c, path, *stamp) && c.kept != Kept::front_only) {
      if (c.answer && runs_unchanged(c)) {
        if (auto snapshot = snapshot_of(c, c.answer, c.stamp)) write_list_snapshot(path, *snapshot);
        return;
      }
      std::string text = reusable_answer_storage(c);
      build_answer(c, data_dir, c.store, text);
      c.answer_size = text.size();
      c.spare = std::make_shared<std::string>(std::move(text));
      c.answer = c.spare;
      if (auto snapshot = snapshot_of(c, c.answer, c.stamp)) write_list_snapshot(path, *snapshot);
      return;
    }
  }
  // Read here as it stands, with run records of its own; kept only while the
  // file keeps the stamp it was read under.
  StoreCache scratch;
  Result<TranscriptionStore> store = err("");
  {
    auto text = read_file(path);
    if (!text.ok() || file_stamp(path) != stamp || !unicode::is_valid_utf8(*text)) return;
    store = parse_transcription_store(*text);
    if (!store.ok()) return;
    scratch.answer_size = text->size();
  }
  std::string answer;
  build_answer(scratch, data_dir, *store, answer);
  *store = TranscriptionStore{};
  if (file_stamp(path) == stamp)
    if (auto snapshot = snapshot_of(scratch, std::make_shared<const std::string>(std::move(answer)), *stamp))
      write_list_snapshot(path, *snapshot);
  // The records read here were many small blocks: their pages go back now
  // rather than staying with the heap.
  answer = std::string();
  ::malloc_trim(0);
}

}  // namespace

void refresh_kept_answer_later(const fs::path& path) {
  derived::LaterWriter::schedule(list_snapshot_path(path), kAnswerRefreshDelay, [path] { refresh_kept_answer(path); });
}

Result<TranscriptionStore> load_transcriptions_in(const fs::path& data_dir) {
  auto& c = cache();
  std::lock_guard hold(c.mu);
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, transcriptions_path(data_dir), false));
  TranscriptionStore out;
  out.version = store->version;
  const ShownLists shown(c, data_dir, *store);
  out.records = store->records;
  return out;
}

Result<std::shared_ptr<const std::string>> transcriptions_answer_text(const fs::path& data_dir, AnswerAsk ask) {
  auto& c = cache();
  const fs::path path = transcriptions_path(data_dir);
  std::unique_lock hold(c.mu);
  std::optional<FileStamp> look;
  if (auto kept = snapshot_answer(c, data_dir, path, look)) return kept;
  // The start's warm-up and the page's first call often ask at once: one
  // reads the answer on disk and the other takes what it read.
  while (look && c.snapshot_reading) {
    c.snapshot_read.wait(hold);
    if (auto kept = snapshot_answer(c, data_dir, path, look)) return kept;
  }
  if (look) {
    // The answer on disk is read without the kept records' lock (a long one
    // takes a while), so that a write meanwhile need not wait for it; taken
    // if the document still stands as it was built from.
    const SnapshotReading reading(c, hold);
    hold.unlock();
    auto snapshot = current_list_snapshot(data_dir, path, *look);
    hold.lock();
    const auto stamp = file_stamp(path);
    if (snapshot && stamp == look && !(kept_for(c, path, *stamp) && c.kept != Kept::front_only)) {
      c.snapshot = std::move(snapshot);
      c.snapshot_path = path;
      return c.snapshot->answer;
    }
  }
  // A launch that wrote the history has its answer built again shortly; a
  // warm-up does not read the document for it meanwhile.
  if (ask == AnswerAsk::warm_up && c.kept == Kept::front_only) return std::shared_ptr<const std::string>();
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, path, false));
  if (c.answer && runs_unchanged(c)) return c.answer;
  // The store's compact form, record by record, each in the form the value
  // tree of its text writes.
  c.answer.reset();
  std::string text = reusable_answer_storage(c);
  build_answer(c, data_dir, *store, text);
  // Storage left from a much longer answer (a history cleared) goes back.
  if (text.capacity() > 2 * text.size() + (1 << 20)) text.shrink_to_fit();
  c.answer_size = text.size();
  c.spare = std::make_shared<std::string>(std::move(text));
  c.answer = c.spare;
  keep_answer_on_disk(c, path);
  return c.answer;
}

const derived::Form& list_snapshot_form() {
  static const derived::Form form = [] {
    std::string text;
    open_answer(text, kStoreVersion);
    text += shown_record_text(sample_transcription_record());
    close_answer(text);
    return derived::Form{"transcriptions.list", derived::form_key("transcriptions.list", text)};
  }();
  return form;
}

void keep_transcriptions_answer_now() { flush_list_snapshot_writes(); }

}  // namespace dovize::history
