// The history records the session's slots hold: the protected record of a
// dictation (the one written at its stop, or for its retry), and the records
// written at a take's stop that the windows were not told of yet
// (TakeRecords). Each ending of a take settles them here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "recording/session_context.hpp"

namespace dovize::recording {

class SlotRecords : SessionPart {
 public:
  explicit SlotRecords(SessionContext& cx) : SessionPart(cx) {}

  // Finalises the protected record (if any) as "empty"; false when there
  // was none.
  Task<bool> finalize_failed_or_empty_record(std::optional<std::uint64_t> asr_duration_ms,
                                             std::optional<std::string> provider, std::optional<std::string> model);
  // Finalises the record `id` as "empty" and announces it.
  Task<void> finalize_record_as_empty(std::string id, std::optional<std::uint64_t> asr_duration_ms,
                                      std::optional<std::string> provider, std::optional<std::string> model);
  // Finalises the protected record (if any) as a failed recognition with
  // `error`; false when there was none.
  Task<bool> finalize_protected_record_as_error(std::optional<std::uint64_t> asr_duration_ms, std::string error,
                                                std::optional<std::string> provider, std::optional<std::string> model);
  // Whether the windows hear of the finalised record `id` for the first
  // time ("transcription-added"): it was untold, and no longer is.
  bool first_told(const std::string& id);
  // Tells the windows of the finalised record `id`: "transcription-added"
  // (to the main window) when it was untold, else "transcription-updated".
  Task<void> tell_settled(const std::string& id, const Record& record);
  // Tells the windows of the untold record `id`, as written at its stop.
  Task<void> tell_untold(const std::string& id);
  // Removes the untold record `id` with its audio: its take ends in a way
  // that keeps no record. False when it was told of (or is not one).
  Task<bool> drop_untold(const std::string& id);
  // The same for the protected record, which then leaves its slot.
  Task<void> drop_untold_protected_record();
  // Removes the assistant records of takes up to `take` that no recognised
  // request took.
  Task<void> drop_untold_assistant_records(std::uint64_t take);
  // Removes the record `id` written at a take's stop (a failure is logged).
  Task<void> remove_take_record(const std::string& id);
};

}  // namespace dovize::recording
