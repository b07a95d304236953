// A property of a reader of outside data (see support/outside_decoders.hpp).
#pragma once

#include "support/outside_decoders.hpp"
#include "chat/reply_stream.hpp"

#include <algorithm>

namespace dovize::testing {

// The chat event-stream reader: the same end (the assembled reply, or an
// error) whether the body arrives whole or in three pieces, for each reply
// family, and the texts reported on the way in pieces begin with those
// reported whole (a piece that holds a faulty event drops the events before
// it in the same piece, so fewer texts may be seen, never others).
inline std::optional<std::string> event_stream_fault(std::string_view input) {
  for (const char* provider : {"openai", "deepseek"}) {
    auto run = [&](const std::vector<std::size_t>& cuts) {
      chat::StreamReader reader(provider);
      std::vector<std::string> steps;
      std::size_t from = 0;
      std::vector<std::size_t> ends = cuts;
      ends.push_back(input.size());
      for (std::size_t to : ends) {
        auto fed = reader.feed(input.substr(from, to - from), [&](const std::string& text) { steps.push_back(text); });
        from = to;
        if (!fed) {
          steps.push_back("error: " + fed.error());
          return steps;
        }
        if (reader.done()) break;
      }
      auto reply = reader.finish();
      steps.push_back(reply ? "reply: " + reply->body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                            : "error: " + reply.error());
      return steps;
    };
    const std::vector<std::string> whole = run({});
    const std::vector<std::string> pieces = run(input_cuts(input));
    // Which fault is named may depend on the pieces (the UTF-8 check of a
    // piece runs before its events are read); that there is one may not.
    const bool same_end =
        whole.back() == pieces.back() || (whole.back().starts_with("error: ") && pieces.back().starts_with("error: "));
    const bool prefix = whole.size() <= pieces.size() && std::equal(whole.begin(), whole.end() - 1, pieces.begin());
    if (!same_end || !prefix)
      return std::string("provider ") + provider + ": whole and in pieces differ:\n" + outcome_text(whole) + "---\n" +
             outcome_text(pieces);
  }
  return std::nullopt;
}

}  // namespace dovize::testing
