/*
 * Checks the JSON that edition_info builds from a flavor text. A flavor that reads "internal" once
 * trimmed and with case ignored turns the capabilities on; the other texts tried, the empty one
 * included, are reported as "public" with the capabilities off.
 */
#include "core/edition.hpp"

#include <gtest/gtest.h>

namespace dovize {
namespace {

TEST(Edition, PublicBuildHasEveryCapabilityOff) {
  auto info = edition_info(build_flavor());
  EXPECT_EQ(build_flavor(), "public");
  EXPECT_EQ(info["build_flavor"], "public");
  // Asserted first, since the loop below would pass over an empty object without checking
  // anything.
  ASSERT_EQ(info["capabilities"].size(), 7u);
  for (const auto& [k, v] : info["capabilities"].items()) EXPECT_EQ(v, false) << k;
  EXPECT_EQ(info["privacy_url"], info["website_url"].get<std::string>() + "/privacy");
  EXPECT_EQ(info.dump(), edition_info(build_flavor()).dump());
  // Members in ascending byte order of their names.
  std::string last;
  // The empty start sorts before any non-empty name, so the first member passes too.
  for (const auto& [k, v] : info.items()) {
    EXPECT_LT(last, k);
    last = k;
  }
}

TEST(Edition, FlavorDecidesTheBuildKind) {
  struct Case {
    const char* flavor;
    bool internal;
  } cases[] = {{"internal", true},       {"  Internal\t", true}, {"INTERNAL", true},
               {"internal-beta", false}, {"public", false},      {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_internal_flavor(c.flavor), c.internal) << c.flavor;
    auto info = edition_info(c.flavor);
    EXPECT_EQ(info["build_flavor"], c.internal ? "internal" : "public");
    for (const auto& [k, v] : info["capabilities"].items()) EXPECT_EQ(v, c.internal) << c.flavor << " " << k;
  }
}

}  // namespace
}  // namespace dovize
