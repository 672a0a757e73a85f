/*
 * Builds the client record of a request: the values of its forwarding headers are joined in order
 * and resolved by ClientAddress together with c.IP() and the trusted proxies.
 */
#include "delivery/request_client.h"

#include <string>
#include <string_view>

namespace delivery {

namespace {

// `lower` in lower case; header names compare without regard to ASCII case.
bool SameHeaderName(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (ch != lower[i]) return false;
  }
  return true;
}

}  // namespace

service::authService::ClientInfo RequestClient(const ::web::Ctx& c, const TrustedProxies& trusted) {
  std::string forwarded;
  for (const auto& [name, value] : c.Headers()) {
    if (!SameHeaderName(name, "x-forwarded-for")) continue;
    // Headers "a" and "b, c" become "a,b, c", the same list one combined header would hold. An
    // empty first value adds no leading comma.
    if (!forwarded.empty()) forwarded += ',';
    forwarded += value;
  }
  return {.IP = ClientAddress(c.IP(), forwarded, trusted), .UserAgent = std::string(c.Header("User-Agent"))};
}

}  // namespace delivery
