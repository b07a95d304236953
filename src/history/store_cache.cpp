// The document kept in memory: reads, writes and edits of
// `transcriptions.json`, and the history command's answer text.
//
// One process-wide copy of the records as last read or written, with the
// stamp of the file they came from. Every read looks the file up first; a
// different stamp, or one not yet settled, reads it again. The copy
// has its own (re-entrant) lock: readers outside the store's lock take it
// while they copy, and an edit holds it from its start to its end.
#include "history/store.hpp"
#include "history/store_file.hpp"
#include "history/list_snapshot.hpp"
#include "history/store_index.hpp"

#include "agent/run_persist.hpp"
#include "core/atomic_file.hpp"
#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/json/record.hpp"
#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"
#include "core/known_secrets.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/split_work.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// The images of an agent run's messages as its record held them, with the
// record file's stamp when it was looked up (none: not there).
struct RunImages {
  std::optional<FileStamp> stamp;
  bool readable = false;
  std::vector<std::string> images;
  bool seen = false;  // named by a record of the last answer built
};

struct StoreCache {
  std::recursive_mutex mu;
  bool valid = false;
  bool trusted = false;  // the stamp may be taken for the content
  bool dirty = false;    // an edit may have changed the records unwritten
  bool missing = false;  // the records of a file that does not exist
  // The records are those of a whole read of the file (or of writes after
  // one), not the part of a damaged file that still read.
  bool read_whole = false;
  fs::path path;
  FileStamp stamp;
  TranscriptionStore store;
  // Where each record's text lies in the file the store last wrote or
  // read, while the records are those it wrote or read there or changed
  // through StoreEdit's tracked changes.
  KeptTexts texts;
  std::shared_ptr<const std::string> answer;
  std::size_t answer_size = 0;  // of the last answer built, to size the next
  // The last answer built, still held after a change let the answer go: its
  // storage takes the next one once no reply holds it, so a long answer is
  // not mapped and faulted in afresh after every change.
  std::shared_ptr<std::string> spare;
  fs::path runs_dir;
  std::unordered_map<std::string, RunImages> runs;
  // The answer kept on disk, taken while the document is not read yet.
  std::optional<ListSnapshot> snapshot;
  fs::path snapshot_path;
  // Where the records lie in the file, when the bytes around them are the
  // writer's own (what the index tells the next process).
  std::optional<RecordSpan> place;
  // The records are only those in front that this process wrote or read
  // (`store`), the others lie in the file at `texts.rest`, not read: their
  // counts and sums are `rest_index`. A reader or edit that needs them all
  // reads the file (complete()).
  bool partial = false;
  StoreIndex rest_index;
  // Why the records could not be completed within an edit: its write fails.
  std::optional<std::string> broken;
  // The generation of the known secrets the records not read were last
  // looked through for.
  std::uint64_t rest_secrets_looked = 0;
};

// A history this long has its answer written in parts side by side.
constexpr std::size_t kRecordsPerPart = 1000;
constexpr std::size_t kRunsPerPart = 50;
constexpr std::size_t kMostParts = 8;

StoreCache& cache() {
  static StoreCache c;
  return c;
}

void drop(StoreCache& c) {
  c.valid = c.trusted = c.dirty = c.missing = c.read_whole = c.partial = false;
  c.store = TranscriptionStore{};
  c.texts = KeptTexts{};
  c.answer.reset();
  c.snapshot.reset();
  c.place.reset();
  c.rest_index = StoreIndex{};
  c.broken.reset();
  c.rest_secrets_looked = 0;
}

// The index of the kept records as the file with the kept stamp holds them.
StoreIndex index_of_kept(const StoreCache& c) {
  StoreIndex index = store_index_of(c.store, c.stamp);
  if (c.partial) append_store_index(index, c.rest_index);
  if (c.place) {
    index.records_begin = c.place->begin;
    index.records_end = c.place->end;
  }
  return index;
}

void refresh_kept_answer_later(const fs::path& path);
void look_through_rest_later(const fs::path& path);

