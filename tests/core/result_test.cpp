/*
 * Checks that Result and Status carry a value or an error text, and that the DOVIZE_TRY macros
 * return a failed step's error from the function that uses them.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace dovize {
namespace {

Result<int> half(int x) {
  if (x % 2 != 0) return err("odd number " + std::to_string(x));
  return x / 2;
}

Result<int> quarter(int x) {
  DOVIZE_TRY_ASSIGN(int h, half(x));
  DOVIZE_TRY_ASSIGN(int q, half(h));
  return q;
}

Status check_even(int x) {
  DOVIZE_TRY(half(x));
  return {};
}

TEST(Result, ValuesErrorsAndPropagation) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3 and half(3) then fails, so the error names 3, not 6.
  EXPECT_EQ(quarter(6).error(), "odd number 3");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(5).error(), "odd number 5");
  EXPECT_EQ(with_context(half(1), "halving").error(), "halving: odd number 1");
  EXPECT_EQ(half(3).value_or(-1), -1);
}

TEST(Result, StringsAndMoveOnlyValues) {
  Result<std::string> s = "text";
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "text");
  Result<std::string> e = err("bad");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "bad");
  Result<std::unique_ptr<int>> p = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so the Result is turned into an rvalue to move it out.
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 7);
}

}  // namespace
}  // namespace dovize
