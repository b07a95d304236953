/*
 * Runs one turn of the coding-agent program from launch to shutdown and turns its message stream
 * into a reply. run_local_codex_turn starts the server, sends initialize, thread/start and
 * turn/start in that order, then hands over to codex_message_pump, which answers the program's
 * requests and collects its notifications until the turn completes. TurnState is shared by these
 * steps and gathers texts, images, tool traces and usage, from which finish_turn picks the reply.
 * What is recorded about the exchange goes through redaction and e-mail masking first. Messages
 * are handled one at a time, so a running tool holds back the reading of the next message.
 */
#include "agent/codex_runtime/turn.hpp"

#include <cctype>
#include <chrono>
#include <map>

#include "agent/codex_runtime/app_server.hpp"
#include "agent/codex_runtime/discovery.hpp"
#include "agent/codex_runtime/turn_params.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/clipboard_tool.hpp"
#include "agent/trace_redaction.hpp"
#include "core/edition.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "input/text_delivery.hpp"

namespace dovize::agent::codex {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kClipboardCallId = "codex-generated-image-clipboard";

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
std::optional<std::string> str_member(const json& j, const char* key) {
  const json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Returns the first key that holds a whole number of zero or more. A key with -1, 2.5 or a text is
// passed over and the next spelling is tried.
std::optional<std::uint64_t> count_of(const json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json* v = member(j, k);
    if (v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)))
      return v->get<std::uint64_t>();
  }
  return std::nullopt;
}

// Everything one turn collects. The first three members are references into the frame of
// run_local_codex_turn or to its arguments, so a TurnState must not outlive that call. Here order
// lists item ids by first appearance and texts holds the text of each, and both must be updated
// together.
struct TurnState {
  const CodexTurnRequest& request;
  const CodexBridgeOptions& options;
  CodexAppServer& server;
  std::string thread_id{}, turn_id{};
  CodexUsage usage{};
  std::uint32_t tool_calls = 0;
  std::uint64_t tool_ms = 0;
  std::vector<ToolExecutionTrace> traces{};
  std::vector<LocalCodexTraceEvent> events{};
  std::optional<RespondOutcome> respond{};
  std::optional<TurnReply> notice{};
  DeliveryTracker tracker{};
  std::vector<std::string> screenshots{};
  std::vector<std::string> order{};
  std::map<std::string, std::string> texts{};
  std::vector<fs::path> images{};
  std::vector<GeneratedImageAttachment> attachments{};

  void emit(const AgentEvent& e) const {
    if (request.emit_event) request.emit_event(e);
  }
  void trace(std::string method, std::string direction, std::optional<std::uint64_t> ms, std::optional<json> params,
             std::optional<json> result, std::optional<std::string> error) {
    record_codex_trace(events, std::move(method), std::move(direction), ms, std::move(params), std::move(result),
                       std::move(error));
  }
  std::optional<std::string> current_reply() const { return last_nonblank_text(order, texts); }
  // The same without a copy: the newest item is almost always the one, so a
  // streamed reply costs linear time however many deltas it has.
  std::optional<std::string_view> current_reply_view() const {
    // The returned view looks into a string held by texts, so it is good only until that text
    // changes; a caller that needs it longer must copy it.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      auto t = texts.find(*it);
      if (t == texts.end()) continue;
      auto trimmed = unicode::trim(t->second);
      if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
  }
};

json call_params(const CodexToolCallParams& p) { return json{{"callId", p.call_id}, {"tool", p.tool}}; }

// The `respond` call, served by the bridge itself.
json handle_respond_call(TurnState& st, const CodexToolCallParams& p) {
  const auto start = Clock::now();
  const ToolCall call = tool_call_record(p);
  // This error stands when the request brought no parser, so the call is refused in the same way
  // as one with bad arguments.
  Result<RespondOutcome> parsed = err("respond is not available in this run");
  if (st.request.parse_respond) parsed = st.request.parse_respond(p.arguments, st.tracker, st.request.tool_context);
  // Counted before the outcome is known, so a refused respond call adds to the total as well.
  ++st.tool_calls;
  if (!parsed) {
    // A refusal does not end the turn: the program gets the error text as the call's answer and
    // can call again.
    st.traces.push_back(trace_tool_error(std::nullopt, call, parsed.error()));
    st.emit(event::ToolError{p.call_id, parsed.error()});
    return tool_text_answer("Error: " + parsed.error(), false);
  }
  st.traces.push_back(trace_respond_call(std::nullopt, call, parsed->mode, parsed->text));
  // A later accepted call replaces an earlier one, so the last accepted response is the one
  // finish_turn sees.
  st.respond = std::move(*parsed);
  st.emit(event::ToolResult{p.call_id, "respond", "响应已接收", false, 0});
  json answer = tool_text_answer("Response accepted. Stop calling tools and finish the Codex turn.", true);
  st.trace("item/tool/call", "client_response", elapsed_ms(start), call_params(p), answer, std::nullopt);
  return answer;
}

