/*
 * Drives an agent run as a loop of model calls and tool rounds until the model answers in text or
 * through respond, the run is cancelled, or an error or limit ends it. Each iteration prunes and
 * compacts a changed conversation, checks the token budget and calls the model. It then either
 * finishes or appends the tool calls and their results for the next iteration. The steps share one
 * AgentLoopRun by reference, which collects the conversation, usage, traces and events. A cancel
 * is polled between steps and also handed to the model calls.
 */
#include "agent/runner/loop.hpp"

#include "agent/compaction.hpp"
#include "agent/context_window.hpp"
#include "agent/runner/conversation.hpp"
#include "agent/runner/guards.hpp"
#include "agent/runner/respond.hpp"
#include "agent/trace_redaction.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <span>

namespace dovize::agent {
namespace {

using json = nlohmann::json;

// Counts for the whole run, since empty_retries is never reset: after two nudges a third blank
// reply is taken as the final answer.
constexpr std::uint32_t kEmptyReplyNudges = 2;
constexpr std::string_view kEmptyReplyNudge =
    "You returned an empty response. Please use your tools to complete the task, or call respond() with your answer.";

ToolCall to_tool_call(const ai::ModelToolCall& c) { return ToolCall{c.id, c.name, c.arguments, c.provider_metadata}; }

// Replies carry the cached-token count in different places. The first path that is present
// decides, and a value there that is negative or not an integer counts as 0 without trying the
// next path.
std::uint64_t cache_read_tokens(const json& body) {
  for (const char* pointer : {"/usage/cache_read_input_tokens", "/usage/prompt_tokens_details/cached_tokens",
                              "/usage/input_tokens_details/cached_tokens", "/usageMetadata/cachedContentTokenCount"}) {
    const json::json_pointer p(pointer);
    if (!body.contains(p)) continue;
    const json& v = body.at(p);
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0) ? v.get<std::uint64_t>() : 0;
  }
  return 0;
}

// No value differs from 0 here: a reply without credits leaves run.usage.credits as it was, so it
// can stay unset for the entire run.
std::optional<double> reply_credits(const json& body) {
  const json::json_pointer p("/usage/credits");
  if (!body.contains(p) || !body.at(p).is_number()) return std::nullopt;
  return body.at(p).get<double>();
}

// State of one run beside the AgentLoopRun it refers to, which must outlive it.
struct Loop {
  AgentLoopRun& run;
  // Number of the current iteration, 1-based once go() has started the first one.
  std::uint32_t n = 0;
  // Set after tool results or a refused respond were appended. It starts true so that the first
  // iteration also prunes and compacts the conversation it was given.
  bool changed = true;
  bool nudge_given = false;
  std::uint32_t empty_retries = 0;
  // Feeds detect_runaway_loop. Plan and respond calls are not entered, failed calls of other tools
  // are.
  std::vector<ToolCallRecord> history{};
  // What the tools have visibly done so far; it decides how a final text or a respond call is
  // treated.
  VisibleActionRecord visible{};
  // Each message of the run's bodies is serialised and masked once.
  mutable RequestBodyMemo bodies{};

  void emit(const AgentEvent& e) const {
    if (run.emit) run.emit(agent_event_to_json(e, run.profile, run.run_id));
  }
  void status(SessionStatus s) const { emit(event::StatusChange{s}); }
  void runtime_event(std::string_view name, std::optional<std::string> message = std::nullopt,
                     std::optional<json> metadata = std::nullopt,
                     std::optional<std::uint32_t> iteration = std::nullopt) {
    record_runtime_event(run.runtime_events, name, iteration.value_or(n), std::move(message), std::move(metadata));
  }
  // The token estimate of the conversation's first `tallied` messages. A
  // change in place (images pruned, compaction, the finish note) drops it,
  // so that otherwise only the messages appended since are counted.
  std::size_t tallied = 0;
  std::uint64_t tally = 0;

