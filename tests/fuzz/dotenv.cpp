// The .env parser: any text parses or fails with an error naming a line; a parsed entry always has
// a name of the allowed characters.

#include <dotenv/dotenv.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = dotenv::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().Text().find("line ") == std::string::npos) std::abort();
    return 0;
  }
  for (const auto& entry : *parsed) {
    if (entry.name.empty()) std::abort();
    for (const unsigned char ch : entry.name) {
      if (!std::isalnum(ch) && ch != '_' && ch != '.') std::abort();
    }
  }
  return 0;
}
