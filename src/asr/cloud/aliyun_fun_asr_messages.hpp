// What the Fun-ASR realtime recogniser reads from Alibaba Cloud and says
// about failures: the server message records, the error of a "task-failed"
// message, the rate-limit test the recognition front shares, a one-line
// summary of a frame for the debug log, and the client's fixed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovize::asr::cloud {

struct FunAsrSentence {
  std::optional<std::string> text;
  std::optional<bool> sentence_end;
  bool operator==(const FunAsrSentence&) const = default;
};
struct FunAsrOutput {
  std::optional<FunAsrSentence> sentence;
  bool operator==(const FunAsrOutput&) const = default;
};
struct FunAsrServerPayload {
  std::optional<FunAsrOutput> output;
  bool operator==(const FunAsrServerPayload&) const = default;
};
struct FunAsrServerHeader {
  std::string event;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  bool operator==(const FunAsrServerHeader&) const = default;
};
struct FunAsrServerMessage {
  FunAsrServerHeader header;
  std::optional<FunAsrServerPayload> payload;
  bool operator==(const FunAsrServerMessage&) const = default;
};

// One text frame; "Failed to parse Fun-ASR event: {reason}" on failure.
Result<FunAsrServerMessage> parse_fun_asr_message(std::string_view text);

// The error of a "task-failed" message: "code: message" as the service
// wrote it for a rate limit, else the localised failure.
Error fun_asr_error_message(const FunAsrServerMessage& message);

// Whether an error text is Alibaba Cloud's input rate limit.
bool is_aliyun_rate_limit(std::string_view text);

// "event=<name> bytes=<n>", or "event=unparseable bytes=<n>".
std::string fun_asr_event_summary(std::string_view text);

// The client's fixed failures.
inline constexpr std::string_view kFunAsrProviderName = "Aliyun Fun-ASR";
Error fun_asr_connect_failed(std::string_view transport_error);
Error fun_asr_connect_timed_out();
Error fun_asr_closed_before_start();
Error ws_send_error(std::string_view detail);
Error ws_send_timeout(unsigned secs);
Error ws_read_error(std::string_view detail);
inline constexpr std::string_view kStreamClosedText = "Stream is closed";
// "{provider} connection closed before transcription completed. Please try again".
std::string closed_before_transcription_text(std::string_view provider);

}  // namespace dovize::asr::cloud
