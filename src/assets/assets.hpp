// Files built into the program.
#pragma once

#include <cstdint>
#include <span>

namespace dovize::assets {

// The built-in test clip: a 48 kHz mono 16-bit WAV file of synthetic speech
// (3.528 s), played by the settings page and used by the speed test.
std::span<const uint8_t> test_clip_wav();

}  // namespace dovize::assets
