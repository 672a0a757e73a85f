#pragma once

// T_: a text in the request's language, the one the language middleware chose (the key itself
// when the request has none or the text is missing).

#include "delivery/locals.h"
#include "utils/i18n/i18n.h"

#include <web/ctx.h>

#include <array>
#include <string>
#include <string_view>

namespace delivery {

template <class... Params>
std::string T_(::web::Ctx& c, std::string_view key, const Params&... params) {
  const std::array<utils::i18n::Param, sizeof...(Params)> args{utils::i18n::Param(params)...};
  return utils::i18n::Translate(utils::i18n::TransStore(), c.Locals<Locals>().langID, key, args);
}

}  // namespace delivery
