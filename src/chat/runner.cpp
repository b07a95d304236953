/*
 * Carries one chat turn from the user's message to a final event, by looping over model requests
 * and tool runs or by handing the turn to the coding-agent program. The session loaded at the
 * start is the state both ways share: the user message is saved first, each reply is appended and
 * saved, and tool results go back as a user message for the next request. Model failures and stops
 * reach the caller as emitted error events with a successful status, while a failed save or tool
 * context comes back as an error. Tools, tool context and system prompt must be set before either
 * way begins.
 */
#include "chat/runner.hpp"

#include "agent/codex_runtime/app_server.hpp"
#include "agent/codex_runtime/turn.hpp"
#include "agent/context_window.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/model_client/model_client.hpp"
#include "ai/model_wire/replies.hpp"
#include "chat/cache_control.hpp"
#include "chat/chat_event.hpp"
#include "chat/context.hpp"
#include "chat/cost.hpp"
#include "chat/session.hpp"
#include "chat/stream_request.hpp"
#include "chat/transcript_repair.hpp"
#include "chat/turn_parts.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace dovize::chat {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Gives nothing for a missing path, a non-integer or a negative value, so an absent count stays
// distinct from a reported 0. The signed branch is needed because a JSON value built from a signed
// integer is not marked unsigned even when it is positive.
std::optional<std::uint64_t> count_at(const json& body, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!body.contains(p)) return std::nullopt;
  const json& v = body.at(p);
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// 850 gives "850ms", 1500 gives "1.5s" and 12000 gives "12s". The %g format drops trailing zeros
// and keeps six significant digits, so 1234567 ms reads "1234.57s".
std::string elapsed_text(std::chrono::milliseconds ms) {
  if (ms.count() < 1000) return std::to_string(ms.count()) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%gs", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

// Holds the state of a single turn. The callbacks and coroutines in it use `this`, so the object
// must outlive run(); run_chat_turn keeps it alive for that.
class Turn {
 public:
  Turn(ChatTurnRequest r, ChatTurnServices s) : req_(std::move(r)), svc_(std::move(s)) {}

  Task<Status> run();

 private:
  const Clock& clock() const { return *svc_.clock; }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start_);
  }
  // Both flags are optional: a null pointer reads as not set. Stop ends the work, while discard
  // only keeps the session from being written, so the two are tested separately.
  bool stopped() const { return req_.flags.stop && req_.flags.stop->load(); }
  bool discarded() const { return req_.flags.discard && req_.flags.discard->load(); }
  void emit(const ChatEvent& e) const {
    if (svc_.emit) svc_.emit(chat_event_json(e));
  }
  void emit_error(const std::string& message) const { emit(ChatErrorEvent{message}); }
  // Appends and saves; a cleared conversation is not written back.
  Status append(ChatMessage m) {
    // Success is returned without touching session_ or the file, so callers go on as if the
    // message had been stored.
    if (discarded()) return {};
    session_.messages.push_back(std::move(m));
    session_.updated_at = clock().unix_millis();
    return save_chat_session_file(req_.config_dir, session_);
  }
  void stop_path() {
    if (!discarded()) save_after_cancel(session_, req_.config_dir);
    emit_error("已取消");
  }
  // Builds the message list anew for each request: the system prompt first, then the stored
  // messages in order, each of which may expand into several request messages.
  json request_messages() const {
    json messages = json::array({json{{"role", "system"}, {"content", system_prompt_}}});
    for (const ChatMessage& m : session_.messages)
      for (auto& rm : chat_message_to_request_messages(m, req_.config_dir)) messages.push_back(std::move(rm));
    // The cache marking works on a whole document, so tools and prompt are put in as copies. Only
    // the messages are taken back out; the request's tools come from tools_ itself.
    json document{{"messages", std::move(messages)}, {"tools", tools_}, {"system", system_prompt_}};
    apply_cache_control(req_.provider, session_.session_id, document);
    auto it = document.find("messages");
    return it != document.end() && it->is_array() ? *it : json::array();
  }
  TokenUsage usage_of(const ai::ModelReply& reply) const {
    const auto tokens = ai::extract_usage_tokens(reply);
    TokenUsage u;
    u.input = tokens.input;
    u.output = tokens.output;
    // The first field found wins, even when it is 0: a body with cache_read_input_tokens 0 and
    // cached_tokens 40 gives 0. The second path is tried only when the first yields no count.
    u.cache_read = count_at(reply.body, "/usage/cache_read_input_tokens");
    if (!u.cache_read) u.cache_read = count_at(reply.body, "/usage/prompt_tokens_details/cached_tokens");
    u.cache_write = count_at(reply.body, "/usage/cache_creation_input_tokens");
    const json::json_pointer credits("/usage/credits");
    if (reply.body.contains(credits) && reply.body.at(credits).is_number())
      u.credits = reply.body.at(credits).get<double>();
    u.cost = estimate_chat_cost(req_.provider, req_.model, u.input, u.output, u.cache_read, u.cache_write);
    // Measured from the start of the turn, not of this request, so a later reply's figure includes
    // the earlier requests and tool runs.
    u.elapsed_ms = static_cast<std::uint64_t>(since_start().count());
    return u;
  }
  ChatMessage new_message(ChatRole role, std::vector<ContentBlock> content) const {
    ChatMessage m;
    m.id = new_uuid_v4();
    m.role = role;
    m.content = std::move(content);
    m.timestamp = clock().unix_millis();
    return m;
  }
  Task<void> run_tools(const std::vector<ai::ModelToolCall>& calls, bool streamed, std::vector<ContentBlock>& out);
  Task<Status> run_coding_agent();

  ChatTurnRequest req_;
  ChatTurnServices svc_;
  std::chrono::steady_clock::time_point start_;
  ChatSession session_;
  std::shared_ptr<agent::ToolRegistry> registry_;
  std::shared_ptr<agent::ToolContext> tool_context_;
  json tools_ = json::array();
  std::string system_prompt_;
};

