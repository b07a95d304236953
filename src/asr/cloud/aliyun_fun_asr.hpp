// Alibaba Cloud Fun-ASR realtime recognition: the user's terms become a
// temporary hotword vocabulary, one DashScope inference WebSocket per task
// (run-task, binary PCM, finish-task), and the ended sentences are joined
// into the final text. The vocabulary is deleted when the session closes,
// or in the background when it is dropped without closing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/aliyun_fun_asr_vocabulary.hpp"
#include "asr/cloud/ws_proxy.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kFunAsrInferenceEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/inference";

// The limits of one session (tests shrink them). The texts of the time-outs
// name the standard limits.
struct FunAsrLimits {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds task_start{8000};
  std::chrono::milliseconds close{2000};
};

// Where the vocabulary requests go: the customization service at `base_url`
// through `client` (default: the process's shared client at the moment of
// the call).
struct FunAsrVocabularyRoute {
  std::function<net::HttpClient()> client;
  std::string base_url = std::string(kDashScopeApiBase);
  std::chrono::milliseconds limit = kFunAsrVocabularyLimit;
  FunAsrVocabularyService service() const;
};

struct FunAsrConnectArgs {
  std::string api_key;
  std::string endpoint;
  std::string model;
  std::vector<std::string> hotwords;
};

// Blank, or the Qwen realtime endpoint (trailing "/" ignored), gives the
// inference endpoint; anything else is used trimmed.
std::string fun_asr_ws_url(std::string_view endpoint);
// The run-task message as compact JSON, keys ascending; "vocabulary_id"
// only for a non-blank id.
std::string fun_asr_run_task_message(std::string_view task_id, std::string_view model,
                                     const std::optional<std::string>& vocabulary_id);
std::string fun_asr_finish_task_message(std::string_view task_id);

Task<Result<std::unique_ptr<StreamingAsrSession>>> fun_asr_connect(
    FunAsrConnectArgs args, FunAsrLimits limits = {}, FunAsrVocabularyRoute vocabulary = {},
    WsConnectOptions options = default_ws_connect_options());

}  // namespace dovize::asr::cloud
