// The normalisation every load applies to the `ai` section: missing parts
// completed, the split correction switches folded into one, retired model
// ids replaced, a managed coding-agent sign-in moved to its own provider and
// the input assistant following the correction provider. Pure apart from the
// switch log lines; applying it to its own result changes nothing.
#pragma once

#include "config/ai_config.hpp"

namespace dovize::config {

// The correction switches: split press-and-hold / toggle switches survive
// only as the global one (on only when all three were on, logged); an unset
// `enabled` without split switches is on; an unset `use_function_call` is on
// exactly for a custom `system_prompt`.
AiCorrectionSettings normalize_correction_switches(AiCorrectionSettings correction);

AiConfig migrate_ai_correction(AiConfig ai);

}  // namespace dovize::config