void emit_plan_update(TurnState& st, const CodexToolCallParams& p, const ToolResult& r) {
  if (p.tool != "plan" || !r.extra) return;
  event::PlanUpdate update;
  if (const json* steps = member(*r.extra, "plan_steps"); steps && steps->is_array()) {
    for (const auto& s : *steps) {
      auto step = str_member(s, "step");
      auto status = str_member(s, "status");
      if (!step || !status) {
        // One step without a text step or status drops the whole list, so a plan is never shown in
        // part: with three steps and the second broken, the update has none. The event is still
        // sent, with the explanation if there is one.
        update.steps.clear();
        break;
      }
      update.steps.push_back(PlanStep{*step, *status});
    }
  }
  update.explanation = str_member(*r.extra, "plan_explanation");
  st.emit(update);
}

// Runs one tool call and always builds an answer for the program, whether the tool succeeds,
// fails, is unknown or runs out of time. Success and failure both add a trace, an event and one to
// the call count, but only success adds to the tool time and to the record of deliveries.
Task<json> handle_tool_call(TurnState& st, const CodexToolCallParams& p) {
  st.emit(event::ToolActivity{p.call_id, p.tool, tool_activity_title(p.tool, p.arguments)});
  st.emit(event::StatusChange{SessionStatus::tool_running});
  // Handled before the registry is consulted, so respond works without a registry and is not
  // subject to the tool time limit.
  if (p.tool == "respond") co_return handle_respond_call(st, p);
  const auto start = Clock::now();
  const ToolCall call = tool_call_record(p);
  Result<ToolResult> outcome = err("");
  if (!st.request.registry) {
    outcome = err("Unknown tool: " + p.tool);
  } else {
    auto run = execute_tool(st.request.registry, p.tool, p.arguments, st.request.tool_context);
    auto bounded = co_await with_timeout(std::move(run), st.options.timeouts.tool_call);
    // An empty result from with_timeout means that the limit passed. It is turned into an ordinary
    // tool error, so the turn goes on.
    outcome = bounded ? std::move(*bounded) : Result<ToolResult>(err("Tool '" + p.tool + "' timed out after 120s"));
  }
  json answer;
  if (outcome) {
    const ToolResult& r = *outcome;
    st.traces.push_back(summarize_tool_for_trace(std::nullopt, call, r));
    ++st.tool_calls;
    st.tool_ms += r.duration_ms;
    gather_tool_screenshot_paths(st.screenshots, r);
    record_delivery_tool_use(st.tracker, p.tool, p.arguments, r);
    st.emit(event::ToolResult{p.call_id, r.title, r.preview, r.truncated, r.duration_ms});
    emit_plan_update(st, p, r);
    // The newest notice wins, and a tool that gives none leaves the earlier one in place.
    if (auto n = completion_notice(p.tool, p.arguments, r)) st.notice = *n;
    answer = codex_tool_call_answer(tool_result_content_items(r), true);
    st.trace("item/tool/call", "client_response", elapsed_ms(start), call_params(p), answer, std::nullopt);
  } else {
    const std::string e = outcome.error();
    st.traces.push_back(trace_tool_error(std::nullopt, call, e));
    ++st.tool_calls;
    // Marks the record only if something visible was written before the failure; a failure before
    // the first write leaves it alone.
    if (st.tracker.visible_writes > 0) st.tracker.failed_after_visible_write = true;
    log::warn("[CodexRuntime] Tool error for {}: {}", p.tool, e);
    st.emit(event::ToolError{p.call_id, e});
    answer = tool_text_answer("Error: " + e, false);
    st.trace("item/tool/call", "client_response", elapsed_ms(start), call_params(p), answer, e);
  }
  co_return log_dynamic_tool_finished(std::move(answer), start, p.tool);
}

