// The document's file form put down record by record, each record's text at
// its place two levels deep (the bytes of store_file_text, masked as the
// store masks them). The texts of records unchanged since the store last
// wrote or read the file are copied from that file rather than written
// again, so a save renders only the records it changed (and, after a read,
// those the file did not hold in this form). Internal to the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_file_writer.hpp"
#include "core/file_stamp.hpp"
#include "history/store.hpp"

namespace dovize::history {

// Where a record's text lies in the document file, [begin, end); an empty
// span is a record whose text is to be rendered.
struct RecordSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool kept() const { return end > begin; }
};

// The spans of the records of a file the store wrote, in the records' order,
// and the generation of the known secrets their texts were masked with.
// Spans taken from a read are at first only where the records lie (`checked`
// false): whether their bytes are the writer's own is looked at when a write
// would copy them (kept_texts_of_file).
//
// `rest`, when not empty, is the place in that file of the records after
// those of the spans, which the process has not read: a write copies them
// from there as they stand, with the bytes between them.
struct KeptTexts {
  std::vector<RecordSpan> spans;
  RecordSpan rest;
  std::uint64_t secrets_generation = 0;
  bool valid = false;
  bool checked = false;
};

// The writer's line break and indentation before each record's "{" (after
// the comma that parts it from the one before, from the second record on).
inline constexpr std::string_view kRecordBreak = "\n    ";

// The writer's bytes before the first record of a document with `version`
// (its line break and indentation included) and after the last one.
std::string records_head(std::string_view version);
inline constexpr std::string_view kRecordsTail = "\n  ]\n}";

// Where the records of a document's text lie (`spans` as
// parse_transcription_store_at gave them), from the first record's "{" to
// past the last one's "}", when the bytes before and after them are the
// writer's own for `version`; none otherwise, or without records.
std::optional<RecordSpan> records_place_in(std::string_view text, std::string_view version,
                                           const std::vector<RecordSpan>& spans);

// Whether the open file `fd`, `size` bytes long, holds the writer's bytes
// for `version` before `place` and after it, to its end.
bool records_lie_at(int fd, std::uint64_t size, std::string_view version, const RecordSpan& place);

// Whether the file at `path`, with `stamp`, holds the writer's bytes for
// `version` before `place` and after it, to its end.
bool file_has_records_at(const std::filesystem::path& path, const FileStamp& stamp, std::string_view version,
                         const RecordSpan& place);

// Where the records of a file just written lie (`written` as write_store_file
// gave it); none without records.
std::optional<RecordSpan> records_place_written(const KeptTexts& written);

// parse_transcription_store, with where each record's text lies in `text`
// (in the records' order, whatever form the text has).
Result<TranscriptionStore> parse_transcription_store_at(std::string_view text, std::vector<RecordSpan>& spans);
// The spans of a document's text (`text`, read from the file, and its store
// and record spans as parse_transcription_store_at gave them) that
// write_store_file may copy: those whose bytes, with the line break before
// them, are the very ones it would put down for their records, masked with
// the secrets known now. The others are emptied, to be rendered.
KeptTexts kept_texts_of_file(std::string_view text, const TranscriptionStore& store, std::vector<RecordSpan> spans);

// A record whose text the write masked (it held a known secret), with the
// text the file got for it.
struct MaskedRecord {
  std::size_t index = 0;
  std::string text;
};

// What a write of the document may replace: only the file its records were
// read from, or whatever stands at the path (a history written whole, as
// given).
enum class ReplaceRule { only_the_file_read, whatever_stands };

// The file the records were read from (`read`; none when there was none).
struct Replacing {
  std::optional<FileStamp> read;
  ReplaceRule rule = ReplaceRule::only_the_file_read;
};

// Why a write that may replace only the file read fails when another
// program wrote the document meanwhile.
inline constexpr std::string_view kHistoryChangedText = "the history changed on disk while it was being saved";

// Replaces `path` with the file form of `store` (".transcriptions.XXXXXX.tmp"
// beside it, written, flushed, renamed, folder flushed). With `kept` (the
// spans of store.records in the file read), the kept texts are copied from
// that file, through the one descriptor checked to be it, when it still has
// the stamp and the secrets are still those of their masking; every other
// text is rendered. The records of `kept->rest` are copied as they stand, and
// the write fails when the file no longer has the stamp. Under
// only_the_file_read the file at the path must be the one read, unchanged
// (the same file, size and stamp, and the writer's bytes around copied
// records), from the start to the rename, or no file when none was read:
// else the write fails with kHistoryChangedText and what the other program
// put there stays. On success `written` holds the spans of the new file,
// `placed` its stamp (taken through its own descriptor once it holds the
// name), and `masked_records` (when given) the records rendered with a
// secret masked.
std::optional<AtomicWriteError> write_store_file(const std::filesystem::path& path, const TranscriptionStore& store,
                                                 const KeptTexts* kept, const Replacing& replacing, KeptTexts& written,
                                                 FileStamp& placed,
                                                 std::vector<MaskedRecord>* masked_records = nullptr);

// The records of a document that does not parse, as far as it allows: every
// record of its list that reads on its own, in order; after a part that does
// not read (a damaged or cut record), the next record where the writer puts
// one. Its version when that reads, else kStoreVersion.
TranscriptionStore salvage_transcription_store(std::string_view text);

// The name a damaged document's bytes are kept under:
// "transcriptions.broken-<ms>.json" beside it.
inline constexpr std::string_view kDamagedDocumentPrefix = "transcriptions.broken-";

// Keeps `bytes`, the document at `path` as it was read, under a new name of
// that form (a second link to the file when it still holds them, else a
// flushed copy); the name kept, or the system's error.
Result<std::filesystem::path> keep_damaged_document_aside(const std::filesystem::path& path, std::string_view bytes);

}  // namespace dovize::history
