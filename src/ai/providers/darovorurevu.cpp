// The maker's text service, reached with the user's API key: every request
// is signed (HMAC-SHA256 over method, path, key, timestamp, nonce and the
// body exactly as sent), the body carries no model, and the service's own
// text_correction tool is forced. Its answers may come in a code/data
// envelope. The signing key, the string to sign, the timestamp, the nonce
// and the signature never reach a log line.
#include "ai/providers/providers.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <uuid/uuid.h>

#include <limits>

#include "ai/common/maker_service.hpp"
#include "ai/common/provider_answers.hpp"
#include "ai/common/provider_errors.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/http_client.hpp"

namespace dovize::ai {

using nlohmann::json;

namespace {

// Builds one signed chat request, sends it and turns the reply into a ProviderAnswer or an error.
// darovorurevu_correction drives the flow: it checks both keys, serializes the body once, has
// those bytes signed, posts them with the headers from signed_headers and reads the reply. That
// reply is tried first as a business error, then as a text_correction call, then through the
// general parser. kPath goes into both the address and the signed string, and the body must not
// change between signing and sending.
constexpr const char* kPath = "/v1/chat/completions";

// The name has to equal the one in tool_choice and the one text_correction_answer looks for. That
// reader takes corrected_text only; errors is requested but not read there.
json text_correction_tool() {
  auto text = [](const char* description) { return json{{"type", "string"}, {"description", description}}; };
  return json{{"type", "function"},
              {"function",
               {{"name", "text_correction"},
                {"description", "返回纠正后的文本和错误列表"},
                {"parameters",
                 {{"type", "object"},
                  {"properties",
                   {{"corrected_text", text("纠正后的完整文本")},
                    {"errors",
                     {{"type", "array"},
                      {"description", "错误列表"},
                      {"items",
                       {{"type", "object"},
                        {"properties",
                         {{"original", text("原错误文本")},
                          {"corrected", text("纠正后的文本")},
                          {"reason", text("错误原因")}}}}}}}}},
                  {"required", json::array({"corrected_text", "errors"})}}}}}};
}

// Formats a random UUID as 36 lowercase characters and drops the four dashes, which leaves 32 hex
// digits.
std::string new_nonce() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  std::string nonce;
  for (const char* c = text; *c; ++c)
    if (*c != '-') nonce += *c;
  return nonce;
}

// The first text_correction call with a usable corrected_text.
std::optional<std::string> text_correction_answer(const json& root) {
  if (!root.is_object()) return std::nullopt;
  auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& first = (*choices)[0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) return std::nullopt;
  const json& message = first["message"];
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return std::nullopt;
  // An unusable call is skipped rather than failing the answer, so a later good one still counts:
  // if the first holds a blank corrected_text and the second " Hi ", the result is "Hi".
  for (const auto& call : *calls) {
    if (!call.is_object()) continue;
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) continue;
    auto name = function->find("name");
    auto arguments = function->find("arguments");
    if (name == function->end() || *name != "text_correction") continue;
    if (arguments == function->end() || !arguments->is_string()) continue;
    // The arguments are JSON text inside a JSON string, hence this second parse; malformed text
    // shows up as a discarded value and the loop moves on.
    json parsed = dovize::json::parse_outside(arguments->get_ref<const std::string&>(), false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    auto corrected = parsed.find("corrected_text");
    if (corrected == parsed.end() || !corrected->is_string()) continue;
    auto trimmed = unicode::trim(corrected->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Outside the coroutine: GCC 12 rejects literal initializer lists inside one.
net::HeaderList signed_headers(const std::string& key, std::string timestamp, std::string nonce,
                               std::string signature) {
  return {{"Content-Type", "application/json"},
          {"Authorization", "Bearer " + key},
          {"X-Timestamp", std::move(timestamp)},
          {"X-Nonce", std::move(nonce)},
          {"X-Signature", std::move(signature)}};
}
// Has to name the headers above that carry the key or signing data; a credential header added
// there needs its name here too.
std::vector<std::string> signed_credentials() { return {"Authorization", "X-Timestamp", "X-Nonce", "X-Signature"}; }

}  // namespace

// Joins the upper-cased method and the five other parts with single line feeds, none at the end,
// and returns the MAC in lowercase hex. Order and separators are part of what is signed, so
// changing either changes the signature of the same request.
std::string sign_darovorurevu_request(std::string_view signing_key, std::string_view method, std::string_view path,
                                      std::string_view api_key, std::string_view timestamp, std::string_view nonce,
                                      std::string_view body) {
  std::string text(method);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view part : {path, api_key, timestamp, nonce, body}) {
    text += '\n';
    text += part;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), signing_key.data(), static_cast<int>(signing_key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half first: byte 0xAF gives "a", then "f"; the 32 bytes of SHA-256 give 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

json darovorurevu_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                                  const std::string& text) {
  json body = {{"max_output_tokens", request.max_tokens},
               {"messages", json::array({json{{"role", "system"}, {"content", system_prompt}},
                                         json{{"role", "user"}, {"content", text}}})},
               {"temperature", temperature_json(request.temperature)}};
  if (request.use_function_call) {
    body["tools"] = json::array({text_correction_tool()});
    body["tool_choice"] = json{{"type", "function"}, {"function", {{"name", "text_correction"}}}};
  }
  return body;
}

// The coroutine holds request by reference and reads it again after the post, so the caller must
// keep it alive until the task ends; prompt and text are its own.
Task<ProviderResult> darovorurevu_correction(const CorrectionRequest& request, std::string system_prompt,
                                             std::string text) {
  const ProviderRequestSettings& s = request.settings;
  if (!s.api_key) co_return err("Missing Darovorurevu API Key");
  const MakerServiceSettings service = maker_service();
  if (service.signing_key.empty()) co_return err("Darovorurevu signing key is not configured");
  const std::string url = service.base + kPath;
  const std::string timestamp = std::to_string(service.clock->unix_seconds());
  const std::string nonce = new_nonce();
  const json body = darovorurevu_correction_body(request, system_prompt, text);
  std::string body_text;
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into an error result
    // before anything is sent.
    body_text = body.dump();
  } catch (const json::exception& e) {
    co_return err(request_serialize_error(e.what()));
  }
  log::debug("[AI] Darovorurevu request to {}, function_call={}", net::url_for_messages(url),
             request.use_function_call ? "true" : "false");
  log::debug("[AI] Darovorurevu request payload: {}", body_text);
  // Signs the very string that is posted, and has to run before body_text is moved into the post
  // below.
  std::string signature =
      sign_darovorurevu_request(service.signing_key, "POST", kPath, *s.api_key, timestamp, nonce, body_text);
  log_request_payload("darovorurevu", body);
  net::HeaderList headers = signed_headers(*s.api_key, timestamp, nonce, std::move(signature));
  ProviderCallNames names{"Darovorurevu", "Darovorurevu API", "Darovorurevu"};
  names.numeric_status_line = true;
  auto reply = co_await post_provider_json(names, url, std::move(headers), signed_credentials(), std::move(body_text),
                                           request.timeout_secs);
  if (!reply) co_return std::move(reply).take_error();
  const json& doc = *reply;
  if (doc.is_object()) {
    auto code = doc.find("code");
    // Only integers that fit a signed 64-bit value count as a code, so the reads below cannot
    // wrap; a code such as "7" in quotes or 1.5 is ignored and the reply is read as an answer.
    const bool signed_code = code != doc.end() && code->is_number_integer() &&
                             (!code->is_number_unsigned() ||
                              code->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    if (signed_code && code->get<std::int64_t>() != 0) {
      // Code 0 never gets here. 401004 gets a fixed text about an invalid key; another value, say
      // 5, returns the reply's message, or "Unknown error" if that is missing or no string.
      if (code->get<std::int64_t>() == 401004) co_return err(std::string("API Key 无效"));
      auto message = doc.find("message");
      co_return err(message != doc.end() && message->is_string() ? message->get<std::string>()
                                                                 : std::string("Unknown error"));
    }
  }
  const json& root = doc.is_object() && doc.contains("data") ? doc["data"] : doc;
  // A reply without a usable tool call falls through to the general parser instead of failing.
  if (request.use_function_call)
    if (auto corrected = text_correction_answer(root))
      co_return ProviderAnswer{std::move(*corrected), parse_token_usage(doc)};
  ParsedCorrection parsed = parse_correction_response(root);
  // Tested before the missing text, so that a filtered reply reports its reason.
  if (parsed.filtered) co_return err("Darovorurevu content filtered (" + filtered_details(parsed) + ")");
  auto usage = parse_token_usage(doc);
  if (!parsed.text) co_return err(std::string("Darovorurevu API did not return valid text"));
  co_return ProviderAnswer{std::move(*parsed.text), usage};
}

}  // namespace dovize::ai
