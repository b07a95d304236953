/*
 * Loads one Markdown note by its location and collects the managed attachments its links and
 * images point to. The location is first cut down to a bare file name, then the folder and file
 * are checked on disk before the text is read. The body without front matter is used twice:
 * rendered as the content, and walked as Markdown events to find references. A bad location or
 * file fails the whole call, while a bad attachment reference adds a warning.
 */
#include "memory/assets/note_reading.hpp"

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "memory/document.hpp"
#include "memory/note_text.hpp"
#include "memory/storage.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

namespace dovize::memory {

namespace {

constexpr std::string_view kNotOneFile = "Knowledge note location must identify one Markdown file";

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are control characters too, and UTF-8 writes them as 0xC2 followed by 0x80
    // to 0x9F. The no-break space, 0xC2 0xA0, passes.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

Result<std::string> note_file_name(std::string_view location) {
  std::string_view loc = unicode::trim(location);
  if (loc.empty() || loc.front() == '\\' || loc.front() == '/') return err("Knowledge note location is unsafe");
  // At most one prefix comes off: "memory/knowledge/plan.md" becomes "plan.md", but
  // "knowledge/./plan.md" leaves "./plan.md", which the leading-dot test below refuses.
  for (std::string_view prefix : {"memory/knowledge/", "knowledge/", "./"})
    if (loc.starts_with(prefix)) {
      loc.remove_prefix(prefix.size());
      break;
    }
  if (loc.empty() || loc.front() == '.' || loc.find('/') != std::string_view::npos ||
      loc.find('\\') != std::string_view::npos || has_control(loc) || loc.size() < 3 || !loc.ends_with(".md"))
    return err(std::string(kNotOneFile));
  return std::string(loc);
}

struct CurrentRef {
  std::string destination;
  std::string label;
  bool is_image = false;
};

}  // namespace

Result<KnowledgeNoteRead> load_knowledge_note_with_attachments(const fs::path& data, std::string_view location) {
  DOVIZE_TRY_ASSIGN(auto name, note_file_name(location));
  const fs::path folder = knowledge_dir(data);
  struct stat st {};
  // lstat does not follow links, so a link standing in for the folder fails the directory test;
  // the note gets the same treatment below.
  if (::lstat(folder.c_str(), &st) != 0) return err("Knowledge directory does not exist");
  if (!S_ISDIR(st.st_mode)) return err("Knowledge directory is not a real directory");
  const fs::path file = folder / name;
  if (::lstat(file.c_str(), &st) != 0) return err("Knowledge note does not exist");
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err("Knowledge note is not a regular file");
  auto real_folder = real_path(folder);
  if (!real_folder.ok()) return err("Failed to resolve knowledge directory: " + real_folder.error());
  auto real_file = real_path(file);
  if (!real_file.ok()) return err("Failed to resolve knowledge note: " + real_file.error());
  // Both paths are resolved in full before the comparison, so links higher up in the data path do
  // not cause a mismatch.
  if (!paths_equal(real_file->parent_path(), *real_folder))
    return err("Knowledge note resolves outside the knowledge directory");
  KnowledgeNoteRead out;
  out.location = "memory/knowledge/" + name;
  auto text = read_utf8_file(*real_file);
  if (!text.ok()) return err("Failed to read knowledge note: " + text.error());
  const std::string body = split_note_front_matter(*text).body;
  out.content = render_note_for_model(body);

  // The managed link or image now open, if there is one. Text and code events add to its label
  // until its closing event arrives.
  std::optional<CurrentRef> current;
  std::set<std::string> taken;
  for (const MarkdownEvent& e : markdown_events(body)) {
    using Kind = MarkdownEvent::Kind;
    const bool link_like = e.kind == Kind::link || e.kind == Kind::image;
    if (link_like && e.enter) {
      // An unmanaged destination sets nothing, so with no reference open its text and closing
      // event are skipped.
      if (is_managed_attachment_ref(e.url)) current = CurrentRef{e.url, "", e.kind == Kind::image};
      continue;
    }
    if (!current) continue;
    if (e.kind == Kind::text || e.kind == Kind::code) {
      current->label += e.text;
      continue;
    }
    if (!link_like || e.enter) continue;
    // The reference is taken out and cleared before the inspection, so either early continue
    // leaves no stale label for the next link.
    const CurrentRef ref = std::move(*current);
    current.reset();
    auto inspected = inspect_knowledge_attachment(data, ref.destination);
    if (!inspected.ok()) {
      out.warnings.push_back(
          "A managed attachment reference could not be verified and was omitted from sendable attachments.");
      continue;
    }
    KnowledgeAsset asset = std::move(inspected->asset);
    // A repeated path fails to insert, so the label and image flag of its first verified reference
    // stand.
    if (!taken.insert(asset.relative_path).second) continue;
    // An image without alternative text has an empty label and takes the asset's display name.
    const std::string_view label = unicode::trim(ref.label);
    asset.markdown = markdown_attachment_link(label.empty() ? std::string_view(asset.display_name) : label,
                                              asset.relative_path, ref.is_image);
    out.attachments.push_back(std::move(asset));
  }
  return out;
}

}  // namespace dovize::memory
