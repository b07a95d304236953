// The run store: one record file per agent run in the data folder's
// `agent_runs` ("<run id>.json", 0600, folder 0700), the run id, and the
// only later change ever made to a record, the reply-bundle delivery outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/run_record.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace dovize::agent {

inline constexpr std::string_view kInvalidRunIdText = "Invalid Agent run id";
inline constexpr std::string_view kDeliveryOutcomeEvent = "reply_bundle_delivery_outcome";

// "run_" + Unix milliseconds (0 before 1970) + "_" + 8 lower-case hex digits.
using RandomU32 = std::function<std::uint32_t()>;
std::string new_agent_run_id();
std::string new_agent_run_id(const Clock& clock, const RandomU32& random);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits.
std::string format_created_at(std::chrono::system_clock::time_point t);

// At least 4 characters, "run_" first, only ASCII letters, digits, "_" and "-".
bool is_valid_agent_run_id(std::string_view run_id);

// The folder of the run records in the data folder: its name, and where it is.
inline constexpr std::string_view kAgentRunsFolder = "agent_runs";
std::filesystem::path agent_runs_dir(const std::filesystem::path& data_dir);

// agent_runs/<run id>.json; the caller has checked the id.
std::filesystem::path agent_run_path(const std::filesystem::path& data_dir, std::string_view run_id);

// A record is saved without waiting for the data folder: while another
// program holds it, the record is kept beside its place as
// agent_runs/<run id>.kept.json (whole, synced) and put in place once the
// folder is free. Reads, the delivery update and the removal take the kept
// record as the record.
inline constexpr std::string_view kKeptRunSuffix = ".kept.json";
std::filesystem::path kept_agent_run_path(const std::filesystem::path& data_dir, std::string_view run_id);
// Puts every kept record of `data_dir` in place when the folder is free;
// the folder's busy error (data_folder_busy) while it is held.
Status place_kept_agent_runs(const std::filesystem::path& data_dir);
// A thread that puts the kept records in place: those a run before left, at
// once, and each one kept later, as soon as the folder frees (tried every
// kKeptRunRetry while it is held). It stops and is joined when the answer
// goes.
inline constexpr std::chrono::milliseconds kKeptRunRetry{500};
std::shared_ptr<void> start_placing_kept_agent_runs(const std::filesystem::path& data_dir);

// Number of assistant messages in a conversation.
std::uint32_t count_assistant_messages(const std::vector<nlohmann::json>& conversation);

// Writes the record (kept while another program holds the folder); a
// failure is logged and answered ("Failed to write run sidecar <path>:
// <cause>", ...), and then no record exists under the id.
Status save_agent_run(const std::filesystem::path& data_dir, const AgentRunDetail& run);

// Errors: "Invalid Agent run id", "无法读取 Agent 链路记录: " + cause,
// "Agent 链路记录格式错误: " + parse error.
Result<AgentRunDetail> load_agent_run(const std::filesystem::path& data_dir, std::string_view run_id);

// Removes one record (and its kept one) when it is there; a malformed id
// does nothing.
void delete_agent_run(const std::filesystem::path& data_dir, std::string_view run_id);

// Removes `agent_runs` with everything in it.
void clear_agent_runs(const std::filesystem::path& data_dir);

// Replaces the record's "reply_bundle_delivery_outcome" event (one, last).
// `rename_file` replaces the rename step in tests.
Status update_agent_run_delivery(const std::filesystem::path& data_dir, std::string_view run_id, bool failed,
                                 std::uint64_t attachment_count, bool text_ready,
                                 int (*rename_file)(const char*, const char*) = nullptr);

}  // namespace dovize::agent
