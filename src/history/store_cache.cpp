// The document kept in memory: reads, writes and edits of
// `transcriptions.json` (the answer made of it: store_answer.cpp).
//
// One process-wide copy of the records as last read or written, with the
// stamp of the file they came from. Every read looks the file up first; a
// different stamp, or one not yet settled, reads it again. The copy
// has its own (re-entrant) lock: readers outside the store's lock take it
// while they copy, and an edit holds it from its start to its end.
#include "history/kept_store.hpp"

#include "core/atomic_file.hpp"
#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/json/record.hpp"
#include "core/json/text_writer.hpp"
#include "core/known_secrets.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_map>

namespace dovize::history {

namespace fs = std::filesystem;

StoreCache& cache() {
  static StoreCache c;
  return c;
}

void drop(StoreCache& c) {
  c.kept = Kept::none;
  c.trusted = c.dirty = false;
  c.store = TranscriptionStore{};
  c.texts = KeptTexts{};
  c.answer.reset();
  c.snapshot.reset();
  c.place.reset();
  c.rest_index = StoreIndex{};
  c.broken.reset();
  c.rest_secrets_looked = 0;
}

namespace {

// The index of the kept records as the file with the kept stamp holds them.
StoreIndex index_of_kept(const StoreCache& c) {
  StoreIndex index = store_index_of(c.store, c.stamp);
  if (c.kept == Kept::front_only) append_store_index(index, c.rest_index);
  if (c.place) {
    index.records_begin = c.place->begin;
    index.records_end = c.place->end;
  }
  return index;
}

void look_through_rest_later(const fs::path& path);

}  // namespace

// Whether the kept records are those of the file at `path` with `stamp`.
bool kept_for(const StoreCache& c, const fs::path& path, const FileStamp& stamp) {
  return c.of_file() && c.trusted && c.path == path && c.stamp == stamp;
}

namespace {

// Takes the place of the kept records as a write of them does: the file
// written, with the stamp it had as it took the name (`placed`), whatever
// the name holds by now; a file another program put there since has
// another stamp and is read again.
void take_written(StoreCache& c, const fs::path& path, KeptTexts written, const FileStamp& placed) {
  c.texts = std::move(written);
  c.answer.reset();
  c.dirty = false;
  c.path = path;
  c.stamp = placed;
  // The process knows what it wrote, on a file system of whole seconds too
  // (where the stamp of a file read stands for it only once settled).
  c.trusted = true;
  c.place = records_place_written(c.texts);
  // Written after a whole read, the records stay whole.
  c.kept = c.texts.rest.kept() ? Kept::front_only : c.kept == Kept::whole ? Kept::whole : Kept::written;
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
  if (c.kept == Kept::front_only && c.rest_secrets_looked != c.texts.secrets_generation) look_through_rest_later(path);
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
  auto folder = hold_data_folder(path.parent_path());
  if (!folder.ok() || file_stamp(path) != stamp) return err(fault);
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
  FileStamp placed;
  if (auto failure = write_store_file(path, salvaged, nullptr, Replacing{*now}, written, placed)) {
    log::warn("[Transcription] {}; the unreadable file is kept as {}; writing the {} record(s) read from it failed: {}",
              fault, aside->string(), salvaged.records.size(), failure->text());
    return err(fault);
  }
  log::warn(
      "[Transcription] {}; the unreadable file is kept as {}, the history goes on with the {} record(s) read "
      "from it",
      fault, aside->string(), salvaged.records.size());
  c.store = std::move(salvaged);
  take_written(c, path, std::move(written), placed);
  c.kept = Kept::written;
  return ok_status();
}

// The records from `from` on, read from a document that holds a secret the
// process knows now (one written before it was known), kept masked as a
// write would put them down, so that no answer made of them shows it; the
// next write renders their texts anew, masked. The document is looked
// through once, its records only when it holds one.
void mask_known_secrets_of_read(StoreCache& c, std::string_view text, std::size_t from) {
  if (!secrets::contains_known_secret(text)) return;
  auto& records = c.store.records;
  for (std::size_t i = from; i < records.size(); ++i) {
    const std::string compact = record_compact_text(records[i]);
    if (!secrets::contains_known_secret(compact)) continue;
    auto masked = json::from_text<TranscriptionRecord>(secrets::mask_known_secrets_in_json(compact));
    if (!masked.ok()) continue;
    records[i] = std::move(*masked);
    if (i < c.texts.spans.size()) c.texts.spans[i] = RecordSpan{};
  }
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
  c.kept = Kept::whole;
  c.store = std::move(*store);
  // The first answer is about as long as the document.
  if (c.answer_size == 0) c.answer_size = text->size();
  c.path = path;
  c.stamp = stamp;
  c.trusted = file_stamp_settled(stamp);
  if (c.trusted) {
    c.place = records_place_in(*text, c.store.version, spans);
    c.texts.spans = std::move(spans);
    c.texts.valid = true;
    c.texts.checked = false;
  }
  mask_known_secrets_of_read(c, *text, 0);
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
  c.kept = Kept::front_only;
  c.trusted = true;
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
  if (c.kept != Kept::front_only) return ok_status();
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
  c.kept = Kept::whole;
  c.rest_index = StoreIndex{};
  if (c.answer_size == 0) c.answer_size = text->size();
  mask_known_secrets_of_read(c, *text, head);
  return ok_status();
}

}  // namespace

// The kept records of `path`, read again when the file changed. `must_exist`
// gives the strict reader's rule and error for a file that is not there.
Result<TranscriptionStore*> loaded(StoreCache& c, const fs::path& path, bool must_exist, Reach reach) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    const std::string text = last_os_error_text();
    if (must_exist) return err("Transcriptions file not found");
    if (error != ENOENT) return err("Failed to read transcriptions: " + text);
    if (!(c.kept == Kept::no_file && c.path == path)) {
      drop(c);
      c.kept = Kept::no_file;
      c.path = path;
    }
    return &c.store;
  }
  const FileStamp stamp = file_stamp_of(st);
  if (kept_for(c, path, stamp)) {
    if (reach == Reach::front || c.kept != Kept::front_only) return &c.store;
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

namespace {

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

bool save_refused_as_changed(std::string_view error) {
  return error.find(kHistoryChangedText) != std::string_view::npos;
}

void before_save_made_again(const fs::path& path) {
  auto before = file_stamp(path);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = file_stamp(path);
    if (now == before && (!now || file_stamp_settled(*now))) break;
    before = now;
  }
  log::info("[Transcription] The history changed on disk during a save; saving again on it as it now stands");
}

Status write_transcription_store(const fs::path& path, const TranscriptionStore& store) {
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(path.parent_path()));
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
  bool aligned = kept && c.of_file() && c.path == path && c.texts.valid;
  if (kept && c.kept == Kept::front_only && !aligned) {
    drop(c);
    return err("Failed to read transcriptions: the history was not read");
  }
  if (aligned && !c.texts.checked) {
    check_kept_texts(c);
    aligned = c.texts.valid;
  }
  // The kept records replace only the file they were read from (or the
  // name's being free); a store given as a copy replaces what stands there.
  Replacing replacing{c.stamp, ReplaceRule::whatever_stands};
  if (kept && c.kept != Kept::none && c.path == path) {
    replacing.rule = ReplaceRule::only_the_file_read;
    if (c.kept == Kept::no_file) replacing.read.reset();
  }
  KeptTexts written;
  FileStamp placed;
  std::vector<MaskedRecord> masked_records;
  auto failure =
      write_store_file(path, store, aligned ? &c.texts : nullptr, replacing, written, placed, &masked_records);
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
    take_written(c, path, std::move(written), placed);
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

StoreEdit::StoreEdit(DataFolderHold folder, std::unique_lock<std::recursive_mutex> hold, TranscriptionStore* store)
    : folder_(std::move(folder)), hold_(std::move(hold)), store_(store) {
  cache().dirty = true;
}

StoreEdit::StoreEdit(StoreEdit&& other) noexcept
    : folder_(std::move(other.folder_)), hold_(std::move(other.hold_)), store_(other.store_) {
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
  return cache().kept == Kept::whole;
}

void StoreEdit::make_whole() const {
  auto& c = cache();
  if (c.kept != Kept::front_only || c.broken) return;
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
  if (c.kept != Kept::front_only) return nullptr;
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
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(path.parent_path()));
  auto& c = cache();
  std::unique_lock hold(c.mu);
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, path, false, reach == EditReach::front ? Reach::front : Reach::whole));
  return StoreEdit(std::move(folder), std::move(hold), store);
}