// Whether the kept records are those of the file at `path` with `stamp`.
bool kept_for(const StoreCache& c, const fs::path& path, const FileStamp& stamp) {
  return c.valid && c.trusted && !c.missing && c.path == path && c.stamp == stamp;
}

// Takes the place of the kept records as a write of them does.
Status take_written(StoreCache& c, const fs::path& path, KeptTexts written) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("Failed to read transcriptions: " + last_os_error_text());
  c.texts = std::move(written);
  c.answer.reset();
  c.valid = c.trusted = true;
  c.dirty = c.missing = false;
  c.path = path;
  c.stamp = file_stamp_of(st);
  c.place = records_place_written(c.texts);
  c.partial = c.texts.rest.kept();
  // The document is written; an index that could not follow it describes
  // the one before and is not taken. The answer kept on disk goes with the
  // document it was built from, and is built again a while after the last
  // change, so that the next start need not read the document to list it.
  write_store_index_later(path, index_of_kept(c));
  drop_list_snapshot(path);
  c.snapshot.reset();
  refresh_kept_answer_later(path);
  // Records copied as they stand may hold a secret the process knows now and
  // did not when they were written: they are looked through once.
  if (c.partial && c.rest_secrets_looked != c.texts.secrets_generation) look_through_rest_later(path);
  return ok_status();
}

// A document that does not parse (`text`, read under `stamp`): its bytes are
// kept aside, the records that still read become the document, and the
// history goes on from them. The reader's fault is the answer only when that
// cannot be done (the bytes cannot be kept, or the document not written):
// nothing is written over bytes not kept.
Status go_on_from_damaged(StoreCache& c, const fs::path& path, const FileStamp& stamp, std::string_view text,
                          const std::string& fault) {
  TranscriptionStore salvaged = salvage_transcription_store(text);
  // Written only over the very file that was read (a second link to it
  // changes its change time only).
  if (file_stamp(path) != stamp) return err(fault);
  auto aside = keep_damaged_document_aside(path, text);
  if (!aside.ok()) {
    log::warn("[Transcription] {}; keeping the unreadable file aside failed: {}", fault, aside.error());
    return err(fault);
  }
  const auto now = file_stamp(path);
  if (!now || now->dev != stamp.dev || now->ino != stamp.ino || now->size != stamp.size ||
      now->mtime_ns != stamp.mtime_ns)
    return err(fault);
  KeptTexts written;
  if (auto failure = write_store_file(path, salvaged, nullptr, *now, written)) {
    log::warn("[Transcription] {}; the unreadable file is kept as {}; writing the {} record(s) read from it failed: {}",
              fault, aside->string(), salvaged.records.size(), failure->text());
    return err(fault);
  }
  log::warn(
      "[Transcription] {}; the unreadable file is kept as {}, the history goes on with the {} record(s) read "
      "from it",
      fault, aside->string(), salvaged.records.size());
  c.store = std::move(salvaged);
  DOVIZE_TRY(take_written(c, path, std::move(written)));
  c.read_whole = false;
  return ok_status();
}

// The document of `path` read into the cache. A file whose stamp is settled
// keeps the places of its records, so that the first write copies the texts
// that stand there as the store writes them (found out by that write).
Status read_and_parse(StoreCache& c, const fs::path& path, const FileStamp& stamp) {
  auto text = read_file(path);
  if (!text.ok()) return err("Failed to read transcriptions: " + text.error());
  std::vector<RecordSpan> spans;
  auto store = unicode::is_valid_utf8(*text) ? parse_transcription_store_at(*text, spans)
                                             : Result<TranscriptionStore>(err("stream did not contain valid UTF-8"));
  if (!store.ok()) return go_on_from_damaged(c, path, stamp, *text, "Failed to parse transcriptions: " + store.error());
  c.read_whole = true;
  c.store = std::move(*store);
  // The first answer is about as long as the document.
  if (c.answer_size == 0) c.answer_size = text->size();
  c.valid = true;
  c.path = path;
  c.stamp = stamp;
  c.trusted = file_stamp_settled(stamp);
  if (c.trusted) {
    c.place = records_place_in(*text, c.store.version, spans);
    c.texts.spans = std::move(spans);
    c.texts.valid = true;
    c.texts.checked = false;
  }
  return ok_status();
}

