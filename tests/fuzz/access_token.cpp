// The Authorization header of a request that may carry a read-only access token: any input gives
// a bearer the middleware splits off as before, and a kvt_ bearer is taken exactly when it is the
// prefix and 40 characters of [0-9A-Za-z]. Made tokens always have that form.

#include "delivery/middleware/auth.h"
#include "service/authService/access_tokens.h"
#include "service/authService/tokens.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool Expected(std::string_view token) {
  if (token.size() != 44 || token.substr(0, 4) != "kvt_") return false;
  for (const char ch : token.substr(4)) {
    const bool digit = ch >= '0' && ch <= '9';
    const bool upper = ch >= 'A' && ch <= 'Z';
    const bool lower = ch >= 'a' && ch <= 'z';
    if (!digit && !upper && !lower) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = service::authService;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auth::IsAccessTokenForm(input) != Expected(input)) std::abort();
  if (const auto bearer = delivery::middleware::BearerToken(input)) {
    if (auth::IsAccessTokenForm(*bearer) != Expected(*bearer)) std::abort();
    if (auth::hashToken(*bearer).size() != 64) std::abort();
  }
  if (size == 0) {
    const auto made = auth::NewAccessTokenText();
    if (!made || !Expected(*made)) std::abort();
  }
  return 0;
}