Result<StoreEdit> edit_existing_transcription_store(const fs::path& path, EditReach reach) {
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(path.parent_path()));
  auto& c = cache();
  std::unique_lock hold(c.mu);
  DOVIZE_TRY_ASSIGN(auto* store, loaded(c, path, true, reach == EditReach::front ? Reach::front : Reach::whole));
  return StoreEdit(std::move(folder), std::move(hold), store);
}

std::unique_lock<std::recursive_mutex> hold_transcription_store() { return std::unique_lock(cache().mu); }

bool let_go_of_kept_transcriptions() {
  auto& c = cache();
  bool kept = false;
  {
    std::lock_guard hold(c.mu);
    kept = c.of_file();
    drop(c);
    c.spare.reset();
    c.runs.clear();
  }
  if (kept) return_free_heap_pages();
  return kept;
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
  std::unique_lock hold(c.mu);
  const fs::path path = transcriptions_path(data_dir);
  // The kept records while they are the file's; else the index, when it
  // describes the file; else the records read.
  for (bool waited = false;; waited = true) {
    const auto stamp = file_stamp(path);
    const bool kept = stamp && kept_for(c, path, *stamp);
    if (kept && c.kept == Kept::front_only) return TranscriptionTotals{index_of_kept(c).total_duration_ms};
    if (!stamp || kept) break;
    if (auto index = current_store_index(path)) return TranscriptionTotals{index->total_duration_ms};
    if (waited) break;
    // The index the start made of a document without one may still be on
    // its way to the disk: waited for (without the records' lock, which
    // other queued writes may take) rather than the whole document read and
    // kept for a sum.
    hold.unlock();
    wait_for_store_index_write(path);
    hold.lock();
  }
  DOVIZE_TRY_ASSIGN(const auto* store, loaded(c, path, false));
  return TranscriptionTotals{store_index_of(*store, c.stamp).total_duration_ms};
}

Result<TranscriptionStore> load_transcriptions() {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  return load_transcriptions_in(data_dir);
}

}  // namespace dovize::history
