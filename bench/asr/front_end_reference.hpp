// The feature front end as it stood before its single pass over the samples:
// the yardstick its benchmark times the current one against. The two must
// give the same values, bit for bit, for the same random values.
#pragma once

#include <cstdint>
#include <span>

#include "asr/local/sensevoice_features.hpp"

namespace dovize::asr::reference {

FeatureMatrix compute_fbank_lfr(std::span<const int16_t> samples, uint32_t sample_rate, DitherSource& dither);

}  // namespace dovize::asr::reference
