// Accept-Language and lang_id parsing: any header gives a lower-case code without separators, and
// any id text gives a number only when it is all digits.

#include "delivery/middleware/language.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string code = delivery::middleware::parseAcceptLanguage(input);
  for (const char ch : code) {
    if (ch == ',' || ch == ';' || (ch >= 'A' && ch <= 'Z')) std::abort();
  }
  const auto id = delivery::middleware::ParseLangId(input);
  if (id && (input.empty() || input.find_first_not_of("0123456789") != std::string_view::npos)) std::abort();
  return 0;
}
