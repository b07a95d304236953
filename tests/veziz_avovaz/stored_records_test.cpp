// The stored episode's codec (object and positional forms, errors) and the
// capture triggers' wire names.
#include "veziz_avovaz/episodes/stored_episode.hpp"
#include "veziz_avovaz/vocabulary.hpp"

#include <gtest/gtest.h>

namespace dovize::veziz_avovaz {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = dovize::json::from_text<T>(text);
  return r.ok() ? std::string("<read>") : r.error();
}

template <class T>
std::string round_trip(std::string_view text) {
  auto r = dovize::json::from_text<T>(text);
  return r.ok() ? dovize::json::to_text(*r) : "<error: " + r.error() + ">";
}

TEST(StoredEpisodes, ReadWriteAndErrors) {
  const std::string open =
      R"({"id":"e","activity_key":"k","app":"a","start_ms":-5,"end_ms":9,"event_ids":[],"status":"open"})";
  EXPECT_EQ(round_trip<StoredEpisode>(open), open);
  EXPECT_EQ(
      round_trip<StoredEpisode>(
          R"({"status":"weird","closed_reason":null,"run_id":"r","id":"e","activity_key":"k","app":"a","start_ms":1,"end_ms":2,"event_ids":["x"]})"),
      R"({"id":"e","activity_key":"k","app":"a","start_ms":1,"end_ms":2,"event_ids":["x"],"status":"weird","run_id":"r"})");
  EXPECT_EQ(round_trip<StoredEpisode>(R"(["e","k","a",1,2,[],"closed"])"),
            R"({"id":"e","activity_key":"k","app":"a","start_ms":1,"end_ms":2,"event_ids":[],"status":"closed"})");
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {R"(["e","k","a",1,2,[]])",
       "invalid length 6, expected struct StoredEpisode with 10 elements at line 1 column 20"},
      {R"({"id":"e","activity_key":"k","start_ms":1})", "missing field `app` at line 1 column 42"},
      {R"({"start_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {R"({"start_ms":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 15"},
      {R"({"id":"e","activity_key":"k","app":"a","start_ms":1,"end_ms":2,"status":"open"})",
       "missing field `event_ids` at line 1 column 79"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<StoredEpisode>(c.in), c.error) << c.in;
  EXPECT_EQ(error_of<StoredEpisode>(open + " {}"), "trailing characters at line 1 column 97");
}

TEST(CaptureTriggers, WireNames) {
  EXPECT_EQ(dovize::json::to_text(VezizAvovazTrigger::voice_assistant_paste, dovize::json::Style::kPretty),
            R"("voice_assistant_paste")");
  EXPECT_EQ(round_trip<VezizAvovazTrigger>(R"("idl\u0065")"), R"("idle")");
  EXPECT_EQ(round_trip<VezizAvovazTrigger>(R"({ "manual" : null })"), R"("manual")");
  const std::string names =
      "expected one of `app_switch`, `window_focus`, `click`, `typing_pause`, `scroll_stop`, `enter_send`, "
      "`voice_input_paste`, `voice_assistant_paste`, `visual_change`, `idle`, `manual`";
  EXPECT_EQ(error_of<VezizAvovazTrigger>(R"("Idle")"), "unknown variant `Idle`, " + names + " at line 1 column 6");
  EXPECT_EQ(error_of<VezizAvovazTrigger>(R"({"other":null})"),
            "unknown variant `other`, " + names + " at line 1 column 8");
  for (const char* bad : {R"({"manual":true})", R"({"manual":null,"idle":null})", "2", R"(" idle")", "{}"})
    EXPECT_NE(error_of<VezizAvovazTrigger>(bad), "<read>") << bad;
}

}  // namespace
}  // namespace dovize::veziz_avovaz
