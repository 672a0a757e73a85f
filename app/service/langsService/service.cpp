/*
 * Joins the languages repository to the in-memory translation store. Loading reads all
 * translations through the repository and then hands them to the store; GetTranslations answers
 * from that store alone, so it depends on an earlier load. The language lookups go straight to the
 * repository and return its result or error unchanged.
 */
#include "service/langsService/service.h"

#include "utils/i18n/translations_store.h"

#include <utility>

namespace service::langsService {

// Constant-initialised, so it exists before any other static object could use it.
constinit const LangService LangSrv;

async::Task<errors::Result<void>> LangService::LoadTranslations() const {
  // The database is read outside the store's lock; only the swap takes it.
  auto translations = co_await repo_.GetAllTranslations();
  // Returning here, before the store is touched, leaves the translations already loaded in use.
  if (!translations) co_return errors::Fail(translations.error());
  // A set value here is the error, the reverse of the test on `translations` above.
  if (auto err = utils::i18n::TransStore().LoadTranslations(*translations)) co_return errors::Fail(*err);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> LangService::ReloadTranslations() const { return LoadTranslations(); }

async::Task<errors::Result<std::vector<model::Language>>> LangService::GetActive() const { return repo_.GetActive(); }

errors::Result<utils::i18n::TranslationResponse> LangService::GetTranslations(
    std::uint64_t langID, std::string_view scope, const std::vector<std::string>& components) const {
  return utils::i18n::TransStore().GetTranslations(langID, scope, components);
}

async::Task<errors::Result<model::Language>> LangService::GetDefaultLanguage() const { return repo_.GetDefault(); }

async::Task<errors::Result<model::Language>> LangService::GetLanguageByISOCode(std::string isoCode) const {
  return repo_.GetByISOCode(std::move(isoCode));
}

async::Task<errors::Result<model::Language>> LangService::GetLanguageById(std::uint64_t id) const {
  return repo_.GetById(id);
}

}  // namespace service::langsService
