// A loopback model provider for tests: speaks HTTP/1.1 with keep-alive,
// records every request (method, target with query, headers in arrival
// order with their names as sent, raw body, arrival time), notes when each
// answer went out, counts TCP connections and HEAD requests, and answers
// from a script of replies, then with the dialect's default: a Responses
// answer or a chat-completions answer that calls return_correction, or an
// OpenRouter endpoint list. A chat-completions default calls
// return_correction unless the request offered only other tools (an
// agent's); it is plain text then, as a model never calls a tool it was not
// offered. A scripted reply may be made from the request it answers.
//
// Vendor dialects check where their vendor expects the credential and
// answer as that vendor does without it; the request is recorded either way:
// chat_completions (any path; an Authorization header, when sent, must be a
// bearer one), azure (an "api-key" header and an "api-version" query, 401
// otherwise), ollama ("/api/chat", its own reply form with the token
// counters, 404 elsewhere), volcengine (a bearer key and "max_output_tokens"
// instead of "max_tokens", 401 or 400 otherwise), claude ("/messages" with a
// non-empty "x-api-key" and an "anthropic-version"; content blocks), gemini
// ("/models/{model}:generateContent" with a non-empty "key" query, 403
// otherwise; candidates and parts), minimax (chat completions whose answers
// carry MiniMax's "base_resp" and "output_sensitive"), signed (the maker's
// text service: recomputes X-Signature over method, path, key, timestamp,
// nonce and body with the signer the test gives the peer, {"code":401004} on
// a mismatch; answers can be wrapped in "code"/"data") and member (the
// maker's organise service: 401 unless the bearer token is the one given to
// the peer; "text" and "usage" answers). Where a dialect has a tool form,
// the default answer calls the tool when the request offered it and is
// plain text otherwise.
//
// A scripted reply can hold its head back, send the head and stall the
// body, close the connection half-way through the body, or be raw bytes.
// A streamed reply is sent with chunked transfer, one HTTP chunk per
// scripted frame; it can wait before a frame until the test releases it,
// pause between frames, and end by closing inside a chunk.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <functional>

#include <nlohmann/json.hpp>

#include "peers/loopback_server.hpp"

namespace dovize::testing {

struct ModelRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, names as sent
  std::string body;
  int connection = 0;                                 // 1 for the first TCP connection, 2 for the next...
  std::chrono::steady_clock::time_point received_at;  // once the whole request was read
  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return std::nullopt;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ModelReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::optional<std::string> raw;  // written as it is instead of a response
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds stall_after_head{0};
  bool close_mid_body = false;
  // Sends the head (with the whole body's length) and this many bytes of the
  // body, then holds the connection open without a word until the peer stops.
  std::optional<std::size_t> hang_after_body_bytes;
  // Streamed reply: when not empty, the body is sent chunked, one chunk per
  // frame (the content type defaults to text/event-stream).
  std::vector<std::string> frames;
  std::chrono::milliseconds frame_gap{0};
  // Waits for release() before sending the frame of this index.
  std::optional<std::size_t> hold_before_frame;
  // After the frames, announces one more chunk, sends part of it and closes.
  bool close_inside_chunk = false;
  static ModelReply stream(std::vector<std::string> frames) {
    ModelReply r;
    r.content_type = "text/event-stream";
    r.frames = std::move(frames);
    return r;
  }
};

enum class ModelDialect {
  responses,
  chat_completions,
  openrouter_endpoints,
  azure,
  ollama,
  volcengine,
  claude,
  gemini,
  minimax,
  signed_service,
  member
};

class ModelPeer {
 public:
  explicit ModelPeer(ModelDialect dialect = ModelDialect::responses) : dialect_(dialect) {}
  ~ModelPeer() { server_.stop(); }
  ModelPeer(const ModelPeer&) = delete;
  ModelPeer& operator=(const ModelPeer&) = delete;

