// NO_PROXY matching: which targets go direct. Hosts are given as SplitURL gives
// them (lower case, no brackets, the port in decimal).
#include <gtest/gtest.h>

#include <string>

#include "client/noproxy.hpp"
#include "client/transport.hpp"

namespace quoll::client {
namespace {

struct Case {
  const char* list;
  const char* url;
  bool exempt;
};

bool Exempt(const Case& c) {
  const URLParts to = SplitURL(c.url);
  return NoProxyMatches(c.list, to.host, to.port);
}

TEST(NoProxyTest, HostileEntriesMatchNothing) {
  const Case cases[] = {
      // Prefixes that are not a plain decimal within the family's width.
      {"::1/129", "http://[::1]:8080/", false},
      {"::1/", "http://[::1]:8080/", false},
      {"::1/-1", "http://[::1]:8080/", false},
      {"::1/08", "http://[::1]:8080/", false},
      {"::1/+8", "http://[::1]:8080/", false},
      {"::1/1e2", "http://[::1]:8080/", false},
      {"::1/0128", "http://[::1]:8080/", false},
      {"127.0.0.0/33", "http://127.0.0.1/", false},
      {"127.0.0.0/08", "http://127.0.0.1/", false},
      {"127.0.0.1/", "http://127.0.0.1/", false},
      // Garbage, and a range that is no address.
      {":::1", "http://[::1]/", false},
      {"::1::", "http://[::1]/", false},
      {"fd00::g/8", "http://[fd00::1]/", false},
      {"localhost/8", "http://localhost/", false},
      {"[localhost]", "http://localhost/", false},
      {"[::1", "http://[::1]/", false},
      {"[::1]x", "http://[::1]/", false},
      {"[::1]/", "http://[::1]/", false},
      {"%eth0", "http://[fe80::1%25eth0]/", false},
      {"\x1b[2J,\xe2\x80\xae", "http://[::1]/", false},
      // A name that looks like a part of an address is a name, and names never
      // match an address by text.
      {"0.0.1", "http://127.0.0.1/", false},
      {"0.1", "http://127.0.0.1/", false},
      {"127.1", "http://127.0.0.1/", false},
      {"1", "http://[::1]/", false},
      {":1", "http://[::1]/", false},
      // Nothing to match: empty entries, blanks only.
      {"", "http://[::1]/", false},
      {" , ,\t,", "http://[::1]/", false},
      {".", "http://localhost/", false},
      {"*.", "http://localhost/", false},
      // Ports that are no port.
      {"localhost:", "http://localhost/", false},
      {"localhost:x", "http://localhost/", false},
      {"localhost:0", "http://localhost:0/", false},
      {"localhost:65536", "http://localhost:65536/", false},
      {"[::1]:", "http://[::1]:80/", false},
      // A port limits the entry to it.
      {"localhost:8080", "http://localhost:8081/", false},
      {"[::1]:8080", "http://[::1]/", false},
      {"127.0.0.1:443", "http://127.0.0.1/", false},
      // One family's range says nothing of the other's hosts.
      {"0.0.0.0/0", "http://[::1]/", false},
      {"127.0.0.0/8", "http://[::1]/", false},
      {"::/0", "http://127.0.0.1/", false},
      {"::/95", "http://10.0.0.1/", false},
      {"::1/128", "http://127.0.0.1/", false},
      // A zone in the entry names that interface only.
      {"fe80::1%eth0", "http://[fe80::1%25eth1]/", false},
      {"fe80::1%eth0", "http://[fe80::1]/", false},
      {"fe80::/10%eth0", "http://[fe80::1%25eth0]/", false},
      // Neighbours: no suffix or prefix matching between names.
      {"example.com", "http://badexample.com/", false},
      {"www.example.com", "http://example.com/", false},
      {"fd00::/8", "http://[fe00::1]/", false},
      {"fd00::/9", "http://[fd80::1]/", false},
      {"10.1.2.0/23", "http://10.1.4.1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Exempt(c), c.exempt) << c.list << " vs " << c.url;
}

TEST(NoProxyTest, AddressesAndRangesOfBothFamilies) {
  const Case cases[] = {
      {"::1", "http://[::1]:8080/", true},
      {"::1/128", "http://[::1]:8080/", true},
      {"[::1]", "http://[::1]:8080/", true},
      {"[::1]/128", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"0:0:0:0:0:0:0:1", "http://[::1]/", true},
      {"::1", "http://[0:0::0:1]/", true},
      {"FD00::/8", "http://[fd12:3456::1]/", true},
      {"fd00::/8", "http://[FD12:3456::1]/", true},
      {"fd00::/7", "http://[fc00::1]/", true},
      {"fd00::1/8", "http://[fdff::2]/", true},  // host bits in the entry are ignored
      {"::/0", "http://[2001:db8::1]/", true},
      {"::/0", "http://[::ffff:127.0.0.1]/", true},  // written as IPv6
      {"2001:db8::/127", "http://[2001:db8::1]/", true},
      {"fe80::/10", "http://[fe80::1%25eth0]/", true},
      {"fe80::1%eth0", "http://[fe80::1%25eth0]/", true},
      {"fe80::%eth0/10", "http://[fe80::1%25eth0]/", true},
      {"127.0.0.0/8", "http://127.0.0.1/", true},
      {"127.0.0.1", "http://127.0.0.1:9/", true},
      {"0.0.0.0/0", "http://10.9.8.7/", true},
      {"10.1.2.0/23", "http://10.1.3.255/", true},
      {"127.0.0.1/32:8080", "http://127.0.0.1:8080/", true},
      // IPv4-mapped IPv6, both ways.
      {"127.0.0.0/8", "http://[::ffff:127.0.0.1]/", true},
      {"127.0.0.1", "http://[::FFFF:7f00:1]/", true},
      {"::ffff:127.0.0.1", "http://127.0.0.1/", true},
      {"::ffff:0:0/96", "http://127.0.0.1/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Exempt(c), c.exempt) << c.list << " vs " << c.url;
}

TEST(NoProxyTest, NamesListsAndPorts) {
  const Case cases[] = {
      {"*", "http://anything.test/", true},
      {"*", "http://[::1]/", true},
      {"a.test, *", "http://b.test/", true},
      {"localhost", "http://localhost:8080/", true},
      {"LocalHost", "http://localhost/", true},
      {"example.com", "http://api.example.com/", true},
      {".example.com", "http://example.com/", true},
      {"example.com.", "http://a.example.com./", true},
      {"localhost:8080", "http://localhost:8080/", true},
      {"localhost:08080", "http://localhost:8080/", true},
      {"localhost:80", "http://localhost/", true},
      {"localhost:443", "https://localhost/", true},
      // Separators: commas, blanks, both, empty entries between.
      {"a.test,,::1", "http://[::1]/", true},
      {"a.test ::1/128", "http://[::1]/", true},
      {" a.test ,\t fd00::/8 ", "http://[fd00::5]/", true},
      // A bad entry does not spoil the others.
      {"::1/129,::1/128", "http://[::1]/", true},
      {"[x],0.0.1,127.0.0.0/8", "http://127.0.0.1/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Exempt(c), c.exempt) << c.list << " vs " << c.url;
}

}  // namespace
}  // namespace quoll::client
