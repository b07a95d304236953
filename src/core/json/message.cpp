#include "core/json/message.hpp"

#include <nlohmann/json.hpp>

#include "core/json/text_reader.hpp"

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

}  // namespace dovize::json
