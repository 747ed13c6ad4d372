// Which hosts NO_PROXY exempts from the proxy. The list is read here rather than by
// libcurl, whose matcher ignores IPv6 ranges: an exempted host's request (and key)
// would otherwise pass through the proxy.
#pragma once

#include <string_view>

namespace quoll::client {

// Whether the comma- or blank-separated `list` names the host (as the transport
// gives it: as libcurl's URL parser normalised it, lower case, without brackets) on
// `port` (decimal). Entries:
//   *                    every host (as an entry anywhere in the list)
//   example.com          the name and every name below it; a leading or trailing
//   .example.com         dot is ignored; names never match an address
//   10.1.2.3, ::1        that address, by value (so 0:0::1 and [::1] are ::1 too)
//   10.0.0.0/8, fd00::/8 a range; the prefix is 0-32 or 0-128 in plain decimal
//   fe80::1%eth0         an address or range on that interface only
//   name:8080, [::1]:8080, 10.1.2.3:8080   only on that port
// IPv4 entries also match IPv4-mapped IPv6 hosts (::ffff:10.1.2.3) and mapped IPv6
// entries match IPv4 hosts; a wider IPv6 range such as ::/0 matches only hosts
// written as IPv6. An entry that is none of these (a bad prefix, a bad port,
// brackets around a name) matches nothing.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port);

}  // namespace quoll::client
