// The checks at the door of the auth routes, fed any bytes: an address accepted as mailable is one
// local@domain without controls, blanks or list separators, within 254 octets; an accepted
// language code is letters, digits and at most one hyphen; a normal origin is lower case, http or
// https, and normal again when normalised once more.

#include "delivery/web/api/public/cookie_request_guard.h"
#include "service/authService/account_fields.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckAddress(std::string_view input) {
  if (!service::authService::CheckMailableEmail(input)) return;
  Require(input.size() <= 254);
  const auto at = input.find('@');
  Require(at != std::string_view::npos && at > 0 && input.find('@', at + 1) == std::string_view::npos);
  for (const char ch : input) {
    const auto byte = static_cast<unsigned char>(ch);
    Require(byte > 0x20 && byte != 0x7f && ch != ',' && ch != ';' && ch != '<' && ch != '>');
  }
}

void CheckLang(std::string_view input) {
  if (!service::authService::IsLangTag(input)) return;
  Require(input.size() >= 2 && input.size() <= 12);
  Require(input.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") ==
          std::string_view::npos);
  const auto hyphen = input.find('-');
  Require(hyphen == std::string_view::npos || input.find('-', hyphen + 1) == std::string_view::npos);
}

void CheckOrigin(std::string_view input) {
  const auto origin = delivery::web::api::public_::NormalOrigin(input);
  if (!origin) return;
  Require(origin->starts_with("http://") || origin->starts_with("https://"));
  for (const char ch : *origin) Require(!(ch >= 'A' && ch <= 'Z'));
  Require(delivery::web::api::public_::NormalOrigin(*origin) == origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckAddress(input);
  CheckLang(input);
  CheckOrigin(input);
  return 0;
}
