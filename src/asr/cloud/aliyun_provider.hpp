// The registry entry of Alibaba Cloud recognition ("aliyun_qwen"): live
// sessions through Fun-ASR realtime or Qwen realtime by the model, and
// finished recordings through the flash request or replayed sessions.
#pragma once

#include "asr/cloud/live_providers.hpp"

namespace dovize::asr::cloud {

class AliyunProvider : public CloudAsrProvider {
 public:
  explicit AliyunProvider(LiveProviderOptions options = {});
  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request) override;
  // Runs the recorded path on the recognisers' own runtime and waits for it
  // (the front calls it on its blocking pool).
  Result<std::string> recognise_recorded(const RecordedAudioRequest& request) override;

 private:
  LiveProviderOptions options_;
};

}  // namespace dovize::asr::cloud
