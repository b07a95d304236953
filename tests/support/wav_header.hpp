// Test helper: the 44-byte header of a mono 16-bit PCM WAV, as the capture
// writes it, for `data_bytes` bytes of samples at `rate` Hz.
#pragma once

#include <cstdint>
#include <string>

namespace dovize::testing {

inline std::string pcm16_mono_wav_header(std::uint32_t rate, std::uint32_t data_bytes) {
  std::string out;
  auto le = [&](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  out += "RIFF";
  le(36 + data_bytes, 4);
  out += "WAVEfmt ";
  le(16, 4);        // the format chunk's size
  le(1, 2);         // PCM
  le(1, 2);         // one channel
  le(rate, 4);      // samples a second
  le(rate * 2, 4);  // bytes a second
  le(2, 2);         // bytes a sample
  le(16, 2);        // bits a sample
  out += "data";
  le(data_bytes, 4);
  return out;
}

}  // namespace dovize::testing
