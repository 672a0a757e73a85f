#include "service/langsService/service.h"

#include "utils/i18n/i18n.h"
#include "utils/i18n/translations_store.h"
#include "utils/nullable/nullable.h"

#include <optional>

namespace service::langsService {

using utils::i18n::T_;
using utils::nullable::GetNil;
using utils::response::Make;

// Constant-initialised, so it exists before any other static object could use it.
constinit const LangService LangSrv;

errors::Result<void> LangService::LoadTranslations() const {
  // The database is read outside the store's lock; only the swap takes it.
  auto translations = repo_.GetAllTranslations();
  if (!translations) return errors::Fail(translations.error());
  if (auto err = utils::i18n::TransStore().LoadTranslations(*translations)) return errors::Fail(*err);
  return {};
}

errors::Result<void> LangService::ReloadTranslations() const { return LoadTranslations(); }

LanguagesResponse LangService::GetActive(::web::Ctx& c) const {
  auto langs = repo_.GetActive();
  if (!langs) {
    return Make<std::vector<view::Language>>(c, 400, std::nullopt, std::nullopt,
                                             T_(c, utils::response::MessageNOK));
  }
  const auto count = static_cast<std::int64_t>(langs->size());
  return Make(c, 200, GetNil(std::move(*langs)), GetNil(count), T_(c, utils::response::MessageOK));
}

TranslationsResponse LangService::GetTranslations(::web::Ctx& c, std::uint64_t langID, std::string_view scope,
                                                  const std::vector<std::string>& components) const {
  auto extract = utils::i18n::TransStore().GetTranslations(langID, scope, components);
  if (!extract) {
    return Make<utils::i18n::TranslationResponse>(c, 400, std::nullopt, std::nullopt, T_(c, TranslationsNotLoaded));
  }
  return Make<utils::i18n::TranslationResponse>(c, 200, GetNil(std::move(*extract)), std::nullopt,
                                                T_(c, TranslationsLoaded));
}

ReloadResponse LangService::ReloadTranslationsResponse(::web::Ctx& c) const {
  if (auto r = ReloadTranslations(); !r) {
    return Make<std::map<std::string, std::string>>(c, 500, std::nullopt, std::nullopt, T_(c, LangsNotLoaded));
  }
  std::map<std::string, std::string> status{{"status", "success"}};
  return Make(c, 200, GetNil(std::move(status)), std::nullopt, T_(c, LangsLoaded));
}

errors::Result<view::Language> LangService::GetDefaultLanguage() const { return repo_.GetDefault(); }

errors::Result<view::Language> LangService::GetLanguageByISOCode(std::string_view isoCode) const {
  return repo_.GetByISOCode(isoCode);
}

errors::Result<view::Language> LangService::GetLanguageById(std::uint64_t id) const { return repo_.GetById(id); }

async::Task<errors::Result<view::Language>> LangService::GetDefaultLanguageAsync() const {
  return repo_.GetDefaultAsync();
}

async::Task<errors::Result<view::Language>> LangService::GetLanguageByISOCodeAsync(std::string isoCode) const {
  return repo_.GetByISOCodeAsync(std::move(isoCode));
}

async::Task<errors::Result<view::Language>> LangService::GetLanguageByIdAsync(std::uint64_t id) const {
  return repo_.GetByIdAsync(id);
}

}  // namespace service::langsService
