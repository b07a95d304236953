// Finished recordings through Alibaba Cloud: flash models in one request;
// Fun-ASR realtime models as sessions of at most 55 s replayed much faster
// than real time; Qwen models first as one session with the server's turn
// detection, then, when that fails, as 55-second manual sessions. A segment
// that hits the service's rate limit is sent again at a lower speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/front/streaming_session.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

// Sample indices [start, end) of the 16 kHz recording.
struct UploadRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const UploadRange&) const = default;
};

inline constexpr size_t kAliyunSegmentSamples = 880000;  // 55 s at 16 kHz
inline constexpr double kAliyunReplaySpeeds[] = {35, 25, 12, 6};

// One range for `whole`, else consecutive 55-second ranges (one empty range
// for no samples).
std::vector<UploadRange> split_upload_ranges(size_t total, bool whole);
// The wait after a chunk of `samples` 16 kHz samples at `speed` times real
// time: the larger of its playing time and its share of the traffic budget,
// at least 1 ms; none for an empty chunk.
std::chrono::nanoseconds replay_chunk_delay(size_t samples, double speed);
// At least one second of 48 kHz audio whose peak stays below 10.
bool aliyun_near_silent(std::span<const int16_t> samples_48k);

// What one segment's session is opened with.
struct AliyunSegmentSession {
  bool fun_asr = false;  // Fun-ASR realtime, else Qwen realtime
  std::string api_key;
  std::string endpoint;
  std::string model;
  std::optional<std::string> language;
  std::vector<std::string> terms;
  bool vad = false;
};
using AliyunSessionOpener = std::function<Task<Result<std::unique_ptr<StreamingAsrSession>>>(AliyunSegmentSession)>;

struct AliyunRecordedOptions {
  AliyunSessionOpener open;
  // The pauses between chunks and before finishing; default: a timer.
  std::function<Task<void>(std::chrono::nanoseconds)> pause;
  // The flash request's client (default: the shared client at the call)
  // and host.
  std::function<net::HttpClient()> client;
  std::string flash_base_url = "https://dashscope.aliyuncs.com";
  // The length of one second of the waits; tests shrink it.
  std::chrono::milliseconds second{1000};
};

struct AliyunRecordedArgs {
  std::string api_key;
  std::optional<std::string> endpoint;
  std::string model;  // as configured
  std::optional<std::string> language;
  std::vector<std::string> terms;
};

// The ranges of the 16 kHz samples, one session each, their texts joined.
Task<Result<std::string>> aliyun_realtime_segments(std::span<const int16_t> samples_16k,
                                                   std::vector<UploadRange> ranges, const AliyunRecordedArgs& args,
                                                   bool vad, const AliyunRecordedOptions& options);

// The whole 48 kHz recording.
Task<Result<std::string>> transcribe_aliyun_fun(std::vector<int16_t> samples_48k, AliyunRecordedArgs args,
                                                AliyunRecordedOptions options);

}  // namespace dovize::asr::cloud
