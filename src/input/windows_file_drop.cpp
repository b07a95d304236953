#include "input/windows_file_drop.hpp"

#include <limits>

#include "core/unicode.hpp"

namespace dovize::input {
namespace {

bool starts_verbatim(const std::u16string& s) {
  return s.size() >= 4 && s[0] == u'\\' && s[1] == u'\\' && s[2] == u'?' && s[3] == u'\\';
}
bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool eq_nocase(char16_t c, char16_t lower) { return c == lower || c == lower - (u'a' - u'A'); }

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Result<std::u16string> path_to_clipboard_wide(std::string_view path) {
  std::u16string units = unicode::to_utf16(path);
  for (char16_t u : units)
    if (u == 0) return err("Windows attachment path contains an embedded null character");
  if (units.size() >= 8 && starts_verbatim(units) && eq_nocase(units[4], u'u') && eq_nocase(units[5], u'n') &&
      eq_nocase(units[6], u'c') && units[7] == u'\\') {
    units = u"\\\\" + units.substr(8);
  } else if (units.size() >= 6 && starts_verbatim(units) && is_ascii_letter(units[4]) && units[5] == u':') {
    units.erase(0, 4);
  }
  units.push_back(0);
  return units;
}

Result<std::vector<uint8_t>> build_file_drop_block(const std::vector<std::string>& paths) {
  if (paths.empty()) return err("Windows attachment list is empty");
  std::vector<std::u16string> wide;
  size_t total = 0;
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  for (const auto& p : paths) {
    DOVIZE_TRY_ASSIGN(auto w, path_to_clipboard_wide(p));
    if (w.size() > (kMax - total) / 2) return err("Windows attachment list is too large");
    total += 2 * w.size();
    wide.push_back(std::move(w));
  }
  if (total > kMax - 22) return err("Windows attachment list is too large");
  std::vector<uint8_t> block(total + 22, 0);
  put_u32(block, 0, 20);
  put_u32(block, 16, 1);
  size_t at = 20;
  for (const auto& w : wide)
    for (char16_t u : w) {
      block[at++] = static_cast<uint8_t>(u & 0xFF);
      block[at++] = static_cast<uint8_t>(u >> 8);
    }
  return block;
}

}  // namespace dovize::input
