#pragma once

// The lookups every part uses for its texts: T_ in the request's language, T___ in an explicit
// language. Keys are "component.key" under scope "Backend" (no dot: component "be"). Any failure
// gives back the key itself, so an untranslated message shows its key.

#include "delivery/locals.h"
#include "utils/i18n/format.h"
#include "utils/i18n/translations_store.h"

#include <web/ctx.h>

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

// The lookup behind T_ and T___: absent language or any failure of `store.Get` -> the key.
std::string Translate(const TranslationsStore& store, std::optional<std::uint64_t> langID,
                      std::string_view key, std::span<const Param> params);

template <class... Params>
std::string T___(std::uint64_t langId, std::string_view key, const Params&... params) {
  const std::array<Param, sizeof...(Params)> args{Param(params)...};
  return Translate(TransStore(), langId, key, args);
}

template <class... Params>
std::string T_(web::Ctx& c, std::string_view key, const Params&... params) {
  const std::array<Param, sizeof...(Params)> args{Param(params)...};
  return Translate(TransStore(), c.Locals<delivery::Locals>().langID, key, args);
}

}  // namespace utils::i18n