  bool cancelled() const { return run.cancel && run.cancel->load(); }
  void retally() {
    tallied = 0;
    tally = 0;
  }
  // After a tally over 10 messages, two appended ones cost an estimate of just those two. The size
  // test only notices a conversation that became shorter, so code that edits messages in place
  // must call retally itself.
  std::uint64_t conversation_tokens() {
    const std::span<const json> all(run.conversation);
    if (tallied > all.size()) retally();
    tally += estimate_message_tokens(all.subspan(tallied));
    tallied = all.size();
    return tally;
  }
  std::uint64_t messages() const { return run.conversation.size(); }

  AgentRunOutcome outcome(std::string text, AgentOutputMode mode,
                          std::optional<ReplyBundle> bundle = std::nullopt) const {
    AgentRunOutcome o;
    o.usage = run.usage;
    o.text = std::move(text);
    o.output_mode = mode;
    o.reply_bundle = std::move(bundle);
    // Paths found in tool results are appended at the end, so an image the run started with keeps
    // first place.
    if (!run.context_image_paths.empty()) o.screenshot_path = run.context_image_paths.front();
    return o;
  }
  // A cancelled run ends as a successful result with empty text in notify mode, not as an Error.
  AgentRunOutcome cancelled_outcome() const { return outcome("", AgentOutputMode::notify); }

  // Records the event, sets the error status and reports the text, then hands back the Error. It
  // does not stop the loop itself: the caller has to co_return the value.
  Error fail(std::string_view event_name, const std::string& text, std::optional<json> metadata,
             std::optional<std::string> message = std::nullopt, std::optional<std::uint32_t> iteration = std::nullopt) {
    runtime_event(event_name, std::move(message), std::move(metadata), iteration);
    status(SessionStatus::error);
    emit(event::Error{text});
    return Error{text};
  }

  // Without the messages: call_model lends them.
  AgentLlmRequest model_request(std::string_view phase) const {
    AgentLlmRequest r = run.model;
    r.tools = run.tool_definitions;
    r.agent_round = n;
    // The trace points at run.llm_calls and at this object's memo, so the request must not outlive
    // the Loop. The memo is mutable because this method is const.
    r.trace = LlmTraceContext{n, std::string(phase), &run.llm_calls, &bodies};
    r.run_id = run.run_id;
    r.event_profile = run.profile;
    r.emit = run.emit;
    r.cancel = run.cancel;
    return r;
  }

  // The model call, given up as soon as the cancel flag is set: the flag
  // reaches the transfer and the wait between attempts.
  Task<Result<ai::ModelReply>> call_model(std::string_view phase) {
    AgentLlmRequest request = model_request(phase);
    // The conversation is lent to the request for the call, not copied, and
    // comes back however the call ends.
    struct Lent {
      std::vector<json>& conversation;
      json& messages;
      // Runs on each way out, also when the coroutine is destroyed while it waits. The messages
      // must still be an array then: get_ref throws on another type, and an exception leaving a
      // destructor terminates the process.
      ~Lent() { conversation = std::move(messages.get_ref<json::array_t&>()); }
    };
    request.messages = json::array();
    // From here until lent is destroyed run.conversation is moved from, so nothing may count or
    // read it during the call.
    request.messages.get_ref<json::array_t&>() = std::move(run.conversation);
    // Declared after request and therefore destroyed before it, while the messages to move back
    // still exist.
    Lent lent{run.conversation, request.messages};
    auto reply = co_await call_agent_llm_borrowed(request);
    // After a cancel, whatever error came back is replaced by the one cancel text. A reply that
    // still arrived is passed on, and go() tests the flag after counting its usage.
    if (!reply && cancelled()) co_return err(std::string(kLlmCancelledText));
    co_return reply;
  }

