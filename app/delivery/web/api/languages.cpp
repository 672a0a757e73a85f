#include "delivery/web/api/languages.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace delivery::web::api {

std::uint64_t parseTranslationsLangID(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
  }
  std::int64_t value = 0;
  // from_chars takes the '-' itself; a '+' it does not accept, so it was dropped above.
  const std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  const auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  } else if (ec != std::errc{} || end != signedText.data() + signedText.size()) {
    return 0;
  }
  return static_cast<std::uint64_t>(value);
}

::web::MaybeError LangHandler::GetLanguages(::web::Ctx& c) const { return c.JSON(service.GetActive(c).ToJSON()); }

::web::MaybeError LangHandler::GetTranslations(::web::Ctx& c) const {
  const std::uint64_t langID = parseTranslationsLangID(c.Query("lang_id"));
  const std::string scope = c.Query("scope");
  // One component name, taken whole: a comma does not separate two names.
  std::vector<std::string> components;
  if (std::string component = c.Query("components"); !component.empty()) components.push_back(std::move(component));
  return c.JSON(service.GetTranslations(c, langID, scope, components).ToJSON());
}

::web::MaybeError LangHandler::ReloadTranslations(::web::Ctx& c) const {
  return c.JSON(service.ReloadTranslationsResponse(c).ToJSON());
}

LangHandler NewLangHandler(service::langsService::LangService service) { return LangHandler(std::move(service)); }

void InitLanguage(::web::Router& api, const config::Config& cfg) { InitLanguage(api, cfg, NewLangHandler()); }

void InitLanguage(::web::Router& api, const config::Config& /*cfg*/, LangHandler handler) {
  const auto h = std::make_shared<const LangHandler>(std::move(handler));
  api.Get("/langs", [h](::web::Ctx& c) { return h->GetLanguages(c); });
  api.Get("/translations", [h](::web::Ctx& c) { return h->GetTranslations(c); });
  api.Get("/translations/reload", [h](::web::Ctx& c) { return h->ReloadTranslations(c); });
}

}  // namespace delivery::web::api
