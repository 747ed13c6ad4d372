/*
 * Checks SHA-256, HMAC-SHA-256 and an equality test on strings against fixed answers. Digests are
 * compared as lowercase hex through Hex, so a mismatch prints readably, while the piecewise test
 * compares Final directly with the one-call Sha256Of. That test relies on the known digests to
 * show that Sha256Of itself is right.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/sha256.hpp"

namespace quoll::util {
namespace {

// Turns each pair of hex digits into one byte, so "0102" gives the bytes 1 and 2. An odd last
// digit is dropped, and std::stoi throws if a pair does not start with a number.
std::string Unhex(std::string_view h) {
  std::string s;
  // Adding to i rather than subtracting from size() keeps an empty input from wrapping around.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return s;
}

// FIPS 180-4 examples, and lengths around the 55/56/64-byte padding edges
// (their digests as the standard's tool gives them).
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The length labels a failure, since the longest input has a million characters.
  for (const Case& c : cases) EXPECT_EQ(Hex(Sha256Of(c.in)), c.hex) << c.in.size();
}

TEST(Sha256, UpdateInPiecesEqualsOneUpdate) {
  const std::string text(200, 'x');
  // Cuts fall around the 64-byte block: 63 leaves it one byte short, 64 fills it exactly, and 130
  // leaves two bytes over after two blocks.
  for (size_t cut : {1, 63, 64, 65, 130}) {
    Sha256 s;
    s.Update(std::string_view(text).substr(0, cut));
    s.Update(std::string_view(text).substr(cut));
    EXPECT_EQ(s.Final(), Sha256Of(text)) << cut;
  }
}

// RFC 4231 test cases 1, 2, 4 and 6 (a key longer than the block is hashed first).
TEST(HmacSha256, Rfc4231) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256(Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
                           std::string(50, '\xcd'))),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(EqualInConstantTime, ComparesWholeStrings) {
  EXPECT_TRUE(EqualInConstantTime("abc", "abc"));
  EXPECT_FALSE(EqualInConstantTime("abc", "abd"));
  // A matching prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(EqualInConstantTime("abc", "ab"));
  EXPECT_TRUE(EqualInConstantTime("", ""));
}

}  // namespace
}  // namespace quoll::util
