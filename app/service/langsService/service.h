#pragma once

// The one entry point to languages and translations: loads the translation store from the
// database, answers the language questions of the middleware and the mail sender, and builds the
// replies of the language endpoints.

#include "langs/langs_repo.h"
#include "utils/i18n/translation_response.h"
#include "utils/response/response.h"
#include "view/language.h"

#include <errors/error.h>
#include <web/ctx.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::langsService {

// A message key of the service; like every key without a dot it lives in component "be".
class LangServiceMessage {
 public:
  constexpr explicit LangServiceMessage(std::string_view key) : key_(key) {}
  constexpr operator std::string_view() const { return key_; }  // NOLINT(google-explicit-constructor): is its key
  constexpr std::string_view Key() const { return key_; }
  constexpr bool operator==(const LangServiceMessage&) const = default;

 private:
  std::string_view key_;
};

inline constexpr LangServiceMessage TranslationsLoaded{"translations_loaded"};
inline constexpr LangServiceMessage TranslationsNotLoaded{"translations_not_loaded"};
inline constexpr LangServiceMessage LangsLoaded{"langs_loaded"};
inline constexpr LangServiceMessage LangsNotLoaded{"langs_not_loaded"};

using LanguagesResponse = utils::response::Response<std::vector<view::Language>>;
using TranslationsResponse = utils::response::Response<utils::i18n::TranslationResponse>;
using ReloadResponse = utils::response::Response<std::map<std::string, std::string>>;

class LangService {
 public:
  // Reads through the process-wide database handle.
  constexpr LangService() = default;
  explicit LangService(langs::LangsRepo repo) : repo_(std::move(repo)) {}

  // Reads every translation and replaces the store's whole cache with it. On a database error the
  // store keeps what it had.
  errors::Result<void> LoadTranslations() const;
  // The same as LoadTranslations.
  errors::Result<void> ReloadTranslations() const;

  // 200 "message_ok" with the active languages and their number; 400 "message_nok" on a database
  // error.
  LanguagesResponse GetActive(::web::Ctx& c) const;
  // 200 "translations_loaded" with the store's extract; 400 "translations_not_loaded" when the
  // store refuses the arguments.
  TranslationsResponse GetTranslations(::web::Ctx& c, std::uint64_t langID, std::string_view scope,
                                       const std::vector<std::string>& components) const;
  // 200 "langs_loaded" with {"status": "success"}; 500 "langs_not_loaded" on a database error.
  // The message is translated after the reload, from the new content.
  ReloadResponse ReloadTranslationsResponse(::web::Ctx& c) const;

  errors::Result<view::Language> GetDefaultLanguage() const;
  errors::Result<view::Language> GetLanguageByISOCode(std::string_view isoCode) const;
  errors::Result<view::Language> GetLanguageById(std::uint64_t id) const;

 private:
  langs::LangsRepo repo_;
};

// The one process-wide service, over the process-wide database handle.
extern const LangService LangSrv;

}  // namespace service::langsService
