/*
 * Turns a learning candidate into a checked edit of one knowledge note and gives the model bounded
 * reads of the same notes. A raw target is first reduced to a title, path and URI; the note is
 * then read and split into front matter and body, and only the body is edited. The candidate is
 * passed by reference through the checks and the merge, which fill in its status, backup path and
 * final content as they go. The update entry point holds the learning lock while it applies the
 * edit, stores the candidate and appends the history entry, in that order. Refusals travel as a
 * status on the candidate, while failed reads and writes travel as errors.
 */
#include "veziz_avovaz/learning/knowledge.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"
#include "memory/document.hpp"
#include "memory/learning_history.hpp"
#include "memory/learning_lock.hpp"
#include "memory/learning_writes.hpp"
#include "memory/note_text.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {

namespace fs = std::filesystem;

namespace {

// Pure ASCII, so its byte size equals its character count; truncate_for_model relies on that when
// it subtracts the size from a limit in code points.
constexpr std::string_view kTruncationMarker =
    "\n\n[Knowledge note content truncated at the model-consumption boundary.]";

// One note as read from disk. raw is the whole file, front matter included, and is what a backup
// stores; body and description are the parts split from it, so an edit can replace the body and
// hand the description back unchanged.
struct NoteFile {
  KnowledgeTarget target;
  fs::path path;
  std::string raw;
  std::string body;
  std::optional<std::string> description;
};

// None when the note does not exist.
Result<std::optional<NoteFile>> read_note_file(const fs::path& data_dir, const KnowledgeTarget& target) {
  const fs::path path = data_dir / target.location;
  std::error_code ec;
  // A failing existence check counts as a missing note, so the caller reports not_found rather
  // than an error.
  if (!fs::exists(path, ec) || ec) return std::optional<NoteFile>();
  auto text = read_utf8_file(path);
  if (!text) return err("Failed to read knowledge note " + path.string() + ": " + text.error());
  // The split has to come before raw takes over the text by move in the return below.
  auto split = memory::split_note_front_matter(*text);
  return std::optional<NoteFile>(
      NoteFile{target, path, std::move(*text), std::move(split.body), std::move(split.description)});
}

// Makes headings comparable despite spacing: "  Work   plan " becomes "Work plan". Letter case is
// kept, so "Work Plan" is a different key.
std::string normalize_heading_key(std::string_view text) {
  std::string out;
  bool in_space = true;
  std::size_t i = 0;
  while (i < text.size()) {
    // Whitespace runs (Unicode) become one space.
    const std::size_t len = std::min(unicode::utf8_lead_step(static_cast<unsigned char>(text[i])), text.size() - i);
    // The step is capped at the bytes left, so a multi-byte sequence cut off at the end of the
    // text does not run past it.
    const std::string_view ch = text.substr(i, len);
    const bool space = unicode::trim(ch).empty();
    if (space) {
      in_space = true;
    } else {
      // The space is written only when the next visible character arrives, and never at the start,
      // so the key has no leading or trailing space.
      if (in_space && !out.empty()) out += ' ';
      out.append(ch);
      in_space = false;
    }
    i += len;
  }
  return out;
}

struct Line {
  std::string_view text;  // without the line feed and a carriage return before it
  std::size_t offset = 0;
};

// Offsets count bytes in the original text, so callers can cut the body at a line start. "a\r\nb"
// gives "a" at 0 and "b" at 3. The views point into the argument, which must outlive the result.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  // The bound includes text.size(), so empty text yields one empty line and a final line feed
  // yields a last empty line.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({line, pos});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Drops blank lines and outer whitespace on each line, so two sections that differ only in layout
// compare equal.
std::string normalize_section_lines(std::string_view text) {
  std::string out;
  for (const auto& line : split_lines(text)) {
    const std::string_view t = unicode::trim(line.text);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(t);
  }
  return out;
}

// Full-width marks count as endings too, so Chinese sentences get no extra full stop. Empty text
// would come back as "."; callers test for emptiness first.
std::string terminal_punctuated(std::string_view text) {
  std::string t(unicode::trim(text));
  for (std::string_view end : {".", "!", "?", "。", "！", "？"})
    if (t.ends_with(end)) return t;
  return t + ".";
}

Result<std::string> backup_note(const fs::path& data_dir, const NoteFile& note) {
  memory::NoteDocument doc;
  doc.meta.id = note.target.title;
  doc.content = note.raw;
  return memory::backup_knowledge_note(data_dir, doc);
}

// The new body of an append, or none when nothing changes ("duplicate" set).
Result<std::optional<std::string>> merge_knowledge_fragment(const fs::path& data_dir, const NoteFile& note,
                                                            std::string_view fragment,
                                                            VezizAvovazLearningCandidate& c) {
  const std::string& body = note.body;
  // A fragment found verbatim anywhere in the body changes nothing, whichever section it stands
  // in.
  if (body.find(fragment) != std::string::npos) {
    c.status = "duplicate";
    return std::optional<std::string>();
  }
  // Only the first heading in the fragment picks the section to replace; without one the fragment
  // goes to the end of the note.
  std::optional<MarkdownHeading> heading;
  for (const auto& line : split_lines(fragment))
    if ((heading = parse_markdown_heading(line.text))) break;
  if (heading) {
    c.section_title = heading->text;
    const std::string key = normalize_heading_key(heading->text);
    std::optional<std::size_t> start, end;
    int level = 0;
    // Finds the first body heading with the same key, whatever its level, and ends the section at
    // the next heading of the same or a higher rank. With "## A", "### B", "## C", a fragment
    // headed A replaces A together with B and stops at C. If no such heading follows, the section
    // runs to the end of the body.
    for (const auto& line : split_lines(body)) {
      auto h = parse_markdown_heading(line.text);
      if (!h) continue;
      if (!start) {
        if (normalize_heading_key(h->text) == key) {
          start = line.offset;
          level = h->level;
        }
      } else if (h->level <= level) {
        end = line.offset;
        break;
      }
    }
    if (start) {
      const std::size_t stop = end.value_or(body.size());
      const std::string_view section = std::string_view(body).substr(*start, stop - *start);
      if (normalize_section_lines(section) == normalize_section_lines(fragment)) {
        c.status = "duplicate";
        return std::optional<std::string>();
      }
      // Backed up only on this path, since replacing a section drops existing text while a plain
      // append keeps it.
      auto backup = backup_note(data_dir, note);
      if (!backup) return err(backup.error());
      c.backup_path = *backup;
      // Whitespace around the cut is trimmed and one blank line is put back on each side, so
      // repeated updates do not pile up empty lines.
      const std::string_view before = unicode::trim_end(std::string_view(body).substr(0, *start));
      const std::string_view after = unicode::trim_start(std::string_view(body).substr(stop));
      std::string merged(before);
      if (!before.empty()) merged += "\n\n";
      merged.append(fragment);
      if (!after.empty()) merged += "\n\n" + std::string(after);
      return std::optional<std::string>(std::move(merged));
    }
  }
  return std::optional<std::string>(std::string(unicode::trim_end(body)) + "\n\n" + std::string(fragment));
}

// Steps 2 to 11; the status is set unless an error is returned.
Result<std::vector<VezizAvovazLearningMemoryWrite>> check_and_apply(const fs::path& data_dir,
                                                                    VezizAvovazLearningCandidate& c) {
  // Each refusal below uses the comma operator: it sets the status, then returns an empty write
  // list as a success. The first failing check decides the status, so their order is visible in
  // the stored record.
  const auto target = c.target_document ? normalize_knowledge_target(*c.target_document) : std::nullopt;
  if (!target) return c.status = "rejected_invalid_target", std::vector<VezizAvovazLearningMemoryWrite>();
  c.target_document = target->uri;
  if (c.title && !unicode::trim(*c.title).empty() && unicode::trim(*c.title) != target->title)
    return c.status = "rejected_title_mismatch", std::vector<VezizAvovazLearningMemoryWrite>();
  c.title = target->title;
  auto note = read_note_file(data_dir, *target);
  if (!note) return err(note.error());
  if (!*note) return c.status = "not_found", std::vector<VezizAvovazLearningMemoryWrite>();
  if (c.evidence_ids.empty()) return c.status = "rejected_no_evidence", std::vector<VezizAvovazLearningMemoryWrite>();
  auto events = list_recent_events(data_dir, 0, kUnlimitedRead);
  if (!events) return err(events.error());
  // The set holds views into c.evidence_ids, which must stay unchanged while it is in use.
  const std::set<std::string_view> ids(c.evidence_ids.begin(), c.evidence_ids.end());
  bool any = false, all_drafts = true;
  for (const auto& e : *events) {
    if (!ids.contains(e.id)) continue;
    any = true;
    if (e.trigger != VezizAvovazTrigger::voice_input_paste && e.trigger != VezizAvovazTrigger::voice_assistant_paste)
      all_drafts = false;
  }
  // Refuses evidence whose matched events all come from the two paste triggers; one matched event
  // with another trigger is enough to pass. Ids that match no event do not influence this test.
  if (any && all_drafts)
    return c.status = "rejected_draft_only_evidence", std::vector<VezizAvovazLearningMemoryWrite>();
  if (!c.reason || unicode::trim(*c.reason).empty())
    return c.status = "rejected_no_reason", std::vector<VezizAvovazLearningMemoryWrite>();
  if (!c.confidence || *c.confidence < 0.72f)
    return c.status = "rejected_low_confidence", std::vector<VezizAvovazLearningMemoryWrite>();
  // A missing risk counts as medium and passes, whereas a missing confidence or reason is refused
  // above.
  const std::string risk = c.risk.value_or("medium");
  if (risk != "low" && risk != "medium")
    return c.status = "rejected_high_risk", std::vector<VezizAvovazLearningMemoryWrite>();

  const std::string claim = c.claim.value_or("");
  // For knowledge notes the claim field carries the edit mode, not a statement.
  const std::string_view mode = unicode::trim(claim);
  if (mode != "replace" && mode != "append")
    return c.status = "rejected_invalid_mode", std::vector<VezizAvovazLearningMemoryWrite>();
  if (!c.new_content || unicode::trim(*c.new_content).empty())
    return c.status = "rejected_mode_args_mismatch", std::vector<VezizAvovazLearningMemoryWrite>();
  const std::string content(unicode::trim(*c.new_content));
  std::string new_body;
  if (mode == "replace") {
    // Guards against a replacement that loses most of the note. The half is rounded down: for a
    // body of 1001 characters, 500 are accepted and 499 refused.
    if (unicode::code_point_count(content) < unicode::code_point_count((*note)->body) / 2)
      return c.status = "rejected_too_short", std::vector<VezizAvovazLearningMemoryWrite>();
    auto backup = backup_note(data_dir, **note);
    if (!backup) return err(backup.error());
    c.backup_path = *backup;
    new_body = content;
  } else {
    auto merged = merge_knowledge_fragment(data_dir, **note, content, c);
    if (!merged) return err(merged.error());
    // No merged body means a duplicate; the merge has already set that status, so it must not be
    // overwritten here.
    if (!*merged) return std::vector<VezizAvovazLearningMemoryWrite>();
    new_body = std::move(**merged);
  }
  if (auto st = memory::write_learned_knowledge_note(data_dir, (*note)->path, (*note)->description, new_body); !st)
    return err(st.error());
  // The record keeps the complete resulting body, not just the submitted fragment.
  c.new_content = new_body;
  c.description = (*note)->description;
  c.status = "applied";
  return std::vector<VezizAvovazLearningMemoryWrite>{{target->uri, 1}};
}

}  // namespace

