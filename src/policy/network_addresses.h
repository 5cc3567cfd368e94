// Which IP addresses the worker's web fetch may connect to: everything but this machine, the local
// networks, link-local, multicast and the special ranges that reach them, with IPv6 forms that carry
// an IPv4 address judged by that address.
// Pure functions; safe from any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::policy {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen. Network byte order.
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// A literal address: dotted-quad IPv4 (four decimal parts, as a URL parser leaves it) or IPv6,
// with or without the brackets a URL puts around it. A zone ("%eth0") is ignored. Anything else,
// host names included, is nullopt.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The address of a socket address of family AF_INET or AF_INET6, else nullopt.
std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address, socklen_t length);

// Text form: dotted quad, or IPv6 without brackets.
std::string ip_to_string(const IpAddress& address);

// IPv4: 0.0.0.0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24, 192.168/16,
// 198.18/15, 224/4 (multicast) and 240/4 (reserved, broadcast included).
bool is_blocked_ipv4(const std::array<std::uint8_t, 4>& bytes);
// IPv6: ::, ::1, 64:ff9b:1::/48 (local-use NAT64), fc00::/7, fe80::/10, fec0::/10, ff00::/8; and
// ::ffff:0:0/96, ::/96, 64:ff9b::/96 and 2002::/16 by the IPv4 address they carry.
bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& bytes);
bool is_blocked_ip(const IpAddress& address);

}  // namespace velkor::policy
