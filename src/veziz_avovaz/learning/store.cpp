/*
 * Maps a learning segment to its run, candidates and summary files and moves typed records between
 * disk and memory. A segment id becomes a file id through learning_file_id, and the path helpers
 * build on that. Loading gives an empty result for a missing file and an error for an unreadable
 * or malformed one. Saving creates the folder first, then writes the whole file while the data
 * folder is held. Operations that read, change and write back keep a lock across all three steps;
 * where the memory-learning lock is used, it is taken before the data folder's.
 */
#include "veziz_avovaz/learning/store.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "core/paths.hpp"
#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "memory/learning_lock.hpp"
#include "memory/storage.hpp"

namespace dovize::veziz_avovaz {

namespace {

// Message texts differ between platforms, so the number is kept beside them: code 13 ends in "(os
// error 13)".
std::string os_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Whether the file exists; an entry that cannot be examined counts as absent.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// The stems of the folder's entries named "<stem>.json" (extension compared
// exactly), in listing order; entries that cannot be read are skipped.
Result<std::vector<std::string>> json_stems(const fs::path& folder) {
  // The iterator reports through `ec` instead of throwing. A folder that cannot be opened is an
  // error; a failure while stepping ends the loop, and the stems gathered so far are returned.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(os_text(ec));
  std::vector<std::string> stems;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Only the part after the last dot counts: "a.b.json" gives the stem "a.b", while a file named
    // just ".json" has no extension and is passed over.
    if (p.extension() != ".json") continue;
    std::string stem = p.stem().string();
    if (!unicode::is_valid_utf8(stem)) continue;
    stems.push_back(std::move(stem));
  }
  return stems;
}

// A whole file of the data folder `data_dir`, written under its write lock.
Status write_whole(const fs::path& data_dir, const fs::path& path, std::string_view bytes) {
  // `folder` keeps the hold until the function returns, so it covers the whole write.
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir));
  return write_file_atomic(path, bytes);
}

Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  create_private_dir(dir, ec);
  if (ec) return err(os_text(ec));
  return ok_status();
}

// The blank statuses read as "reinforcing"; repeated applied note candidates
// keep their last occurrence.
void normalise_loaded(std::vector<VezizAvovazLearningCandidate>& candidates) {
  retain_supported_candidates(candidates);
  for (auto& c : candidates)
    if (unicode::trim(c.status).empty()) c.status = "reinforcing";
  std::set<std::string> seen;
  std::vector<bool> keep(candidates.size(), true);
  // Walks from the end so that the first sighting of a key is its latest entry. With applied notes
  // keyed A, B, A, index 2 claims A and index 0 is dropped. The test comes before the decrement,
  // so the unsigned index stops at 0 and an empty list is not entered.
  for (std::size_t i = candidates.size(); i-- > 0;) {
    const auto& c = candidates[i];
    if (c.type != "knowledge_note" || c.status != "applied") continue;
    auto key = knowledge_candidate_key(c);
    // Without a key there is nothing to compare, so the candidate is kept.
    if (!key) continue;
    if (!seen.insert(*key).second) keep[i] = false;
  }
  // The survivors are collected front to back, which keeps their order in the file.
  std::vector<VezizAvovazLearningCandidate> kept;
  kept.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (keep[i]) kept.push_back(std::move(candidates[i]));
  candidates = std::move(kept);
}

}  // namespace

std::string learning_file_id(std::string_view segment_id) { return memory::episode_file_stem(segment_id); }

fs::path run_path(const fs::path& data_dir, std::string_view file_id) {
  return learning_dir(data_dir) / "runs" / (std::string(file_id) + ".json");
}
fs::path candidates_path(const fs::path& data_dir, std::string_view file_id) {
  return learning_dir(data_dir) / "candidates" / (std::string(file_id) + ".json");
}
fs::path summary_path(const fs::path& data_dir, std::string_view file_id) {
  return memory::episode_summary_path(data_dir, file_id);
}
std::string summary_uri(std::string_view file_id) { return "recall://summary/" + std::string(file_id) + ".md"; }

std::optional<std::string> knowledge_candidate_key(const VezizAvovazLearningCandidate& c) {
  if (!c.target_document) return std::nullopt;
  const std::string_view target = unicode::trim(*c.target_document);
  if (target.empty()) return std::nullopt;
  std::string_view second = target;
  // The section title wins over the title, and blank ones are passed over. Target "n.md" with a
  // blank section and title "Plan" gives "n.md::Plan"; with neither it gives "n.md::n.md".
  for (const auto* field : {&c.section_title, &c.title}) {
    if (!*field) continue;
    const std::string_view t = unicode::trim(**field);
    if (!t.empty()) {
      second = t;
      break;
    }
  }
  return std::string(target) + "::" + std::string(second);
}

