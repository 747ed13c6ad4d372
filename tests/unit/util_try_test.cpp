// QUOLL_TRY must hand back the value itself, whatever its type: a class value once
// came out empty because a reference outlived the Result it pointed into.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace {

using quoll::Error;
using quoll::Fail;
using quoll::Result;
using quoll::Status;

Result<std::string> LongString(bool ok) {
  if (!ok) return Fail("no string");
  // Longer than any small-string buffer, so a dangling reference would show.
  return std::string(100, 'x') + "end";
}
Result<std::unique_ptr<int>> MoveOnly(bool ok) {
  if (!ok) return Fail("no pointer");
  return std::make_unique<int>(42);
}
const Result<std::vector<int>> kConstVector = std::vector<int>{1, 2, 3};
Status Nothing(bool ok) {
  if (!ok) return Fail(Error("inner").WithKind("tagged"));
  return {};
}

Result<std::string> UseString(bool ok) { return QUOLL_TRY(LongString(ok)) + "!"; }
Result<int> UseMoveOnly(bool ok) {
  std::unique_ptr<int> p = QUOLL_TRY(MoveOnly(ok));
  return *p;
}
Result<size_t> UseConst() {
  std::vector<int> v = QUOLL_TRY(kConstVector);
  return v.size() + kConstVector->size();  // the const source is copied, not moved from
}
Status UseStatus(bool ok) {
  QUOLL_TRY(Nothing(ok));
  return {};
}

TEST(QuollTry, YieldsTheValueOrPropagatesTheError) {
  EXPECT_EQ(UseString(true).value(), std::string(100, 'x') + "end!");
  EXPECT_EQ(UseString(false).error().text(), "no string");

  EXPECT_EQ(UseMoveOnly(true).value(), 42);
  EXPECT_EQ(UseMoveOnly(false).error().text(), "no pointer");

  EXPECT_EQ(UseConst().value(), 6u);

  EXPECT_TRUE(UseStatus(true).has_value());
  auto failed = UseStatus(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is("tagged"));
}

}  // namespace
