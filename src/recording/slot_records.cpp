/*
 * Settles the history record of a take that ended without text or with an error, and tells the
 * windows. Two things steer it: the id in `protected_record_id`, and whether `take_records` still
 * lists the record as untold. An untold record is either announced as added or removed; one the
 * windows already know is updated.
 */
#include "recording/slot_records.hpp"

#include "core/log.hpp"
#include "history/store.hpp"

namespace dovize::recording {

namespace {
constexpr const char* kNoTextGenerated = "No text generated. You can retry.";
}  // namespace

// True means that there was a protected record to settle, not that the history accepted the
// change.
Task<bool> SlotRecords::finalize_failed_or_empty_record(std::optional<std::uint64_t> asr_duration_ms,
                                                        std::optional<std::string> provider,
                                                        std::optional<std::string> model) {
  // The id leaves the slot before the first wait, so a second finalizer running meanwhile finds
  // none and returns false.
  auto id = s_->protected_record_id->take();
  if (!id) co_return false;
  co_await finalize_record_as_empty(*id, asr_duration_ms, std::move(provider), std::move(model));
  co_return true;
}

// Asking uses the answer up: the untold entry is taken out, so call it only when the record is
// about to be announced.
bool SlotRecords::first_told(const std::string& id) { return cx_.take_records.take_untold(id).has_value(); }

// The first telling goes out as "transcription-added" and only if the main window exists; later
// ones go out as "transcription-updated" without that check.
Task<void> SlotRecords::tell_settled(const std::string& id, const Record& record) {
  if (first_told(id))
    co_await emit_if_main("transcription-added", record);
  else
    svc_.ui->emit("transcription-updated", record);
}

Task<void> SlotRecords::tell_untold(const std::string& id) {
  if (auto record = cx_.take_records.take_untold(id)) co_await emit_if_main("transcription-added", *record);
}

Task<void> SlotRecords::remove_take_record(const std::string& id) {
  auto job = [this, &id] { return svc_.history->remove_record(id); };
  if (auto removed = co_await blocking(job); !removed)
    log::warn("[Transcription] Failed to remove the record {} of a take that keeps none: {}", id, removed.error());
}

// True once the record was untold, even if its removal from the history failed, which is only
// logged.
Task<bool> SlotRecords::drop_untold(const std::string& id) {
  if (!cx_.take_records.take_untold(id)) co_return false;
  co_await remove_take_record(id);
  co_return true;
}

Task<void> SlotRecords::drop_untold_protected_record() {
  // The id is read, not taken, so that a record already told stays in the slot for a later
  // finalizer.
  auto id = s_->protected_record_id->get();
  if (!id || !co_await drop_untold(*id)) co_return;
  s_->protected_record_id->with([&](std::optional<std::string>& slot) {
    // The slot may have received another take's id during the removal; only the id that was
    // dropped is cleared.
    if (slot == id) slot.reset();
  });
}

Task<void> SlotRecords::drop_untold_assistant_records(std::uint64_t take) {
  for (const Record& record : cx_.take_records.take_untold_assistants_up_to(take))
    co_await remove_take_record(record_id(record));
}

Task<void> SlotRecords::finalize_record_as_empty(std::string id, std::optional<std::uint64_t> asr_duration_ms,
                                                 std::optional<std::string> provider,
                                                 std::optional<std::string> model) {
  // A take whose record the windows were not told of keeps none without text.
  if (co_await drop_untold(id)) co_return;
  FinalizeRequest req{id, kNoTextGenerated, "empty"};
  req.error_message = kNoTextGenerated;
  req.asr_duration_ms = asr_duration_ms;
  req.asr_provider = std::move(provider);
  req.asr_model = std::move(model);
  auto job = [this, req] { return svc_.history->finalize_voice_input_record(req); };
  auto r = co_await blocking(job);
  // A success may carry no record, and then no event is sent. "transcription-updated" fits without
  // asking first_told, since an untold record has already returned above.
  if (!r)
    log::warn("[VoiceInput] Failed to finalize protected voice input record {} as empty: {}", id, r.error());
  else if (*r)
    svc_.ui->emit("transcription-updated", **r);
}

// Unlike the empty case, an untold record is kept here: tell_settled announces it as added, now
// with its error.
Task<bool> SlotRecords::finalize_protected_record_as_error(std::optional<std::uint64_t> asr_duration_ms,
                                                           std::string error, std::optional<std::string> provider,
                                                           std::optional<std::string> model) {
  auto id = s_->protected_record_id->take();
  if (!id) co_return false;
  // The record's text gets the failure prefix, while `error_message` keeps the error as it was
  // passed in.
  FinalizeRequest req{*id, history::ensure_transcription_failed_prefix(error), "error"};
  req.error_message = error;
  req.asr_duration_ms = asr_duration_ms;
  req.asr_provider = std::move(provider);
  req.asr_model = std::move(model);
  auto finalize_record = [this, req] { return svc_.history->finalize_voice_input_record(req); };
  auto r = co_await blocking(finalize_record);
  // On failure the id is already out of the slot and no event is sent, so an untold record stays
  // untold; the result is still true.
  if (!r)
    log::warn("[VoiceInput] Failed to finalize protected voice input record {} as error: {}", *id, r.error());
  else if (*r)
    co_await tell_settled(*id, **r);
  co_return true;
}

}  // namespace dovize::recording
