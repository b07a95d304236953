#include "input/delivery_way.hpp"

#include "core/unicode.hpp"
#include "input/text_delivery.hpp"
#include "platform/detail/utf.hpp"

namespace dovize::input {
namespace {

using enum DeliveryWay;

// The classes as the programs set them. xterm and the rxvt family paste the
// primary selection (the last text selected with the mouse), never the
// clipboard, from their keys: they are typed into.
constexpr TerminalWindowClass kTerminals[] = {
    {"XTerm", typing},
    {"UXTerm", typing},
    {"URxvt", typing},
    {"Rxvt", typing},
    {"Eterm", typing},
    {"Gnome-terminal", terminal_paste},
    {"Gnome-terminal-server", terminal_paste},
    {"org.gnome.Console", terminal_paste},
    {"kgx", terminal_paste},
    {"org.gnome.Ptyxis", terminal_paste},
    {"konsole", terminal_paste},
    {"Alacritty", terminal_paste},
    {"kitty", terminal_paste},
    {"Tilix", terminal_paste},
    {"com.gexperts.Tilix", terminal_paste},
    {"Xfce4-terminal", terminal_paste},
    {"Terminator", terminal_paste},
    {"Lxterminal", terminal_paste},
    {"Mate-terminal", terminal_paste},
    {"Sakura", terminal_paste},
    {"Terminology", terminal_paste},
    {"Guake", terminal_paste},
    {"Tilda", terminal_paste},
    {"qterminal", terminal_paste},
    {"St", terminal_paste},
    {"st-256color", terminal_paste},
    {"org.wezfurlong.wezterm", terminal_paste},
    {"foot", terminal_paste},
    {"footclient", terminal_paste},
};

// GNU Emacs and XEmacs name their frames "Emacs"; gVim's windows are "Gvim".
constexpr std::string_view kPasteKeyIsACommand[] = {"Emacs", "XEmacs", "Gvim"};

}  // namespace

std::span<const TerminalWindowClass> terminal_window_classes() { return kTerminals; }

std::span<const std::string_view> paste_key_command_window_classes() { return kPasteKeyIsACommand; }

DeliveryWay delivery_way_for(const std::optional<std::string>& window_class) {
  if (!window_class) return paste;
  for (const auto& t : kTerminals)
    if (unicode::ascii_iequals(t.window_class, *window_class)) return t.way;
  for (std::string_view c : kPasteKeyIsACommand)
    if (unicode::ascii_iequals(c, *window_class)) return editor_typing;
  return paste;
}

std::string_view delivery_way_name(DeliveryWay way) {
  switch (way) {
    case paste:
      return "paste";
    case terminal_paste:
      return "terminal paste";
    case typing:
      return "typing";
    case editor_typing:
      return "typing with line breaks";
  }
  return "paste";
}

std::string terminal_line(std::string_view text) { return utf::encode(typeable_text(text)); }

}  // namespace dovize::input
