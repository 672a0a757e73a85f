/*
 * Turns address text into a family flag plus raw bytes, and uses that one form both to match
 * networks and to print canonical addresses. TrustedProxies::Parse reads the configured entries
 * into networks_, and Contains compares an address with them up to each prefix length.
 * ClientAddress builds on both: it starts from the socket's peer and moves leftwards through the
 * forwarded hops for as long as the address reached is trusted.
 */
#include "delivery/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace delivery {

namespace {

struct Parsed {
  bool v6 = false;
  // Network byte order; an IPv4 address fills the first 4 bytes and leaves the other 12 zero.
  std::array<unsigned char, 16> bytes{};
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Parsed> ParseBare(std::string_view text) {
  // 45 characters is the longest textual IPv6 form, one with an IPv4 tail. The copy below supplies
  // the terminating null that inet_pton needs.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  Parsed p;
  if (inet_pton(AF_INET, s.c_str(), p.bytes.data()) == 1) return p;
  if (inet_pton(AF_INET6, s.c_str(), p.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(p.bytes.data(), p.bytes.data() + 12, 4);
    std::memset(p.bytes.data() + 4, 0, 12);
    return p;
  }
  p.v6 = true;
  return p;
}

// Also "[v6]", "[v6]:port" and "v4:port", as some proxies write them.
std::optional<Parsed> ParseAddress(std::string_view text) {
  text = Trim(text);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return ParseBare(text.substr(1, close - 1));
  }
  if (auto p = ParseBare(text)) return p;
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    return ParseBare(text.substr(0, colon));
  }
  return std::nullopt;
}

std::string Format(const Parsed& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.v6 ? AF_INET6 : AF_INET, p.bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

TrustedProxies TrustedProxies::Parse(const std::vector<std::string>& entries, std::vector<std::string>* invalid) {
  TrustedProxies out;
  for (const std::string& raw : entries) {
    const std::string_view entry = Trim(raw);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    // Without a slash this takes the whole entry, and the prefix keeps its full length, which
    // means a single host.
    const auto address = ParseBare(entry.substr(0, slash));
    int prefix = address && address->v6 ? 128 : 32;
    bool ok = address.has_value();
    if (ok && slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      int bits = -1;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      // The parse must consume all the digits, so "/8x" is refused as well as a bare "/".
      ok = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && bits >= 0 && bits <= prefix;
      prefix = bits;
    }
    if (!ok) {
      if (invalid != nullptr) invalid->emplace_back(entry);
      continue;
    }
    out.networks_.push_back(Network{.v6 = address->v6, .bytes = address->bytes, .prefix = prefix});
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view text) const {
  const auto address = ParseAddress(text);
  if (!address) return false;
  for (const Network& n : networks_) {
    if (n.v6 != address->v6) continue;
    const int whole = n.prefix / 8;
    if (std::memcmp(n.bytes.data(), address->bytes.data(), static_cast<std::size_t>(whole)) != 0) continue;
    const int rest = n.prefix % 8;
    // Also keeps a full-length prefix from reading past its address: for /128, whole is 16, one
    // beyond the array.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((n.bytes[static_cast<std::size_t>(whole)] & mask) == (address->bytes[static_cast<std::size_t>(whole)] & mask)) {
      return true;
    }
  }
  return false;
}

std::string CanonicalAddress(std::string_view text) {
  const auto address = ParseAddress(text);
  return address ? Format(*address) : std::string();
}

std::string ClientAddress(std::string_view peer, std::string_view forwardedFor, const TrustedProxies& trusted) {
  std::string client = CanonicalAddress(peer);
  if (client.empty()) client = std::string(peer.substr(0, 45));
  if (!trusted.Contains(peer)) return client;
  std::string_view rest = forwardedFor;
  while (!Trim(rest).empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const std::string address = CanonicalAddress(hop);
    if (address.empty()) break;
    client = address;
    if (!trusted.Contains(address)) break;
  }
  return client;
}

}  // namespace delivery
