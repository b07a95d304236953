/*
 * Moves files from the old .assets folder to assets and then updates the notes that link to them.
 * Each file is copied, published under its new name and only then removed from the old folder; its
 * old and new references are collected as a pair. Once all files are done, the pairs drive a
 * rewrite of the notes' Markdown links, which uses the parser to tell real links from look-alike
 * text. Entries that cannot be moved stay where they are and keep the old folder alive.
 */
#include "memory/assets/legacy_migration.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"
#include "core/uuid.hpp"
#include "memory/assets/attachments.hpp"
#include "memory/assets/uploads.hpp"
#include "memory/note_text.hpp"
#include "memory/document.hpp"
#include "memory/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

namespace dovize::memory {

namespace fs = std::filesystem;

namespace {

// Stops at the maximum instead of wrapping to 0, since a count of 0 remaining would allow the
// folder to be removed.
void add(std::uint64_t& counter) {
  if (counter < std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// Matches the name rules of parse_attachment_ref: a file moved under such a name could not be
// reached by any reference. The C2 test assumes valid UTF-8, which the caller checks first.
bool unsafe_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Copies `from` to a private temporary file in the target's folder, flushes
// it and links it to `to`, which fails when the name exists.
Status publish_copy(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW makes the open fail if the source has become a symbolic link since it was
  // inspected.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return err("Failed to open a legacy knowledge attachment: " + last_os_error_text());
  // The temporary file must share the target's folder because a hard link cannot cross file
  // systems.
  const fs::path temp = to.parent_path() / ("." + new_uuid_v4() + ".tmp");
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // The error text is taken before close, which may overwrite errno. The calls to fail below
    // keep the same order, as their argument is built before the cleanup runs.
    const std::string e = last_os_error_text();
    ::close(in);
    return err("Failed to publish a migrated knowledge attachment: " + e);
  }
  auto fail = [&](std::string text) -> Status {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    return err(std::move(text));
  };
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to copy a migrated knowledge attachment: " + last_os_error_text());
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 40000 of 65536 are written, the next round sends
    // the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("Failed to copy a migrated knowledge attachment: " + last_os_error_text());
      }
      done += w;
    }
  }
  // Flushed before linking, so the final name is not given to data that has yet to reach the disk.
  if (::fsync(out) != 0) return fail("Failed to flush a migrated knowledge attachment: " + last_os_error_text());
  // link refuses an existing name, whereas rename would replace it. This also covers a target that
  // appears after the caller's own check. Unlinking the temporary name afterwards leaves the data
  // under the final one.
  if (::link(temp.c_str(), to.c_str()) != 0)
    return fail("Failed to publish a migrated knowledge attachment: " + last_os_error_text());
  ::close(in);
  ::close(out);
  ::unlink(temp.c_str());
  return {};
}

// Tells whether a link destination can end here, so ')' counts as well as white space. `at` must
// be inside the text.
bool is_space_after(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == ' ' || c == ')' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return false;
  // The minimum of 1 keeps the piece from being empty when the lead length is 0; an empty piece
  // would pass for white space.
  const std::size_t len = std::max<std::size_t>(1, unicode::utf8_lead_length(b));
  const std::string piece(text.substr(at, len));
  return unicode::trim_start(piece).empty();
}

// `at` is the position of the ']' before the destination, and ref_end is just past the reference.
// The character there must close it, so "./.assets/a.png" is not matched inside
// "./.assets/a.png2".
bool accepted(std::string_view text, std::size_t at, std::size_t ref_end, bool angle, std::size_t span_end) {
  std::size_t backslashes = 0;
  for (std::size_t i = at; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
  // An odd number of backslashes escapes the bracket; with two, the first escapes the second and
  // the bracket is live.
  if (backslashes % 2 != 0) return false;
  if (ref_end >= span_end) return false;
  return angle ? text[ref_end] == '>' : is_space_after(text, ref_end);
}

// The destinations of a text's links and images, in document order.
std::vector<std::string> link_urls(std::string_view text) {
  std::vector<std::string> out;
  // Counting only enter events gives each link one entry. rewrite_attachment_links numbers links
  // by the same rule, and its indexes are valid only while both agree.
  for (MarkdownEvent& e : markdown_events(text))
    if ((e.kind == MarkdownEvent::Kind::link || e.kind == MarkdownEvent::Kind::image) && e.enter)
      out.push_back(std::move(e.url));
  return out;
}

// Whether putting `new_ref` for the old reference at `at` changes the
// destination of link `index` of `urls` (the text's) and of no other link.
bool edit_is_own(std::string_view text, std::size_t at, std::string_view old_ref, std::string_view new_ref,
                 std::size_t index, const std::vector<std::string>& urls) {
  // The probe starts from the unedited text each time, so offsets and indexes always refer to the
  // original. Each call parses the whole text again.
  std::string probe(text);
  probe.replace(at, old_ref.size(), new_ref);
  const std::vector<std::string> edited = link_urls(probe);
  // A different number of links means the edit created or destroyed one, so the positions can no
  // longer be compared.
  if (edited.size() != urls.size()) return false;
  for (std::size_t i = 0; i < urls.size(); ++i)
    if (edited[i] != (i == index ? new_ref : std::string_view(urls[i]))) return false;
  return true;
}

}  // namespace