// Stores an item's full text in place of what the deltas built up: after "Hel" and "lo", a
// completed "Hello" replaces the text instead of doubling it. The id must be chosen as the deltas
// choose it, or the same item would appear twice in order.
void set_item_text(TurnState& st, const json& item, const json* fallback_id) {
  std::string id = "assistant";
  // The fallback is used only when the item has no id member at all; an id that is not a text
  // leaves "assistant".
  if (const json* i = member(item, "id")) {
    if (i->is_string()) id = i->get<std::string>();
  } else if (fallback_id && fallback_id->is_string()) {
    id = fallback_id->get<std::string>();
  }
  auto text = str_member(item, "text");
  // Returns before order is touched, so an item without text neither takes a place nor wipes what
  // was streamed.
  if (!text) return;
  dedupe_push(st.order, id);
  st.texts[id] = *text;
}

ToolResult copied_file_result(const fs::path& image) {
  std::string name = image.filename().string();
  if (!unicode::is_valid_utf8(name) || name.empty()) name = image.string();
  ToolResult result;
  result.title = "clipboard: write_file";
  result.output = "Copied file object to clipboard: " + name +
                  ". Paste into Finder / WeChat / email to get the file as an attachment.";
  result.preview = "Copied file: " + name;
  return result;
}

// The generated image as a file object on the clipboard of the run's desktop.
Task<Result<ToolResult>> copy_generated_image_file(std::shared_ptr<ToolContext> context, fs::path image) {
  // The context and the path are taken by value, so they live in the coroutine's frame while it
  // waits, and the callback below holds its own share of the desktop.
  const std::shared_ptr<input::SharedDelivery> desktop = context ? context->desktop : nullptr;
  if (!desktop) co_return err("Failed to copy file to clipboard: No desktop to deliver text to");
  PutClipboardFiles put = [desktop](const std::vector<std::string>& paths) -> Status {
    DOVIZE_TRY_ASSIGN(auto delivery, desktop->get());
    return delivery->set_clipboard_files(paths);
  };
  std::vector<std::string> paths{image.string()};
  Status copied = co_await copy_attachment_bundle(std::move(paths), std::move(put));
  if (!copied) co_return err(copied.error());
  co_return copied_file_result(image);
}

// The clipboard step for an image-only answer.
Task<std::string> deliver_image_to_clipboard(TurnState& st, const fs::path& image) {
  const fs::path data_dir = st.request.session.data_dir.value_or(fs::path());
  fs::path chosen = image;
  std::optional<std::string> copy_error;
  if (auto copy = copy_codex_generated_image(image, data_dir); copy) {
    // The rest works on the application's own copy. If copying failed, chosen is still the
    // program's original file, and both the attachment and the clipboard are tried with that.
    chosen = *copy;
  } else {
    log::warn("[CodexRuntime] Failed to copy generated image into app tmp dir: {}", copy.error());
    copy_error = copy.error();
  }
  if (auto a = generated_image_attachment(chosen); a)
    st.attachments.push_back(*a);
  else
    log::warn("[CodexRuntime] Generated image history metadata unavailable: {}", a.error());
  json args = {{"action", "write_file"}, {"path", chosen.string()}};
  const ToolCall call{std::string(kClipboardCallId), "clipboard", args, std::nullopt};
  // The image is the program's own output, not a file the model named: it
  // goes on the clipboard directly, past the clipboard tool's checks for
  // model-chosen paths (which refuse the application's own folders).
  const auto started = std::chrono::steady_clock::now();
  Result<ToolResult> r = co_await copy_generated_image_file(st.request.tool_context, chosen);
  if (r)
    r->duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  ++st.tool_calls;
  if (r) {
    st.traces.push_back(summarize_tool_for_trace(std::nullopt, call, *r));
    st.tool_ms += r->duration_ms;
    st.emit(event::ToolResult{std::string(kClipboardCallId), r->title, r->preview, r->truncated, r->duration_ms});
    co_return std::string(kImageCopiedText);
  }
  // The event and the log tell of both failures when the earlier copy failed too, while the trace
  // keeps only the clipboard error.
  std::string detail = copy_error ? "复制到应用临时目录失败：" + *copy_error + "；剪贴板失败：" + r.error() : r.error();
  st.traces.push_back(trace_tool_error(std::nullopt, call, r.error()));
  log::warn("[CodexRuntime] Failed to copy generated image to clipboard: {}", detail);
  st.emit(event::ToolError{std::string(kClipboardCallId), detail});
  co_return std::string(kImageNotCopiedText);
}

