/*
 * Checks three steps on an IP address: reading it from text or from a socket address, deciding
 * whether it lies in a blocked range, and writing it back as text. The parser and the socket
 * reader both answer an optional, and the value inside goes to the range check, so the same
 * verdict applies whichever way the address arrived. The cases share no state and open no sockets.
 */
#include "policy/network_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace velkor::policy {
namespace {

// One row of the range table. The text must be a form the parser accepts, because a row that fails
// to parse stops the test.
struct AddressCase {
  std::string text;
  bool blocked;
};

TEST(NetworkAddresses, BlockedRangesTable) {
  const std::vector<AddressCase> cases = {
      // IPv4 edges of every blocked range, and their public neighbours.
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"1.0.0.0", false},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.169.254", true},
      {"169.253.0.1", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.0.1", true},
      {"192.0.1.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"198.17.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"203.0.113.10", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"223.255.255.255", false},
      // IPv6 ranges.
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fd00::1", true},
      {"fbff::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"ff02::1", true},
      {"2001:db8::10", false},
      {"2606:4700::1111", false},
      // IPv6 forms that carry an IPv4 address, judged by it.
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:192.168.1.1", true},
      {"::127.0.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      // The local-use NAT64 prefix is the local network's own translator, whatever it embeds.
      {"64:ff9b:1::808:808", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
      {"64:ff9b:0:1::808:808", false},
      {"64:ff9b:2::808:808", false},
      {"2002:7f00:1::", true},
      {"2002:a00:1::", true},
      {"2002:808:808::", false},
      {"[::1]", true},
      {"[2001:db8::10]", false},
      {"[fe80::1%eth0]", true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ip_address(c.text);
    // An assertion that ends the test, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(is_blocked_ip(*parsed), c.blocked) << c.text;
  }
}

TEST(NetworkAddresses, OnlyLiteralAddressesParse) {
  // Shorthand is refused, not expanded: inet_aton would read 127.1, 0x7f.0.0.1 and 2130706433 as
  // 127.0.0.1. An opening bracket without its partner fails too.
  for (const std::string text : {"", "localhost", "example.com", "127.1", "0x7f.0.0.1", "2130706433", "[]", "1.2.3.4.5",
                                 "::1::2", "[::1", "256.0.0.1"}) {
    EXPECT_FALSE(parse_ip_address(text).has_value()) << text;
  }
  const auto v6 = parse_ip_address("[2001:db8::10]");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->v6);
  // The brackets are input syntax only and are gone from the written form.
  EXPECT_EQ(ip_to_string(*v6), "2001:db8::10");
  EXPECT_EQ(ip_to_string(*parse_ip_address("203.0.113.10")), "203.0.113.10");
}

TEST(NetworkAddresses, SocketAddressesReadTheirFamily) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  const auto v4 = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(is_blocked_ip(*v4));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // An IPv4-mapped address read from a socket is judged by its last four bytes, here 10.0.0.1.
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr);
  const auto v6 = ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(is_blocked_ip(*v6));
  // A family other than IP, or a short length, is no address at all.
  EXPECT_FALSE(ip_from_sockaddr(reinterpret_cast<const sockaddr*>(&in), 4).has_value());
  // The full structure size is passed here, so the refusal comes from the family and not from a
  // short length.
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  EXPECT_FALSE(ip_from_sockaddr(&unix_address, sizeof unix_address).has_value());
}

}  // namespace
}  // namespace velkor::policy
