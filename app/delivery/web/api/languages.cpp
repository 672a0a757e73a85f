/*
 * Answers the language routes with envelopes: a method asks the service, then sends either the
 * items with 200 or an envelope without items whose translated message tells of the failure.
 * Failed reads answer 400 and a failed reload 500. The language list and the reload are awaited,
 * while the translation extract is a plain call. InitLanguage puts one handler behind the three
 * routes, so they share its service and its reload gate.
 */
#include "delivery/web/api/languages.h"

#include "delivery/reply.h"
#include "delivery/request_text.h"
#include "utils/nullable/nullable.h"
#include "utils/response/response.h"

#include <integer/parse_integer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace delivery::web::api {

using service::langsService::kLangsLoaded;
using service::langsService::kLangsNotLoaded;
using service::langsService::kTranslationsLoaded;
using service::langsService::kTranslationsNotLoaded;
using utils::i18n::TranslationResponse;
using utils::nullable::GetNil;

std::uint64_t ParseTranslationsLangId(std::string_view text) {
  // "-1" becomes 18446744073709551615, "abc" becomes 0, and "99999999999999999999" is clamped to
  // 9223372036854775807 before the cast.
  return static_cast<std::uint64_t>(integer::ParseInteger(text, {.sign = true, .clamp = true}).value_or(0));
}

async::Task<::web::MaybeError> LangHandler::GetLanguages(::web::Ctx& c) const {
  auto langs = co_await service.GetActive();
  if (!langs) {
    // The item type has to be spelled out, since nullopt gives the template nothing to deduce it
    // from.
    co_return reply::Envelope<std::vector<model::Language>>(c, 400, std::nullopt, std::nullopt,
                                                            T_(c, utils::response::kMessageNok));
  }
  // Counted before the list is moved from: within the call below the order of evaluating the
  // arguments is unspecified, so size() there could see an emptied vector.
  const auto count = static_cast<std::int64_t>(langs->size());
  co_return reply::Envelope(c, 200, GetNil(std::move(*langs)), GetNil(count), T_(c, utils::response::kMessageOk));
}

async::Task<::web::MaybeError> LangHandler::GetTranslations(::web::Ctx& c) const {
  const std::uint64_t langID = ParseTranslationsLangId(c.Query("lang_id"));
  const std::string scope = c.Query("scope");
  // One component name, taken whole: a comma does not separate two names.
  std::vector<std::string> components;
  // An absent or empty parameter leaves the list empty instead of adding a component with an empty
  // name.
  if (std::string component = c.Query("components"); !component.empty()) components.push_back(std::move(component));
  auto extract = service.GetTranslations(langID, scope, components);
  if (!extract) {
    co_return reply::Envelope<TranslationResponse>(c, 400, std::nullopt, std::nullopt, T_(c, kTranslationsNotLoaded));
  }
  co_return reply::Envelope(c, 200, GetNil(std::move(*extract)), std::nullopt, T_(c, kTranslationsLoaded));
}

// The message is translated after the reload, from the new content.
async::Task<::web::MaybeError> LangHandler::ReloadTranslations(::web::Ctx& c) const {
  if (auto r = co_await reloads->Reload(service); !r) {
    co_return reply::Envelope<std::map<std::string, std::string>>(c, 500, std::nullopt, std::nullopt,
                                                                  T_(c, kLangsNotLoaded));
  }
  std::map<std::string, std::string> status{{"status", "success"}};
  co_return reply::Envelope(c, 200, GetNil(std::move(status)), std::nullopt, T_(c, kLangsLoaded));
}

LangHandler NewLangHandler(service::langsService::LangService service) { return LangHandler(std::move(service)); }

void InitLanguage(::web::Router& api, const config::Config& cfg) { InitLanguage(api, cfg, NewLangHandler()); }

void InitLanguage(::web::Router& api, const config::Config& /*cfg*/, LangHandler handler) {
  // The closures share ownership, so the handler outlives this call for as long as a route can
  // still start one of its coroutines.
  const auto h = std::make_shared<const LangHandler>(std::move(handler));
  api.Get("/langs", [h](::web::Ctx& c) { return h->GetLanguages(c); });
  api.Get("/translations", [h](::web::Ctx& c) { return h->GetTranslations(c); });
  api.Get("/translations/reload", [h](::web::Ctx& c) { return h->ReloadTranslations(c); });
}

}  // namespace delivery::web::api
