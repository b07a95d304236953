// The CTC family of on-device recognisers (SenseVoice small): loading a
// session, the four model inputs, greedy CTC decoding and the clean-up of the
// decoded text.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asr/local/onnx_adapter.hpp"

namespace dovize::asr {

// The loaded model: one inference session, one recognition at a time.
struct SenseVoiceModel {
  std::mutex lock;
  std::shared_ptr<ort::Session> session;
};

Result<std::unique_ptr<StreamingAsrSession>> load_sensevoice_model(LocalAsrEngine& engine,
                                                                   const LocalModelOptions& options,
                                                                   const std::string& model_id,
                                                                   const std::filesystem::path& folder,
                                                                   const std::filesystem::path& model_path);

// Token tables from the text of `tokens.json` / `tokens.txt`.
Result<TokenTable> parse_tokens_json(const std::string& text);
Result<TokenTable> parse_tokens_txt(const std::string& text);

// The model's language input for a language setting.
int32_t sensevoice_language_id(const std::optional<std::string>& language);

// Greedy CTC decoding of scores laid out [frames][vocab] (batch item 0).
Result<std::string> ctc_greedy_decode_scores(const float* scores, size_t frames, size_t vocab,
                                             const LocalModelOptions& options, const TokenTable& tokens);
// The same from the model's outputs (first output, three dimensions).
Result<std::string> ctc_greedy_decode(const std::vector<ort::Value>& outputs, const LocalModelOptions& options,
                                      const TokenTable& tokens);
std::string filter_special_tokens(std::string text, const LocalModelOptions& options);

}  // namespace dovize::asr
