// Small commands that need nothing beyond the pieces they call: the rules
// test box, the built-in test clip, the autostart flag and the HTTP refresh.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/utility_commands.hpp"
#include "assets/assets.hpp"
#include "config/install_record.hpp"
#include "core/unicode.hpp"
#include "input/text_rules.hpp"
#include "net/shared_clients.hpp"

namespace dovize::app {

using commands::ArgType;
using commands::CommandContext;
using commands::RunMode;
namespace arg = commands::arg;

Result<std::string> test_text_normalization(const std::string& test_text, const std::string& rules_text) {
  // The test text is checked before the rules, so when both are blank the caller hears about the
  // text.
  if (unicode::is_blank(test_text)) return err("Test text cannot be empty");
  if (unicode::is_blank(rules_text)) return err("Replacement rules cannot be empty");
  // Rules that do not parse end the call here with the parser's own error, and the text is left
  // untouched.
  DOVIZE_TRY_ASSIGN(auto rules, input::parse_text_normalization_rules(rules_text));
  return input::apply_text_rules(rules, test_text);
}

bool started_with_autostart() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The kernel ends every argument in this file with a NUL byte, so it is read whole, as binary.
  // If it cannot be opened the string stays empty and the answer is false.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // skip the program itself
  // `start` stands on the NUL before the next argument, and the size test stops at the closing
  // one. For "app\0--autostart\0", start is 3 and end is 15, so 15 - 3 - 1 = 11 characters are
  // compared, the length of the flag.
  while (start != std::string::npos && start + 1 < all.size()) {
    auto end = all.find('\0', start + 1);
    // The length comes from the separators, so a longer argument that merely begins with the flag
    // does not match.
    if (all.compare(start + 1, (end == std::string::npos ? all.size() : end) - start - 1, "--autostart") == 0)
      return true;
    start = end;
  }
  return false;
}

void register_utility_commands(commands::CommandTable& t) {
  // A command that cannot be added ends the process with the reason on stderr, rather than leaving
  // the pages a table that lacks it.
  auto must = [](Status st) {
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      std::abort();
    }
  };
  // The handler looks its arguments up by these same names, so a rename has to be made in both
  // places.
  must(t.add("test_text_normalization", RunMode::task,
             {arg::required("testText", ArgType::string), arg::required("rulesText", ArgType::string)},
             [](CommandContext& c) -> Result<platform::Json> {
               DOVIZE_TRY_ASSIGN(auto out, test_text_normalization(c.str("testText"), c.str("rulesText")));
               return platform::Json(out);
             }));
  must(t.add("get_test_audio", RunMode::inline_mode, {}, [](CommandContext&) -> Result<platform::Json> {
    auto clip = assets::test_clip_wav();
    return platform::Json(std::vector<uint8_t>(clip.begin(), clip.end()));
  }));
  // Never fails: an id that can be neither read nor made answers null (the
  // pages then send no usage events).
  must(t.add("get_user_id", RunMode::task, {}, [](CommandContext&) -> Result<platform::Json> {
    auto id = config::get_or_create_user_id();
    return id ? platform::Json(*id) : platform::Json(nullptr);
  }));
  must(t.add("is_autostart", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<platform::Json> { return platform::Json(started_with_autostart()); }));
  must(t.add("refresh_http_client", RunMode::inline_mode, {}, [](CommandContext&) -> Result<platform::Json> {
    return platform::Json(net::http_clients().refresh_all_http_clients(false, "requested"));
  }));
}

}  // namespace dovize::app
