#include "service/langsService/service.h"

#include "utils/i18n/translations_store.h"

namespace service::langsService {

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

errors::Result<std::vector<view::Language>> LangService::GetActive() const { return repo_.GetActive(); }

errors::Result<utils::i18n::TranslationResponse> LangService::GetTranslations(
    std::uint64_t langID, std::string_view scope, const std::vector<std::string>& components) const {
  return utils::i18n::TransStore().GetTranslations(langID, scope, components);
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
