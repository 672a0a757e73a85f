// Body binding: the input is a Content-Type value, a line feed, then the body. Whatever the bytes,
// binding gives a JSON object or an error, never a crash.

#include <web/bind.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lineEnd = input.find('\n');
  if (lineEnd == std::string_view::npos) return 0;
  const auto bound = web::BindBody(input.substr(0, lineEnd), input.substr(lineEnd + 1));
  if (bound && !bound->is_object()) std::abort();
  if (bound) (void)bound->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
