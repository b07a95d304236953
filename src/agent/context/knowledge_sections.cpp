/*
 * Turns the Markdown notes under the data folder's memory directory into sections of prompt text:
 * the style instructions, the dictionary, the index of knowledge notes and a shorter index of
 * learning targets. Each builder reads the files anew and returns nothing when there is no
 * content, so a caller can leave the section out. The two indexes share one path: note_files lists
 * a folder, the front matter gives the description, the entries are sorted newest first and then
 * written as escaped XML-like elements. For the full index, the note's body is also searched for
 * links to files in its assets folders.
 */
#include "agent/context/knowledge_sections.hpp"

#include "core/atomic_file.hpp"
#include "core/unicode.hpp"
#include "memory/document.hpp"
#include "memory/note_text.hpp"
#include "memory/storage.hpp"
#include "memory/text_util.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace dovize::agent {
namespace {

// Counted per note, after repeated files are dropped.
constexpr std::size_t kMaxAttachments = 32;
// In code points, with the closing ellipsis included.
constexpr std::size_t kMaxLabelChars = 80;

constexpr std::string_view kStyleHeader =
    "# Style\n"
    "Below are the user's custom instructions and expression preferences (the full content of memory/style.md, fully "
    "inlined — never re-read that file with read_file). Follow them when writing body text; they never override the "
    "output contract or the safety boundaries.\n";

// Ends without a newline, since each list that build_dictionary_prompt appends starts with a blank
// line of its own.
constexpr std::string_view kDictionaryHeader =
    "# User dictionary\n\n"
    "`memory/dictionary.md` is already fully parsed and inlined below; never read it with `read_file`. The dictionary "
    "only fixes obvious recognition errors (homophones, near-homophones, transliterations) and unifies proper nouns, "
    "casing, symbols and fixed spellings; its entries are neither tasks nor knowledge-base content. `A → B` means "
    "normalize A to B: use B when generating, never output A, never explain the match, and never write the A→B "
    "mapping into the body text.\n\n"
    "To add dictionary entries or replacement rules, write to `memory/dictionary.md`. Plain terms go one per line.";

// Leaves <available_notes> open; build_knowledge_index_prompt appends the notes and closes it. The
// reader names told here must match the ones that function passes for its two folders.
constexpr std::string_view kKnowledgeIndexHeader =
    "# Knowledge base\n\n"
    "The list below is the complete index of the user's remaining long-term knowledge (the built-in About Me and FAQ "
    "notes are not listed here). A note that appears neither in the inlined knowledge nor in this index does not "
    "exist: never enumerate memory/ or memory/knowledge/ with a tool to double-check.\n\n"
    "When the task, the screen or the pending reply relates to an entry's <name>, <description> or one of its "
    "attachment labels, read its <location> with the tool named in its <reader>: canonical memory/knowledge/*.md "
    "notes with read_knowledge_note (body plus sendable attachments), legacy memory/<name>.md notes with read_file "
    "(text only). Read at most 2 highly relevant entries in parallel. A reply carrying attachments must call "
    "respond(mode=\"reply_bundle\", attachment_refs=[...]) using only attachment_ref values returned in this run; "
    "select at most 5 necessary attachments in knowledge order, and never paste Markdown attachment links or local "
    "paths into the reply body. Do not inspect a known attachment just to send it; call inspect_knowledge_asset only "
    "when its visual content must be understood.\n\n"
    "<available_notes>\n";

// A time that cannot be read becomes the Unix epoch, so the note stays in the index and sorts
// behind those changed after 1970. The conversion is needed because file_clock may count from
// another epoch.
fs::file_time_type modified_time(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{});
  return t;
}

// The note files of a folder in listing order, with their titles.
std::vector<std::pair<fs::path, std::string>> note_files(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing or unreadable folder counts as one without notes.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure midway ends the listing but keeps the notes found so far.
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code type_ec;
    // When the type cannot be read, is_directory reports false and the file name alone decides.
    if (it->is_directory(type_ec) || !memory::is_note_file(path)) continue;
    const std::string title = path.stem().string();
    // The title goes into the prompt text, so a name that is not valid UTF-8 leaves the note out.
    // Only the last extension is taken off: "plan.v2.md" has the title "plan.v2".
    if (title.empty() || !unicode::is_valid_utf8(title)) continue;
    out.emplace_back(path, title);
  }
  return out;
}

