/*
 * Checks which addresses count as trusted proxies and which address is taken as the client's when
 * a request passed through such proxies. A list of addresses and ranges is parsed into a
 * TrustedProxies value, which answers membership questions and is then handed to ClientAddress
 * together with the peer and the forwarded hops. The tests share no state, and each runs a table
 * of inputs.
 */
#include "delivery/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using delivery::ClientAddress;
using delivery::TrustedProxies;

TEST(TrustedProxies, AddressesAndRangesOfBothFamilies) {
  std::vector<std::string> invalid;
  // Blanks around an entry are ignored and an empty entry is skipped without being reported, which
  // is why it is missing from the expected list below. A bad entry does not stop the good ones
  // from taking effect.
  const auto trusted = TrustedProxies::Parse({"10.0.0.0/8", " 192.168.1.7 ", "fd00::/8", "::1", "172.16.0.0/12", "",
                                              "10.0.0.0/33", "banana", "1.2.3.4/", "1.2.3.4/x", "::/129", "1.2.3.4/-1"},
                                             &invalid);
  // Reported in input order and as written. Prefix lengths must be digits and fit the family, so
  // 33 is too long for IPv4 and 129 for IPv6.
  EXPECT_EQ(invalid,
            (std::vector<std::string>{"10.0.0.0/33", "banana", "1.2.3.4/", "1.2.3.4/x", "::/129", "1.2.3.4/-1"}));
  struct Case {
    const char* address;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3", true},
                                         {"11.0.0.1", false},
                                         {"192.168.1.7", true},
                                         {"192.168.1.8", false},
                                         {"172.31.255.255", true},
                                         {"172.32.0.0", false},
                                         {"fd12::5", true},
                                         {"fe80::1", false},
                                         {"::1", true},
                                         {"::2", false},
                                         {"::ffff:10.9.9.9", true},
                                         {"", false},
                                         {"not-an-ip", false},
                                         {"10.1.2.3:8080", true},
                                         {"[::1]:443", true},
                                         {"10.1.2.3 ", true}}) {
    EXPECT_EQ(trusted.Contains(c.address), c.trusted) << c.address;
  }
  EXPECT_TRUE(TrustedProxies::Parse({}).Empty());
  EXPECT_TRUE(TrustedProxies::Parse({"0.0.0.0/0"}).Contains("8.8.8.8"));
}

TEST(ClientAddress, TheLastUntrustedHopBehindATrustedPeer) {
  const auto trusted = TrustedProxies::Parse({"127.0.0.1", "10.0.0.0/8"});
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* client;
  };
  for (const Case& c : std::vector<Case>{
           // An untrusted peer is the client, whatever it forwards.
           {"203.0.113.9", "1.1.1.1", "203.0.113.9"},
           {"::ffff:203.0.113.9", "", "203.0.113.9"},
           // A trusted one: walked from the right past every trusted hop.
           {"127.0.0.1", "198.51.100.2", "198.51.100.2"},
           {"127.0.0.1", "6.6.6.6, 198.51.100.2, 10.0.0.5", "198.51.100.2"},
           {"127.0.0.1", "6.6.6.6,198.51.100.2,10.0.0.5,10.1.1.1", "198.51.100.2"},
           {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
           {"127.0.0.1", "[2001:db8::1]:1234, 10.0.0.5", "2001:db8::1"},
           {"127.0.0.1", "198.51.100.2:5555", "198.51.100.2"},
           // Nothing forwarded, or only trusted hops: the leftmost known one.
           {"127.0.0.1", "", "127.0.0.1"},
           {"127.0.0.1", "10.0.0.1, 10.0.0.2", "10.0.0.1"},
           // A hop that is no address ends the walk at the last trusted hop before it.
           {"127.0.0.1", "198.51.100.2, garbage", "127.0.0.1"},
           {"127.0.0.1", "garbage, 10.0.0.5", "10.0.0.5"},
           {"127.0.0.1", "198.51.100.2,, 10.0.0.5", "10.0.0.5"},
       }) {
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded, trusted), c.client) << c.peer << " | " << c.forwarded;
  }
  // With nothing trusted, even a loopback peer is the client and its forwarded hop is ignored.
  EXPECT_EQ(ClientAddress("127.0.0.1", "198.51.100.2", TrustedProxies::Parse({})), "127.0.0.1");
}

}  // namespace
