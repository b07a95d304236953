// The registry entry of Alibaba Cloud recognition ("aliyun_qwen"): live
// sessions through Fun-ASR realtime or Qwen realtime by the model.
#pragma once

#include "asr/cloud/live_providers.hpp"

namespace dovize::asr::cloud {

class AliyunProvider : public CloudAsrProvider {
 public:
  explicit AliyunProvider(LiveProviderOptions options = {});
  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request) override;

 private:
  LiveProviderOptions options_;
};

}  // namespace dovize::asr::cloud