std::optional<KnowledgeTarget> normalize_knowledge_target(std::string_view raw) {
  const std::string_view t = unicode::trim(raw);
  std::string_view stem;
  for (std::string_view prefix : {std::string_view("memory/knowledge/"), std::string_view("memory://knowledge/")}) {
    if (t.starts_with(prefix) && t.ends_with(".md") && t.size() >= prefix.size() + 3) {
      stem = t.substr(prefix.size(), t.size() - prefix.size() - 3);
      break;
    }
  }
  // An empty stem covers both an unmatched prefix or suffix and a bare "memory/knowledge/.md". The
  // length is counted in code points, so 60 Chinese characters are allowed.
  if (stem.empty() || unicode::code_point_count(stem) > 60 || stem.starts_with('.')) return std::nullopt;
  // With separators, colons and ".." refused, the stem stays a single file name directly under
  // memory/knowledge/.
  if (stem.find_first_of("\n\r/:\\") != std::string_view::npos || stem.find("..") != std::string_view::npos)
    return std::nullopt;
  const std::string title(stem);
  return KnowledgeTarget{title, "memory/knowledge/" + title + ".md", "memory://knowledge/" + title + ".md"};
}

ModelText truncate_for_model(std::string_view text, std::size_t limit) {
  if (unicode::code_point_count(text) <= limit) return {std::string(text), false};
  // With a limit of 2000, a text of 2001 characters keeps 1929, and the 71 of the marker bring it
  // back to 2000. The test against the marker size keeps the unsigned subtraction from wrapping.
  const std::size_t keep = limit > kTruncationMarker.size() ? limit - kTruncationMarker.size() : 0;
  return {std::string(unicode::take_code_points(text, keep)) + std::string(kTruncationMarker), true};
}