// The kept spans of a read checked against the file they were read from,
// while it still has the kept stamp: those whose bytes are not the writer's
// own for their records are emptied, to be rendered. Without that file the
// write renders every record.
void check_kept_texts(StoreCache& c) {
  // The text read is that of the kept stamp when the file has it before and
  // after: a file replaced or changed meanwhile has another.
  const auto before = file_stamp(c.path);
  auto text = before == c.stamp ? read_utf8_file(c.path) : Result<std::string>(err(""));
  if (!text.ok() || file_stamp(c.path) != c.stamp) {
    c.texts = KeptTexts{};
    return;
  }
  c.texts = kept_texts_of_file(*text, c.store, std::move(c.texts.spans));
}

// The records of the file at `path` with `stamp` taken without reading it:
// none of them read, all of them in the file where its index says they lie,
// once the bytes around them are found as the writer puts them down.
bool take_unread(StoreCache& c, const fs::path& path, const FileStamp& stamp) {
  if (!file_stamp_settled(stamp)) return false;
  auto index = current_store_index(path);
  if (!index || !index->records_begin || !index->records_end || index->records == 0) return false;
  const RecordSpan place{*index->records_begin, *index->records_end};
  if (!file_has_records_at(path, stamp, index->version, place)) return false;
  c.valid = c.trusted = c.partial = true;
  c.path = path;
  c.stamp = stamp;
  c.store = TranscriptionStore{index->version, {}};
  c.texts = KeptTexts{};
  c.texts.rest = place;
  c.texts.secrets_generation = secrets::known_secrets_generation();
  c.texts.valid = c.texts.checked = true;
  c.place = place;
  c.rest_index = std::move(*index);
  c.rest_index.records_begin.reset();
  c.rest_index.records_end.reset();
  return true;
}

// The kept records made whole: the file they were taken from read, its
// records after those kept put after them. The kept ones stay as they are
// (an edit may have changed them), and so do their places.
Status complete(StoreCache& c) {
  if (!c.partial) return ok_status();
  auto text = file_stamp(c.path) == c.stamp ? read_file(c.path) : Result<std::string>(err("the file changed"));
  if (!text.ok() || file_stamp(c.path) != c.stamp)
    return err("Failed to read transcriptions: " + (text.ok() ? std::string("the file changed") : text.error()));
  std::vector<RecordSpan> spans;
  auto store = unicode::is_valid_utf8(*text) ? parse_transcription_store_at(*text, spans)
                                             : Result<TranscriptionStore>(err("stream did not contain valid UTF-8"));
  if (!store.ok()) return err("Failed to parse transcriptions: " + store.error());
  const std::size_t head = c.store.records.size();
  if (store->records.size() < head) return err("Failed to parse transcriptions: records missing");
  for (std::size_t i = head; i < store->records.size(); ++i) c.store.records.push_back(std::move(store->records[i]));
  c.texts.spans.resize(head);
  c.texts.spans.insert(c.texts.spans.end(), spans.begin() + static_cast<std::ptrdiff_t>(head), spans.end());
  // The records read are not known to be in the writer's form yet.
  c.texts.checked = false;
  c.texts.rest = RecordSpan{};
  c.partial = false;
  c.rest_index = StoreIndex{};
  c.read_whole = true;
  if (c.answer_size == 0) c.answer_size = text->size();
  return ok_status();
}

// How much of the document a reader needs kept: all of its records, or those
// in front only (a new record, or a change of one just made).
enum class Reach { whole, front };

