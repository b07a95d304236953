// Recognition through the application's recognition front: batch
// transcription of a finished recording and live sessions, with the
// dictation session's hooks installed in the front.
#pragma once

#include "asr/front/front_services.hpp"
#include "recording/services.hpp"

namespace dovize::recording {

class FrontRecognition final : public SessionRecognition {
 public:
  FrontRecognition(std::shared_ptr<asr::FrontServices> front, std::shared_ptr<config::AppState> state);

  Task<Result<asr::BatchOutcome>> recognise_batch(BatchRequest request) override;
  StreamingStart open_streaming(std::shared_ptr<audio::LiveAudioChannel> chunks, config::AppConfig settings,
                                std::optional<std::string> session_token, config::Cell<Samples> audio_tap) override;
  bool provider_streams(const config::AppConfig& settings, const std::optional<std::string>& token) override;
  std::pair<std::optional<std::string>, std::optional<std::string>> active_asr_model_name(
      const config::AppConfig& settings) override;
  bool local_model_ready(const config::AppConfig& settings) override;

 private:
  std::shared_ptr<asr::FrontServices> front_;
  std::shared_ptr<config::AppState> state_;
};

}  // namespace dovize::recording
