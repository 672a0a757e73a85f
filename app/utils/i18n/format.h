#pragma once

// printf-style formatting of translated texts: every directive (%s, %d, %v, ...) is replaced by
// the next parameter in its plain text form, "%%" gives "%". A directive without a parameter
// renders as "%!s(MISSING)" and a lone "%" at the end as "%!(NOVERB)", so such texts read the
// same everywhere. Flags, width and precision are accepted and ignored; surplus parameters are
// ignored.

#include <errors/error.h>

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace utils::i18n {

// One format parameter in its plain text form.
class Param {
 public:
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Param(const T& text) : text_(std::string_view(text)) {}  // NOLINT(google-explicit-constructor): T_'s arguments
  Param(const errors::Error& err) : text_(err.Text()) {}  // NOLINT(google-explicit-constructor): as above
  template <class T>
    requires(!std::convertible_to<const T&, std::string_view> && !std::same_as<std::remove_cvref_t<T>, errors::Error> &&
             fmt::is_formattable<T>::value)
  Param(const T& value) : text_(fmt::format("{}", value)) {}  // NOLINT(google-explicit-constructor): as above

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::string Format(std::string_view text, std::span<const Param> params);
inline std::string Format(std::string_view text, std::initializer_list<Param> params = {}) {
  return Format(text, std::span<const Param>(params.begin(), params.size()));
}

}  // namespace utils::i18n
