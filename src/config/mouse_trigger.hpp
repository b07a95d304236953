// Section `mouse_trigger`: the mouse buttons of the two trigger roles.
// The on/off switch the document writes is the root key
// `enable_mouse_trigger`; `enabled` here is read and kept but never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/record.hpp"

namespace dovize::config {

enum class MouseButton : std::uint8_t { kLeft, kRight, kMiddle, kButton4, kButton5 };

struct MouseTriggerConfig {
  std::optional<bool> enabled;
  std::optional<MouseButton> recording_button;  // press-to-talk
  std::optional<MouseButton> freemode_button;   // free talk
  bool operator==(const MouseTriggerConfig&) const = default;
};

const json::Enum<MouseButton>& describe_json(json::Tag<MouseButton>);
const json::Record<MouseTriggerConfig>& describe_json(json::Tag<MouseTriggerConfig>);

// The button whose JSON text is `text` (exact), or the unknown-variant error.
Result<MouseButton> mouse_button_matcher(std::string_view text);
// The one-member object form {"<name>": <inner>}: the inner value must be null.
Result<MouseButton> mouse_button_variant(std::string_view name, const json::Value* inner);
Result<MouseButton> mouse_button_from_json(const json::Value& v);
json::Value mouse_button_to_json(MouseButton b);
std::string_view mouse_button_text(MouseButton b);
// Object form or array form, from a value tree.
Result<MouseTriggerConfig> mouse_trigger_dispatch(const json::Value& v);
json::Value mouse_trigger_config_to_json(const MouseTriggerConfig& c);

}  // namespace dovize::config
