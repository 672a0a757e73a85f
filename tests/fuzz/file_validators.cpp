// If-None-Match and Accept-Encoding: any header text is judged without a crash, a tag matches only
// when the header names it (or is "*"), and a gzip refusal with quality zero is never overridden.

#include "file_validators.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kTag = "\"2a-17f0\"";
  if (web::detail::EntityTagMatches(input, kTag) && input.find("2a-17f0") == std::string_view::npos &&
      input.find('*') == std::string_view::npos) {
    std::abort();
  }
  static_cast<void>(web::detail::AcceptsGzip(input));
  // Without gzip (or x-gzip) of its own, the header's gzip;q=0 refuses whatever "*" says.
  if (web::detail::AcceptsGzip(std::string(input) + ", gzip;q=0") &&
      web::detail::ToLowerAscii(input).find("gzip") == std::string::npos) {
    std::abort();
  }
  return 0;
}
