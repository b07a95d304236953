#include "input/key_names.hpp"

#include <array>
#include <utility>

namespace dovize::input {

Result<uint16_t> parse_key_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, uint16_t>, 17> kNamed = {{
      {"backspace", vk::kBackspace},
      {"tab", vk::kTab},
      {"enter", vk::kReturn},
      {"return", vk::kReturn},
      {"esc", vk::kEscape},
      {"escape", vk::kEscape},
      {"space", vk::kSpace},
      {"pageup", vk::kPageUp},
      {"pagedown", vk::kPageDown},
      {"end", vk::kEnd},
      {"home", vk::kHome},
      {"left", vk::kLeft},
      {"up", vk::kUp},
      {"right", vk::kRight},
      {"down", vk::kDown},
      {"delete", vk::kDelete},
      {"del", vk::kDelete},
  }};
  for (const auto& [n, code] : kNamed)
    if (n == name) return code;
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return vk::letter(name[0]);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + (c - '0');
    }
    if (digits && name[1] != '0' && n >= 1 && n <= 12) return static_cast<uint16_t>(vk::kF1 + n - 1);
  }
  return err("Unsupported key: '" + std::string(name) + "'");
}

std::string normalize_modifier_alias(std::string_view word) {
  if (word == "opt" || word == "option") return "alt";
  if (word == "meta" || word == "command") return "cmd";
  if (word == "super") return "win";
  if (word == "control") return "ctrl";
  return std::string(word);
}

Result<uint16_t> parse_modifier_name(std::string_view word) {
  if (word == "cmd" || word == "ctrl") return vk::kControl;
  if (word == "alt") return vk::kAlt;
  if (word == "shift") return vk::kShift;
  if (word == "win") return vk::kLeftWin;
  return err("Unknown modifier: '" + std::string(word) + "'");
}

Result<KeyCombo> parse_key_combo(std::string_view combo) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = combo.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(combo.substr(start));
      break;
    }
    parts.push_back(combo.substr(start, plus - start));
    start = plus + 1;
  }
  KeyCombo out;
  out.single_key = parts.size() == 1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    DOVIZE_TRY_ASSIGN(uint16_t code, parse_modifier_name(normalize_modifier_alias(parts[i])));
    out.modifiers.push_back(code);
  }
  DOVIZE_TRY_ASSIGN(out.key, parse_key_name(parts.back()));
  return out;
}

}  // namespace dovize::input