std::string learning_run_file_text(const StoredLearningRun& run) { return json::to_text(run, json::Style::kPretty); }

std::string candidates_file_text(const std::vector<VezizAvovazLearningCandidate>& candidates) {
  CandidateDraft draft;
  draft.candidates = candidates;
  return json::to_text(draft, json::Style::kPretty);
}

Status save_learning_run(const fs::path& data_dir, std::string_view file_id, const StoredLearningRun& run) {
  const fs::path path = run_path(data_dir, file_id);
  if (auto st = ensure_dir(path.parent_path()); !st)
    return err("Failed to create Veziz Avovaz learning run dir: " + st.error());
  if (auto st = write_whole(data_dir, path, learning_run_file_text(run)); !st)
    return err("Failed to write Veziz Avovaz learning run: " + st.error());
  return ok_status();
}

Result<std::optional<StoredLearningRun>> load_learning_run(const fs::path& data_dir, std::string_view file_id) {
  const fs::path path = run_path(data_dir, file_id);
  // A missing file is a success without a value, so callers can tell "never run" from a file that
  // fails to read or parse.
  if (!file_exists(path)) return std::optional<StoredLearningRun>();
  auto text = read_file(path);
  if (!text) return err("Failed to read Veziz Avovaz learning run: " + text.error());
  auto run = json::from_text<StoredLearningRun>(*text);
  if (!run) return err("Failed to parse Veziz Avovaz learning run: " + run.error());
  return std::optional<StoredLearningRun>(std::move(*run));
}

Result<std::vector<VezizAvovazLearningCandidate>> load_candidates(const fs::path& path) {
  if (!file_exists(path)) return std::vector<VezizAvovazLearningCandidate>();
  auto text = read_file(path);
  if (!text) return err("Failed to read Veziz Avovaz candidates: " + text.error());
  auto draft = json::from_text<CandidateDraft>(*text);
  if (!draft) return err("Failed to parse Veziz Avovaz candidates: " + draft.error());
  normalise_loaded(draft->candidates);
  return std::move(draft->candidates);
}

Status save_candidates(const fs::path& data_dir, std::string_view file_id,
                       std::vector<VezizAvovazLearningCandidate> candidates) {
  const fs::path path = candidates_path(data_dir, file_id);
  if (auto st = ensure_dir(path.parent_path()); !st)
    return err("Failed to create Veziz Avovaz candidates dir: " + st.error());
  CandidateDraft draft;
  draft.candidates = std::move(candidates);
  if (auto st = write_whole(data_dir, path, json::to_text(draft, json::Style::kPretty)); !st)
    return err("Failed to write Veziz Avovaz candidates: " + st.error());
  return ok_status();
}

Status supersede_applied_candidates(const fs::path& data_dir, std::string_view file_id) {
  const fs::path path = candidates_path(data_dir, file_id);
  if (!file_exists(path)) return ok_status();
  // Taken before the load and kept through the save. submit_dictionary_candidates appends under
  // the same lock, so its additions cannot be overwritten by an older copy read here.
  DOVIZE_TRY_ASSIGN(auto hold, memory::hold_learning_memory_write(data_dir));
  auto candidates = load_candidates(path);
  if (!candidates) return err(candidates.error());
  bool changed = false;
  for (auto& c : *candidates)
    if (c.status == "applied") {
      c.status = "superseded";
      changed = true;
    }
  // With nothing applied the file is left untouched, so the tidying done by load_candidates is not
  // written back either.
  if (!changed) return ok_status();
  return save_candidates(data_dir, file_id, std::move(*candidates));
}

Result<std::optional<std::string>> read_summary_body(const fs::path& path) {
  if (!file_exists(path)) return std::optional<std::string>();
  auto text = read_file(path);
  if (!text) return err("Failed to read Veziz Avovaz summary: " + text.error());
  std::string_view body = *text;
  if (body.starts_with("---")) {
    // The search starts at 3, just past the opening dashes, so an empty front matter "---\n---" is
    // closed at once. In "---\nid: 1\n---\nText" the match is at 9, and skipping its 4 characters
    // leaves "\nText", trimmed to "Text". Without a closing line the whole text is the body.
    const auto end = body.find("\n---", 3);
    if (end != std::string_view::npos) body = body.substr(end + 4);
  }
  return std::optional<std::string>(std::string(unicode::trim(body)));
}

