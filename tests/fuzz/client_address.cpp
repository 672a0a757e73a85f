// X-Forwarded-For and the trusted-proxy list: any input gives either nothing or an address in
// canonical form, and a canonical address reads back as itself.

#include "delivery/client_address.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the proxy list (as the setting gives it), the rest the header.
  const auto newline = input.find('\n');
  const std::string_view list = input.substr(0, newline);
  const std::string_view header = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  std::vector<std::string> entries;
  for (std::size_t start = 0; start <= list.size();) {
    const auto comma = list.find(',', start);
    entries.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<std::string> invalid;
  const auto trusted = delivery::TrustedProxies::Parse(entries, &invalid);
  if (invalid.size() > entries.size()) std::abort();

  // Peers come from the socket, so they are always addresses.
  for (const std::string_view peer : {"127.0.0.1", "10.1.2.3", "::1", "203.0.113.9"}) {
    const std::string client = delivery::ClientAddress(peer, header, trusted);
    if (!client.empty() && delivery::CanonicalAddress(client) != client) std::abort();
    (void)trusted.Contains(client);
  }
  const std::string canonical = delivery::CanonicalAddress(header);
  if (!canonical.empty() && delivery::CanonicalAddress(canonical) != canonical) std::abort();
  return 0;
}
