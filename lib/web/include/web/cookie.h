#pragma once

// Cookies written by a reply (Set-Cookie) and read from a request (Cookie).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace web {

enum class SameSite {
  kUnset,   // no SameSite attribute
  kLax,     // SameSite=Lax
  kStrict,  // SameSite=Strict
  kNone,    // SameSite=None (browsers require Secure with it)
};

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};    // empty: no Path attribute
  std::string domain{};  // empty: no Domain attribute
  // Written as an HTTP date (Expires=Thu, 01 Jan 1970 00:00:00 GMT); absent: a session cookie.
  std::optional<std::chrono::system_clock::time_point> expires{};
  // Written as Max-Age=N; absent: no Max-Age attribute.
  std::optional<long long> maxAge{};
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::kLax;
};

// The value of one Set-Cookie header for `cookie`. Bytes that a cookie may not carry are dropped
// (control characters, ';', '"', '\\' and, outside the value, white space), and a value holding a
// space or a comma is quoted, so no input can split the header or inject an attribute.
std::string FormatSetCookie(const Cookie& cookie);

// The value of the cookie `name` in the text of a Cookie request header, or empty when absent.
// The first occurrence wins; a value in double quotes is returned without them; no decoding.
std::string CookieValue(std::string_view cookieHeader, std::string_view name);

}  // namespace web