struct PumpEnd {
  std::string reply;
  AgentOutputMode mode = AgentOutputMode::paste_at_cursor;
};

// Picks the reply in a fixed order: a respond call with content, the agent's own text, an image on
// the clipboard, a tool's completion notice, and otherwise an error. Images are also kept as
// attachments for history, whichever of these wins.
Task<Result<PumpEnd>> finish_turn(TurnState& st) {
  // Only when no notification named an image is one looked up by thread id, so thread_id must be
  // set by now.
  if (st.images.empty())
    if (auto found = find_latest_generated_image(st.thread_id, st.request.session.data_dir))
      st.images.push_back(*found);
  const auto kept = latest_generated_images(st.images);
  // A blank text still counts if the outcome carries a reply; then the returned text is empty and
  // the reply travels in the outcome's respond member. With neither, the agent's own text gets its
  // turn.
  const bool respond_has_content = st.respond && (!unicode::is_blank(st.respond->text) || st.respond->reply);
  const auto agent_text = st.current_reply();
  const fs::path data_dir = st.request.session.data_dir.value_or(fs::path());
  const bool keep_all = respond_has_content || agent_text;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // In an image-only answer the last image is left to deliver_image_to_clipboard, which attaches
    // it itself. With three images the loop keeps the first two; without this break the third
    // would be attached twice.
    if (!keep_all && i + 1 == kept.size()) break;
    auto copy = copy_codex_generated_image(kept[i], data_dir);
    Result<GeneratedImageAttachment> a =
        copy ? generated_image_attachment(*copy) : Result<GeneratedImageAttachment>(err(copy.error()));
    if (a)
      st.attachments.push_back(*a);
    else
      log::warn("[CodexRuntime] Failed to retain generated image for history: {}", a.error());
  }
  if (respond_has_content) co_return PumpEnd{std::string(unicode::trim(st.respond->text)), st.respond->mode};
  if (agent_text) {
    auto r = final_reply_after_deliveries(st.tracker, *agent_text);
    co_return PumpEnd{r.text, r.mode};
  }
  if (!kept.empty()) {
    auto text = co_await deliver_image_to_clipboard(st, kept.back());
    co_return PumpEnd{std::move(text), AgentOutputMode::paste_at_cursor};
  }
  if (st.notice) co_return PumpEnd{st.notice->text, st.notice->mode};
  co_return err("Codex turn produced no reply");
}

