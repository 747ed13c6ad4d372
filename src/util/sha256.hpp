// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104), for sealing state that
// passes through a party that must not be able to alter it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quoll::util {

using Digest256 = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  Digest256 Final();

 private:
  void Block(const uint8_t* p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
  uint64_t bits_ = 0;
};

Digest256 Sha256Of(std::string_view data);
Digest256 HmacSha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal of a digest.
std::string Hex(const Digest256& d);
// True when a and b are equal, in time that does not depend on where they differ.
bool EqualInConstantTime(std::string_view a, std::string_view b);

}  // namespace quoll::util