// The kept records of `path`, read again when the file changed. `must_exist`
// gives the strict reader's rule and error for a file that is not there.
Result<TranscriptionStore*> loaded(StoreCache& c, const fs::path& path, bool must_exist, Reach reach = Reach::whole) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    const std::string text = last_os_error_text();
    if (must_exist) return err("Transcriptions file not found");
    if (error != ENOENT) return err("Failed to read transcriptions: " + text);
    if (!(c.valid && c.missing && c.path == path)) {
      drop(c);
      c.valid = c.missing = true;
      c.path = path;
    }
    return &c.store;
  }
  const FileStamp stamp = file_stamp_of(st);
  if (kept_for(c, path, stamp)) {
    if (reach == Reach::front || !c.partial) return &c.store;
    if (complete(c).ok()) return &c.store;
  }
  drop(c);
  if (reach == Reach::front && take_unread(c, path, stamp)) return &c.store;
  if (auto read = read_and_parse(c, path, stamp); !read.ok()) {
    drop(c);
    return std::move(read).take_error();
  }
  // A document the index does not describe (written before there was one,
  // or by another hand) gets one, so the next start need not read it.
  if (c.trusted && !current_store_index(path)) write_store_index_later(path, index_of_kept(c));
  return &c.store;
}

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

// The images of a run's record, read again when its file changed; null when
// the record cannot be read (the loader logs why).
// The kept run records, those of another data folder let go.
void use_runs_of(StoreCache& c, const fs::path& data_dir) {
  const fs::path runs = data_dir / "agent_runs";
  if (c.runs_dir == runs) return;
  c.runs.clear();
  c.runs_dir = runs;
}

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
  if (!stamp || (kept_for(c, path, *stamp) && !c.partial)) return nullptr;
  if (c.snapshot && c.snapshot_path == path && c.snapshot->document == *stamp &&
      shown_runs_unchanged(data_dir, c.snapshot->runs))
    return c.snapshot->answer;
  c.snapshot.reset();
  look = stamp;
  return nullptr;
}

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
  if (!c.trusted || c.missing || !c.answer) return;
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
  // stand for its bytes, a tenth of a second later.
  auto stamp = file_stamp(path);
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
    if (kept_for(c, path, *stamp) && !c.partial) {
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

void refresh_kept_answer_later(const fs::path& path) {
  derived::LaterWriter::schedule(list_snapshot_path(path), kAnswerRefreshDelay, [path] { refresh_kept_answer(path); });
}

// The records the process copied as they stand without reading them, looked
// through for the secrets it knows: when one holds one, the document is read
// and written again, which masks it.
void look_through_rest(const fs::path& path) {
  auto& c = cache();
  const std::uint64_t generation = secrets::known_secrets_generation();
  const auto stamp = file_stamp(path);
  if (!stamp) return;
  bool holds = false;
  {
    auto text = read_file(path);
    if (!text.ok() || file_stamp(path) != stamp) return;
    holds = secrets::contains_known_secret(*text);
  }
  std::lock_guard lock(transcription_store_lock());
  {
    std::lock_guard hold(c.mu);
    if (!kept_for(c, path, *stamp)) return;
    if (!holds) {
      c.rest_secrets_looked = generation;
      return;
    }
  }
  auto edit = edit_transcription_store(path);
  if (!edit.ok()) return;
  if (auto saved = edit->save(path); !saved.ok())
    log::warn("[Transcription] Masking a secret in the history failed: {}", saved.error());
}

void look_through_rest_later(const fs::path& path) {
  const fs::path key = path.parent_path() / ".transcriptions.secrets-look";
  derived::LaterWriter::schedule(key, std::chrono::seconds(0), [path] { look_through_rest(path); });
}

}  // namespace

Result<TranscriptionStore> read_transcription_store(const fs::path& path) {
  auto& c = cache();
  std::lock_guard hold(c.mu);
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, path, false));
  return *store;
}

Result<TranscriptionStore> read_existing_transcription_store(const fs::path& path) {
  auto& c = cache();
  std::lock_guard hold(c.mu);
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, path, true));
  return *store;
}

