/*
 * Registers the history commands and holds the bodies that other code can call directly. A handler
 * typically resolves the data folder, calls into the store, the kept takes or a file reader, and
 * turns the result into JSON; an error on the way ends the handler and becomes its answer. Listing
 * has to combine two sources, the document and the takes kept outside it, while delete and clear
 * leave that to kept_takes(). Audio and screenshots share one reader, which confines the requested
 * path to the data folder.
 */
#include "history/commands.hpp"

#include "core/atomic_file.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "agent/run_persist.hpp"
#include "history/kept_takes.hpp"
#include "history/record_files.hpp"
#include "history/recordings.hpp"
#include "history/retry.hpp"
#include "history/writers.hpp"
#include "history/transcription_output.hpp"
#include "platform/focus_info_json.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace dovize::history {

namespace fs = std::filesystem;
using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
using commands::arg::optional;
using commands::arg::required;

namespace {

// A command answer that keeps the key order of the compact text.
Json answer_of(const std::string& compact) { return Json::parse(compact); }

// lstat() does not follow links, so a link with a missing target counts as existing. Any failure
// of the call counts as absent.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<std::vector<std::uint8_t>> decode_bytes(CommandContext& c, const std::string& key) {
  auto bytes = json::from_value<std::vector<std::uint8_t>>(c.value(key));
  if (!bytes.ok()) return err(c.invalid_arg(key, bytes.error()));
  return std::move(*bytes);
}

// Optional arguments that were not given stay empty. A token usage or focus info that is present
// but does not decode refuses the whole request, with an error naming the argument.
Result<NewTranscription> decode_new_transcription(CommandContext& c) {
  NewTranscription n;
  n.text = c.str("text");
  n.original_text = c.opt_str("originalText");
  n.normalized_text = c.opt_str("normalizedText");
  n.ai_corrected_text = c.opt_str("aiCorrectedText");
  if (auto usage = c.opt_value("aiTokenUsage")) {
    auto decoded = json::from_value<TokenUsage>(*usage);
    if (!decoded.ok()) return err(c.invalid_arg("aiTokenUsage", decoded.error()));
    n.ai_token_usage = *decoded;
  }
  n.ai_duration_ms = c.opt_u64("aiDurationMs");
  n.ai_model = c.opt_str("aiModel");
  n.asr_provider = c.opt_str("asrProvider");
  n.asr_model = c.opt_str("asrModel");
  n.asr_duration_ms = c.opt_u64("asrDurationMs");
  if (auto focus = c.opt_value("focusInfo")) {
    auto decoded = focus_info_from_json(*focus);
    if (!decoded.ok()) return err(c.invalid_arg("focusInfo", decoded.error()));
    n.focus_info = *decoded;
  }
  n.record_type = c.opt_str("recordType");
  n.voice_instruction = c.opt_str("voiceInstruction");
  n.screenshot_path = c.opt_str("screenshotPath");
  n.agent_run_id = c.opt_str("agentRunId");
  return n;
}

Result<Json> open_folder(const platform::AppHandle& app, const fs::path& folder, std::string_view failure) {
  if (auto opened = app.shell().open_path(folder.string()); !opened.ok())
    return err(std::string(failure) + opened.error());
  return Json(nullptr);
}

}  // namespace

Status delete_transcription_in(const fs::path& data_dir, std::string_view id) {
  return kept_takes().remove(data_dir, id);
}

Status clear_transcriptions_in(const fs::path& data_dir) { return kept_takes().clear(data_dir, clear_document); }

