/*
 * Decides from the Origin, Host and Content-Type headers and the body whether a request may reach
 * the next handler. Origins are compared as strings, which works only because both sides first go
 * through the same normalisation. The origin check runs before the content type check, so a
 * request failing both gets 403.
 */
#include "delivery/web/api/public/cookie_request_guard.h"

#include "delivery/reply.h"

#include <web/ctx.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace delivery::web::api::public_ {

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parameters after the semicolon are ignored: "Application/JSON; charset=utf-8" counts as JSON. An
// empty content type does not.
bool IsJson(std::string_view contentType) {
  return Lower(Trimmed(contentType.substr(0, contentType.find(';')))) == "application/json";
}

}  // namespace

std::optional<std::string> NormalOrigin(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An '@' is refused because what stands before it is user information, not the host, and could
  // be mistaken for one.
  if (authority.empty() || authority.find_first_of("@ \t\\") != std::string_view::npos) return std::nullopt;
  const std::string lower = Lower(authority);
  // A host (an IPv6 address in brackets may hold colons), then at most one ":port" of digits.
  const std::string_view hostAndPort = lower;
  // For a bracketed address the first colon lies inside the host, so the search moves to the
  // closing bracket: "[::1]:8080" splits into "[::1]" and ":8080". Without a port hostEnd may be
  // npos, and substr then takes the whole text as host.
  std::size_t hostEnd = hostAndPort.find(':');
  if (hostAndPort.starts_with('[')) {
    hostEnd = hostAndPort.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  }
  const std::string_view host = hostAndPort.substr(0, hostEnd);
  std::string_view port = hostEnd < hostAndPort.size() ? hostAndPort.substr(hostEnd) : std::string_view{};
  if (host.empty()) return std::nullopt;
  // The length counts the colon, so one to five digits pass and a bare ":" is refused.
  if (!port.empty() && (port.size() < 2 || port.size() > 6 || port.front() != ':' ||
                        port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return std::nullopt;
  }
  if (port == (scheme == "http" ? ":80" : ":443")) port = {};
  return scheme + "://" + std::string(host) + std::string(port);
}

::web::Handler CookieRequestGuard(const config::AppConfig& app) {
  // The base origin is worked out once, when the guard is built. If the setting gives no valid
  // origin, only the request's own origin is accepted.
  return [base = NormalOrigin(app.BaseURL)](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    if (const std::string_view origin = c.Header("Origin"); !origin.empty()) {
      const auto sent = NormalOrigin(origin);
      // The request's own origin: the scheme the browser named, on the host it asked for.
      const auto own = sent ? NormalOrigin(sent->substr(0, sent->find("://")) + "://" + std::string(c.Header("Host")))
                            : std::nullopt;
      const bool accepted = sent && ((own && *sent == *own) || (base && *sent == *base));
      if (!accepted) co_return reply::Error(c, 403, "Forbidden");
    }
    const std::string_view contentType = c.Header("Content-Type");
    if ((!c.Body().empty() || !contentType.empty()) && !IsJson(contentType)) {
      co_return reply::Error(c, 415, "Unsupported Media Type");
    }
    co_return co_await c.Next();
  };
}

}  // namespace delivery::web::api::public_