// Reads messages until this turn completes or something fails. Requests from the program are
// answered at once, notifications of this thread update the state, and the rest is dropped. Both
// ids in the state must be set before the call, since messages are matched against them.
Task<Result<PumpEnd>> codex_message_pump(TurnState& st) {
  auto& s = st.server;
  for (;;) {
    // The limit starts again for each message, so a turn may last longer than 180 s in total as
    // long as messages keep coming.
    auto line = co_await s.next_message(st.options.timeouts.message);
    if (!line) co_return err(line.error());
    auto parsed = parse_codex_response(*line);
    if (!parsed) co_return err(parsed.error());
    const json& m = *parsed;
    if (is_server_request(m)) {
      const json id = m.at(std::string_view("id"));
      // at and get throw if a member is missing or the method is not a text, so this relies on
      // is_server_request having checked both.
      const std::string method = m.at(std::string_view("method")).get<std::string>();
      const json* p = member(m, "params");
      const json params = p ? *p : json(nullptr);
      st.trace(method, "server_request", std::nullopt, params, std::nullopt, std::nullopt);
      json answer;
      if (method == "item/tool/call") {
        auto call = parse_tool_call_params(params);
        std::optional<std::string> refusal;
        // A call with unreadable params or for another thread or turn is refused without running
        // the tool, so it cannot act on this turn's behalf.
        if (!call)
          refusal = "Invalid Codex dynamic tool call params.";
        else if (call->thread_id != st.thread_id || call->turn_id != st.turn_id)
          refusal = "Ignoring tool call for a different Codex turn.";
        if (refusal) {
          answer = tool_text_answer(*refusal, false);
          st.trace(method, "client_response", 0, std::nullopt, answer, *refusal);
        } else {
          answer = co_await handle_tool_call(st, *call);
        }
      } else {
        answer = answer_codex_server_request(method);
        st.trace(method, "client_response", 0, std::nullopt, answer, std::string(kBridgePolicyRefusal));
      }
      // Refusals are sent as well: each request gets its answer before the next message is read,
      // and a failed send ends the turn.
      if (auto sent = co_await s.send_result(id, std::move(answer), st.options.timeouts.request); !sent)
        co_return err(sent.error());
      continue;
    }
    const json* params_ptr = member(m, "params");
    const json params = params_ptr ? *params_ptr : json(nullptr);
    auto thread = str_member(params, "threadId");
    // Messages without a thread id are dropped here too, before the trace, so the events hold only
    // this thread's notifications.
    if (!thread || *thread != st.thread_id) continue;
    const std::string method = str_member(m, "method").value_or("");
    st.trace(method, "server_notification", std::nullopt, params, std::nullopt, std::nullopt);
    if (method == "thread/tokenUsage/updated") {
      // A later report replaces the earlier one instead of adding to it; one without usable
      // figures changes nothing.
      if (auto u = parse_codex_token_usage(params, st.turn_id)) st.usage = *u;
      continue;
    }
    // Runs ahead of the method checks, so an image path is picked up from whatever kind of
    // notification carries it.
    collect_generated_image_paths(params, st.images);
    if (method == "item/agentMessage/delta") {
      // A missing turnId compares unequal to the stored id, so such a delta is skipped like one
      // from another turn.
      if (str_member(params, "turnId") != st.turn_id) continue;
      std::string id = "assistant";
      const json* item_id = member(params, "itemId");
      if (!item_id) item_id = member(params, "id");
      if (item_id && item_id->is_string()) id = item_id->get<std::string>();
      auto delta = str_member(params, "delta");
      if (!delta || delta->empty()) continue;
      dedupe_push(st.order, id);
      st.texts[id] += *delta;
      // The callback gets the whole reply so far, not the delta. The view points into texts, which
      // the next delta changes.
      if (st.request.on_partial_reply)
        if (auto reply = st.current_reply_view()) st.request.on_partial_reply(*reply);
    } else if (method == "item/completed") {
      const json* item = member(params, "item");
      if (!item || str_member(*item, "type") != "agentMessage") continue;
      set_item_text(st, *item, member(params, "itemId"));
    } else if (method == "turn/completed") {
      const json* turn = member(params, "turn");
      if (!turn || str_member(*turn, "id") != st.turn_id) continue;
      // Only "failed" ends in an error here; a turn with any other status goes on to finish_turn
      // with what was collected.
      if (str_member(*turn, "status") == "failed") co_return err("Codex turn failed");
      // The closing message may repeat the items in full. Their texts replace the streamed ones
      // before the reply is chosen.
      if (const json* items = member(*turn, "items"); items && items->is_array())
        for (const auto& item : *items)
          if (str_member(item, "type") == "agentMessage") set_item_text(st, item, nullptr);
      co_return co_await finish_turn(st);
    }
  }
}

constexpr std::string_view kInitialize = "initialize";
constexpr std::string_view kThreadStart = "thread/start";
constexpr std::string_view kTurnStart = "turn/start";

}  // namespace

// Builds the turn's input with the prompt first and the images in their given order. A local path
// wins over inline data, a relative one is placed under data_dir ("a.png" under /d becomes
// /d/a.png), and an image with neither is skipped.
json codex_turn_input_items(std::string_view prompt, const std::vector<CodexTurnImage>& images,
                            const fs::path& data_dir) {
  json items = json::array({json{{"type", "text"}, {"text", std::string(prompt)}}});
  for (const auto& img : images) {
    std::string local(img.local_path ? unicode::trim(*img.local_path) : std::string_view());
    if (!local.empty()) {
      fs::path p(local);
      if (!p.is_absolute()) p = data_dir / p;
      items.push_back(json{{"type", "localImage"}, {"path", p.string()}});
      continue;
    }
    std::string data(unicode::trim(img.data_base64));
    if (!data.empty()) items.push_back(json{{"type", "image"}, {"url", "data:image/jpeg;base64," + data}});
  }
  return items;
}

