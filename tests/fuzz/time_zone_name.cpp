// Time zone names as a customer sends them: a name accepted is relative, without dots, and names a
// file that stays inside the system's zone folder once links are followed.

#include "service/authService/account_fields.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!service::authService::IsTimeZoneName(input)) return 0;
  if (input.empty() || input.front() == '/' || input.find('.') != std::string_view::npos ||
      input.size() > service::authService::kTimeZoneMaxChars) {
    std::abort();
  }
  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(fs::path(service::authService::kZoneFolder));
  const std::string file = fs::canonical(root / fs::path(input)).string();
  if (!file.starts_with(root.string() + "/")) std::abort();
  return 0;
}
