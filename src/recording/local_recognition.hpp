// Recognition over the on-device engine: a finished recording recognised as
// one local session and handed to the pipeline. Cloud providers have no
// client here: their recognition fails with "Unsupported cloud ASR
// provider: {id}" (the audio is kept in an error record).
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "recording/services.hpp"

namespace dovize::recording {

class LocalRecognition final : public SessionRecognition {
 public:
  explicit LocalRecognition(std::shared_ptr<config::AppState> state);
  ~LocalRecognition() override;

  Task<Status> batch_asr_dispatch(BatchRequest request, PipelineFn pipeline) override;
  Task<std::variant<StreamingResult, StreamingFailure>> cloud_streaming_session(
      std::shared_ptr<audio::LiveAudioChannel> chunks, StreamingAsrRequest request, config::Cell<Samples> audio_tap,
      StopReceiver stop) override;
  std::pair<std::optional<std::string>, std::optional<std::string>> active_asr_model_name(
      const config::AppConfig& settings) override;
  bool local_model_ready(const config::AppConfig& settings) override;

 private:
  std::shared_ptr<config::AppState> state_;
  boost::asio::thread_pool pool_;
};

}  // namespace dovize::recording