  // The summary request is given up on a cancel like every model call.
  Task<bool> compact() {
    AgentLlmRequest base = run.model;
    base.client = run.model.client;
    base.cancel = run.cancel;
    auto cancel = run.cancel;
    // The captures live in the closure and not in the coroutine frame, so the callable must stay
    // alive until a task it returned has finished.
    SummaryCall summarise = [base, cancel](std::vector<json> messages) -> Task<Result<std::optional<std::string>>> {
      if (cancel && cancel->load()) co_return err(std::string(kLlmCancelledText));
      AgentLlmRequest r = base;
      r.messages = json(std::move(messages));
      // Without tools the model can only answer in text, which is all that is read from the reply.
      // Dropping the trace keeps the summary request out of the run's call trace.
      r.tools = json::array();
      r.trace.reset();
      Result<ai::ModelReply> reply = co_await send_agent_llm_request(r, 1);
      if (!reply && cancel && cancel->load()) co_return err(std::string(kLlmCancelledText));
      if (!reply) co_return Error{reply.error()};
      co_return ai::extract_response_text(*reply);
    };
    const bool compacted = co_await compact_conversation(run.conversation, run.model.model, std::move(summarise),
                                                         run.cancel, conversation_tokens());
    // Compaction rewrites messages that were already counted, so the running estimate no longer
    // fits them.
    if (compacted) retally();
    co_return compacted;
  }
  // Ends the run as cancelled when a cancel came during compaction.
  std::optional<AgentRunOutcome> cancelled_at_compaction() {
    if (!cancelled()) return std::nullopt;
    log::info("[Agent] Cancelled by user at iteration {}", n);
    runtime_event("cancelled_before_iteration");
    status(SessionStatus::cancelled);
    return cancelled_outcome();
  }

  // The arguments are taken by value, so the task keeps no reference to `call` and can be spawned
  // on another executor.
  Task<Result<ToolResult>> execute(const ai::ModelToolCall& call) const {
    return execute_tool_with_timeout(run.registry, run.tool_context, call.name, call.arguments, run.tool_time_limit);
  }

  // Every call of the round, in reply order; at once unless one of them
  // acts on the focused application.
  Task<std::vector<Result<ToolResult>>> tool_round(const std::vector<ai::ModelToolCall>& calls) const {
    std::vector<Result<ToolResult>> results;
    bool sequential = calls.size() == 1;
    // One such call makes the entire round sequential, including the calls beside it, so key
    // presses and field writes happen in reply order. A single call is also awaited directly, as
    // there is nothing to run beside it.
    for (const auto& c : calls) sequential = sequential || c.name == "text_field" || c.name == "keyboard";
    if (sequential) {
      for (const auto& c : calls) results.push_back(co_await execute(c));
      co_return results;
    }
    Executor ex = co_await boost::asio::this_coro::executor;
    // The calls get strands of the pool, never of this task's strand, and
    // start only after all of them were handed over.
    if (auto* strand = ex.target<boost::asio::strand<Executor>>()) ex = strand->get_inner_executor();
    ex = boost::asio::require(ex, boost::asio::execution::blocking.never);
    std::vector<TaskHandle<Result<ToolResult>>> handles;
    for (const auto& c : calls) handles.push_back(dovize::spawn<Result<ToolResult>>(ex, execute(c)));
    // Joining in spawn order keeps results[i] matched to calls[i], whichever call ends first. A
    // failed join becomes an error in its own slot, so both lists stay equally long, which go()
    // relies on when it indexes them.
    for (auto& h : handles) {
      auto joined = co_await h.async_join();
      results.push_back(joined ? std::move(*joined) : Result<ToolResult>(Error{joined.error()}));
    }
    co_return results;
  }

  void tool_failed(const ai::ModelToolCall& call, const std::string& error) {
    run.tool_executions.push_back(trace_tool_error(n, to_tool_call(call), error));
    // Only a failure that follows a successful visible write sets the flag; one before any write
    // leaves it alone.
    if (visible.visible_writes > 0) visible.failed_after_visible_write = true;
  }