// Example: "## Plan ##" gives level 2 and "Plan", and "#tag" is a level 1 heading. Seven "#" give
// none. Indented lines qualify too, because the line is trimmed first.
std::optional<MarkdownHeading> parse_markdown_heading(std::string_view line) {
  const std::string_view t = unicode::trim(line);
  std::size_t level = 0;
  while (level < t.size() && t[level] == '#') ++level;
  if (level == 0 || level > 6) return std::nullopt;
  std::string_view text = unicode::trim(t.substr(level));
  while (text.ends_with('#')) text.remove_suffix(1);
  return MarkdownHeading{static_cast<int>(level), std::string(unicode::trim(text))};
}

Result<std::string> read_knowledge_note_for_learning(const fs::path& data_dir, std::string_view target_document) {
  const auto target = normalize_knowledge_target(target_document);
  if (!target)
    return nlohmann::json{{"status", "rejected_invalid_target"}, {"target_document", std::string(target_document)}}
        .dump(2);
  auto note = read_note_file(data_dir, *target);
  if (!note) return err(note.error());
  if (!*note) return nlohmann::json{{"status", "not_found"}, {"target_document", target->uri}}.dump(2);
  const ModelText body = truncate_for_model(memory::render_note_for_model((*note)->body), 20000);
  nlohmann::json out{{"status", "found"}, {"target_document", target->uri},   {"matched_title", target->title},
                     {"body", body.text}, {"body_truncated", body.truncated}, {"description", nullptr}};
  if ((*note)->description)
    out["description"] = truncate_for_model(memory::render_note_for_model(*(*note)->description), 2000).text;
  // The replace handler puts a substitute character where the text is not valid UTF-8; the default
  // handler would throw.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<KnowledgeNoteUpdate> update_knowledge_note_apply(const fs::path& data_dir, std::string_view segment_id,
                                                        VezizAvovazLearningCandidate candidate) {
  // The hold lives until the function returns, so the note edit, the candidates file and the
  // history entry all fall under one lock.
  DOVIZE_TRY_ASSIGN(auto hold, memory::hold_learning_memory_write(data_dir));
  candidate.type = "knowledge_note";
  candidate.episode_id = std::string(segment_id);
  auto writes = check_and_apply(data_dir, candidate);
  // An error leaves here before anything is recorded; a refusal has a status and goes on to be
  // stored.
  if (!writes) return err(writes.error());

  const std::string file_id = learning_file_id(segment_id);
  auto stored = load_candidates(candidates_path(data_dir, file_id));
  if (!stored) return err(stored.error());
  // A newly applied candidate takes the place of earlier applied knowledge notes with the same
  // key. Refused and duplicate entries stay in the file, and a refused submission removes nothing.
  if (candidate.status == "applied") {
    if (const auto key = knowledge_candidate_key(candidate))
      std::erase_if(*stored, [&](const VezizAvovazLearningCandidate& s) {
        return s.type == "knowledge_note" && s.status == "applied" && knowledge_candidate_key(s) == key;
      });
  }
  // Stored as a copy, because the candidate is still needed for the history entry and the result.
  stored->push_back(candidate);
  if (auto st = save_candidates(data_dir, file_id, std::move(*stored)); !st) return err(st.error());
  record_candidate_learning_history(data_dir, candidate);
  return KnowledgeNoteUpdate{std::move(candidate), std::move(*writes)};
}