Status write_transcription_store(const fs::path& path, const TranscriptionStore& store) {
  auto& c = cache();
  std::lock_guard hold(c.mu);
  const bool kept = &store == &c.store;
  if (kept && c.broken) {
    const std::string why = *c.broken;
    drop(c);
    return err(why);
  }
  // The kept records' unchanged texts are copied from the file they were
  // written to; a store given as a copy is written whole.
  bool aligned = kept && c.valid && !c.missing && c.path == path && c.texts.valid;
  if (kept && c.partial && !aligned) {
    drop(c);
    return err("Failed to read transcriptions: the history was not read");
  }
  if (aligned && !c.texts.checked) {
    check_kept_texts(c);
    aligned = c.texts.valid;
  }
  KeptTexts written;
  std::vector<MaskedRecord> masked_records;
  auto failure = write_store_file(path, store, aligned ? &c.texts : nullptr, c.stamp, written, &masked_records);
  if (!failure) {
    if (!kept) c.store = store;
    // The kept records are what the file holds: a record written with a
    // secret masked is kept masked too, so that a later write (when the
    // secret may no longer be known) never puts it down in the clear, and a
    // list shows what a fresh read would.
    for (auto& m : masked_records) {
      auto record = json::from_text<TranscriptionRecord>(m.text);
      if (!record.ok()) {
        drop(c);
        return ok_status();
      }
      c.store.records[m.index] = std::move(*record);
    }
    // The answer it replaces stays on as the spare whose storage the next
    // one takes: nothing as long as the history is freed on the writer's
    // path.
    if (!take_written(c, path, std::move(written)).ok()) drop(c);
    return ok_status();
  }
  // The file is as it was; records changed in place are not what it holds.
  if (kept) drop(c);
  switch (failure->step) {
    case AtomicWriteStep::no_parent:
      return err("Transcriptions path has no parent directory");
    case AtomicWriteStep::create_temp:
      return err("Failed to create temporary transcriptions file: " + failure->detail);
    case AtomicWriteStep::write:
      return err("Failed to write temporary transcriptions file: " + failure->detail);
    case AtomicWriteStep::sync:
      return err("Failed to sync temporary transcriptions file: " + failure->detail);
    case AtomicWriteStep::rename:
      return err("Failed to replace transcriptions file atomically: " + failure->detail);
  }
  return err(failure->text());
}

StoreEdit::StoreEdit(std::unique_lock<std::recursive_mutex> hold, TranscriptionStore* store)
    : hold_(std::move(hold)), store_(store) {
  cache().dirty = true;
}

StoreEdit::StoreEdit(StoreEdit&& other) noexcept : hold_(std::move(other.hold_)), store_(other.store_) {
  other.store_ = nullptr;
}

StoreEdit::~StoreEdit() {
  if (store_ == nullptr) return;
  auto& c = cache();
  if (c.dirty || c.broken) drop(c);
}

void StoreEdit::unchanged() { cache().dirty = false; }

bool StoreEdit::read_whole() const {
  make_whole();
  return cache().read_whole;
}

void StoreEdit::make_whole() const {
  auto& c = cache();
  if (!c.partial || c.broken) return;
  if (auto done = complete(c); !done.ok()) c.broken = done.error();
}

const TranscriptionStore& StoreEdit::view() const {
  make_whole();
  return *store_;
}

Status StoreEdit::save(const std::filesystem::path& path) { return write_transcription_store(path, *store_); }

TranscriptionStore& StoreEdit::store() const {
  make_whole();
  // Changes the tracked ones do not tell: every record is written anew.
  cache().texts.valid = false;
  return *store_;
}

TranscriptionRecord& StoreEdit::insert_front(TranscriptionRecord record) {
  auto& texts = cache().texts;
  if (texts.valid) texts.spans.insert(texts.spans.begin(), RecordSpan{});
  return *store_->records.insert(store_->records.begin(), std::move(record));
}

TranscriptionRecord& StoreEdit::change_at(std::size_t index) {
  make_whole();
  auto& texts = cache().texts;
  if (texts.valid && index < texts.spans.size()) texts.spans[index] = RecordSpan{};
  return store_->records.at(index);
}

TranscriptionRecord* StoreEdit::change(std::string_view id) {
  const auto& records = store_->records;
  auto& c = cache();
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].id == id) {
      if (c.texts.valid && i < c.texts.spans.size()) c.texts.spans[i] = RecordSpan{};
      return &store_->records[i];
    }
  if (!c.partial) return nullptr;
  // Not among the records in front: the others are read.
  const std::size_t from = records.size();
  make_whole();
  for (std::size_t i = from; i < records.size(); ++i)
    if (records[i].id == id) return &change_at(i);
  return nullptr;
}