// The output is wrapped as a JSON string and is not parsed, so a tool that returns {"a":1} as text
// still sends a string.
ToolResultEvent tool_result_event(const std::string& id, bool success, const std::string& output,
                                  const std::string& summary) {
  return ToolResultEvent{id, success, ordered_json(output), summary};
}

// Runs the calls one after another in the order given. Whether a call is cancelled, times out,
// fails or succeeds, the loop adds its outcome to `out` and emits a result event before moving on,
// so one bad call does not end the turn.
Task<void> Turn::run_tools(const std::vector<ai::ModelToolCall>& calls, bool streamed, std::vector<ContentBlock>& out) {
  for (const ai::ModelToolCall& call : calls) {
    if (streamed && call.name != "plan") {
      emit(ToolActivityEvent{call.id, call.name, tool_activity_title(call.name, call.arguments)});
    }
    // Checked before each call, and the loop continues instead of breaking so that the remaining
    // calls also get a cancelled result. With three calls and a stop during the first, the first
    // keeps its own outcome and the other two are marked cancelled.
    if (stopped()) {
      out.push_back(cancelled_tool_result_block(call.id));
      emit(tool_result_event(call.id, false, "[Tool execution cancelled by user]", "已取消"));
      continue;
    }
    auto run = agent::execute_tool(registry_, call.name, call.arguments, tool_context_);
    auto finished = co_await with_timeout(std::move(run), svc_.tool_budget);
    const auto budget_secs = std::chrono::duration_cast<std::chrono::seconds>(svc_.tool_budget).count();
    // Two layers are unwrapped here: an empty `finished` means the time budget ran out, and the
    // result inside it may still hold the tool's own error.
    if (!finished) {
      log::warn("[Chat] tool {} exceeded {}s budget; synthesizing timeout result", call.name, budget_secs);
      out.push_back(timeout_tool_result_block(call.id));
      emit(tool_result_event(call.id, false, "[Tool timed out after 120s]",
                             "超时（" + std::to_string(budget_secs) + "s）"));
      continue;
    }
    if (!*finished) {
      const std::string error = finished->error();
      out.push_back(ToolResultBlock{call.id, ordered_json(error), true});
      emit(tool_result_event(call.id, false, error, tool_failure_summary(error)));
      continue;
    }
    const agent::ToolResult& output = **finished;
    for (auto& block : build_tool_result_blocks(call.id, output, std::nullopt)) out.push_back(std::move(block));
    if (streamed && call.name == "plan" && output.extra) {
      PlanUpdateEvent e;
      bool ok = true;
      if (auto it = output.extra->find("plan_steps"); it != output.extra->end() && it->is_array()) {
        for (const json& s : *it) {
          if (!s.is_object() || !s.contains("step") || !s["step"].is_string() || !s.contains("status") ||
              !s["status"].is_string()) {
            ok = false;
            break;
          }
          e.steps.push_back(agent::PlanStep{s["step"].get<std::string>(), s["status"].get<std::string>()});
        }
      }
      // One malformed step empties the list, so a partly read plan is not shown. The event is
      // still sent, with the explanation if there is one.
      if (!ok) e.steps.clear();
      if (auto it = output.extra->find("plan_explanation"); it != output.extra->end() && it->is_string())
        e.explanation = it->get<std::string>();
      emit(e);
    }
    emit(tool_result_event(call.id, true, output.output,
                           unicode::is_blank(output.preview) ? output.title : output.preview));
  }
}