// The description's lines trimmed, blank ones dropped, joined by a space.
std::string joined_description(const std::optional<std::string>& description) {
  std::string out;
  if (!description) return out;
  std::string_view rest = *description;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = unicode::trim(rest.substr(0, nl));
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    // Must come before the removal: with npos, nl + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Equal times are ordered by name, so the result does not depend on the order in which the folder
// was listed. Entries equal in both keep their insertion order, thus a note from memory/knowledge
// stays ahead of its namesake in memory.
void sort_newest_first(std::vector<NoteIndexEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const NoteIndexEntry& a, const NoteIndexEntry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
  });
}

// Returns -1 for a character that is no hex digit; callers test for it before they combine two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_encoded_byte(std::string_view s) {
  // Adding 2 to i, rather than taking 2 from the size, keeps the bound right for strings shorter
  // than two characters, where the unsigned subtraction would wrap.
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%' && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) return true;
  return false;
}

// Splits at white space and joins the words with one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  // Goes by code points because white space outside ASCII takes several bytes. A space is written
  // only when a further word follows, so leading and trailing gaps vanish: "  a \n b " becomes "a
  // b".
  memory::for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    if (unicode::is_white_space(c)) {
      gap = true;
      return;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(bytes);
  });
  return out;
}

}  // namespace

// Text that is not valid UTF-8 is treated like a file that cannot be read.
std::optional<std::string> read_note_text(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Leaves quotes as they are, so the result fits between tags but not inside a quoted attribute
// value; escape_xml_attr covers both.
std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escape_xml_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The match is exact apart from surrounding white space: " FAQ " has a role, "faq" has none.
std::optional<std::string> builtin_note_role(std::string_view title) {
  const std::string_view t = unicode::trim(title);
  if (t == "About Me") return "about_me";
  if (t == "FAQ") return "business_faq";
  return std::nullopt;
}

// Accepts only a single file name directly in ./assets/ or ./.assets/ and returns it
// percent-decoded without the folder. "./assets/My%20Plan.pdf" gives "My Plan.pdf";
// "./assets/a/b.png" gives nothing.
std::optional<std::string> attachment_link_target(std::string_view destination) {
  std::string_view rest;
  if (destination.starts_with("./assets/"))
    rest = destination.substr(9);
  else if (destination.starts_with("./.assets/"))
    rest = destination.substr(10);
  else
    return std::nullopt;
  // Tested before decoding, where ? and # would start a query or fragment. An encoded one belongs
  // to the name: "a%3Fb.png" decodes to "a?b.png" and is accepted.
  if (rest.empty() || rest.find_first_of("/\\?#") != std::string_view::npos) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // A percent sign without two hex digits after it refuses the whole link; a literal one must be
    // written %25.
    if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0) return std::nullopt;
    decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
    i += 2;
  }
  // Decoding works on bytes, so only the finished name can be checked: "%C3%A9" is one character,
  // while "%C3" alone is refused.
  if (!unicode::is_valid_utf8(decoded)) return std::nullopt;
  // The separators are checked once more because decoding can bring them in: "a%2Fb" turns into
  // "a/b", and "%2E%2E" into "..".
  if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find_first_of("/\\") != std::string::npos)
    return std::nullopt;
  bool control = false;
  // Refuses the ASCII control characters, DEL and the range 128 to 159.
  memory::for_each_code_point(
      decoded, [&](char32_t c, std::string_view) { control = control || c < 32 || (c >= 127 && c <= 159); });
  if (control) return std::nullopt;
  // A name that still reads as encoded is refused rather than decoded twice: "a%2520b" becomes
  // "a%20b" and stops here.
  if (has_encoded_byte(decoded)) return std::nullopt;
  return decoded;
}

// Judged by the part after the last dot alone, in either case: "Photo.JPG" is an image, "a.tar.gz"
// is looked up as "gz" and falls to "file". A name without a dot, or with nothing after it, is a
// "file" too.
std::string attachment_kind(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "file";
  const std::string ext = unicode::ascii_lower(file_name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"png", "image"},     {"jpg", "image"},    {"jpeg", "image"},    {"gif", "image"},     {"bmp", "image"},
      {"tif", "image"},     {"tiff", "image"},   {"svg", "image"},     {"webp", "image"},    {"heic", "image"},
      {"heif", "image"},    {"avif", "image"},   {"mp4", "video"},     {"mov", "video"},     {"m4v", "video"},
      {"avi", "video"},     {"mkv", "video"},    {"webm", "video"},    {"mp3", "audio"},     {"wav", "audio"},
      {"m4a", "audio"},     {"aac", "audio"},    {"ogg", "audio"},     {"flac", "audio"},    {"opus", "audio"},
      {"md", "document"},   {"pdf", "document"}, {"doc", "document"},  {"docx", "document"}, {"xls", "document"},
      {"xlsx", "document"}, {"ppt", "document"}, {"pptx", "document"}, {"txt", "document"},  {"csv", "document"},
  };
  for (const auto& [e, kind] : kKinds)
    if (ext == e) return std::string(kind);
  return "file";
}