  Task<Result<AgentRunOutcome>> go() {
    while (true) {
      // A. Iteration start.
      if (n >= kMaxIterations) {
        // Tested before n is raised, so iteration 40 still runs in full and the run fails only
        // when a 41st would begin.
        log::warn("[Agent] Max iterations ({}) reached", kMaxIterations);
        co_return fail("max_iterations_reached", std::string(kIterationLimitText),
                       json{{"max_iterations", kMaxIterations}, {"message_count", messages()}}, std::nullopt,
                       kMaxIterations);
      }
      ++n;
      if (cancelled()) {
        log::info("[Agent] Cancelled by user at iteration {}", n);
        runtime_event("cancelled_before_iteration");
        status(SessionStatus::cancelled);
        co_return cancelled_outcome();
      }
      if (changed) {
        if (run.diagnostics)
          log::info("[Diag] iter={} messages.len={} image_blocks={} completed_turns={}", n, messages(),
                    count_image_parts(run.conversation), count_completed_turns(run.conversation));
        // Pruning comes first so that compaction gets a token count without the images just
        // removed.
        if (strip_processed_images(run.conversation)) retally();
        if (co_await compact()) {
          runtime_event("compaction_completed", std::nullopt, json{{"message_count", messages()}});
          status(SessionStatus::compacting);
        }
        changed = false;
        if (auto stopped = cancelled_at_compaction()) co_return std::move(*stopped);
      }
      const std::uint64_t window = context_limit_for_model(run.model.model);
      // Tested after compaction had its chance to shrink the conversation. With a window of 200000
      // tokens the run stops at 184000, while the finish note is already due at 164000.
      if (reaches_share(conversation_tokens(), window, kHardStopPercent)) {
        log::warn("[Agent] Token budget exceeded ({}% ceiling) at iteration {} — stopping", kHardStopPercent, n);
        co_return fail("hard_token_limit_exceeded", std::string(kHardStopText),
                       json{{"hard_token_stop_percent", kHardStopPercent}, {"message_count", messages()}});
      }
      log::info("[Agent] Iteration {}/{}", n, kMaxIterations);
      runtime_event("iteration_start", std::nullopt,
                    json{{"max_iterations", kMaxIterations}, {"message_count", messages()}});
      emit(event::IterationStart{n, kMaxIterations});
      status(SessionStatus::thinking);
      const auto call_start = std::chrono::steady_clock::now();
      auto reply = co_await call_model("agent_loop");

      // B. The call's outcome.
      if (!reply) {
        const std::string e = reply.error();
        if (cancelled()) {
          log::info("[Agent] Cancelled while waiting for LLM, error: {}", e);
          runtime_event("cancelled_during_llm_wait", e);
          // A cancel seen after the last iteration's failed call still ends
          // the run as cancelled.
          if (n >= kMaxIterations) {
            status(SessionStatus::cancelled);
            co_return cancelled_outcome();
          }
          // With the flag still set, the test at the start of the next iteration ends the run as
          // cancelled.
          continue;
        }
        // Only an overflow gets a second attempt, after compaction. If that call fails too, its
        // error ends the run, even when it is another overflow.
        if (!is_context_overflow_error(e)) co_return Error{e};
        log::warn("[Agent] Context window exceeded, forcing compaction");
        runtime_event("context_overflow_retry", e, json{{"message_count_before_compaction", messages()}});
        co_await compact();
        if (auto stopped = cancelled_at_compaction()) co_return std::move(*stopped);
        reply = co_await call_model("agent_loop_context_retry");
        if (!reply) co_return Error{reply.error()};
      }
      const auto tokens = ai::extract_usage_tokens(*reply);
      // Counts replies, not attempts: a call that failed adds nothing. It comes before the cancel
      // test so that a cancelled run still reports the tokens it used.
      run.usage.llm_calls += 1;
      run.usage.input_tokens += tokens.input;
      run.usage.output_tokens += tokens.output;
      run.usage.cache_read_tokens += cache_read_tokens(reply->body);
      if (auto credits = reply_credits(reply->body)) run.usage.credits = run.usage.credits.value_or(0.0) + *credits;
      if (cancelled()) {
        log::info("[Agent] Cancelled by user after LLM response");
        runtime_event("cancelled_after_llm_response");
        status(SessionStatus::cancelled);
        co_return cancelled_outcome();
      }
      // Measured from before the first call, so after an overflow the time includes the compaction
      // and the retry.
      emit(event::ThinkingComplete{static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call_start)
              .count())});
      const auto calls = ai::parse_llm_response(*reply);
      const std::optional<std::string> text = ai::extract_response_text(*reply);