Task<Status> Turn::run() {
  start_ = clock().now();
  session_ = load_chat_session_file(req_.config_dir, clock());
  // Saved before any setup that can fail, so the user's message is kept even if the tool context
  // cannot be made.
  if (auto saved = append(new_message(ChatRole::user, build_user_message_blocks(req_.text, req_.attachments))); !saved)
    co_return saved;
  registry_ = build_chat_tool_registry(clock());
  if (req_.coding_agent) registry_ = stop_checked_registry(*registry_, req_.flags.stop);
  // Must follow the possible swap above, so that the limits are set on the registry this turn
  // really uses.
  registry_->configure_output_limits(req_.model);
  auto context = agent::new_tool_context(svc_.app);
  if (!context) co_return Error{context.error()};
  tool_context_ = std::make_shared<agent::ToolContext>(std::move(*context));
  tool_context_->read_file_max_output_chars =
      agent::read_char_budget_for_window(agent::model_context_window(req_.model));
  tools_ = agent::tool_definitions_json(registry_->definitions());
  system_prompt_ = build_chat_system_prompt(req_.config_dir, svc_.prompt, clock()).joined();
  if (req_.coding_agent) co_return co_await run_coding_agent();
  // Each pass makes one model request and ends the turn unless the reply asks for tools, in which
  // case their results feed the next pass.
  for (int n = 1; n <= kMaxIterations; ++n) {
    if (stopped()) {
      stop_path();
      co_return Status{};
    }
    // Both calls work on session_ and must come before request_messages(), which reads it, so that
    // anything they change reaches this request.
    repair_transcript(session_.messages, req_.config_dir, clock());
    chat_history_budget_check(session_);
    const json messages = request_messages();
    log::info("[Chat] turn iteration {}/{}, messages={}, tools={}", n, kMaxIterations, messages.size(), tools_.size());
    // Records whether this pass has shown any text, which decides below if a failed stream may be
    // retried. It is shared with the callback, which holds its own reference, and made fresh for
    // each pass.
    auto visible = std::make_shared<std::atomic<bool>>(false);
    StreamCall call;
    call.provider_id = req_.provider;
    call.base_url = req_.base_url;
    call.api_key = req_.api_key;
    call.model = req_.model;
    call.service_tier = req_.service_tier;
    call.route = req_.openrouter_route;
    call.messages = messages;
    call.tools = tools_;
    call.time_limit = svc_.request_time_limit;
    call.client = svc_.client;
    auto emit_fn = svc_.emit;
    auto streamed_call =
        stream_chat_request(std::move(call), req_.flags.stop, [visible, emit_fn](const std::string& t) {
          visible->store(true);
          if (emit_fn) emit_fn(chat_event_json(AssistantDeltaEvent{t}));
        });
    auto streamed = co_await std::move(streamed_call);
    bool through_stream = true;
    ai::ModelReply reply;
    // The order of these branches matters: a stop is tested first so that an aborted stream is
    // neither reported as a failure nor sent again, and the plain request is reached only when
    // nothing was shown.
    if (streamed) {
      reply = std::move(*streamed);
    } else if (stopped() || streamed.error() == "cancelled") {
      // A stop ends the turn whether or not text was shown; nothing is retried.
      stop_path();
      co_return Status{};
    } else if (visible->load()) {
      // A second request could show a different answer after the text already on screen, so the
      // turn ends here. The partial text is not added to the session.
      log::warn("[Chat] streaming failed after visible output: {}", streamed.error());
      emit_error(chat_error_message(streamed.error()));
      co_return Status{};
    } else {
      log::info("[Chat] streaming unavailable before first delta, falling back: {}", streamed.error());
      agent::AgentLlmRequest fallback;
      fallback.provider = req_.provider;
      fallback.endpoint = req_.base_url;
      fallback.api_key = req_.api_key;
      fallback.model = req_.model;
      fallback.service_tier = req_.service_tier;
      fallback.openrouter_route = req_.openrouter_route;
      // The same list the stream was given, so the fallback asks the same question.
      fallback.messages = messages;
      fallback.tools = tools_;
      fallback.client = svc_.client;
      // Stop aborts the request and ends any wait between its attempts.
      fallback.cancel = req_.flags.stop;
      auto plain = co_await agent::call_agent_llm(std::move(fallback));
      // Only a failed request is treated as stopped here. If the reply arrived despite the stop,
      // it is stored, its tool calls get cancelled results, and the check at the top of the next
      // pass ends the turn.
      if (!plain && stopped()) {
        stop_path();
        co_return Status{};
      }
      if (!plain) {
        log::warn("[Chat] LLM call failed: {}", plain.error());
        emit_error(chat_error_message(plain.error()));
        co_return Status{};
      }
      reply = std::move(*plain);
      // Makes run_tools leave out the activity and plan events; result events are still sent.
      through_stream = false;
    }
    const std::string text = ai::extract_response_text(reply).value_or("");
    const auto calls = ai::parse_llm_response(reply);
    // Needed for the fallback, and for a stream that ended without calling back; otherwise the
    // text has been shown already.
    if (!text.empty() && !visible->load()) emit(AssistantDeltaEvent{text});
    std::vector<ContentBlock> content;
    if (!text.empty()) content.push_back(TextBlock{text});
    for (const auto& c : calls) {
      content.push_back(ToolUseBlock{
          c.id, c.name, ordered_json(c.arguments),
          c.provider_metadata ? std::optional<ordered_json>(ordered_json(*c.provider_metadata)) : std::nullopt});
      emit(ToolCallStartEvent{c.id, c.name, ordered_json(c.arguments)});
    }
    ChatMessage assistant = new_message(ChatRole::assistant, std::move(content));
    assistant.provider = req_.provider;
    assistant.model = req_.model;
    assistant.usage = usage_of(reply);
    // Copied out, like the usage, because the message is moved into the session before the closing
    // event needs them.
    const std::string id = assistant.id;
    const TokenUsage usage = *assistant.usage;
    // Saved before the tools run, so the calls are on record ahead of their results.
    if (auto saved = append(std::move(assistant)); !saved) co_return saved;
    // No calls means the reply is final, even if its text is empty too.
    if (calls.empty()) {
      emit(TurnDoneEvent{id, usage});
      log::info("[Chat] turn finished in {} after {} iteration(s)", elapsed_text(since_start()), n);
      co_return Status{};
    }
    std::vector<ContentBlock> results;
    co_await run_tools(calls, through_stream, results);
    if (auto saved = append(new_message(ChatRole::user, std::move(results))); !saved) co_return saved;
  }
  // Reached when the last permitted pass still asked for tools. Their results are already saved,
  // but no further request is made and no done event is sent.
  log::warn("[Chat] turn hit MAX_ITERATIONS ({}); stopping", kMaxIterations);
  emit_error("达到最大轮次（" + std::to_string(kMaxIterations) + "），请重新开始对话");
  co_return Status{};
}