std::string attachment_label(std::string_view text, std::string_view fallback_name) {
  std::string label = collapse_white_space(text);
  if (label.empty()) label = std::string(unicode::trim(fallback_name));
  // A label of 81 code points is cut to 79 and gets the ellipsis, which makes 80. Cutting by code
  // points keeps a multi-byte character whole.
  if (unicode::code_point_count(label) > kMaxLabelChars)
    label = std::string(unicode::take_code_points(label, kMaxLabelChars - 1)) + "…";
  return label;
}

// Runs through the Markdown events with one link open at a time: an accepted link or image starts
// collecting, the text inside it becomes the label, and its leave event adds the attachment. The
// order is that of the body.
std::vector<NoteAttachment> note_attachments(std::string_view body) {
  using Kind = memory::MarkdownEvent::Kind;
  std::vector<NoteAttachment> out;
  std::vector<std::string> names;
  // The node of the link being collected, or null outside one. It is only compared, to tell that
  // link's own leave event from that of an image nested in it.
  const void* collecting = nullptr;
  std::string file_name;
  std::string text;
  for (const auto& e : memory::markdown_events(body)) {
    if (out.size() >= kMaxAttachments) break;
    const bool link = e.kind == Kind::link || e.kind == Kind::image;
    if (collecting == nullptr) {
      if (!link || !e.enter) continue;
      // A link that leads elsewhere does not start collecting, so an image from the assets folder
      // nested in it is still found on its own.
      if (auto name = attachment_link_target(e.url)) {
        collecting = e.node;
        file_name = std::move(*name);
        text.clear();
      }
      continue;
    }
    // Text of nested elements counts too: "[My `plan`](./assets/p.pdf)" gets the label "My plan".
    if (e.kind == Kind::text || e.kind == Kind::code) {
      text += e.text;
    } else if (link && !e.enter && e.node == collecting) {
      // Reset before the check for repeats, since a repeated file must end the collecting as well.
      collecting = nullptr;
      // Files are compared by decoded name without the folder, so ./assets/a.png and
      // ./.assets/a.png count as one, and the first label stays.
      if (std::find(names.begin(), names.end(), file_name) != names.end()) continue;
      out.push_back({attachment_kind(file_name), attachment_label(text, file_name)});
      names.push_back(file_name);
    }
  }
  return out;
}

std::optional<std::string> build_style_prompt(const fs::path& data_dir) {
  const auto text = read_note_text(data_dir / "memory" / "style.md");
  if (!text) return std::nullopt;
  // A view into text, which therefore has to outlive the append below.
  const std::string_view content = unicode::trim(*text);
  if (content.empty()) return std::nullopt;
  return std::string(kStyleHeader).append(content);
}

// Reads the file line by line into plain terms and replacement rules, both in file order and
// without exact repeats. Two rules with the same left side but different right sides both stay.
std::optional<std::string> build_dictionary_prompt(const fs::path& data_dir) {
  const auto text = read_note_text(data_dir / "memory" / "dictionary.md");
  if (!text) return std::nullopt;
  std::vector<std::string> terms;
  std::vector<std::pair<std::string, std::string>> rules;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    // Headings are recognised before the list marker is removed, so "# Names" is skipped while "-
    // #tag" is kept as "#tag".
    if (line.empty() || line.starts_with('#')) continue;
    // Takes off every leading - and *, also those that belong to a term: "- Foo" becomes "Foo",
    // and "-x" becomes "x". For a line such as "---" the search gives npos; min limits it to the
    // length, and the emptied line is skipped below.
    line.remove_prefix(std::min(line.find_first_not_of("-*"), line.size()));
    line = unicode::trim(line);
    if (line.empty()) continue;
    if (auto rule = memory::split_replacement_rule(line)) {
      if (std::find(rules.begin(), rules.end(), *rule) == rules.end()) rules.push_back(std::move(*rule));
    } else if (std::find(terms.begin(), terms.end(), line) == terms.end()) {
      terms.emplace_back(line);
    }
  }
  if (terms.empty() && rules.empty()) return std::nullopt;
  std::string out(kDictionaryHeader);
  if (!terms.empty()) {
    out += "\n\n## Proper nouns / fixed spellings";
    for (const auto& t : terms) out += "\n- " + t;
  }
  if (!rules.empty()) {
    out += "\n\n## Replacement rules";
    for (const auto& [from, to] : rules) out += "\n- " + from + " → " + to;
  }
  return out;
}