TranscriptionRecord StoreEdit::erase(std::size_t index) {
  make_whole();
  auto& texts = cache().texts;
  auto& records = store_->records;
  TranscriptionRecord removed = std::move(records.at(index));
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
  if (texts.valid && index < texts.spans.size())
    texts.spans.erase(texts.spans.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

Result<StoreEdit> edit_transcription_store(const fs::path& path, EditReach reach) {
  auto& c = cache();
  std::unique_lock hold(c.mu);
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, path, false, reach == EditReach::front ? Reach::front : Reach::whole));
  return StoreEdit(std::move(hold), store);
}

Result<StoreEdit> edit_existing_transcription_store(const fs::path& path, EditReach reach) {
  auto& c = cache();
  std::unique_lock hold(c.mu);
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, path, true, reach == EditReach::front ? Reach::front : Reach::whole));
  return StoreEdit(std::move(hold), store);
}

std::unique_lock<std::recursive_mutex> hold_transcription_store() { return std::unique_lock(cache().mu); }

bool let_go_of_kept_transcriptions() {
  auto& c = cache();
  bool kept = false;
  {
    std::lock_guard hold(c.mu);
    kept = c.valid && !c.missing;
    drop(c);
    c.spare.reset();
    c.runs.clear();
  }
  if (kept) return_free_heap_pages();
  return kept;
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

Status read_kept_transcriptions_in(const fs::path& data_dir,
                                   const std::function<void(const TranscriptionStore&)>& read) {
  auto& c = cache();
  std::lock_guard hold(c.mu);
  DOVIZE_TRY_ASSIGN(const auto* store, loaded(c, transcriptions_path(data_dir), false));
  read(*store);
  return ok_status();
}

Result<TranscriptionTotals> transcription_totals_in(const fs::path& data_dir) {
  auto& c = cache();
  std::lock_guard hold(c.mu);
  const fs::path path = transcriptions_path(data_dir);
  // The kept records while they are the file's; else the index, when it
  // describes the file; else the records read.
  const auto stamp = file_stamp(path);
  const bool kept = stamp && kept_for(c, path, *stamp);
  if (kept && c.partial) return TranscriptionTotals{index_of_kept(c).total_duration_ms};
  if (stamp && !kept)
    if (auto index = current_store_index(path)) return TranscriptionTotals{index->total_duration_ms};
  DOVIZE_TRY_ASSIGN(const auto* store, loaded(c, path, false));
  return TranscriptionTotals{store_index_of(*store, c.stamp).total_duration_ms};
}

Result<TranscriptionStore> load_transcriptions() {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  return load_transcriptions_in(data_dir);
}

Result<std::shared_ptr<const std::string>> transcriptions_answer_text(const fs::path& data_dir, AnswerAsk ask) {
  auto& c = cache();
  const fs::path path = transcriptions_path(data_dir);
  std::unique_lock hold(c.mu);
  std::optional<FileStamp> look;
  if (auto kept = snapshot_answer(c, data_dir, path, look)) return kept;
  if (look) {
    // The answer on disk is read without the kept records' lock (a long one
    // takes a while), so that a write meanwhile need not wait for it; taken
    // if the document still stands as it was built from.
    hold.unlock();
    auto snapshot = current_list_snapshot(data_dir, path, *look);
    hold.lock();
    const auto stamp = file_stamp(path);
    if (snapshot && stamp == look && !(kept_for(c, path, *stamp) && !c.partial)) {
      c.snapshot = std::move(snapshot);
      c.snapshot_path = path;
      return c.snapshot->answer;
    }
  }
  // A launch that wrote the history has its answer built again shortly; a
  // warm-up does not read the document for it meanwhile.
  if (ask == AnswerAsk::warm_up && c.valid && c.partial) return std::shared_ptr<const std::string>();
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
