#pragma once

// The lookup of texts by language id: TForLang in an explicit language (the request's own, T_, is
// delivery's, in delivery/request_text.h). Keys are "component.key" under scope "Backend" (no dot: component "be"). Any
// failure gives back the key itself, so an untranslated message shows its key.

#include "utils/i18n/format.h"
#include "utils/i18n/translations_store.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace utils::i18n {

inline constexpr std::string_view kBackendScope = "Backend";
inline constexpr std::string_view kDefaultComponent = "be";

struct SplitKeyResult {
  std::string_view component;
  std::string_view key;
};

// "a.b" -> ("a", "b"); "a.b.c" -> ("a", "b.c"); "a" -> ("be", "a"); "a." -> ("a", "");
// ".a" -> ("", "a"). The views point into `key` (or at kDefaultComponent).
SplitKeyResult SplitKey(std::string_view key);

// The lookup behind T_ and TForLang: absent language or any failure of `store.Get` -> the key.
std::string Translate(const TranslationsStore& store, std::optional<std::uint64_t> langID, std::string_view key,
                      std::span<const Param> params);

// Known as T___ in the translation rules; C++ reserves names with a double underscore.
template <class... Params>
std::string TForLang(std::uint64_t langId, std::string_view key, const Params&... params) {
  const std::array<Param, sizeof...(Params)> args{Param(params)...};
  return Translate(TransStore(), langId, key, args);
}

}  // namespace utils::i18n
