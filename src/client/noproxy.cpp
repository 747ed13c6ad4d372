#include "client/noproxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "util/strings.hpp"

namespace quoll::client {
namespace {

// An address as 16 bytes, IPv4 in its mapped form (::ffff:a.b.c.d), so one
// comparison serves both families.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;        // written as IPv4
  std::string_view zone;  // IPv6 interface, empty for none
};

constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedBits = 96;

template <size_t N>
bool CopyZ(std::string_view s, std::array<char, N>& buf) {
  if (s.empty() || s.size() >= N) return false;
  std::memcpy(buf.data(), s.data(), s.size());
  buf[s.size()] = '\0';
  return true;
}

// Dotted quads only: the transport hands over the host as libcurl's URL parser
// normalised it, so 127.1 and 0x7f.0.0.1 arrive here as 127.0.0.1.
std::optional<Address> ParseV4(std::string_view s) {
  std::array<char, INET_ADDRSTRLEN> buf{};
  in_addr a{};
  if (!CopyZ(s, buf) || ::inet_pton(AF_INET, buf.data(), &a) != 1) return std::nullopt;
  Address out;
  std::memcpy(out.bytes.data(), kMapped.data(), kMapped.size());
  std::memcpy(out.bytes.data() + kMapped.size(), &a, sizeof a);
  out.v4 = true;
  return out;
}

// An IPv6 address with an optional zone after '%'; a URL writes that '%' as "%25".
std::optional<Address> ParseV6(std::string_view s, bool inURL) {
  Address out;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    out.zone = s.substr(pct + 1);
    if (inURL && out.zone.starts_with("25")) out.zone.remove_prefix(2);
    if (out.zone.empty()) return std::nullopt;
    s = s.substr(0, pct);
  }
  std::array<char, INET6_ADDRSTRLEN> buf{};
  in6_addr a{};
  if (!CopyZ(s, buf) || ::inet_pton(AF_INET6, buf.data(), &a) != 1) return std::nullopt;
  std::memcpy(out.bytes.data(), &a, sizeof a);
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A prefix length in plain decimal: "08" and "+8" are refused rather than guessed.
std::optional<int> ParsePrefix(std::string_view s, int max) {
  if (!AllDigits(s) || s.size() > 3 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  if (n > max) return std::nullopt;
  return n;
}

// A port as SplitURL writes one: decimal without leading zeros; nullopt when not a port.
std::optional<std::string_view> ParsePort(std::string_view s) {
  if (!AllDigits(s) || s.size() > 5) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  if (n == 0 || n > 65535) return std::nullopt;
  return s;
}

struct Host {
  std::optional<Address> addr;
  std::string_view name;  // when not an address, without a trailing dot
  std::string_view port;
};

bool InRange(const Address& host, const Address& net, int bits) {
  if (!net.zone.empty() && net.zone != host.zone) return false;
  // Only ranges inside the mapped block speak of IPv4: ::/0 is every IPv6 host.
  if (host.v4 && bits < kMappedBits) return false;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if (((host.bytes[i] ^ net.bytes[i]) & mask) != 0) return false;
  }
  return true;
}

bool NameMatches(std::string_view host, std::string_view entry) {
  while (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// One entry of the list, lower-cased and without blanks.
bool EntryMatches(std::string_view e, const Host& host) {
  if (e == "*") return true;
  std::string_view port;
  std::string_view rest = e;
  std::string_view bits;
  bool bracketed = false;
  bool hasPort = false;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = rest.substr(close + 1);
    rest = rest.substr(1, close - 1);
    bracketed = true;
    if (after.starts_with(':')) {
      hasPort = true;
      port = after.substr(1);
    } else if (after.starts_with('/')) {
      bits = after.substr(1);
      if (bits.empty()) return false;
    } else if (!after.empty()) {
      return false;
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos &&
                                            rest.find(':', colon + 1) == std::string_view::npos) {
    // One colon: a name or IPv4 entry with a port (an IPv6 address has two or more).
    hasPort = true;
    port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  if (hasPort) {
    auto p = ParsePort(port);
    if (!p) return false;
    port = *p;
  }
  if (!bracketed) {
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      bits = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
      if (bits.empty()) return false;
    }
  }
  const bool six = bracketed || rest.find(':') != std::string_view::npos;
  std::optional<Address> net = six ? ParseV6(rest, false) : ParseV4(rest);
  if (!net) {
    // Not an address: a name, unless it was written as an address or a range.
    if (six || !bits.empty()) return false;
    if (host.addr || !NameMatches(host.name, rest)) return false;
    return port.empty() || port == host.port;
  }
  int width = six ? 128 : 32;
  if (!bits.empty()) {
    auto n = ParsePrefix(bits, width);
    if (!n) return false;
    width = *n;
  }
  if (!six) width += kMappedBits;
  if (!host.addr || !InRange(*host.addr, *net, width)) return false;
  return port.empty() || port == host.port;
}

}  // namespace

bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  Host h;
  h.port = port;
  h.addr = host.find(':') != std::string_view::npos ? ParseV6(host, true) : ParseV4(host);
  if (!h.addr) {
    h.name = host;
    if (h.name.ends_with('.')) h.name.remove_suffix(1);
    // "127.0.0.1." is the address still.
    if (h.name.size() < host.size()) h.addr = ParseV4(h.name);
    if (h.addr) h.name = {};
  }
  const std::string lower = util::ToLowerASCII(list);
  std::string_view rest = lower;
  constexpr std::string_view kSeparators = ", \t\r\n";
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t stop = std::min(rest.find_first_of(kSeparators), rest.size());
    if (EntryMatches(rest.substr(0, stop), h)) return true;
    rest.remove_prefix(stop);
  }
  return false;
}

}  // namespace quoll::client
