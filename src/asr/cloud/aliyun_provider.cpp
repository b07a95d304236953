/*
 * Opens live Aliyun sessions and transcribes finished recordings by handing each request to the
 * Fun-ASR or the Qwen connect coroutine. A live request goes straight to one of them by its kind.
 * A recording is brought to 48 kHz and spawned on a separate runtime, and the calling thread
 * blocks until it is joined. Both paths draw on options_, whose session opener for recordings is
 * filled in by the constructor.
 */
#include "asr/cloud/aliyun_provider.hpp"

#include "asr/cloud/paced_replay.hpp"
#include "asr/front/routing.hpp"

namespace dovize::asr::cloud {

namespace {

// Both parameters are taken by value so that the coroutine frame owns them: the opener lambda
// below returns the task at once, and references to its locals would dangle.
Task<Result<std::unique_ptr<StreamingAsrSession>>> open_fun_asr(FunAsrConnectArgs args, LiveProviderOptions o) {
  co_return co_await fun_asr_connect(std::move(args), o.fun_asr, o.fun_asr_vocabulary, o.ws);
}

Task<Result<std::unique_ptr<StreamingAsrSession>>> open_qwen(QwenRealtimeConnectArgs args, LiveProviderOptions o) {
  co_return co_await qwen_realtime_connect(std::move(args), o.qwen, o.ws);
}

}  // namespace

AliyunProvider::AliyunProvider(LiveProviderOptions options)
    : CloudAsrProvider("aliyun_qwen"), options_(std::move(options)) {
  // An opener supplied by the caller is kept; only an empty one is filled in.
  if (!options_.aliyun_recorded.open) {
    // The lambda captures a copy instead of this, so it can be copied and run without reference to
    // the provider.
    LiveProviderOptions o = options_;
    options_.aliyun_recorded.open =
        [o](AliyunSegmentSession how) -> Task<Result<std::unique_ptr<StreamingAsrSession>>> {
      if (how.fun_asr) {
        FunAsrConnectArgs args;
        args.api_key = std::move(how.api_key);
        args.endpoint = std::move(how.endpoint);
        args.model = std::move(how.model);
        args.hotwords = std::move(how.terms);
        return open_fun_asr(std::move(args), o);
      }
      QwenRealtimeConnectArgs args;
      args.api_key = std::move(how.api_key);
      args.endpoint = std::move(how.endpoint);
      args.model = std::move(how.model);
      args.language = std::move(how.language);
      args.vad = how.vad;
      return open_qwen(std::move(args), o);
    };
  }
}

Task<Result<std::unique_ptr<StreamingAsrSession>>> AliyunProvider::connect(LiveConnectRequest r) {
  if (r.aliyun_kind == AliyunSessionKind::fun_asr_realtime) {
    FunAsrConnectArgs args;
    args.api_key = r.api_key;
    args.endpoint = r.endpoint;
    args.model = r.model;
    args.hotwords = r.terms;
    auto session = co_await open_fun_asr(std::move(args), options_);
    co_return session;
  }
  QwenRealtimeConnectArgs args;
  args.api_key = r.api_key;
  args.endpoint = r.endpoint;
  args.model = r.model;
  args.language = r.language;
  args.vad = r.vad;
  auto session = co_await open_qwen(std::move(args), options_);
  co_return session;
}

Result<std::string> AliyunProvider::recognise_recorded(const RecordedAudioRequest& r) {
  AliyunRecordedArgs args;
  args.api_key = r.aliyun_key;
  args.language = r.language;
  args.terms = r.dictionary_terms;
  // Without a config, endpoint and model keep the defaults of AliyunRecordedArgs.
  if (r.config) {
    args.endpoint = r.config->asr.aliyun.endpoint;
    args.model = r.config->asr.aliyun.model;
  }
  // The body assumes 48 kHz; a recording at another rate is brought there.
  std::vector<int16_t> samples = r.sample_rate == 48000 ? std::vector<int16_t>(r.samples.begin(), r.samples.end())
                                                        : resample_pcm16(r.samples, r.sample_rate, 48000);
  // Taken before samples is moved from in the next statement. It counts the samples after
  // resampling, so 480000 of them at 48000 Hz stand for 10 seconds.
  const auto limit = recorded_run_limit(samples.size(), 48000);
  auto task =
      recognisers_runtime().spawn(transcribe_aliyun_fun(std::move(samples), std::move(args), options_.aliyun_recorded));
  return join_recorded<std::string>(std::move(task), limit, "Cloud transcription timed out");
}

}  // namespace dovize::asr::cloud
