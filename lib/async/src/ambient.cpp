#include <async/ambient.h>

namespace async {

namespace {
thread_local std::string_view current_ambient;
}

std::string_view Ambient() { return current_ambient; }

AmbientScope::AmbientScope(std::string_view value) : outer_(detail::SwapAmbient(value)) {}
AmbientScope::~AmbientScope() { detail::SwapAmbient(outer_); }

namespace detail {
std::string_view SwapAmbient(std::string_view value) noexcept {
  const std::string_view old = current_ambient;
  current_ambient = value;
  return old;
}
}  // namespace detail

}  // namespace async