// Returns the text with the first part of each pair replaced by the second, in link destinations
// only. A link for which no candidate passes the tests is left as it was.
std::string rewrite_attachment_links(std::string_view text,
                                     const std::vector<std::pair<std::string, std::string>>& pairs) {
  using Kind = MarkdownEvent::Kind;
  const std::vector<std::string> urls = link_urls(text);
  // Offset of an old reference in the source -> its pair; each occurrence is
  // claimed by one link only, so nested links sharing a reference still get
  // one edit each.
  std::map<std::size_t, std::size_t> edits;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;  // enclosing block spans
  std::size_t link = 0;
  for (const MarkdownEvent& e : markdown_events(text)) {
    const bool block =
        e.kind == Kind::paragraph || e.kind == Kind::heading || e.kind == Kind::item || e.kind == Kind::block_quote;
    // The stack makes blocks.back() the innermost open block, which limits the search for a link's
    // source text.
    if (block) {
      if (e.enter)
        blocks.emplace_back(e.start, e.end);
      else if (!blocks.empty())
        blocks.pop_back();
      continue;
    }
    if ((e.kind != Kind::link && e.kind != Kind::image) || !e.enter) continue;
    // Counted before the pair lookup, because links without a pair also take a place in urls.
    const std::size_t index = link++;
    const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == e.url; });
    if (pair == pairs.end()) continue;
    // Inline positions can be off inside block quotes and lazy lines: every
    // place in the enclosing block where the reference could stand is a
    // candidate, those from the link's start first, and the one whose edit
    // changes this link's destination (and nothing else) is the link's own:
    // never a code span or an escaped bracket that reads the same.
    const std::size_t block_start = blocks.empty() ? 0 : std::min(blocks.back().first, text.size());
    // The link's own end may lie past the block's, so the larger one is used and then cut to the
    // text. Outside any block the search covers the whole text.
    const std::size_t span_end =
        std::min(text.size(), std::max(e.end, blocks.empty() ? text.size() : blocks.back().second));
    const std::size_t from = std::min(e.start, text.size());
    const auto& [old_ref, new_ref] = *pair;
    std::vector<std::size_t> after, before;
    for (const bool angle : {false, true}) {
      const std::string needle = (angle ? "](<" : "](") + old_ref;
      for (std::size_t at = text.find(needle, block_start); at != std::string_view::npos && at < span_end;
           at = text.find(needle, at + 1)) {
        // Skips "](" or "](<". In "[a](./.assets/x.png)" the needle is at 2, so the reference
        // starts at 4.
        const std::size_t ref_at = at + (angle ? 3 : 2);
        if (edits.contains(ref_at) || !accepted(text, at, ref_at + old_ref.size(), angle, span_end)) continue;
        (at >= from ? after : before).push_back(ref_at);
      }
    }
    std::sort(after.begin(), after.end());
    // Candidates before the link are sorted in descending order, so the nearest of them is tried
    // first.
    std::sort(before.begin(), before.end(), std::greater<>());
    after.insert(after.end(), before.begin(), before.end());
    for (const std::size_t ref_at : after)
      if (edit_is_own(text, ref_at, old_ref, new_ref, index, urls)) {
        edits[ref_at] = static_cast<std::size_t>(pair - pairs.begin());
        break;
      }
  }
  std::string out(text);
  // Applied from the back because replacements change the length: "./.assets/" is one character
  // longer than "./assets/", so editing from the front would shift every later offset.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    const auto& [old_ref, new_ref] = pairs[it->second];
    out.replace(it->first, old_ref.size(), new_ref);
  }
  return out;
}

