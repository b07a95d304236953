// Two small sections holding flags of the web interface: `chat` and `ui`.
// The back end only stores them; the pages give them their meaning.
#pragma once

#include <optional>

#include "core/json/record.hpp"

namespace dovize::config {

// Section `chat`: only false hides the chat entry of the sidebar.
struct ChatSettings {
  std::optional<bool> sidebar_visible;
  bool operator==(const ChatSettings&) const = default;
};

// Section `ui`: only true hides the demonstration hint on the home page.
struct UiState {
  std::optional<bool> demo_hint_dismissed;
  bool operator==(const UiState&) const = default;
};

const json::Record<ChatSettings>& describe_json(json::Tag<ChatSettings>);
const json::Record<UiState>& describe_json(json::Tag<UiState>);

}  // namespace dovize::config
