/*
 * Two independent edits of a text: a loop that cuts full stops off the end, and a script
 * conversion gated by the language tag, so that OpenCC is first opened when a Traditional tag
 * turns up.
 */
#include "history/text_finish.hpp"

#include <opencc/opencc.h>

#include <mutex>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::history {

std::string strip_trailing_periods(std::string_view text) {
  constexpr std::string_view kIdeographic = "\xE3\x80\x82";  // U+3002
  // Mixed endings go one stop per pass: "好。.。" takes three and leaves "好"; a text of stops alone
  // ends empty.
  for (;;) {
    if (text.ends_with('.'))
      text.remove_suffix(1);
    else if (text.ends_with(kIdeographic))
      text.remove_suffix(kIdeographic.size());
    else
      break;
  }
  return std::string(text);
}

bool is_traditional_script_language(const std::optional<std::string>& language) {
  if (!language) return false;
  std::string tag = unicode::ascii_lower(unicode::trim(*language));
  for (char& c : tag)
    if (c == '_') c = '-';
  // Whole tags are compared: " zh_TW " matches as "zh-tw", but "zh" and "zh-hant-tw" do not.
  return tag == "zh-tw" || tag == "zh-hk" || tag == "zh-mo" || tag == "zh-hant";
}

namespace {

struct Converter {
  // OpenCC reports a failed open as -1, not null.
  opencc_t handle = reinterpret_cast<opencc_t>(-1);
  std::mutex mu;  // one conversion at a time on the shared converter
  bool ok() const { return handle != reinterpret_cast<opencc_t>(-1); }
};

Converter& converter() {
  // Never deleted, and a failed open is kept too: it is logged once and not retried.
  static Converter* c = [] {
    auto* made = new Converter;
    made->handle = opencc_open("s2t.json");
    if (!made->ok()) log::warn("[OpenCC] Failed to create the Traditional Chinese converter: {}", opencc_error());
    return made;
  }();
  return *c;
}

}  // namespace

std::string convert_script_for_language(std::string_view text, const std::optional<std::string>& language) {
  if (!is_traditional_script_language(language)) return std::string(text);
  Converter& c = converter();
  if (!c.ok()) return std::string(text);
  std::lock_guard lock(c.mu);
  char* out = opencc_convert_utf8(c.handle, text.data(), text.size());
  if (out == nullptr) return std::string(text);
  std::string result(out);
  // The buffer belongs to OpenCC, so it is freed only after the copy.
  opencc_convert_utf8_free(out);
  return result;
}

}  // namespace dovize::history