Result<std::string> read_memory_document_for_learning(const fs::path& data_dir, std::string_view name) {
  if (name != "dictionary") return err("Unknown memory document: " + std::string(name));
  const fs::path path = data_dir / "memory" / "dictionary.md";
  std::error_code ec;
  // A missing file and a blank one give the model the same answer, so an absent dictionary is not
  // an error.
  if (!fs::exists(path, ec) || ec) return std::string("dictionary.md 为空。");
  auto text = read_file(path);
  if (!text) return err("Failed to read dictionary.md: " + text.error());
  if (unicode::trim(*text).empty()) return std::string("dictionary.md 为空。");
  return std::move(*text);
}

void record_candidate_learning_history(const fs::path& data_dir, const VezizAvovazLearningCandidate& c) {
  // Lets callers pass any outcome: refused and duplicate candidates are dropped here.
  if (c.status != "applied" || !c.episode_id) return;
  memory::LearningHistoryTarget target;
  std::string summary;
  const std::string reason(unicode::trim(c.reason.value_or("")));
  if (c.type == "knowledge_note") {
    const std::string title(unicode::trim(c.title.value_or("")));
    if (title.empty()) return;
    target = {memory::LearningHistoryTarget::Kind::knowledge, title};
    summary = reason.empty() ? "Updated the knowledge base." : terminal_punctuated(reason);
  } else if (c.type == "dictionary") {
    target = {memory::LearningHistoryTarget::Kind::dictionary, {}};
    // A dictionary entry prefers the stored value over the reason, so the history names the rule
    // itself; the generic sentence is used only when both are blank.
    const std::string value(unicode::trim(c.normalized_value.value_or("")));
    if (!value.empty())
      summary = "Added dictionary rule: " + terminal_punctuated(value);
    else
      summary = reason.empty() ? "Updated the user dictionary." : terminal_punctuated(reason);
  } else {
    return;
  }
  // A failure is only logged, as the memory change is already made and should not be reported as
  // failed.
  if (!memory::append_learning_history(data_dir, target, summary, *c.episode_id))
    log::warn("[VezizAvovaz] Failed to append memory learning history");
}

}  // namespace dovize::veziz_avovaz