// Reads the usage of the given turn; a report for another turn, or one with no known count, gives
// nothing. If only the input count is there, say 10, the result is 10, 0, 0.
std::optional<CodexUsage> parse_codex_token_usage(const json& params, std::string_view turn_id) {
  if (str_member(params, "turnId") != std::string(turn_id)) return std::nullopt;
  const json* usage = member(params, "tokenUsage");
  if (!usage) return std::nullopt;
  const json* figures = member(*usage, "last");
  // "total" is read only when "last" is absent. A "last" that holds no counts does not fall back
  // to it.
  if (!figures) figures = member(*usage, "total");
  if (!figures) return std::nullopt;
  auto in = count_of(*figures, {"inputTokens", "input_tokens"});
  auto out = count_of(*figures, {"outputTokens", "output_tokens"});
  auto cached =
      count_of(*figures, {"cachedInputTokens", "cacheReadInputTokens", "cached_input_tokens", "cache_read_tokens"});
  if (!in && !out && !cached) return std::nullopt;
  return CodexUsage{in.value_or(0), out.value_or(0), cached.value_or(0)};
}

namespace {

bool local_part_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which the bytes of
  // non-ASCII text have where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool domain_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

// Case, underscores and hyphens are ignored, so "user_E-Mail" is compared as "useremail" and
// matches.
bool is_email_key(std::string_view key) {
  std::string lower;
  for (char c : key)
    if (c != '_' && c != '-') lower += unicode::ascii_lower_char(c);
  return lower.find("email") != std::string::npos;
}

// The program's own messages carry the account (its e-mail among them):
// after the run record's redaction, every address goes too.
json mask_emails_in(const json& value) {
  if (value.is_string()) return mask_email_addresses(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(mask_emails_in(e));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it)
    out[it.key()] = is_email_key(it.key()) && it->is_string() ? json(kRedacted) : mask_emails_in(*it);
  return out;
}

}  // namespace