Result<AttachmentMigrationReport> migrate_knowledge_attachment_dirs(const fs::path& data) {
  AttachmentMigrationReport report;
  const fs::path legacy = legacy_knowledge_assets_dir(data);
  struct stat st {};
  // No old folder means nothing to do, which makes a repeated run after a full migration end here
  // with an empty report.
  if (::lstat(legacy.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return report;
    return err("Failed to inspect the legacy knowledge attachment directory: " + last_os_error_text());
  }
  if (!S_ISDIR(st.st_mode)) return err("Legacy knowledge attachment path is not a real directory");
  const fs::path assets = knowledge_assets_dir(data);
  DOVIZE_TRY(ensure_managed_assets_dir(assets));

  std::vector<std::pair<std::string, std::string>> pairs;
  std::error_code ec;
  fs::directory_iterator it(legacy, ec);
  if (ec) return err("Failed to scan legacy knowledge attachments: " + os_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err("Failed to inspect a legacy attachment: " + os_error_text(ec));
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (::lstat(entry.c_str(), &st) != 0) return err("Failed to inspect a legacy attachment: " + last_os_error_text());
    // Such entries are left in place and counted, and the migration goes on; failures of system
    // calls below end it instead.
    if (!unicode::is_valid_utf8(name) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || unsafe_name(name)) {
      add(report.remaining);
      continue;
    }
    const fs::path target = assets / name;
    // An existing target is kept even if its content is the same, and the old file stays too.
    if (::lstat(target.c_str(), &st) == 0) {
      add(report.remaining);
      continue;
    }
    // errno still belongs to the lstat above. Only ENOENT shows that the name is free.
    if (errno != ENOENT)
      return err("Failed to inspect a migrated knowledge attachment target: " + last_os_error_text());
    DOVIZE_TRY(publish_copy(entry, target));
    // The old name goes only after the new one is published, so the file has at least one name at
    // every moment.
    if (::unlink(entry.c_str()) != 0)
      return err("Failed to retire a legacy knowledge attachment: " + last_os_error_text());
    // Both references use the encoded form, as links in notes do: "my photo.png" gives
    // "./.assets/my%20photo.png" and "./assets/my%20photo.png".
    pairs.emplace_back(legacy_attachment_ref(name), "./assets/" + percent_encode_file_name(name));
    add(report.moved);
  }

  if (!pairs.empty()) {
    const fs::path notes = knowledge_dir(data);
    fs::directory_iterator nit(notes, ec);
    if (ec) return err("Failed to scan knowledge notes during migration: " + os_error_text(ec));
    for (const fs::directory_iterator end; nit != end; nit.increment(ec)) {
      if (ec) return err("Failed to inspect a knowledge note: " + os_error_text(ec));
      const fs::path note = nit->path();
      if (::lstat(note.c_str(), &st) != 0) return err("Failed to inspect a knowledge note: " + last_os_error_text());
      // Only .md files directly in the knowledge folder are handled; linked notes are skipped, so
      // nothing outside it is rewritten through them.
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || note.extension() != ".md") continue;
      auto text = read_utf8_file(note);
      if (!text.ok()) return err("Failed to read a knowledge note during migration: " + text.error());
      const std::string rewritten = rewrite_attachment_links(*text, pairs);
      // Notes without a changed link are not written again and are not counted.
      if (rewritten == *text) continue;
      DOVIZE_TRY(write_note_file_text(note, rewritten));
      add(report.notes_updated);
    }
  }

  // Tried only when nothing was left behind. rmdir removes only an empty folder, so a file added
  // meanwhile makes this fail and is not lost.
  if (report.remaining == 0 && ::rmdir(legacy.c_str()) != 0 && errno != ENOENT)
    return err("Failed to remove the retired knowledge attachment directory: " + last_os_error_text());
  return report;
}

// Returns nothing, so a failure is only logged and the caller carries on. A failed folder lookup
// is put into the same result type to share that path.
void run_attachment_migrations() {
  auto data = config_dir_path();
  auto report =
      data.ok() ? migrate_knowledge_attachment_dirs(*data) : Result<AttachmentMigrationReport>(err(data.error()));
  if (!report.ok()) {
    log::error("[Migration] Knowledge attachment directory migration failed; legacy data was retained");
    return;
  }
  if (report->moved > 0 || report->notes_updated > 0)
    log::info("[Migration] Knowledge attachments moved to assets: {} file(s), {} note(s) updated", report->moved,
              report->notes_updated);
  if (report->remaining > 0)
    log::warn(
        "[Migration] {} legacy knowledge attachment entry/entries remain because they could not be moved "
        "without overwrite",
        report->remaining);
}

}  // namespace dovize::memory