      // C. No tool calls.
      if (calls.empty()) {
        // Missing text and text of only white space both count as empty.
        if (unicode::is_blank(text.value_or("")) && empty_retries < kEmptyReplyNudges) {
          ++empty_retries;
          log::warn("[Agent] Empty response from LLM, retrying with nudge ({}/{})", empty_retries, kEmptyReplyNudges);
          runtime_event("empty_response_retry", std::nullopt,
                        json{{"retry", empty_retries}, {"max_retries", kEmptyReplyNudges}});
          // The empty assistant message stands for the blank reply, so that the nudge does not
          // directly follow an earlier user message.
          run.conversation.push_back(json{{"role", "assistant"}, {"content", ""}});
          run.conversation.push_back(json{{"role", "user"}, {"content", kEmptyReplyNudge}});
          continue;
        }
        const std::string body = text.value_or("");
        push_assistant_text(run.conversation, body);
        // Must precede the direct-text path, which would paste the reply at the cursor although
        // the tools had already done the visible work. The user gets a summary of the filled texts
        // as a notice instead.
        if (is_silent_completion(visible, body)) {
          const std::string notice = filled_texts_summary(visible);
          log::info("[Agent] Silent terminal completion after successful visible action");
          runtime_event("final_delivery", "silent_terminal_after_visible_action",
                        json{{"output_mode", "notify"}, {"text_chars", unicode::code_point_count(notice)}});
          status(SessionStatus::completed);
          emit(event::Completed{notice});
          co_return outcome(notice, AgentOutputMode::notify);
        }
        const std::size_t chars = unicode::code_point_count(body);
        log::info("[Agent] Direct text response: {} chars after {} iterations", chars, n);
        runtime_event("final_delivery", "direct_text_response",
                      json{{"output_mode", "paste_at_cursor"}, {"text_chars", chars}});
        status(SessionStatus::completed);
        emit(event::Completed{std::to_string(chars) + " chars"});
        co_return outcome(body, AgentOutputMode::paste_at_cursor);
      }

      // D. Tool calls.
      json assistant = {{"role", "assistant"}, {"tool_calls", ai::tool_calls_to_chat_items(calls)}};
      if (text) assistant["content"] = *text;
      // The assistant message has to stand before the tool messages, because these answer the call
      // ids it lists.
      run.conversation.push_back(std::move(assistant));
      // The groups run in a fixed order whatever the reply's order was: other tools, then plans,
      // then respond. A respond call is thus judged with the visible actions of its own reply
      // already recorded.
      std::vector<ai::ModelToolCall> plans, responds, others;
      for (const auto& c : calls) (c.name == "plan" ? plans : c.name == "respond" ? responds : others).push_back(c);

