#pragma once

// The in-memory store of every translation text, filled from the translation records and
// replaced whole on every reload. Readers take a shared lock; a load builds the new tree outside
// the lock and only swaps the pointer under the exclusive lock.

#include "model/i18n.h"
#include "utils/i18n/translation_response.h"

#include <errors/error.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace utils::i18n {

// The failures of Get, returned as these values themselves so callers compare by identity.
inline const errors::Error ErrLangIsoEmpty = errors::Error::New("lang_id_empty");
inline const errors::Error ErrScopeEmpty = errors::Error::New("scope_empty");
inline const errors::Error ErrComponentEmpty = errors::Error::New("component_empty");
inline const errors::Error ErrKeyEmpty = errors::Error::New("key_empty");
inline const errors::Error ErrLangIsoNotFoundInCache = errors::Error::New("lang_id_not_in_cache");
inline const errors::Error ErrScopeNotFoundInCache = errors::Error::New("scope_not_in_cache");
inline const errors::Error ErrComponentNotFoundInCache = errors::Error::New("component_not_in_cache");
inline const errors::Error ErrKeyNotFoundInCache = errors::Error::New("key_invalid_in_cache");

// What Get answers: the text and, when a check failed, the error (the text then describes the
// failure, e.g. "scope_not_in_cache: Backend").
struct GetResult {
  std::string text;
  std::optional<errors::Error> err;
};

// Builds a complete tree from translation records: path (LangID, Scope name, Component name,
// Key), NULL data as the empty text, a later record with the same path replacing an earlier one.
TranslationResponse BuildTranslationResponse(const std::vector<model::Translation>& translations);

class TranslationsStore {
 public:
  TranslationsStore();
  TranslationsStore(const TranslationsStore&) = delete;
  TranslationsStore& operator=(const TranslationsStore&) = delete;

  // Replaces the whole cache with a tree built from `translations`. Never fails (std::nullopt).
  std::optional<errors::Error> LoadTranslations(const std::vector<model::Translation>& translations);
  // The same as LoadTranslations.
  std::optional<errors::Error> ReloadTranslations(const std::vector<model::Translation>& translations);

  // Whether a load has filled the cache at least once (a failed reload keeps the old content).
  bool Loaded() const;

  // One text, with the checks in order: language id 0, language missing, scope empty, scope
  // missing, component empty, component missing, key empty, key missing.
  GetResult Get(std::uint64_t langID, std::string_view scope, std::string_view component, std::string_view key) const;

  // An extract of the cache sharing its entries: language 0 gives every language; otherwise the
  // language, narrowed to `scope` when not empty and then to `components` when not empty. A
  // missing language, scope or listed component fails with "invalid translation arguments".
  errors::Result<TranslationResponse> GetTranslations(std::uint64_t langID, std::string_view scope,
                                                      const std::vector<std::string>& components) const;

  // The current tree as a whole (kept alive by the caller across reloads).
  std::shared_ptr<const TranslationResponse> Snapshot() const;

 private:
  mutable std::shared_mutex mutex;
  std::shared_ptr<const TranslationResponse> cache;
  std::atomic<bool> loaded_{false};
};

// A store with an empty cache.
std::unique_ptr<TranslationsStore> newTranslationsStore();

// The one process-wide store: created empty before any request, never replaced (only its cache
// is).
TranslationsStore& TransStore();

}  // namespace utils::i18n