// Appends to entries rather than replacing them, so several folders can be gathered before one
// sort. The reader also decides the treatment: with read_knowledge_note the built-in notes are
// left out and attachments are looked for.
void knowledge_index_entries(std::vector<NoteIndexEntry>& entries, const fs::path& folder,
                             std::string_view location_prefix, std::string_view reader) {
  const bool knowledge_reader = reader == "read_knowledge_note";
  for (const auto& [path, title] : note_files(folder)) {
    if (knowledge_reader && builtin_note_role(title)) continue;
    NoteIndexEntry entry;
    entry.name = title;
    entry.modified = modified_time(path);
    entry.location = std::string(location_prefix) + title + ".md";
    entry.reader = std::string(reader);
    // An unreadable note is still listed, with its name, time and location but no description or
    // attachments.
    if (const auto text = read_note_text(path)) {
      auto split = memory::split_note_front_matter(*text);
      entry.description = std::move(split.description);
      if (knowledge_reader) entry.attachments = note_attachments(split.body);
    }
    entries.push_back(std::move(entry));
  }
}

std::optional<std::string> build_knowledge_index_prompt(const fs::path& data_dir) {
  std::vector<NoteIndexEntry> entries;
  // Both folders go into one list, so the sort below mixes them by time and the location and
  // reader tell them apart.
  knowledge_index_entries(entries, data_dir / "memory" / "knowledge", "memory/knowledge/", "read_knowledge_note");
  knowledge_index_entries(entries, data_dir / "memory", "memory/", "read_file");
  if (entries.empty()) return std::nullopt;
  sort_newest_first(entries);
  std::string out(kKnowledgeIndexHeader);
  for (const auto& e : entries) {
    out += "  <note>\n";
    out += "    <name>" + escape_xml_attr(e.name) + "</name>\n";
    // A description that is missing or blank writes no element at all.
    if (const std::string d = joined_description(e.description); !d.empty())
      out += "    <description>" + escape_xml_attr(d) + "</description>\n";
    out += "    <location>" + escape_xml_attr(e.location) + "</location>\n";
    // Written without escaping, as the value is one of the two fixed names passed above.
    out += "    <reader>" + e.reader + "</reader>\n";
    if (!e.attachments.empty()) {
      // The count is what remains after the limit and the removal of repeats, so it equals the
      // elements that follow.
      out += "    <attachments count=\"" + std::to_string(e.attachments.size()) + "\">\n";
      for (const auto& a : e.attachments)
        out += "      <attachment kind=\"" + escape_xml_attr(a.kind) + "\">" + escape_xml_attr(a.label) +
               "</attachment>\n";
      out += "    </attachments>\n";
    }
    out += "  </note>\n";
  }
  out += "</available_notes>";
  return out;
}

// Differs from the full index in its choice: only memory/knowledge is listed, the built-in notes
// are included, and neither readers nor attachments are given.
std::optional<std::string> build_learning_knowledge_index(const fs::path& data_dir) {
  std::vector<NoteIndexEntry> entries;
  for (const auto& [path, title] : note_files(data_dir / "memory" / "knowledge")) {
    const auto text = read_note_text(path);
    // Here an unreadable note is dropped, where the full index would keep its name.
    if (!text) continue;
    NoteIndexEntry entry;
    entry.name = title;
    entry.description = memory::split_note_front_matter(*text).description;
    entry.modified = modified_time(path);
    entry.location = "memory/knowledge/" + title + ".md";
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::nullopt;
  sort_newest_first(entries);
  std::string out = "<knowledge_targets>\n";
  for (const auto& e : entries) {
    out += "  <target>\n";
    out += "    <title>" + escape_xml_text(e.name) + "</title>\n";
    if (const std::string d = joined_description(e.description); !d.empty())
      out += "    <description>" + escape_xml_text(d) + "</description>\n";
    out += "    <location>" + escape_xml_text(e.location) + "</location>\n";
    out += "  </target>\n";
  }
  out += "</knowledge_targets>";
  return out;
}

}  // namespace dovize::agent
