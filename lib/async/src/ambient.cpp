/*
 * Keeps one string_view per thread, not the text it views. Scopes and carries both change it
 * through SwapAmbient and later put back what that returned.
 */
#include <async/ambient.h>

namespace async {

namespace {
thread_local std::string_view currentAmbient;
}

std::string_view Ambient() { return currentAmbient; }

AmbientScope::AmbientScope(std::string_view value) : outer_(detail::SwapAmbient(value)) {}
AmbientScope::~AmbientScope() { detail::SwapAmbient(outer_); }

namespace detail {
std::string_view SwapAmbient(std::string_view value) noexcept {
  const std::string_view old = currentAmbient;
  currentAmbient = value;
  return old;
}
}  // namespace detail

}  // namespace async
