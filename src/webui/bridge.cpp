#include "webui/bridge.hpp"

#include "core/json/message.hpp"

namespace dovize::webui {

using json = nlohmann::ordered_json;

Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = dovize::json::parse_message(text);
  if (!parsed || !parsed->is_object()) return err("invalid message");
  json& doc = *parsed;
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return err("invalid message");
  PageMessage message{cmd->get<std::string>(), json::object()};
  if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return err("invalid message");
    message.args = std::move(*args);
  }
  return message;
}

namespace {

// Invalid UTF-8 in a result is replaced rather than failing the reply.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string reply_ok(const json& value) { return "{\"ok\":true,\"value\":" + dump(value) + "}"; }

std::string reply_error(std::string_view error_text) {
  return "{\"ok\":false,\"error\":" + dump(json(std::string(error_text))) + "}";
}

std::string event_script(std::string_view event, const json& payload) {
  // JSON texts are valid JavaScript expressions; U+2028 and U+2029 are legal
  // in string literals since ES2019.
  return "window.__DOVIZE__&&window.__DOVIZE__.dispatch(" + dump(std::string(event)) + "," + dump(payload) + ");";
}

}  // namespace dovize::webui
