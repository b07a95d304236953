// The transducer family of on-device recognisers (Parakeet TDT): a
// preprocessor, an encoder and a decoder-joint network stepped once per
// emitted token.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/local/onnx_adapter.hpp"

namespace dovize::asr {

using ParakeetVocab = std::map<uint64_t, std::string>;

// The mutex makes this struct neither copyable nor movable, so it is built in place and handed on
// by pointer. The sessions start null and must be set before they are dereferenced for the
// functions below, which take plain references.
struct ParakeetModel {
  std::mutex lock;
  std::shared_ptr<ort::Session> encoder;
  std::shared_ptr<ort::Session> decoder_joint;
  std::shared_ptr<ort::Session> preprocessor;
};

inline constexpr size_t kParakeetSymbolLimit = 10;
// Comes to 1280 values.
inline constexpr size_t kParakeetStateSize = 2 * 1 * 640;

struct LoadedVocab {
  std::shared_ptr<const ParakeetVocab> vocab;
  uint64_t blank_id = 0;
};

// Dense [batch][rows][cols] floats.
struct Dense3 {
  // The dimensions multiply out to values.size(). With shape [1, 4, 3], element [0][2][1] is value
  // (0 * 4 + 2) * 3 + 1 = 7.
  std::vector<int64_t> shape;  // three dimensions
  std::vector<float> values;
};

Result<std::unique_ptr<StreamingAsrSession>> load_parakeet_model(LocalAsrEngine& engine,
                                                                 const LocalModelOptions& options,
                                                                 const std::string& model_id,
                                                                 const std::filesystem::path& folder);
Result<LoadedVocab> load_parakeet_vocab(const std::filesystem::path& path);
Result<LoadedVocab> parse_parakeet_vocab(const std::string& text);

std::vector<float> prepare_parakeet_audio(std::span<const int16_t> samples, uint32_t sample_rate);
Result<Dense3> run_parakeet_preprocessor(const ort::Session& session, std::vector<float> waveform);
// Time-major encoder frames: shape [batch, frames, hidden].
Result<Dense3> run_parakeet_encoder(const ort::Session& session, Dense3 features);
// Expects the time-major frames of run_parakeet_encoder, not the preprocessor's output, although
// both are a Dense3. The last two parameters have the same type, so swapping them compiles without
// a word.
Result<std::vector<uint64_t>> greedy_transducer_decode(const ort::Session& decoder_joint, const Dense3& encoder,
                                                       uint64_t blank_id, size_t vocab_size, size_t symbol_limit);
std::string decode_parakeet_tokens(const std::vector<uint64_t>& ids, const ParakeetVocab& vocab);

}  // namespace dovize::asr