// One turn of the coding-agent program answers the message; the stop flag
// reaches only the lent tools.
Task<Status> Turn::run_coding_agent() {
  repair_transcript(session_.messages, req_.config_dir, clock());
  if (stopped()) {
    stop_path();
    co_return Status{};
  }
  // The same id goes to the tool context and to the emitted agent events, tying both to this run.
  const std::string run_id = "chat_" + new_uuid_v4();
  tool_context_->run_id = run_id;
  agent::codex::CodexTurnRequest turn;
  turn.prompt = build_codex_history_prompt(session_.messages, req_.text);
  turn.base_instructions = system_prompt_;
  turn.model = req_.model;
  turn.reasoning_effort = req_.codex_reasoning_effort;
  turn.service_tier = req_.codex_service_tier;
  for (auto& image : chat_attachments_to_codex_images(req_.attachments))
    turn.images.push_back(agent::codex::CodexTurnImage{std::move(image.data), std::nullopt});
  turn.registry = registry_;
  turn.tool_context = tool_context_;
  // Trimming and lowercasing let " Codex_OAuth " select "managed" as well; other providers use the
  // requested mode after normalization.
  turn.session.auth_mode = unicode::ascii_lower(unicode::trim(req_.provider)) == "codex_oauth"
                               ? std::string("managed")
                               : agent::codex::normalize_codex_auth_mode(std::string_view(req_.codex_auth_mode));
  turn.session.data_dir = req_.config_dir;
  turn.session.network = req_.codex_network;
  // Captures copies of the callback and the id, so it does not depend on this object.
  turn.emit_event = [emit = svc_.emit_agent_event, run_id](const agent::AgentEvent& e) {
    if (emit) emit(agent::agent_event_to_json(e, agent::AgentEventProfile::assistant_chat, run_id));
  };
  // The reply in full follows the turn, so an end held back is shown then.
  turn.on_partial_reply = [this, hold = std::make_shared<secrets::SecretTailHold>()](std::string_view text) {
    if (auto shown = hold->shown(text)) emit(AssistantDeltaEvent{std::string(*shown)});
  };
  const auto& options = svc_.codex_options ? *svc_.codex_options : agent::codex::default_bridge_options();
  auto outcome = co_await agent::codex::run_local_codex_turn(std::move(turn), options);
  if (!outcome) {
    log::warn("[Chat] Local Codex turn failed: {}", outcome.error());
    emit_error(chat_error_message(outcome.error()));
    co_return Status{};
  }
  const std::string& text = outcome->reply;
  if (!text.empty()) emit(AssistantDeltaEvent{text});
  TokenUsage usage;
  usage.input = outcome->usage.input_tokens;
  usage.output = outcome->usage.output_tokens;
  // Zero is stored as no figure instead of as a count of 0.
  if (outcome->usage.cached_input_tokens != 0) usage.cache_read = outcome->usage.cached_input_tokens;
  usage.cost = estimate_chat_cost(req_.provider, req_.model, usage.input, usage.output, usage.cache_read, std::nullopt);
  usage.elapsed_ms = static_cast<std::uint64_t>(since_start().count());
  ChatMessage assistant = new_message(ChatRole::assistant, {TextBlock{text}});
  assistant.provider = req_.provider;
  assistant.model = req_.model;
  assistant.usage = usage;
  const std::string id = assistant.id;
  if (auto saved = append(std::move(assistant)); !saved) co_return saved;
  emit(TurnDoneEvent{id, usage});
  co_return Status{};
}

}  // namespace

Task<Status> run_chat_turn(ChatTurnRequest request, ChatTurnServices services) {
  // The coroutine frame owns the turn until run() has finished, which keeps `this` valid across
  // every suspension inside it.
  auto turn = std::make_shared<Turn>(std::move(request), std::move(services));
  auto result = co_await turn->run();
  co_return result;
}

}  // namespace dovize::chat
