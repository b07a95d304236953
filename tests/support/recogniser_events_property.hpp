// A property of a reader of outside data (see support/outside_decoders.hpp).
#pragma once

#include "support/outside_decoders.hpp"
#include "asr/cloud/aliyun_fun_asr_messages.hpp"
#include "asr/cloud/aliyun_qwen_events.hpp"
#include "asr/cloud/member_asr_messages.hpp"
#include "asr/cloud/stepfun_asr.hpp"
#include "asr/cloud/volcengine_records.hpp"

namespace dovize::testing {

// The recognisers' event decoders: each reads the message or answers an
// error, and reads the same message the same way twice.
inline std::optional<std::string> recogniser_events_fault(std::string_view input) {
  using namespace dovize::asr::cloud;
  if (auto a = parse_fun_asr_message(input), b = parse_fun_asr_message(input);
      a.ok() != b.ok() || (a.ok() && !(*a == *b)))
    return std::string("Fun-ASR event read two ways");
  if (auto m = parse_fun_asr_message(input); m.ok() && m->header.event == "task-failed")
    (void)fun_asr_error_message(*m);
  (void)fun_asr_event_summary(input);
  (void)is_aliyun_rate_limit(input);
  if (auto a = qwen::parse_qwen_server_event(input), b = qwen::parse_qwen_server_event(input); a.ok() != b.ok())
    return std::string("Qwen event read two ways");
  if (auto m = member::parse_ws_message(input); m.ok()) (void)member::member_correction_pair(*m);
  (void)member::member_hotwords_from_list_text(std::string(input));
  (void)parse_stepfun_payload(input);
  if (auto a = volcengine_read_response(input), b = volcengine_read_response(input);
      a.ok() != b.ok() || (a.ok() && !(*a == *b)))
    return std::string("Volcengine response read two ways");
  return std::nullopt;
}

}  // namespace dovize::testing
