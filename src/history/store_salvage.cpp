// A document that does not parse: the records it still holds, and its bytes
// kept aside before the store writes over it.
#include "history/store.hpp"
#include "history/store_file.hpp"

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/json/value_end.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLongestHead = 4096;

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  return at;
}

// The text of the string that opens at `at`, or none.
std::optional<std::string> string_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t end = json::value_end(text, at);
  if (end == std::string_view::npos) return std::nullopt;
  auto value = json::from_text<std::string>(text.substr(at, end - at));
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

// Where the value of a member with this key begins, looked for in the
// document's head.
std::optional<std::size_t> member_value(std::string_view text, std::string_view quoted_key) {
  const std::size_t key = text.substr(0, kLongestHead).find(quoted_key);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t colon = skip_space(text, key + quoted_key.size());
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  return skip_space(text, colon + 1);
}

}  // namespace

TranscriptionStore salvage_transcription_store(std::string_view text) {
  TranscriptionStore out;
  if (auto at = member_value(text, "\"version\""))
    if (auto version = string_at(text, *at); version && unicode::is_valid_utf8(*version)) out.version = *version;
  const auto list = member_value(text, "\"records\"");
  if (!list || *list >= text.size() || text[*list] != '[') return out;
  std::size_t at = *list + 1;
  // After a part that is no record, the next record is looked for where the
  // writer puts one.
  const std::string record_start = std::string(kRecordBreak) + '{';
  auto resync = [&](std::size_t from) {
    const std::size_t next = text.find(record_start, from);
    return next == std::string_view::npos ? text.size() : next + kRecordBreak.size();
  };
  while (at < text.size()) {
    at = skip_space(text, at);
    if (at >= text.size() || text[at] == ']') break;
    if (text[at] == ',') {
      ++at;
      continue;
    }
    if (text[at] != '{') {
      at = resync(at);
      continue;
    }
    const std::size_t end = json::value_end(text, at);
    if (end == std::string_view::npos) {
      // Cut inside this record: a later one may still stand whole.
      at = resync(at + 1);
      continue;
    }
    const std::string_view one = text.substr(at, end - at);
    auto record = unicode::is_valid_utf8(one) ? json::from_text<TranscriptionRecord>(one)
                                              : Result<TranscriptionRecord>(err("not UTF-8"));
    if (record.ok()) {
      out.records.push_back(std::move(*record));
      at = end;
    } else {
      at = resync(at + 1);
    }
  }
  return out;
}

Result<fs::path> keep_damaged_document_aside(const fs::path& path, std::string_view bytes) {
  const std::string millis = std::to_string(SystemClock::instance().unix_millis());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // As the other stores name theirs: transcriptions.broken-<ms>.json (a
    // second one in the same millisecond gets "-<n>" after the time).
    const fs::path aside = path.parent_path() / (std::string(kDamagedDocumentPrefix) + millis +
                                                 (attempt > 0 ? "-" + std::to_string(attempt) : "") + ".json");
    // The same bytes under a second name costs nothing; where the file system
    // has no links, they are copied.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      // The link must name the bytes read: a file replaced meanwhile is
      // copied instead.
      auto linked = read_file(aside);
      if (linked.ok() && *linked == bytes) return aside;
      (void)::unlink(aside.c_str());
    } else if (errno == EEXIST) {
      continue;
    }
    AtomicWriteOptions options;
    options.no_replace = true;
    auto copied = replace_file_atomic(aside, bytes, options);
    if (!copied) return aside;
    struct stat st {};
    if (copied->step == AtomicWriteStep::rename && ::lstat(aside.c_str(), &st) == 0) continue;
    return err(copied->detail);
  }
  return err("no free name");
}

}  // namespace dovize::history
