/*
 * Answers an agent run request with a single model call and returns the same outcome type as the
 * agent runner, so the delivery can treat both alike. The request becomes a body for its provider,
 * and the reply's text and token counts are read back for that provider. The cancel token is
 * looked at before and after the call, and a cancelled run is an outcome, not an error.
 */
#include "recording/assistant/one_shot_runner.hpp"

#include "ai/model_client/model_client.hpp"
#include "ai/model_wire/one_shot.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::recording {

namespace {

constexpr std::uint32_t kMaxTokens = 4096;

// Empty text in notify mode makes the delivery paste nothing and show no notification; it just
// emits the completed event.
agent::AgentRunOutcome cancelled_outcome() {
  agent::AgentRunOutcome out;
  out.output_mode = agent::AgentOutputMode::notify;
  return out;
}

bool cancelled(const agent::CancelToken& cancel) { return cancel && cancel->load(); }

}  // namespace

Task<Result<agent::AgentRunOutcome>> run_one_shot(agent::AgentRunRequest request) {
  if (cancelled(request.cancel)) co_return cancelled_outcome();
  const std::string& model = request.model;
  const double temperature =
      model.find("k2.5") != std::string::npos || model.find("k2.6") != std::string::npos ? 0.6 : 0.7;
  // At most one image is sent: the first context image replaces the screenshot, and further ones
  // are not used.
  std::optional<std::string> image = request.screenshot;
  if (!request.context_images.empty()) image = request.context_images.front().data;
  auto body = ai::ai_chat_body(request.system_prompt, request.request_text, image, temperature, kMaxTokens, model,
                               request.provider, request.service_tier, request.openrouter_route);
  ai::AgentLlmRequest call;
  call.provider = request.provider;
  call.endpoint = request.endpoint;
  if (!request.api_key.empty()) call.api_key = request.api_key;
  call.model = model;
  call.service_tier = request.service_tier;
  call.openrouter_route = request.openrouter_route;
  call.trace_id = request.trace_id;
  call.cancel = request.cancel;
  auto reply = co_await ai::send_agent_llm_body(call, std::move(body), 1);
  // Comes before the error check, so a call that failed because of the cancel still ends as
  // cancelled.
  if (cancelled(request.cancel)) co_return cancelled_outcome();
  if (!reply) co_return std::move(reply).take_error();
  auto text = ai::ai_chat_extract_text(reply->body, request.provider);
  if (!text) {
    log::error("[AI Chat] Failed to extract content from response");
    co_return err("无法提取 AI 回复内容");
  }
  const ai::OneShotUsage usage = ai::ai_chat_extract_usage(reply->body, request.provider);
  agent::AgentRunOutcome out;
  out.text = std::string(unicode::trim(*text));
  out.output_mode = agent::AgentOutputMode::paste_at_cursor;
  out.usage.input_tokens = usage.prompt_tokens.value_or(0);
  out.usage.output_tokens = usage.completion_tokens.value_or(0);
  out.usage.llm_calls = 1;
  out.screenshot_path = request.screenshot_path;
  co_return out;
}

}  // namespace dovize::recording
