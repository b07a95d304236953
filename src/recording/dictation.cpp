/*
 * Builds the dictation session, wires its parts together and answers the two state reads. The
 * parts share one session context and work on its slots, so the wiring in create has to be
 * complete before the session is used. Destruction shuts the context down first, while the parts
 * still exist.
 */
#include "recording/dictation.hpp"

#include "core/log.hpp"

namespace dovize::recording {

// The base refers to the context before context_ takes over the pointer; the object itself does
// not move, so that reference stays valid.
Dictation::Dictation(std::unique_ptr<SessionContext> context)
    : SessionPart(*context),
      context_(std::move(context)),
      notices_(cx_),
      records_(cx_),
      timeout_(cx_, records_),
      voice_input_(cx_, records_, notices_),
      assistant_(cx_, records_, timeout_),
      recognition_(cx_, records_, notices_, timeout_, voice_input_, assistant_),
      cancel_(cx_, records_, timeout_, recognition_) {}

// A shared_ptr must own the session before the hooks are made, since they and the context's owner
// are given that pointer.
std::shared_ptr<Dictation> Dictation::create(SessionServices services) {
  auto d = std::shared_ptr<Dictation>(new Dictation(std::make_unique<SessionContext>(std::move(services))));
  d->cx_.owner = d;
  d->sides_ = make_dictation_hooks(d, d->cx_, d->records_, d->notices_, d->recognition_);
  d->recognition_.set_effects(d->sides_.effects);
  // Takes kept while another program holds the data folder: the user hears
  // why the history does not show them yet (the text itself never waits),
  // and, once it does, that they are in.
  auto tell = [ui = d->svc_.ui](std::string kind, std::string_view message) {
    (void)ui->position_overlay();
    if (auto shown = ui->show_notification_at_overlay(kind, std::string(message)); !shown.ok())
      log::warn("[VoiceInput] Failed to show the history's {} notice: {}", kind, shown.error());
  };
  d->svc_.history->on_history_waiting([tell] { tell(std::string(kHistoryWaitingKind), kHistoryWaitingNotice); });
  d->svc_.history->on_history_waiting_over([tell] { tell(std::string(kHistorySavedKind), kHistorySavedNotice); });
  return d;
}

Dictation::~Dictation() { cx_.shutdown(); }

// A recording outranks processing: with both flags up the answer is "recording".
std::string Dictation::recording_status() const {
  if (s_->is_recording->load()) return "recording";
  if (s_->is_processing->load()) return "processing";
  return "idle";
}

std::string Dictation::recording_mode_name() const {
  switch (s_->recording_mode->get()) {
    case RecordingMode::PressHold:
      return "PressHold";
    case RecordingMode::Toggle:
      return "Toggle";
    case RecordingMode::None:
      break;
  }
  return "None";
}

}  // namespace dovize::recording
