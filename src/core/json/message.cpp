#include "core/json/message.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json/text_reader.hpp"
#include "core/json/value_end.hpp"

namespace dovize::json {

Result<nlohmann::ordered_json> parse_message(std::string_view text) {
  TextReader reader(text);
  const Token* first = nullptr;
  DOVIZE_TRY(reader.next(first));
  nlohmann::ordered_json out;
  DOVIZE_TRY(reader.read_tree(*first, out));
  DOVIZE_TRY(reader.finish());
  return out;
}

namespace {

// The offset of the bracket that opens one level too many; npos when none.
std::size_t first_too_deep(std::string_view text) {
  // Too deep takes more opening brackets than the limit; most texts have
  // fewer in all (counted without the string scan, a word at a time).
  if (text.size() <= static_cast<std::size_t>(TextReader::kMaxDepth)) return std::string_view::npos;
  if (std::count(text.begin(), text.end(), '{') + std::count(text.begin(), text.end(), '[') <= TextReader::kMaxDepth)
    return std::string_view::npos;
  int depth = 0;
  StructureScan bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (bytes.step(text[i])) {
      case StructureScan::Byte::open:
        if (++depth > TextReader::kMaxDepth) return i;
        break;
      case StructureScan::Byte::close:
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

template <class J>
J parse_bounded(std::string_view text, bool allow_exceptions) {
  if (const std::size_t at = first_too_deep(text); at != std::string_view::npos) {
    if (allow_exceptions) throw J::parse_error::create(101, at + 1, "recursion limit exceeded", nullptr);
    return J(J::value_t::discarded);
  }
  return J::parse(text, nullptr, allow_exceptions);
}

}  // namespace

bool nesting_within_limit(std::string_view text) { return first_too_deep(text) == std::string_view::npos; }

nlohmann::json parse_outside(std::string_view text, bool allow_exceptions) {
  return parse_bounded<nlohmann::json>(text, allow_exceptions);
}

nlohmann::ordered_json parse_outside_ordered(std::string_view text, bool allow_exceptions) {
  return parse_bounded<nlohmann::ordered_json>(text, allow_exceptions);
}

}  // namespace dovize::json
