/*
 * Checks two JSON helpers: one reads latency percentiles out of a parsed document, the other
 * writes the audio part of a realtime message into a string. The reader is tried on input that
 * must give nothing, on partly usable objects and on numbers at the edge of what a double can
 * hold. The writer is run once with a callback that succeeds and once with one that fails halfway.
 */
#include "ai/common/provider_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace dovize::ai {
namespace {

using nlohmann::json;
using Stats = PercentileStats;

// The pointer needs its type here: the function also takes the ordered document model, and a bare
// nullptr would not say which is meant.
TEST(ParsePercentileStats, AbsentResults) {
  EXPECT_FALSE(parse_percentile_stats(static_cast<const json*>(nullptr)));  // member missing from the entry
  // Keys must match exactly, so "P50", "p50 " and " p99" are ignored. Numbers in quotes and true
  // are not figures, and a p50 nested inside p90 is not searched for.
  const char* cases[] = {
      "null",
      "{}",
      R"("p50")",
      "12",
      "true",
      R"([{"p50": 1}])",
      R"({"p50": "12.5", "p75": "1", "p90": "2", "p99": "3"})",
      R"({"p50": null, "p75": null, "p90": null, "p99": null})",
      R"({"P50": 120, "p50 ": 1, " p99": 2, "latency": 5})",
      R"({"p50": true, "p75": [1], "p90": {"p50": 1}})",
  };
  for (const char* text : cases) {
    const json value = json::parse(text);
    EXPECT_FALSE(parse_percentile_stats(&value)) << text;
  }
}

// One numeric member is enough for a result. The others stay unset instead of becoming 0, because
// 0 is a valid figure, as the third row shows.
TEST(ParsePercentileStats, Figures) {
  struct Case {
    const char* text;
    Stats expected;
  };
  const Case cases[] = {
      {R"({"p50": 120})", {120.0, {}, {}, {}}},
      {R"({"p99": 7, "p50": "3"})", {{}, {}, {}, 7.0}},
      {R"({"p50": -3, "p75": 0, "p90": 812.5, "p99": 1})", {-3.0, 0.0, 812.5, 1.0}},
      // order and range are the service's business
      {R"({"p50": 900, "p75": 10, "p90": -1.25, "p99": 0.5})", {900.0, 10.0, -1.25, 0.5}},
      {R"({"p50": 1, "p75": true, "p90": [2], "p99": {"v": 3}, "extra": 9})", {1.0, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.text);
    auto got = parse_percentile_stats(&value);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// Unsigned, signed and floating numbers are stored apart in the document and must be converted
// from their own form. Read as signed, the largest unsigned value would turn into -1 instead of
// 2^64.
TEST(ParsePercentileStats, NumberFormsStayApart) {
  json value = {{"p50", std::numeric_limits<std::uint64_t>::max()},
                {"p75", std::numeric_limits<std::int64_t>::min()},
                {"p90", (std::uint64_t{1} << 53) + 1}};
  // Guards the test itself: if the value were stored in another form, the unsigned path would go
  // untested.
  ASSERT_TRUE(value["p50"].is_number_unsigned());
  auto got = parse_percentile_stats(&value);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->p50, std::ldexp(1.0, 64));
  EXPECT_EQ(*got->p75, -std::ldexp(1.0, 63));
  EXPECT_EQ(*got->p90, std::ldexp(1.0, 53));  // tie goes to even
  EXPECT_FALSE(got->p99);

  // The same through the order-keeping document model.
  const auto ordered = nlohmann::ordered_json::parse(R"({"p99": 18446744073709551615, "p50": -3})");
  auto got_ordered = parse_percentile_stats(&ordered);
  ASSERT_TRUE(got_ordered);
  EXPECT_EQ(*got_ordered, (Stats{-3.0, {}, {}, std::ldexp(1.0, 64)}));
}

// The function adds {"input":, lets the callback append the value and closes that one brace. The
// caller writes the "audio": before it and closes the outer object, which is still open in the
// expected text.
TEST(SerializeRealtimeAudio, WritesTheWholeObjectOrLeavesItOpen) {
  const std::string input = R"({"format":{"type":"audio/pcm","rate":24000},"turn_detection":null})";
  std::string out = R"({"type":"realtime","audio":)";
  auto st = serialize_realtime_audio(
      [&](std::string& o) -> Status {
        // The callback must append, since the string already holds the start of the message.
        o += input;
        return {};
      },
      out);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(out, R"({"type":"realtime","audio":{"input":)" + input + "}");

  // On failure the callback's error is passed on and the half-written text stays in the string, so
  // a caller has to discard it.
  std::string failed = "\"audio\":";
  auto bad = serialize_realtime_audio(
      [](std::string& o) -> Status {
        o += "{\"format\":";
        return err("unsupported audio format");
      },
      failed);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unsupported audio format");
  EXPECT_EQ(failed, "\"audio\":{\"input\":{\"format\":");
}

}  // namespace
}  // namespace dovize::ai
