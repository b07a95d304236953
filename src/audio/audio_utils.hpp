// WAV bytes of mono 16-bit recordings, chunking of long recordings for batch
// recognition, and joining of the texts recognised for the chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace dovize::audio {

// RIFF/WAVE, 44-byte header, integer PCM, mono, 16 bits at `sample_rate`.
Result<std::vector<uint8_t>> samples_to_wav(std::span<const int16_t> samples, uint32_t sample_rate);

struct DecodedWav {
  std::vector<int16_t> samples;  // interleaved when the file has several channels
  uint32_t sample_rate = 0;
  uint16_t channels = 1;
  uint16_t bits = 16;
};
// Only 16-bit files are accepted: "Expected 16-bit audio, got {bits}-bit".
Result<DecodedWav> wav_to_samples(std::span<const uint8_t> bytes);

// Chunks of chunk_seconds x sample_rate samples; a remainder shorter than 15 s
// lengthens the chunk before it. Both arguments must be positive.
std::vector<std::vector<int16_t>> split_audio_chunks(std::span<const int16_t> samples, uint32_t chunk_seconds,
                                                     uint32_t sample_rate);

// Joins chunk texts in chunk order: English with one space, Chinese and text
// after full-width punctuation without one.
std::string audio_utils_chunk_helper(std::vector<std::pair<int64_t, std::string>> chunks);

}  // namespace dovize::audio