// With nothing kept outside the document, the store's own answer text is returned. Otherwise the
// list is put together anew: for a document of A, B, C, takes B', D, E and a pending removal of C,
// the first loop gives A, B' and the second puts the rest in front, so the answer is D, E, A, B'.
Result<std::shared_ptr<const std::string>> history_list_text(const fs::path& data_dir) {
  auto listed = kept_takes().listed(data_dir);
  if (listed.empty()) return transcriptions_answer_text(data_dir);
  // Beside takes not folded yet or removals waiting for the folder: the
  // document's records as the kept ones stand, the others in front.
  DOVIZE_TRY_ASSIGN(auto store, load_transcriptions_in(data_dir));
  // The pointers lead into `listed.takes`, which must not grow or shrink while this map is in use.
  std::map<std::string, TranscriptionRecord*, std::less<>> kept;
  for (auto& take : listed.takes) {
    // The paths are collected only for a take that lists none, so a list already filled stands.
    if (take.screenshot_paths.empty())
      take.screenshot_paths = collect_screenshot_paths(data_dir, take.screenshot_path, take.agent_run_id);
    kept.emplace(take.id, &take);
  }
  TranscriptionStore shown;
  shown.version = store.version;
  for (auto& record : store.records) {
    if (listed.removed.contains(record.id)) continue;
    if (auto at = kept.find(record.id); at != kept.end()) {
      // The take's version replaces the document's at the same position. Erasing it leaves in
      // `kept` only the takes the document does not have.
      record = *at->second;
      kept.erase(at);
    }
    shown.records.push_back(std::move(record));
  }
  // Walking backwards while pushing to the front keeps the takes in their listed order: E goes in
  // first, then D before it.
  for (auto take = listed.takes.rbegin(); take != listed.takes.rend(); ++take)
    if (kept.contains(take->id)) shown.records.push_front(std::move(*take));
  return std::make_shared<const std::string>(store_compact_text(shown));
}

// A path that is missing, cannot be resolved or leads outside the data folder gets the same "not
// found" text, with the argument as it was given. The read failure text is used only once the path
// has been accepted.
Result<std::string> read_data_file(const fs::path& data_dir, std::string_view argument, const MediaTexts& texts) {
  const std::string not_found = std::string(texts.not_found) + std::string(argument);
  // An absolute argument replaces `data_dir` in this join, so the join alone confines nothing; the
  // comparison below does.
  const fs::path candidate = data_dir / fs::path(std::string(argument));
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return err(not_found);
  std::error_code ec;
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return err(not_found);
  // The root is resolved as well, since a data folder reached through a link would otherwise never
  // match the resolved file.
  const fs::path root = fs::canonical(data_dir, ec);
  if (ec) return err(not_found);
  // Component-wise prefix test on the resolved paths.
  auto r = resolved.begin();
  // With root /d, the argument "../x" resolves to /x and fails at "x" against "d". /d2/a fails
  // too, though a plain string comparison would take "/d" for its prefix. `r` is tested for its
  // end first, as the resolved path may have fewer components than the root.
  for (auto d = root.begin(); d != root.end(); ++d, ++r)
    if (r == resolved.end() || *r != *d) return err(not_found);
  auto bytes = read_file(resolved);
  if (!bytes.ok()) return err(std::string(texts.read_failure) + bytes.error());
  return std::move(*bytes);
}

