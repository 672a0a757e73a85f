#pragma once

// Optional members of replies: a present value is serialised, an absent one is left out.

#include <optional>
#include <type_traits>
#include <utility>

namespace utils::nullable {

// A present optional holding a copy of `in`, whatever its value (a zero included). Callers that
// want a member left out pass std::nullopt themselves.
template <class T>
std::optional<std::decay_t<T>> GetNil(T&& in) {
  return std::optional<std::decay_t<T>>(std::in_place, std::forward<T>(in));
}

}  // namespace utils::nullable