// Finds each @, widens to both sides over the allowed characters and replaces the span if it has
// the shape of an address. The text up to copied has already been written out; what lies after it
// is still to be written.
std::string mask_email_addresses(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t at = text.find('@');
  while (at != std::string_view::npos) {
    std::size_t start = at;
    while (start > copied && local_part_char(text[start - 1])) --start;
    std::size_t end = at + 1;
    while (end < text.size() && domain_char(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const auto dot = domain.rfind('.');
    // Asks for a local part and at least two characters after the last dot: "x.io" has size 4 and
    // its dot at 1, and 3 > 2 passes, while "x.i" gives 2 and does not.
    const bool address = start < at && dot != std::string_view::npos && dot > 0 && domain.size() - dot > 2 &&
                         domain.front() != '.' && domain.find("..") == std::string_view::npos;
    if (address) {
      out.append(text.substr(copied, start - copied));
      out += kRedacted;
      copied = end;
    }
    // After a replacement the search goes on behind it, otherwise just past this @, so it moves
    // forward each time and ends.
    at = text.find('@', address ? end : at + 1);
  }
  out.append(text.substr(copied));
  return out;
}

void record_codex_trace(std::vector<LocalCodexTraceEvent>& events, std::string method, std::string direction,
                        std::optional<std::uint64_t> duration_ms, std::optional<json> params,
                        std::optional<json> result, std::optional<std::string> error) {
  LocalCodexTraceEvent e;
  e.method = std::move(method);
  e.direction = std::move(direction);
  e.duration_ms = duration_ms;
  // Masking runs on the already redacted value. An absent value stays unset, which keeps it apart
  // from a JSON null that was really sent.
  if (params) e.params = to_free_value(mask_emails_in(redact_trace_value(*params)));
  if (result) e.result = to_free_value(mask_emails_in(redact_trace_value(*result)));
  if (error) e.error = mask_email_addresses(redact_trace_text(*error));
  events.push_back(std::move(e));
}

// Runs a whole turn. The request is held by value in the coroutine's frame because the state
// refers to it, while options is a reference and must outlive the turn, as the static defaults do.
Task<Result<CodexTurnOutcome>> run_local_codex_turn(CodexTurnRequest request, const CodexBridgeOptions& options) {
  auto program = co_await resolve_codex_program(options);
  if (!program) co_return err(program.error());
  const auto& session = request.session;
  // Named first: g++ 12 destroys a temporary of a co_await expression twice.
  auto executor = co_await boost::asio::this_coro::executor;
  const CodexLaunch launch{program->program, session.auth_mode, session.data_dir, session.network};
  auto server = CodexAppServer::spawn(executor, launch, options);
  if (!server) co_return err(std::string(kTurnStartFailedText));
  auto& s = **server;
  TurnState st{request, options, s};
  const bool native = !is_public_edition(dovize::build_flavor());
  const auto selection = split_codex_model_effort(
      request.model,
      request.reasoning_effort ? std::optional<std::string_view>(*request.reasoning_effort) : std::nullopt);
  const fs::path cwd = session.data_dir.value_or(fs::path());

  // The exchange sits in its own coroutine so that an early co_return on failure still passes
  // through the copying of traces and the shutdown below. It captures by reference, so the named
  // lambda has to stay alive until it has been awaited.
  auto steps = [&]() -> Task<Result<PumpEnd>> {
    const auto t0 = Clock::now();
    st.trace(std::string(kInitialize), "client_request", std::nullopt, json::object(), std::nullopt, std::nullopt);
    auto init = co_await s.initialize();
    if (!init) {
      st.trace(std::string(kInitialize), "client_response", elapsed_ms(t0), std::nullopt, std::nullopt, init.error());
      co_return err(init.error());
    }
    // Only {"ok": true} is recorded, not the program's actual reply to initialize.
    st.trace(std::string(kInitialize), "client_response", elapsed_ms(t0), std::nullopt, json{{"ok", true}},
             std::nullopt);

    json tools = request.registry ? build_dynamic_tools(*request.registry) : json::array();
    json thread_params = codex_thread_start_params(native, cwd, selection, request.base_instructions, std::move(tools));
    st.trace(std::string(kThreadStart), "client_request", std::nullopt, thread_params, std::nullopt, std::nullopt);
    const auto t1 = Clock::now();
    auto thread = co_await s.send_request(kThreadStart, thread_params, options.timeouts.request);
    if (!thread) {
      st.trace(std::string(kThreadStart), "client_response", elapsed_ms(t1), std::nullopt, std::nullopt,
               thread.error());
      co_return err(thread.error());
    }
    st.trace(std::string(kThreadStart), "client_response", elapsed_ms(t1), std::nullopt, *thread, std::nullopt);
    const json* t = member(*thread, "thread");
    auto thread_id = t ? str_member(*t, "id") : std::nullopt;
    if (!thread_id) co_return err("Codex app-server 未返回 thread id");
    // Stored before turn/start, whose params need it, and before the pump, which drops messages of
    // other threads.
    st.thread_id = *thread_id;

    json input = codex_turn_input_items(request.prompt, request.images, cwd);
    json turn_params = codex_turn_start_params(native, st.thread_id, std::move(input), cwd, selection);
    st.trace(std::string(kTurnStart), "client_request", std::nullopt, turn_params, std::nullopt, std::nullopt);
    const auto t2 = Clock::now();
    auto turn = co_await s.send_request(kTurnStart, turn_params, options.timeouts.request);
    if (!turn) {
      st.trace(std::string(kTurnStart), "client_response", elapsed_ms(t2), std::nullopt, std::nullopt, turn.error());
      co_return err(turn.error());
    }
    st.trace(std::string(kTurnStart), "client_response", elapsed_ms(t2), std::nullopt, *turn, std::nullopt);
    const json* u = member(*turn, "turn");
    auto turn_id = u ? str_member(*u, "id") : std::nullopt;
    if (!turn_id) co_return err("Codex app-server 未返回 turn id");
    st.turn_id = *turn_id;
    co_return co_await codex_message_pump(st);
  };
  auto end = co_await steps();
  // Appended to the caller's lists, which may already hold entries, and done for failed turns too,
  // so a failure can still be traced.
  if (request.tool_traces) request.tool_traces->insert(request.tool_traces->end(), st.traces.begin(), st.traces.end());
  if (request.codex_events)
    request.codex_events->insert(request.codex_events->end(), st.events.begin(), st.events.end());
  co_await s.shutdown();
  if (!end) {
    log::warn("[CodexRuntime] Local Codex turn failed");
    // The detail is redacted and goes to the debug log only; the caller gets one fixed text
    // whichever step failed.
    log::debug("[CodexRuntime] Local Codex turn failure detail: {}", redact_trace_text(end.error()));
    co_return err(std::string(kTurnFailedText));
  }
  CodexTurnOutcome out;
  out.reply = std::move(end->reply);
  out.mode = end->mode;
  out.respond = st.respond;
  out.attachments = std::move(st.attachments);
  out.screenshot_paths = std::move(st.screenshots);
  out.usage = st.usage;
  out.tool_calls = st.tool_calls;
  out.tool_duration_ms = st.tool_ms;
  co_return out;
}

}  // namespace dovize::agent::codex
