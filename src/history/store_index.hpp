// What a start must know of the history without reading it, kept beside the
// document in "transcriptions.index.json": how many records are still
// "processing" (whether the start-up repairs have anything to do), which
// records own their output history (what its pruning need not look at), and
// the sums the usage events report. A derived file (core/derived_file.hpp)
// whose one source is the document: the store writes it after every write of
// the document and after a read of a document it did not describe (whole, or
// in pieces by scan_store_index); a reader
// takes it only while the document still has that stamp, settled. It only
// ever tells that nothing needs doing: whatever removes reads the document.
// Internal to the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"
#include "core/result.hpp"
#include "history/store.hpp"

namespace dovize::history {

inline constexpr std::string_view kStoreIndexFileName = "transcriptions.index.json";

struct StoreIndex {
  // The stamp of the document described (the derived file's source, not in
  // its body).
  FileStamp document;
  std::uint64_t records = 0;
  std::uint64_t processing_voice_assistant = 0;
  std::uint64_t processing_voice_input = 0;
  std::uint64_t total_duration_ms = 0;
  // Records that name a file in "recordings" (whether the start-up sweep of
  // recordings without a record has anything to look at).
  std::uint64_t audio_files = 0;
  // Ids of the records whose output summary says their details are available.
  std::vector<std::string> available_output_ids;
  // The document's version text, and where its records lie when the bytes
  // around them are the writer's own for that version: from the first
  // record's "{" to just past the last record's "}" (none for a document
  // without records or laid out otherwise). A write that puts a record in
  // front of the others copies them from there, once the bytes before and
  // after them are found as the writer puts them down.
  std::string version;
  std::optional<std::uint64_t> records_begin;
  std::optional<std::uint64_t> records_end;
  bool operator==(const StoreIndex&) const = default;
};
const json::Record<StoreIndex>& describe_json(json::Tag<StoreIndex>);

// The index's form: its key is that of the index of a sample history.
const derived::Form& store_index_form();

// A record with every member set: the sample the derived files' forms are
// made of.
TranscriptionRecord sample_transcription_record();

// The index of `store` as the document with `stamp` holds it: every count and
// sum of the history is made here.
StoreIndex store_index_of(const TranscriptionStore& store, const FileStamp& stamp);
// One record more, after those counted (in the document's order).
void count_in_store_index(StoreIndex& index, const TranscriptionRecord& record);

// The index of the document at `document` made by reading it in pieces, one
// record at a time, none of them kept: what a start needs of a long history
// without its index, at the memory of a piece. None when the document is not
// laid out as its version and its list of records, something in it does not
// read, its stamp is not settled or it changed while it was read (the
// store's own read then tells what it holds).
std::optional<StoreIndex> scan_store_index(const std::filesystem::path& document);

// The counts and sums of `later` (the index of records after those of
// `index`) added to `index`; the places are left as they are.
void append_store_index(StoreIndex& index, const StoreIndex& later);

// The index file beside the document at `document`.
std::filesystem::path store_index_path(const std::filesystem::path& document);

// Replaces the index file (atomically, private).
Status write_store_index(const std::filesystem::path& document, const StoreIndex& index);

// The same on a thread of its own, so that a save does not wait for the
// index's flushes; of the writes queued meanwhile only the last is made. A
// failure leaves the index of an older document, which is not taken.
void write_store_index_later(const std::filesystem::path& document, StoreIndex index);
// Makes the derived files' writes queued so far now and waits for them (for
// a program that ends right after a save).
void wait_for_store_index_writes();
// The same for the index of the document at `document` alone.
void wait_for_store_index_write(const std::filesystem::path& document);

// The index of the document at `document` when it describes the file as it
// stands (same stamp, settled); none otherwise, or when it cannot be read.
std::optional<StoreIndex> current_store_index(const std::filesystem::path& document);

}  // namespace dovize::history