  unsigned short port() const { return server_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url(const std::string& path = "/v1") const { return origin() + path; }

  // Replies for the next requests other than HEAD, in order.
  void script(std::vector<ModelReply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back([r = std::move(r)](const ModelRequest&) { return r; });
  }
  // A next reply made from the request it answers (called with the peer's
  // lock held: it must not call the peer).
  using ReplyMaker = std::function<ModelReply(const ModelRequest&)>;
  void script_from_request(ReplyMaker make) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(make));
  }
  void set_default(ModelReply reply) {
    std::lock_guard lock(mu_);
    default_ = std::move(reply);
  }
  // The signed service's check: the expected signature of a string to sign.
  using Signer = std::function<std::string(const std::string& string_to_sign)>;
  void set_signer(Signer signer) {
    std::lock_guard lock(mu_);
    signer_ = std::move(signer);
  }
  // The member service's session token.
  void set_session_token(std::string token) {
    std::lock_guard lock(mu_);
    session_token_ = std::move(token);
  }
  // The signed service wraps its default answers as {"code":0,"data":...}.
  void set_wrap_answers(bool wrap) {
    std::lock_guard lock(mu_);
    wrap_ = wrap;
  }
  void set_head_reply(unsigned status, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    head_status_ = status;
    head_delay_ = delay;
  }

  // Lets a held stream go on.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True once a held stream is waiting for release().
  bool wait_until_held(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return holding_; });
  }

  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_; }
  int heads() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.method == "HEAD";
    return n;
  }
  // When the last byte of each whole answer other than HEAD's left, in order.
  std::vector<std::chrono::steady_clock::time_point> answered_at() const {
    std::lock_guard lock(mu_);
    return answered_at_;
  }
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

  // Well-formed answers of each dialect.
  static std::string responses_answer(const std::string& text, bool with_usage = true) {
    nlohmann::json args = {{"status", "ok"}, {"text", text}};
    nlohmann::json answer = {
        {"id", "resp_1"},
        {"output", nlohmann::json::array(
                       {{{"type", "function_call"}, {"name", "return_correction"}, {"arguments", args.dump()}}})}};
    if (with_usage) answer["usage"] = {{"input_tokens", 12}, {"output_tokens", 5}, {"total_tokens", 17}};
    return answer.dump();
  }
  static std::string chat_answer(const std::string& text, bool with_usage = true) {
    nlohmann::json args = {{"status", "ok"}, {"text", text}};
    nlohmann::json call = {{"id", "call_1"},
                           {"type", "function"},
                           {"function", {{"name", "return_correction"}, {"arguments", args.dump()}}}};
    nlohmann::json answer = {
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"finish_reason", "tool_calls"},
                                            {"message", {{"role", "assistant"}, {"tool_calls", {call}}}}}})}};
    if (with_usage) answer["usage"] = {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}};
    return answer.dump();
  }
  // A messages reply with one text block, and a generateContent reply with
  // one text part.
  static std::string claude_answer(const std::string& text) {
    nlohmann::json answer = {{"id", "msg_1"},
                             {"type", "message"},
                             {"role", "assistant"},
                             {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
                             {"stop_reason", "end_turn"},
                             {"usage", {{"input_tokens", 9}, {"output_tokens", 4}}}};
    return answer.dump();
  }
  static std::string gemini_answer(const std::string& text) {
    nlohmann::json answer = {
        {"candidates",
         nlohmann::json::array({{{"content", {{"role", "model"}, {"parts", nlohmann::json::array({{{"text", text}}})}}},
                                 {"finishReason", "STOP"}}})},
        {"usageMetadata", {{"promptTokenCount", 11}, {"candidatesTokenCount", 6}}}};
    return answer.dump();
  }
  // Plain message content, as a model that ignores the tool answers.
  static std::string chat_plain_answer(const std::string& text, bool with_usage = true) {
    nlohmann::json answer = {
        {"choices",
         nlohmann::json::array(
             {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", text}}}}})}};
    if (with_usage) answer["usage"] = {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}};
    return answer.dump();
  }
  // An Ollama chat reply: the tool call's arguments are an object, and the
  // counters stand at the top level.
  static std::string ollama_answer(const std::string& text, bool with_counters = true) {
    nlohmann::json call = {
        {"function", {{"name", "return_correction"}, {"arguments", {{"status", "ok"}, {"text", text}}}}}};
    nlohmann::json answer = {{"model", "llama3.2"},
                             {"created_at", "2026-01-01T00:00:00Z"},
                             {"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}}},
                             {"done", true},
                             {"done_reason", "stop"}};
    if (with_counters) {
      answer["prompt_eval_count"] = 12;
      answer["eval_count"] = 30;
    }
    return answer.dump();
  }
  // The forced return_correction call of each vendor.
  static std::string claude_tool_answer(const std::string& text) {
    return nlohmann::json{{"id", "msg_1"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"content", nlohmann::json::array({{{"type", "tool_use"},
                                                              {"id", "toolu_1"},
                                                              {"name", "return_correction"},
                                                              {"input", {{"status", "ok"}, {"text", text}}}}})},
                          {"stop_reason", "tool_use"},
                          {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}}
        .dump();
  }
  static std::string gemini_tool_answer(const std::string& text) {
    nlohmann::json part = {
        {"functionCall", {{"name", "return_correction"}, {"args", {{"status", "ok"}, {"text", text}}}}}};
    return nlohmann::json{
        {"candidates",
         nlohmann::json::array(
             {{{"content", {{"role", "model"}, {"parts", {part}}}}, {"finishReason", "STOP"}, {"index", 0}}})},
        {"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 5}, {"totalTokenCount", 17}}}}
        .dump();
  }
  // The maker's text service calls its own tool.
  static std::string signed_answer(const std::string& text, bool tool = true) {
    if (!tool) return chat_plain_answer(text);
    nlohmann::json args = {{"corrected_text", text}, {"errors", nlohmann::json::array()}};
    nlohmann::json call = {{"id", "call_1"},
                           {"type", "function"},
                           {"function", {{"name", "text_correction"}, {"arguments", args.dump()}}}};
    return nlohmann::json{
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"finish_reason", "tool_calls"},
                                            {"message", {{"role", "assistant"}, {"tool_calls", {call}}}}}})},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}}
        .dump();
  }
  static std::string member_answer(const std::string& text) {
    return nlohmann::json{{"text", text},
                          {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 8}, {"total_tokens", 38}}}}
        .dump();
  }
  // Tool-call answers of the agent's request styles: each call is a tool
  // name and its arguments, `text` an optional text beside the calls. The
  // usage counts 7 input, 3 output and 4 cached tokens.
  using ToolCalls = std::vector<std::pair<std::string, nlohmann::json>>;
  // A reasoning item, the text as a message item, then function_call items
  // ("fc_N", call ids "call_N").
  static std::string responses_calls_answer(const ToolCalls& calls, const std::string& text = "") {
    nlohmann::json output =
        nlohmann::json::array({{{"type", "reasoning"}, {"id", "rs_1"}, {"summary", nlohmann::json::array()}}});
    if (!text.empty())
      output.push_back({{"type", "message"},
                        {"role", "assistant"},
                        {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", text}}})}});
    int i = 0;
    for (const auto& [name, args] : calls) {
      ++i;
      output.push_back({{"type", "function_call"},
                        {"id", "fc_" + std::to_string(i)},
                        {"call_id", "call_" + std::to_string(i)},
                        {"name", name},
                        {"arguments", args.dump()}});
    }
    return nlohmann::json{
        {"id", "resp_2"},
        {"output", output},
        {"usage", {{"input_tokens", 7}, {"output_tokens", 3}, {"input_tokens_details", {{"cached_tokens", 4}}}}}}
        .dump();
  }
  // tool_use blocks "toolu_N" after the text block.
  static std::string claude_calls_answer(const ToolCalls& calls, const std::string& text = "") {
    nlohmann::json blocks = nlohmann::json::array();
    if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
    int i = 0;
    for (const auto& [name, args] : calls)
      blocks.push_back({{"type", "tool_use"}, {"id", "toolu_" + std::to_string(++i)}, {"name", name}, {"input", args}});
    return nlohmann::json{{"type", "message"},
                          {"role", "assistant"},
                          {"content", blocks},
                          {"stop_reason", "tool_use"},
                          {"usage", {{"input_tokens", 7}, {"output_tokens", 3}, {"cache_read_input_tokens", 4}}}}
        .dump();
  }
  // functionCall parts without ids, each with the thought signature "sig-N".
  static std::string gemini_calls_answer(const ToolCalls& calls, const std::string& text = "") {
    nlohmann::json parts = nlohmann::json::array();
    if (!text.empty()) parts.push_back({{"text", text}});
    int i = 0;
    for (const auto& [name, args] : calls)
      parts.push_back(
          {{"functionCall", {{"name", name}, {"args", args}}}, {"thoughtSignature", "sig-" + std::to_string(++i)}});
    return nlohmann::json{
        {"candidates",
         nlohmann::json::array({{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}})},
        {"usageMetadata", {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}, {"cachedContentTokenCount", 4}}}}
        .dump();
  }
  // tool_calls "call_N"; with `signatures` each carries the thought
  // signature "sig-N" under extra_content (as a Gemini model behind a
  // chat-completions service sends it); `credits` goes into the usage (the
  // member service).
  static std::string chat_calls_answer(const ToolCalls& calls, const std::string& text = "", bool signatures = false,
                                       std::optional<double> credits = std::nullopt) {
    nlohmann::json items = nlohmann::json::array();
    int i = 0;
    for (const auto& [name, args] : calls) {
      ++i;
      nlohmann::json item = {{"id", "call_" + std::to_string(i)},
                             {"type", "function"},
                             {"function", {{"name", name}, {"arguments", args.dump()}}}};
      if (signatures) item["extra_content"] = {{"thought_signature", "sig-" + std::to_string(i)}};
      items.push_back(std::move(item));
    }
    nlohmann::json message = {{"role", "assistant"}, {"tool_calls", items}};
    if (!text.empty()) message["content"] = text;
    nlohmann::json usage = {
        {"prompt_tokens", 7}, {"completion_tokens", 3}, {"prompt_tokens_details", {{"cached_tokens", 4}}}};
    if (credits) usage["credits"] = *credits;
    return nlohmann::json{
        {"choices", nlohmann::json::array({{{"index", 0}, {"finish_reason", "tool_calls"}, {"message", message}}})},
        {"usage", usage}}
        .dump();
  }
  // The six values of a signed request joined by line feeds.
  static std::string string_to_sign(const std::string& method, const std::string& path, const std::string& api_key,
                                    const std::string& timestamp, const std::string& nonce, const std::string& body) {
    return method + "\n" + path + "\n" + api_key + "\n" + timestamp + "\n" + nonce + "\n" + body;
  }
  static std::string endpoints_answer() {
    return R"({"data":{"id":"openai/gpt-4o","endpoints":[{"name":"OpenAI | openai/gpt-4o","provider_name":"OpenAI",)"
           R"("tag":"openai","status":0,"supported_parameters":["tools","temperature"],"uptime_last_30m":99.5,)"
           R"("latency_last_30m":{"p50":120,"p90":300.5}},{"tag":"  deepinfra/fp8 "}]}})";
  }

 private:
  ModelReply next_reply(const ModelRequest& got) {
    std::lock_guard lock(mu_);
    auto request_body = nlohmann::json::parse(got.body, nullptr, false);
    const bool offered_tool = request_body.is_object() && request_body.contains("tools");
    bool offered_correction = false;
    if (offered_tool && request_body["tools"].is_array())
      for (const auto& t : request_body["tools"])
        offered_correction = offered_correction || (t.contains("function") && t["function"].is_object() &&
                                                    t["function"].value("name", "") == "return_correction");
    const bool other_tools_only = offered_tool && !offered_correction;
    if (!script_.empty()) {
      ReplyMaker make = std::move(script_.front());
      script_.pop_front();
      return make(got);
    }
    if (default_) return *default_;
    ModelReply r;
    switch (dialect_) {
      case ModelDialect::responses:
        r.body = responses_answer("Corrected by the peer.");
        break;
      case ModelDialect::chat_completions:
      case ModelDialect::azure:
      case ModelDialect::volcengine:
        r.body = other_tools_only ? chat_plain_answer("Corrected by the peer.") : chat_answer("Corrected by the peer.");
        break;
      case ModelDialect::ollama:
        r.body = ollama_answer("Corrected by the peer.");
        break;
      case ModelDialect::openrouter_endpoints:
        r.body = endpoints_answer();
        break;
      case ModelDialect::minimax: {
        auto answer = nlohmann::json::parse(other_tools_only ? chat_plain_answer("Corrected by the peer.")
                                                             : chat_answer("Corrected by the peer."));
        answer["base_resp"] = {{"status_code", 0}, {"status_msg", "success"}};
        answer["output_sensitive"] = false;
        r.body = answer.dump();
        break;
      }
      case ModelDialect::claude:
        r.body = offered_tool ? claude_tool_answer("Corrected by the peer.") : claude_answer("Corrected by the peer.");
        break;
      case ModelDialect::gemini:
        r.body = offered_tool ? gemini_tool_answer("Corrected by the peer.") : gemini_answer("Corrected by the peer.");
        break;
      case ModelDialect::signed_service:
        r.body = signed_answer("Corrected by the peer.", offered_tool);
        if (wrap_) r.body = R"({"code":0,"data":)" + r.body + "}";
        break;
      case ModelDialect::member:
        r.body = member_answer("Organised by the peer.");
        break;
    }
    return r;
  }

  static ModelReply refusal(unsigned status, std::string body, std::string content_type = "application/json") {
    ModelReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
  }

  // The vendor's answer to a request it would not serve.
  std::optional<ModelReply> refuse(const ModelRequest& got) const {
    const auto auth = got.header("Authorization");
    const bool bearer = auth && auth->rfind("Bearer", 0) == 0;
    switch (dialect_) {
      case ModelDialect::chat_completions:
      case ModelDialect::minimax:
        if (auth && !bearer) return refusal(401, R"({"error":{"message":"Invalid authorization header"}})");
        return std::nullopt;
      case ModelDialect::azure: {
        const auto key = got.header("api-key");
        if (!key || key->empty() || got.target.find("?api-version=") == std::string::npos)
          return refusal(
              401,
              R"({"error":{"code":"401","message":"Access denied due to invalid subscription key or wrong API endpoint."}})");
        return std::nullopt;
      }
      case ModelDialect::ollama:
        if (got.target != "/api/chat") return refusal(404, "404 page not found", "text/plain");
        return std::nullopt;
      case ModelDialect::claude: {
        const auto key = got.header("x-api-key");
        if (!key || key->empty())
          return refusal(
              401,
              R"({"type":"error","error":{"type":"authentication_error","message":"x-api-key header is required"}})");
        if (!got.header("anthropic-version"))
          return refusal(
              400,
              R"({"type":"error","error":{"type":"invalid_request_error","message":"anthropic-version: header is required"}})");
        if (!got.target.ends_with("/messages"))
          return refusal(404, R"({"type":"error","error":{"type":"not_found_error","message":"Not Found"}})");
        return std::nullopt;
      }
      case ModelDialect::gemini: {
        const auto at = got.target.find(":generateContent?key=");
        if (at == std::string::npos || at + 21 == got.target.size())
          return refusal(
              403,
              R"({"error":{"code":403,"message":"Method doesn't allow unregistered callers (callers without established identity). Please use API Key or other form of API consumer identity to call this API.","status":"PERMISSION_DENIED"}})");
        return std::nullopt;
      }
      case ModelDialect::volcengine: {
        if (!bearer || auth->size() <= 7)
          return refusal(401,
                         R"({"error":{"code":"AuthenticationError","message":"The API key is missing or invalid."}})");
        auto body = nlohmann::json::parse(got.body, nullptr, false);
        if (body.is_object() && body.contains("max_tokens"))
          return refusal(
              400,
              R"({"error":{"code":"InvalidParameter","message":"max_tokens is not supported; use max_output_tokens"}})");
        return std::nullopt;
      }
      case ModelDialect::signed_service: {
        std::lock_guard lock(mu_);
        const std::string key = auth && bearer ? auth->substr(7) : std::string();
        const std::string expected =
            signer_ ? signer_(string_to_sign(got.method, got.target, key, got.header("X-Timestamp").value_or(""),
                                             got.header("X-Nonce").value_or(""), got.body))
                    : std::string();
        if (!auth || !bearer || expected.empty() || got.header("X-Signature") != expected)
          return refusal(200, R"({"code":401004,"message":"signature mismatch"})");
        return std::nullopt;
      }
      case ModelDialect::member: {
        std::lock_guard lock(mu_);
        if (auth != "Bearer " + session_token_) return refusal(401, R"({"message":"unauthorized"})");
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  // Sleeps up to `d`, ending early when the server stops.
  bool pause(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (server_.stopping()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !server_.stopping();
  }

  static std::string reason(unsigned status) {
    return std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    const int connection = ++connections_;
    // Head and body go out in separate writes: without this a client's
    // delayed acknowledgement holds the body back by about 40 ms.
    boost::system::error_code nodelay_ec;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), nodelay_ec);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      ModelRequest got;
      got.method = std::string(req.method_string());
      got.target = std::string(req.target());
      for (const auto& f : req) got.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      got.body = req.body();
      got.connection = connection;
      got.received_at = std::chrono::steady_clock::now();
      const bool head = got.method == "HEAD";
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      cv_.notify_all();
      ModelReply reply;
      if (head) {
        std::lock_guard lock(mu_);
        reply.status = head_status_;
        reply.delay_before_head = head_delay_;
      } else if (auto refused = refuse(got)) {
        reply = std::move(*refused);
      } else {
        reply = next_reply(got);
      }
      if (reply.delay_before_head.count() > 0 && !pause(reply.delay_before_head)) return;
      if (reply.raw) {
        boost::asio::write(socket, boost::asio::buffer(*reply.raw), ec);
        socket.close(ec);
        return;
      }
      if (!reply.frames.empty() && !head) {
        if (!send_stream(socket, reply)) return;
        if (!req.keep_alive()) return;
        continue;
      }
      std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      head_text += "Content-Type: " + reply.content_type + "\r\n";
      for (const auto& [k, v] : reply.headers) head_text += k + ": " + v + "\r\n";
      head_text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(head_text), ec);
      if (ec) return;
      if (head) continue;
      if (reply.stall_after_head.count() > 0 && !pause(reply.stall_after_head)) return;
      if (reply.hang_after_body_bytes) {
        boost::asio::write(
            socket, boost::asio::buffer(reply.body.data(), std::min(*reply.hang_after_body_bytes, reply.body.size())),
            ec);
        while (pause(std::chrono::milliseconds(100))) {
        }
        return;
      }
      if (reply.close_mid_body) {
        boost::asio::write(socket, boost::asio::buffer(reply.body.data(), reply.body.size() / 2), ec);
        socket.close(ec);
        return;
      }
      boost::asio::write(socket, boost::asio::buffer(reply.body), ec);
      if (!ec) {
        std::lock_guard lock(mu_);
        answered_at_.push_back(std::chrono::steady_clock::now());
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  static std::string hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }

  // Chunked transfer, one chunk per frame; false when the connection ends.
  bool send_stream(boost::asio::ip::tcp::socket& socket, const ModelReply& reply) {
    boost::system::error_code ec;
    std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    head_text += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) head_text += k + ": " + v + "\r\n";
    head_text += "Transfer-Encoding: chunked\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head_text), ec);
    if (ec) return false;
    for (std::size_t i = 0; i < reply.frames.size(); ++i) {
      if (reply.hold_before_frame && *reply.hold_before_frame == i) {
        std::unique_lock lock(mu_);
        holding_ = true;
        cv_.notify_all();
        while (!released_ && !server_.stopping()) cv_.wait_for(lock, std::chrono::milliseconds(10));
        holding_ = false;
        released_ = false;
        if (server_.stopping()) return false;
      }
      if (i > 0 && reply.frame_gap.count() > 0 && !pause(reply.frame_gap)) return false;
      const std::string& f = reply.frames[i];
      if (f.empty()) continue;
      const std::string chunk = hex(f.size()) + "\r\n" + f + "\r\n";
      boost::asio::write(socket, boost::asio::buffer(chunk), ec);
      if (ec) return false;
    }
    if (reply.close_inside_chunk) {
      boost::asio::write(socket, boost::asio::buffer(std::string("40\r\ndata: {\"partial")), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      socket.close(ec);
      return false;
    }
    boost::asio::write(socket, boost::asio::buffer(std::string("0\r\n\r\n")), ec);
    if (ec) return false;
    std::lock_guard lock(mu_);
    answered_at_.push_back(std::chrono::steady_clock::now());
    return true;
  }

  bool holding_ = false;
  bool released_ = false;
  ModelDialect dialect_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ReplyMaker> script_;
  std::optional<ModelReply> default_;
  unsigned head_status_ = 200;
  Signer signer_;
  std::string session_token_;
  bool wrap_ = false;
  std::chrono::milliseconds head_delay_{0};
  std::vector<ModelRequest> requests_;
  std::vector<std::chrono::steady_clock::time_point> answered_at_;
  std::atomic<int> connections_{0};
  LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};
};

}  // namespace dovize::testing
