#include "config/mouse_trigger.hpp"

namespace dovize::config {

const json::Enum<MouseButton>& describe_json(json::Tag<MouseButton>) {
  static const json::Enum<MouseButton> e{"MouseButton",
                                         {{MouseButton::kLeft, "left"},
                                          {MouseButton::kRight, "right"},
                                          {MouseButton::kMiddle, "middle"},
                                          {MouseButton::kButton4, "button4"},
                                          {MouseButton::kButton5, "button5"}}};
  return e;
}

const json::Record<MouseTriggerConfig>& describe_json(json::Tag<MouseTriggerConfig>) {
  static const json::Record<MouseTriggerConfig> record{
      "MouseTriggerConfig", json::field("enabled", &MouseTriggerConfig::enabled, json::kOrDefault, json::kWriteNever),
      json::field("recording_button", &MouseTriggerConfig::recording_button),
      json::field("freemode_button", &MouseTriggerConfig::freemode_button)};
  return record;
}

Result<MouseButton> mouse_button_matcher(std::string_view text) {
  const auto& e = describe_json(json::Tag<MouseButton>{});
  DOVIZE_TRY_ASSIGN(auto index, e.match(text));
  return e.value(index);
}

Result<MouseButton> mouse_button_variant(std::string_view name, const json::Value* inner) {
  json::Value form = json::Value::object();
  form[std::string(name)] = inner ? *inner : json::Value(nullptr);
  return mouse_button_from_json(form);
}

Result<MouseButton> mouse_button_from_json(const json::Value& v) { return json::from_value<MouseButton>(v); }

json::Value mouse_button_to_json(MouseButton b) { return json::to_value(b); }

std::string_view mouse_button_text(MouseButton b) { return describe_json(json::Tag<MouseButton>{}).text_of(b); }

Result<MouseTriggerConfig> mouse_trigger_dispatch(const json::Value& v) {
  return json::from_value<MouseTriggerConfig>(v);
}

json::Value mouse_trigger_config_to_json(const MouseTriggerConfig& c) { return json::to_value(c); }

}  // namespace dovize::config
