// Cookie and query parsing, and the Set-Cookie writer: the input is split at its first NUL into a
// name and a text. The text is read as a Cookie header and as a query string; the name and text
// are written as a cookie, whose header line must not be splittable or carry a second cookie.

#include <web/cookie.h>

#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view name = split == std::string_view::npos ? std::string_view{} : input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);

  (void)web::CookieValue(text, name);
  (void)web::CookieValue(text, "lang_id");
  for (const auto& field : web::detail::ParseQueryString(text)) {
    (void)web::detail::PercentDecode(field.second, true);
  }

  const std::string header = web::FormatSetCookie(web::Cookie{.name = std::string(name),
                                                              .value = std::string(text),
                                                              .path = std::string(text),
                                                              .domain = {},
                                                              .expires = {},
                                                              .maxAge = {},
                                                              .secure = true,
                                                              .httpOnly = true,
                                                              .sameSite = web::SameSite::kStrict});
  for (const unsigned char ch : header) {
    if (ch < 0x20 || ch == 0x7f) std::abort();
  }
  return 0;
}
