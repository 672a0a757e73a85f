#pragma once

// The one entry point to languages and translations: loads the translation store from the
// database and answers the language questions of the middleware, the mail sender and the language
// endpoints (which build their replies from what it returns).

#include "model/language.h"
#include "repository/langs_repo.h"
#include "utils/i18n/translation_response.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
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

inline constexpr LangServiceMessage kTranslationsLoaded{"translations_loaded"};
inline constexpr LangServiceMessage kTranslationsNotLoaded{"translations_not_loaded"};
inline constexpr LangServiceMessage kLangsLoaded{"langs_loaded"};
inline constexpr LangServiceMessage kLangsNotLoaded{"langs_not_loaded"};

// Every operation that reads the database is a task that the caller awaits at once.
class LangService {
 public:
  // Reads through the process-wide database handle.
  constexpr LangService() = default;
  explicit LangService(db::RepoHandle db) : repo_(std::move(db)) {}

  // Reads every translation and replaces the store's whole cache with it. On a database error the
  // store keeps what it had.
  async::Task<errors::Result<void>> LoadTranslations() const;
  // The same as LoadTranslations.
  async::Task<errors::Result<void>> ReloadTranslations() const;

  // The active languages; the database's error when it fails.
  async::Task<errors::Result<std::vector<model::Language>>> GetActive() const;
  // The store's extract for a language (0: all), a scope and components (empty: all); an error
  // when the store refuses the arguments. Served from memory.
  errors::Result<utils::i18n::TranslationResponse> GetTranslations(std::uint64_t langID, std::string_view scope,
                                                                   const std::vector<std::string>& components) const;

  async::Task<errors::Result<model::Language>> GetDefaultLanguage() const;
  async::Task<errors::Result<model::Language>> GetLanguageByISOCode(std::string isoCode) const;
  async::Task<errors::Result<model::Language>> GetLanguageById(std::uint64_t id) const;

 private:
  repository::LangsRepo repo_;
};

// The one process-wide service, over the process-wide database handle.
extern const LangService LangSrv;

}  // namespace service::langsService
