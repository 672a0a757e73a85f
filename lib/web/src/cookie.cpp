/*
 * Writes a cookie as a Set-Cookie value and finds a cookie's value in a request's header. On the
 * way out, bytes that could end or split an attribute are dropped rather than escaped or reported,
 * so the text sent may be shorter than the text given. On the way in, one pair of surrounding
 * quotes is removed, which undoes the quoting done on output.
 */
#include <web/cookie.h>

#include "http_date.h"
#include "text.h"

#include <fmt/format.h>

namespace web {

namespace {

// Bytes allowed in a cookie value (RFC 6265 cookie-octet) plus space and comma, which force
// quoting as browsers accept.
bool ValueByteAllowed(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Bytes allowed in the name and in attribute values: visible ASCII without separators that
// would end or split the attribute.
bool TokenByteAllowed(unsigned char c, bool allowSpace) {
  if (c == ' ') return allowSpace;
  return c > 0x20 && c < 0x7f && c != ';' && c != '"' && c != '\\' && c != ',' && c != '=';
}

// Filters first and quotes afterwards, so the added quotes are not filtered out. The value a b;c
// loses its semicolon and, for its space, becomes "a bc" in quotes.
std::string CleanValue(std::string_view value) {
  std::string out;
  bool quote = false;
  for (unsigned char c : value) {
    if (!ValueByteAllowed(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(static_cast<char>(c));
  }
  return quote ? "\"" + out + "\"" : out;
}

// An equals sign would end a cookie's name early, but it may stand in a path: /a=b;c becomes
// /a=bc.
std::string CleanToken(std::string_view text, bool allowEquals) {
  std::string out;
  for (unsigned char c : text) {
    if (TokenByteAllowed(c, false) || (allowEquals && c == '=')) out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string FormatSetCookie(const Cookie& cookie) {
  std::string out = CleanToken(cookie.name, false);
  out += '=';
  out += CleanValue(cookie.value);
  if (!cookie.path.empty()) out += "; Path=" + CleanToken(cookie.path, true);
  if (!cookie.domain.empty()) out += "; Domain=" + CleanToken(cookie.domain, false);
  if (cookie.expires) out += "; Expires=" + detail::FormatHttpDate(*cookie.expires);
  // The test is for presence, so a Max-Age of 0 is written too.
  if (cookie.maxAge) out += fmt::format("; Max-Age={}", *cookie.maxAge);
  if (cookie.httpOnly) out += "; HttpOnly";
  if (cookie.secure) out += "; Secure";
  switch (cookie.sameSite) {
    case SameSite::kUnset: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

// The first pair with the name wins, and the name is compared with case. A missing cookie and an
// empty one both give an empty string.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = detail::Trim(header.substr(0, semi));
    // Without the npos case, npos + 1 would wrap to 0 and the last pair would be read again
    // forever.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (detail::Trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = detail::Trim(pair.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace web