void register_commands(commands::CommandTable& t, HistoryShell shell) {
  using commands::must;
  // The answer is the kept compact text of the history, built again only
  // after the document changed.
  must(t.add_text("get_transcriptions", RunMode::task, {},
                  [](CommandContext&) -> Result<std::shared_ptr<const std::string>> {
                    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
                    return history_list_text(data_dir);
                  }));

  // What the usage events report of the history, summed where the records
  // are kept, so that no page fetches the whole history for a sum.
  must(t.add("get_transcription_totals", RunMode::task, {}, [](CommandContext&) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    DOVIZE_TRY_ASSIGN(auto totals, transcription_totals_in(data_dir));
    Json out = Json::object();
    out["total_duration_ms"] = totals.total_duration_ms;
    return out;
  }));

  must(t.add("save_transcription", RunMode::task,
             {required("text", ArgType::string), required("audioData", ArgType::array),
              optional("originalText", ArgType::string), optional("normalizedText", ArgType::string),
              optional("aiCorrectedText", ArgType::string), optional("aiTokenUsage", ArgType::object),
              optional("aiDurationMs", ArgType::u64), optional("aiModel", ArgType::string),
              optional("asrProvider", ArgType::string), optional("asrModel", ArgType::string),
              optional("asrDurationMs", ArgType::u64), optional("focusInfo", ArgType::object),
              optional("recordType", ArgType::string), optional("voiceInstruction", ArgType::string),
              optional("screenshotPath", ArgType::string), optional("agentRunId", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               // Both decodings come before the save, so a malformed argument leaves nothing
               // stored. The audio is checked first, and its error wins when both are bad.
               DOVIZE_TRY_ASSIGN(auto audio, decode_bytes(c, "audioData"));
               DOVIZE_TRY_ASSIGN(auto request, decode_new_transcription(c));
               DOVIZE_TRY_ASSIGN(auto record, save_transcription_record(request, audio));
               return answer_of(record_compact_text(record));
             }));

  must(t.add("delete_transcription", RunMode::task, {required("id", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               DOVIZE_TRY(delete_transcription_in(data_dir, c.str("id")));
               return Json(nullptr);
             }));

  must(t.add("clear_transcriptions", RunMode::task, {}, [](CommandContext&) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    DOVIZE_TRY(clear_transcriptions_in(data_dir));
    return Json(nullptr);
  }));

  must(t.add("get_recording_audio", RunMode::task, {required("audioFile", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               DOVIZE_TRY_ASSIGN(auto bytes, read_data_file(data_dir, c.str("audioFile"),
                                                            {"Audio file not found: ", "Failed to read audio file: "}));
               // The bytes become a JSON array of numbers, one for each byte; going through
               // std::uint8_t makes a byte 0xFF read 255 and not -1.
               return Json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
             }));

  must(t.add("get_screenshot_image", RunMode::task, {required("screenshotPath", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               DOVIZE_TRY_ASSIGN(auto bytes, read_data_file(data_dir, c.str("screenshotPath"),
                                                            {"Screenshot not found: ", "Failed to read screenshot: "}));
               return Json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
             }));

  must(t.add("get_agent_run", RunMode::task, {required("runId", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               const std::string run_id = c.str("runId");
               // The id is checked before the data folder is even looked up, so a malformed one
               // never reaches the loader.
               if (!agent::is_valid_agent_run_id(run_id)) return err(std::string(agent::kInvalidRunIdText));
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               // This is the reader in the agent namespace, not history::load_agent_run(); its
               // result is written out again by write_run_record(), so the answer is not the
               // file's raw text.
               DOVIZE_TRY_ASSIGN(auto run, agent::load_agent_run(data_dir, run_id));
               return answer_of(agent::write_run_record(run));
             }));

  must(t.add("open_recordings_dir", RunMode::task, {}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    const fs::path folder = data_dir / "recordings";
    log::info("Opening recordings directory: {}", folder.string());
    // The folder is made only when nothing has that name. An existing entry, a link included, is
    // left as it is and passed to the shell.
    if (!exists_no_follow(folder)) DOVIZE_TRY(ensure_recordings_dir(data_dir));
    return open_folder(c.app(), folder, "Failed to open recordings directory: ");
  }));

  must(t.add("open_recordings_parent_dir", RunMode::task, {}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    // Here the recordings folder is ensured on every call, though the folder opened is its parent.
    DOVIZE_TRY(ensure_recordings_dir(data_dir));
    log::info("Opening recordings parent directory: {}", data_dir.string());
    return open_folder(c.app(), data_dir, "Failed to open recordings parent directory: ");
  }));

  // Of the shell only `notify` is passed on, and only the retry uses it; with the default
  // HistoryShell it is an empty function.
  register_retry_command(t, RetryShell{shell.notify});
}

}  // namespace dovize::history
