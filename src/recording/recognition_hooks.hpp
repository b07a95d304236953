// The session as the recognition front reaches it (`asr::RecognitionHooks`)
// and the operations it settles a recognition's outcome through
// (`RecognitionEffects`): one object with both sides, over the session's
// context and parts. It outlives no session: every call that reaches the
// session first holds it through `owner`, and does nothing once it ended.
#pragma once

#include <memory>

#include "asr/front/front_hooks.hpp"
#include "recording/recognition.hpp"
#include "recording/recognition_outcome.hpp"
#include "recording/session_context.hpp"
#include "recording/session_notices.hpp"
#include "recording/slot_records.hpp"

namespace dovize::recording {

// The session's two sides of one object.
struct DictationSides {
  std::shared_ptr<asr::RecognitionHooks> front_hooks;
  RecognitionEffectsPtr effects;
};

DictationSides make_dictation_hooks(std::weak_ptr<const void> owner, SessionContext& cx, SlotRecords& records,
                                    SessionNotices& notices, Recognition& recognition);

}  // namespace dovize::recording