      if (!others.empty()) {
        for (const auto& c : others) emit(event::ToolActivity{c.id, c.name, tool_activity_title(c.name, c.arguments)});
        status(SessionStatus::tool_running);
        auto results = co_await tool_round(others);
        for (std::size_t i = 0; i < others.size(); ++i) {
          const auto& c = others[i];
          run.usage.tool_calls += 1;
          // Entered before the result is looked at, so a call that keeps failing with the same
          // arguments also counts as a runaway loop.
          history.push_back({c.name, argument_fingerprint(c.arguments)});
          const ToolCall call = to_tool_call(c);
          if (!results[i]) {
            const std::string e = results[i].error();
            tool_failed(c, e);
            log::warn("[Agent] Tool error for {}: {}", c.name, e);
            emit(event::ToolError{c.id, e});
            // A tool error does not end the run; the model reads it as the call's result and can
            // try something else.
            run.conversation.push_back(tool_result_message(call, json("Error: " + e)));
            continue;
          }
          const ToolResult& r = *results[i];
          run.tool_executions.push_back(summarize_tool_for_trace(n, call, r));
          run.usage.tool_duration_ms += r.duration_ms;
          record_visible_action(visible, c.name, c.arguments, r.output);
          emit(event::ToolResult{c.id, r.title, r.preview, r.truncated, r.duration_ms});
          run.conversation.push_back(tool_result_message(call, tool_result_content(r)));
          // A path already listed is skipped, so each one stays at the place where it first
          // appeared.
          for (auto& path : tool_output_screenshot_paths(r))
            if (std::find(run.context_image_paths.begin(), run.context_image_paths.end(), path) ==
                run.context_image_paths.end())
              run.context_image_paths.push_back(std::move(path));
        }
        changed = true;
      }
      // Plan calls run one after another, directly through execute_tool, and do not count in
      // usage.tool_calls.
      for (const auto& c : plans) {
        const ToolCall call = to_tool_call(c);
        auto r = co_await execute_tool(run.registry, c.name, c.arguments, run.tool_context);
        if (!r) {
          tool_failed(c, r.error());
          log::warn("[Agent] Plan tool error: {}", r.error());
          run.conversation.push_back(tool_result_message(call, json("Error: " + r.error())));
        } else {
          run.tool_executions.push_back(summarize_tool_for_trace(n, call, *r));
          if (r->extra) {
            event::PlanUpdate update;
            if (auto steps = r->extra->find("plan_steps"); steps != r->extra->end() && steps->is_array()) {
              try {
                for (const auto& s : *steps)
                  update.steps.push_back({s.at("step").get<std::string>(), s.at("status").get<std::string>()});
              } catch (const json::exception&) {
                // One malformed step drops the steps read before it as well, so a partial plan is
                // never shown. The update is still sent, with its explanation if there is one.
                update.steps.clear();
              }
            }
            if (auto ex = r->extra->find("plan_explanation"); ex != r->extra->end() && ex->is_string())
              update.explanation = ex->get<std::string>();
            emit(update);
          }
          run.conversation.push_back(tool_result_message(call, json("Plan updated.")));
        }
        changed = true;
      }
      // Comes after the round's results are recorded and before respond is looked at, so a runaway
      // ends the run even if the same reply also calls respond. Three identical calls in one reply
      // are enough.
      if (auto runaway = detect_runaway_loop(history)) {
        log::warn("[Agent] {}", *runaway);
        co_return fail("runaway_loop_detected", *runaway, std::nullopt, *runaway);
      }
      if (responds.empty()) {
        // The note is given once per run, and the flag is set only when it was really added. Since
        // it is appended inside a message already counted, the tally has to start over.
        if (!nudge_given)
          if (auto reason = finish_nudge_reason(n, conversation_tokens(), window))
            if (inject_finish_nudge(run.conversation, *reason)) {
              retally();
              log::info("[Agent] Finish nudge injected (reason={})", *reason);
              nudge_given = true;
            }
        emit(event::UsageUpdate{run.usage});
        continue;
      }
      // The first respond call decides; further ones in the same reply are not evaluated.
      const ai::ModelToolCall& respond = responds.front();
      const ToolCall respond_call = to_tool_call(respond);
      // Fallbacks for a run that has no ledger or lock of its own; being static, they outlive
      // whatever refers to them.
      static const AttachmentLedger kNoLedger;
      static std::mutex kNoLedgerLock;
      auto decision = plan_tool_apply(
          respond.arguments, visible,
          {run.ledger ? *run.ledger : kNoLedger, run.ledger_lock ? *run.ledger_lock : kNoLedgerLock}, run.data_dir);
      // A refused respond call does not end the run: the reason goes back as the tool's result,
      // and the model can correct the call in the next iteration.
      if (!decision) {
        run.tool_executions.push_back(trace_tool_error(n, respond_call, decision.error()));
        run.usage.tool_calls += 1;
        emit(event::ToolError{respond.id, decision.error()});
        run.conversation.push_back(tool_result_message(respond_call, json("Error: " + decision.error())));
        changed = true;
        continue;
      }
      run.tool_executions.push_back(trace_respond_call(n, respond_call, decision->mode, decision->text));
      const std::size_t chars = unicode::code_point_count(decision->text);
      // Indexed by the numeric value of AgentOutputMode, so the names must keep the enum's order
      // and a new mode needs an entry here.
      static constexpr const char* kVariant[] = {"PasteAtCursor", "ReplyBundle", "Notify", "NotifyWarning",
                                                 "NotifyError"};
      log::info("[Agent] respond(mode={}): {} chars after {} iterations", kVariant[static_cast<int>(decision->mode)],
                chars, n);
      // A bundle is not reported as completed here, because check_reply_bundle_for_delivery can
      // still refuse it before delivery. The status stays at tool_running and no final_delivery
      // event is recorded.
      if (decision->mode == AgentOutputMode::reply_bundle) {
        status(SessionStatus::tool_running);
        // Relies on plan_tool_apply filling reply_bundle whenever it chooses this mode.
        const ReplyBundle& bundle = *decision->reply_bundle;
        std::vector<AttachmentEvidenceSummary> summaries;
        for (const auto& a : bundle.attachments) summaries.push_back(a.summary);
        const bool text_ready = !unicode::is_blank(decision->text) || !unicode::is_blank(bundle.notice);
        runtime_event("reply_bundle_validated", std::nullopt,
                      json{{"attachment_count", bundle.attachments.size()},
                           {"attachments", attachment_summaries_to_value(summaries)},
                           {"text_ready", text_ready}});
      } else {
        status(SessionStatus::completed);
        emit(event::Completed{std::to_string(chars) + " chars"});
        runtime_event("final_delivery", "respond_tool",
                      json{{"output_mode", wire_name(decision->mode)}, {"text_chars", chars}, {"attachment_count", 0}});
      }
      co_return outcome(decision->text, decision->mode, std::move(decision->reply_bundle));
    }
  }
};

}  // namespace

Task<Result<ToolResult>> execute_tool_with_timeout(std::shared_ptr<const ToolRegistry> registry,
                                                   std::shared_ptr<ToolContext> context, std::string name,
                                                   nlohmann::json arguments, std::chrono::milliseconds limit) {
  // `name` is moved into the call below, so the timeout message needs its own copy.
  const std::string label = name;
  // The tool call owns what it uses; most tools end without waiting, and
  // those need no timer.
  auto done = co_await with_timeout_owned(
      execute_tool(std::move(registry), std::move(name), std::move(arguments), std::move(context)), limit);
  // An empty value means the time ran out; an error of the tool itself arrives inside *done. The
  // limit is cut to whole seconds, so 1500 ms reads as "1s".
  if (!done)
    co_return err("Tool '" + label + "' timed out after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  co_return std::move(*done);
}

Task<Result<AgentRunOutcome>> agent_loop(AgentLoopRun run) {
  // `run` lives in this coroutine's frame and `loop` only refers to it; awaiting go() here keeps
  // both alive until the run has ended.
  Loop loop{run};
  co_return co_await loop.go();
}

}  // namespace dovize::agent
