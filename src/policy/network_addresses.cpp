#include "policy/network_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velkor::policy {
namespace {

std::array<std::uint8_t, 4> v4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t offset) {
  return {bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]};
}

bool all_zero(const std::array<std::uint8_t, 16>& bytes, std::size_t from, std::size_t to) {
  return std::all_of(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string copy(text);
  IpAddress out;
  if (copy.find(':') != std::string::npos) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
    out.v6 = true;
    std::memcpy(out.bytes.data(), &v6, 16);
    return out;
  }
  in_addr v4{};
  // inet_pton takes exactly four decimal parts; other IPv4 spellings are the URL parser's to settle.
  if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
  std::memcpy(out.bytes.data(), &v4, 4);
  return out;
}

std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  IpAddress out;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::memcpy(out.bytes.data(), &in.sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::string ip_to_string(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

bool is_blocked_ipv4(const std::array<std::uint8_t, 4>& b) {
  return b[0] == 0                                   // "this network", 0.0.0.0 included
         || b[0] == 10                               // private
         || (b[0] == 100 && (b[1] & 0xC0) == 64)     // carrier-grade NAT, shared with the local network
         || b[0] == 127                              // loopback
         || (b[0] == 169 && b[1] == 254)             // link-local, cloud metadata services
         || (b[0] == 172 && (b[1] & 0xF0) == 16)     // private
         || (b[0] == 192 && b[1] == 0 && b[2] == 0)  // protocol assignments
         || (b[0] == 192 && b[1] == 168)             // private
         || (b[0] == 198 && (b[1] & 0xFE) == 18)     // benchmarking networks
         || b[0] >= 224;                             // multicast, reserved and broadcast
}

bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& b) {
  // ::/96 (:: and ::1 among them) and ::ffff:0:0/96 carry an IPv4 address in their last four bytes.
  if (all_zero(b, 0, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
    return is_blocked_ipv4(v4_at(b, 12));
  }
  // NAT64 well-known prefix 64:ff9b::/96.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b, 4, 12)) {
    return is_blocked_ipv4(v4_at(b, 12));
  }
  // NAT64 local-use prefix 64:ff9b:1::/48: a translator of the local network's own, which may
  // embed the IPv4 address anywhere past the prefix, so the whole range stays local.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01) return true;
  // 6to4 2002::/16 carries the IPv4 address in bytes 2 to 5.
  if (b[0] == 0x20 && b[1] == 0x02) return is_blocked_ipv4(v4_at(b, 2));
  return (b[0] & 0xFE) == 0xFC                       // unique local fc00::/7
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)  // link-local fe80::/10
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)  // site-local fec0::/10
         || b[0] == 0xFF;                            // multicast
}

bool is_blocked_ip(const IpAddress& address) {
  if (!address.v6) return is_blocked_ipv4(v4_at(address.bytes, 0));
  return is_blocked_ipv6(address.bytes);
}

}  // namespace velkor::policy
