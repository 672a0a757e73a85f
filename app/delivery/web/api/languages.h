#pragma once

// The public language endpoints on /api/v1: the active languages, extracts of the translation
// store, and a reload of the store from the database.

#include "config/config.h"
#include "service/langsService/reload_gate.h"
#include "service/langsService/service.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace delivery::web::api {

class LangHandler {
 public:
  explicit LangHandler(service::langsService::LangService service)
      : service(std::move(service)), reloads(std::make_shared<service::langsService::ReloadGate>()) {}

  // Awaitable, so that the whole chain stays on the io thread.
  // GET /api/v1/langs
  async::Task<::web::MaybeError> GetLanguages(::web::Ctx& c) const;
  // GET /api/v1/translations?lang_id=&scope=&components=
  async::Task<::web::MaybeError> GetTranslations(::web::Ctx& c) const;
  // GET /api/v1/translations/reload. Requests at once share one reload, and one starts at most
  // once a second; the others answer with that reload's result.
  async::Task<::web::MaybeError> ReloadTranslations(::web::Ctx& c) const;

  service::langsService::LangService service;
  // Shared by the handler's copies: one per installed route table.
  std::shared_ptr<service::langsService::ReloadGate> reloads;
};

// A handler over `service` (the process-wide one unless given).
LangHandler NewLangHandler(service::langsService::LangService service = service::langsService::LangSrv);

// The three routes on `api` (the /api/v1 group), served by NewLangHandler(). `cfg` is not read.
void InitLanguage(::web::Router& api, const config::Config& cfg);
// The same routes served by `handler`.
void InitLanguage(::web::Router& api, const config::Config& cfg, LangHandler handler);

// lang_id of /api/v1/translations: optional sign and decimal digits; anything else is 0, a number
// beyond the signed 64-bit range is that range's nearest limit; the result is then taken as
// unsigned (so -1 names no language).
std::uint64_t ParseTranslationsLangId(std::string_view text);

}  // namespace delivery::web::api
