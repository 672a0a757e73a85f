#pragma once

// Gives every request a language before any handler runs: the lang_id query parameter, else the
// lang_id cookie, else the Accept-Language header, else the default language. The choice goes
// into the request locals langID and lang (both or neither); the request always goes on.

#include "service/langsService/service.h"

#include <web/handler.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace delivery::middleware {

// Bound to the process-wide language service.
::web::Handler LanguageMiddleware();
// Bound to `service` (a copy).
::web::Handler LanguageMiddleware(service::langsService::LangService service);

// The first entry's language code, lower case: "pl-PL,pl;q=0.9" -> "pl", "fr;q=0.5" -> "fr";
// empty when the first entry is empty. Quality values and later entries are ignored.
std::string parseAcceptLanguage(std::string_view header);

// A language id as the query parameter or cookie gives it: decimal digits only (no sign, no
// blanks), at most 4294967295. Empty when it does not parse.
std::optional<std::uint32_t> ParseLangId(std::string_view text);

}  // namespace delivery::middleware
