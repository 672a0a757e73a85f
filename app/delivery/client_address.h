#pragma once

// Which address a request comes from. Behind a reverse proxy the socket's peer is the proxy; the
// client is then named by X-Forwarded-For, which only proxies listed in SERVER_TRUSTED_PROXIES
// are believed to write.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace delivery {

class TrustedProxies {
 public:
  // Addresses ("10.0.0.1", "::1") and CIDR ranges ("10.0.0.0/8", "fd00::/8"). Entries that do not
  // parse are left out and, when `invalid` is given, appended to it.
  static TrustedProxies Parse(const std::vector<std::string>& entries, std::vector<std::string>* invalid = nullptr);

  bool Contains(std::string_view address) const;
  bool Empty() const { return networks_.empty(); }

 private:
  struct Network {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Network> networks_;
};

// `text` as an address in canonical form (IPv4-mapped IPv6 as plain IPv4, an optional port or
// brackets dropped); empty when it is none.
std::string CanonicalAddress(std::string_view text);

// The client: the peer itself, unless the peer is trusted; then the X-Forwarded-For hops (all
// header values joined by commas, in order) are walked from the right past every trusted one, and
// the first other is the client. A hop that is no address ends the walk at the last trusted hop.
std::string ClientAddress(std::string_view peer, std::string_view forwardedFor, const TrustedProxies& trusted);

}  // namespace delivery
