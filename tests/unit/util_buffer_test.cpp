#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "util/buffer.hpp"

namespace {

using quoll::util::ByteBuffer;

// Contents in pieces of every awkward size, across the move from the heap to a
// mapping and across the mapping's growth: every byte where it was appended.
TEST(UtilByteBuffer, KeepsEveryByteAcrossEachKindOfGrowth) {
  ByteBuffer buf;
  std::string want;
  const size_t pieces[] = {1, 7, 4095, 4097, 65536, 1 << 20, 3, (3 << 20) + 5, 12345};
  char next = 0;
  for (size_t n : pieces) {
    std::string piece(n, '\0');
    for (char& c : piece) c = next++;
    buf.append(piece.data(), piece.size());
    want += piece;
    ASSERT_EQ(buf.size(), want.size());
  }
  EXPECT_TRUE(buf.view() == want);
}

// Room reserved for an announced length is used in place: the contents never
// move while they fit, and the buffer then grows past it when more arrives.
TEST(UtilByteBuffer, ReservedRoomIsFilledInPlaceThenGrowsBeyond) {
  for (size_t announced : {size_t{100}, size_t{5} << 20}) {
    ByteBuffer buf;
    buf.reserve(announced);
    ASSERT_GE(buf.capacity(), announced);
    const char* at = buf.data();
    std::string chunk(announced / 4, 'x');
    for (int i = 0; i < 4; ++i) buf.append(chunk.data(), chunk.size());
    EXPECT_EQ(buf.data(), at) << announced;
    buf.append("tail", 4);  // a length that was too small is not a limit
    EXPECT_EQ(buf.size(), chunk.size() * 4 + 4);
    EXPECT_EQ(buf.view().substr(buf.size() - 5), "xtail");
  }
}

TEST(UtilByteBuffer, MovesHandOverAndClearGivesBack) {
  ByteBuffer big;
  std::string text(3 << 20, 'b');
  big.append(text.data(), text.size());
  ByteBuffer small("tiny");

  ByteBuffer taken(std::move(big));
  EXPECT_TRUE(big.empty());
  EXPECT_EQ(big.data(), nullptr);
  EXPECT_TRUE(taken.view() == text);

  small = std::move(taken);  // the small contents are let go, the big ones arrive
  EXPECT_TRUE(small.view() == text);
  small = std::string_view("again");
  EXPECT_EQ(small.view(), "again");

  small.clear();
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(small.capacity(), 0u);
  EXPECT_EQ(small.view(), "");
  small.append("x", 1);  // usable after a clear
  EXPECT_EQ(small.view(), "x");
}

// A large buffer let go leaves its pages to the next one: that one holds only
// what it was given, and two buffers alive at once never share pages.
TEST(UtilByteBuffer, PagesLetGoServeOneLaterBufferOnly) {
  const size_t big = size_t{3} << 20;
  {
    ByteBuffer first;
    const std::string old(big, 'o');
    first.append(old.data(), old.size());
  }
  ByteBuffer a, b;
  a.reserve(big);
  b.reserve(big);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.view(), "");
  const std::string fillA(big, 'a'), fillB(big + 5, 'b');
  a.append(fillA.data(), fillA.size());
  b.append(fillB.data(), fillB.size());
  EXPECT_TRUE(a.view() == fillA);
  EXPECT_TRUE(b.view() == fillB);
  a.clear();
  ByteBuffer c;
  c.append("new", 3);
  c.reserve(big * 2);  // grows into the pages a let go
  EXPECT_EQ(c.view(), "new");
  EXPECT_TRUE(b.view() == fillB);
}

}  // namespace