void delete_learning_artefacts(const fs::path& data_dir, std::string_view segment_id) {
  const std::string id = learning_file_id(segment_id);
  for (const fs::path& path : {run_path(data_dir, id), summary_path(data_dir, id), candidates_path(data_dir, id)}) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and is removed.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    fs::remove(path, ec);
    if (ec) log::warn("[VezizAvovaz] Failed to delete session learning file path={}: {}", path.string(), os_text(ec));
  }
}

Status remove_segment_learning_files(const fs::path& data_dir, std::string_view segment_id) {
  delete_learning_artefacts(data_dir, segment_id);
  return ok_status();
}

Result<uint64_t> cleanup_stale_learning_runs(const fs::path& data_dir) {
  const fs::path folder = learning_dir(data_dir) / "runs";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return uint64_t{0};
  auto stems = json_stems(folder);
  if (!stems) return err("Failed to read Veziz Avovaz runs dir: " + stems.error());
  // Gives the run only when it can be read, parses and still has an unfinished status; a broken
  // file is passed over, not reported.
  auto stale = [&](const std::string& stem) -> std::optional<StoredLearningRun> {
    auto text = read_file(folder / (stem + ".json"));
    if (!text) return std::nullopt;
    auto run = json::from_text<StoredLearningRun>(*text);
    if (!run || (run->status != "learning" && run->status != "in_progress")) return std::nullopt;
    return std::move(*run);
  };
  // The folder is taken only when there is a run to mend.
  if (std::none_of(stems->begin(), stems->end(), [&](const std::string& stem) { return stale(stem).has_value(); }))
    return uint64_t{0};
  uint64_t repaired = 0;
  // No other process rewrites a run between its read and its write here.
  DOVIZE_TRY_ASSIGN(auto hold, hold_data_folder(data_dir));
  for (const std::string& stem : *stems) {
    // Read again now that the folder is held: a run that looked stale in the first pass may have
    // been finished or removed since, and is then left alone.
    auto run = stale(stem);
    if (!run) continue;
    const VezizAvovazLearningInputStats stats = run->input_stats.value_or(VezizAvovazLearningInputStats{});
    run->status = "failed";
    run->steps =
        build_learning_steps(stats, stats.frames_used, "failed", "pending", std::string(kInterruptedRunDetail), false);
    // save_learning_run takes the data folder again through write_whole, so this loop relies on
    // holds that can nest. A run that cannot be saved is logged and not counted, and the next one
    // is tried.
    if (auto st = save_learning_run(data_dir, stem, *run); !st) {
      log::warn("[VezizAvovaz] Startup cleanup of stale learning run failed stem={}: {}", stem, st.error());
      continue;
    }
    ++repaired;
  }
  if (repaired > 0) log::info("[VezizAvovaz] Cleaned up {} stale learning runs at startup", repaired);
  return repaired;
}

Result<std::optional<std::string>> find_alternate_learning_id(const fs::path& data_dir,
                                                              const std::vector<std::string>& event_ids,
                                                              std::string_view exclude) {
  if (event_ids.empty()) return std::optional<std::string>();
  const fs::path folder = learning_dir(data_dir) / "candidates";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::optional<std::string>();
  auto stems = json_stems(folder);
  if (!stems) return err("Failed to read Veziz Avovaz candidates dir: " + stems.error());
  // The set holds views into `event_ids`, which must stay unchanged while it is in use.
  const std::set<std::string_view> wanted(event_ids.begin(), event_ids.end());
  std::optional<std::string> best;
  uint64_t best_score = 0;
  for (const std::string& stem : *stems) {
    if (stem == exclude) continue;
    auto candidates = load_candidates(folder / (stem + ".json"));
    // One unreadable candidates file does not stop the search.
    if (!candidates) continue;
    uint64_t score = 0;
    // Counts citations, not distinct events: two candidates that both cite the same wanted event
    // score 2.
    for (const auto& c : *candidates)
      for (const auto& id : c.evidence_ids)
        if (wanted.contains(id)) ++score;
    if (score == 0) continue;
    // On equal scores the smaller stem wins, so the answer does not depend on the listing order.
    // Scores a=3, b=3, c=2 give "a" whichever is listed first.
    if (score > best_score || (score == best_score && best && stem < *best)) {
      best = stem;
      best_score = score;
    }
  }
  return best;
}

}  // namespace dovize::veziz_avovaz
