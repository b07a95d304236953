#include "input/commands.hpp"

#include "core/unicode.hpp"
#include "input/text_rules.hpp"

namespace dovize::input {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::must;
using commands::RunMode;
namespace arg = commands::arg;

Result<std::string> test_text_normalization(const std::string& test_text, const std::string& rules_text) {
  if (unicode::is_blank(test_text)) return err("Test text cannot be empty");
  if (unicode::is_blank(rules_text)) return err("Replacement rules cannot be empty");
  DOVIZE_TRY_ASSIGN(auto rules, parse_text_normalization_rules(rules_text));
  return apply_text_rules(rules, test_text);
}

void register_commands(commands::CommandTable& t) {
  must(t.add("test_text_normalization", RunMode::task,
             {arg::required("testText", ArgType::string), arg::required("rulesText", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto out, test_text_normalization(c.str("testText"), c.str("rulesText")));
               return Json(out);
             }));
}

}  // namespace dovize::input
