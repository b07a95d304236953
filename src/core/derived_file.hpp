// Derived files: what the data folder keeps only to answer faster (a kept
// answer, an index), built from the stored files and never the only copy of
// anything. Each may be deleted at any time; it is rebuilt.
//
// The rule every derived file follows:
//  - Its form key is computed from the code that writes it: form_key() of a
//    sample the writing code itself produces (a sample answer, the index of a
//    sample store), so that a program that writes or reads the file otherwise
//    never takes an older one. Never a hand-raised number or the program
//    version.
//  - It carries a checksum of its own bytes.
//  - It is written by write_derived_file only: whole, private (0600) and
//    atomically.
//  - It stands for what it was built from (its sources, each a file by its
//    name under one folder with the stamp it had, or noted as absent) only
//    while every source still has that stamp, settled, or is still absent.
//  - On a file system that keeps whole seconds only it stands for nothing:
//    a change in the second its sources were read or written keeps their
//    stamps, so nothing it records could show it. Every start there reads
//    the sources themselves.
//  - A reader that doubts it in any way (too long, cut, another kind or
//    form, a wrong checksum, a source changed) ignores it and rebuilds from
//    the sources; it never serves it.
//  - Nothing destructive (a removal, a prune) is decided from one: such a
//    step reads the stored file itself. A derived file may only say that
//    nothing needs to be done.
//
// The file is the body, a line break, and a last line naming the kind, the
// form key, the body's length and checksum and the sources with their
// stamps, closed by the line's own checksum. A body may hold any bytes.
#pragma once

#include "core/file_stamp.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::derived {

// A file a derived file was built from: its name under the sources' folder
// (relative, without "." or ".." parts or white space), and its stamp then,
// or none when it was not there.
struct Source {
  std::string name;
  std::optional<FileStamp> stamp;
  bool operator==(const Source&) const = default;
};

// What a derived file is: its kind (one word, e.g. "transcriptions.index")
// and the form key of the code that writes it.
struct Form {
  std::string kind;
  std::uint64_t key = 0;
};

// The checksum of a derived file's bytes (long inputs in parts side by side).
std::uint64_t content_hash(std::string_view bytes);

// The form key of a writer whose output for a fixed sample is `sample`.
std::uint64_t form_key(std::string_view kind, std::string_view sample);

// Whether every source under `folder` still has its stamp, settled and on a
// file system that keeps finer times than seconds, or is still absent. Many
// sources are looked up side by side.
bool sources_unchanged(const std::filesystem::path& folder, const std::vector<Source>& sources);

// The file's name's rule for a source.
bool valid_source_name(std::string_view name);

// Replaces `path` with `body` (the pieces in order) and its last line, private
// and atomically. The caller vouches that the body was built from the sources
// as they stood under those stamps (it wrote them itself, or read them while
// the stamp was settled). Nothing is written when a source's name breaks the
// rule, or a source's stamp is of a file system that keeps whole seconds.
Status write_derived_file(const std::filesystem::path& path, const Form& form, const std::vector<Source>& sources,
                          std::span<const std::string_view> body);

struct DerivedFile {
  std::string body;
  std::vector<Source> sources;
};

// The derived file at `path` when it is of `form`, whole and at most
// `max_bytes` long, and every source under `folder` is unchanged; none
// otherwise, or when it cannot be read.
std::optional<DerivedFile> read_derived_file(const std::filesystem::path& path, const Form& form,
                                             const std::filesystem::path& folder, std::uintmax_t max_bytes);

// Writes made on one thread of the process's own, a while after they were
// asked for, so that a run of changes writes a derived file once and no
// caller waits for its flushes. Of the writes of one path asked for
// meanwhile, only the last is made. A write runs outside the writer's lock
// (it may take locks of its own, or ask for another write); drop() of its
// path waits until it is made, so a removal always comes after it. A write
// that throws leaves its file as it was and is logged.
//
// The thread makes more than derived files: any later step may be scheduled
// under a key path of its own, and the history does so for its look through
// the records not read for a secret learnt since (a write of
// transcriptions.json itself, made under the history's lock). So a caller
// that holds a lock such a step takes must not flush(): the step would wait
// for the lock and the flush for the step, and it would never return.
class LaterWriter {
 public:
  using Write = std::function<void()>;
  // `write` is made `delay` after this call (a later call for the same path
  // takes its place and its delay).
  static void schedule(const std::filesystem::path& path, std::chrono::milliseconds delay, Write write);
  // Forgets a waiting write of `path` and removes the file: what it was
  // built from changed, and what was deleted there must not stay on disk.
  static void drop(const std::filesystem::path& path);
  // Makes every waiting write now and returns once they are made (at the
  // end of a run).
  static void flush();
  // The same for the write of `path` alone.
  static void flush(const std::filesystem::path& path);
};

}  // namespace dovize::derived
