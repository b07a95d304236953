#include "asr/cloud/aliyun_provider.hpp"

namespace dovize::asr::cloud {

AliyunProvider::AliyunProvider(LiveProviderOptions options)
    : CloudAsrProvider("aliyun_qwen"), options_(std::move(options)) {}

Task<Result<std::unique_ptr<StreamingAsrSession>>> AliyunProvider::connect(LiveConnectRequest r) {
  if (r.aliyun_kind == AliyunSessionKind::fun_asr_realtime) {
    FunAsrConnectArgs args;
    args.api_key = r.api_key;
    args.endpoint = r.endpoint;
    args.model = r.model;
    args.hotwords = r.terms;
    auto session = co_await fun_asr_connect(std::move(args), options_.fun_asr, options_.fun_asr_vocabulary, options_.ws);
    co_return session;
  }
  QwenRealtimeConnectArgs args;
  args.api_key = r.api_key;
  args.endpoint = r.endpoint;
  args.model = r.model;
  args.language = r.language;
  args.vad = r.vad;
  auto session = co_await qwen_realtime_connect(std::move(args), options_.qwen, options_.ws);
  co_return session;
}

}  // namespace dovize::asr::cloud
