/*
 * Keeps the translations as an immutable tree behind a shared pointer. A load turns the records
 * into a new tree and swaps it in, while lookups and extracts read the current one under a shared
 * lock. Extracts and snapshots share parts of the tree, so they stay valid after a later load.
 */
#include "utils/i18n/translations_store.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace utils::i18n {

TranslationResponse BuildTranslationResponse(const std::vector<model::Translation>& translations) {
  // Built mutable first, then frozen level by level into shared const maps.
  using Keys = TranslationResponse::Keys;
  std::map<std::uint64_t, std::map<std::string, std::map<std::string, Keys, std::less<>>, std::less<>>> draft;
  for (const model::Translation& t : translations) {
    // operator[] creates the missing levels on the way, so no level in the draft is ever empty.
    draft[t.LangID][t.Scope.Name][t.Component.Name].insert_or_assign(t.Key, t.Data.value_or(""));
  }

  TranslationResponse out;
  for (auto& [langID, scopes] : draft) {
    // Still mutable while it is being filled; storing it in the level above turns it into a
    // pointer to const.
    auto frozenScopes = std::make_shared<TranslationResponse::Scopes>();
    for (auto& [scope, components] : scopes) {
      auto frozenComponents = std::make_shared<TranslationResponse::Components>();
      for (auto& [component, keys] : components) {
        // Moves the texts out instead of copying them, which leaves the draft hollow and fit only
        // to be discarded.
        frozenComponents->emplace(component, std::make_shared<const Keys>(std::move(keys)));
      }
      frozenScopes->emplace(scope, std::move(frozenComponents));
    }
    out.langs.emplace(langID, std::move(frozenScopes));
  }
  return out;
}

// Starts with an empty tree rather than a null pointer, so readers can dereference cache without a
// check.
TranslationsStore::TranslationsStore() : cache(std::make_shared<const TranslationResponse>()) {}

std::optional<errors::Error> TranslationsStore::LoadTranslations(const std::vector<model::Translation>& translations) {
  // The tree is built before the lock so lookups wait only for the pointer swap; the old tree
  // is released after the lock, by whoever drops the last reference to it.
  auto fresh = std::make_shared<const TranslationResponse>(BuildTranslationResponse(translations));
  {
    std::unique_lock lock(mutex);
    cache.swap(fresh);
  }
  // Set after the swap, so a thread that sees Loaded() return true also finds a loaded tree.
  loaded_.store(true, std::memory_order_release);
  return std::nullopt;
}

std::optional<errors::Error> TranslationsStore::ReloadTranslations(
    const std::vector<model::Translation>& translations) {
  return LoadTranslations(translations);
}

bool TranslationsStore::Loaded() const { return loaded_.load(std::memory_order_acquire); }

GetResult TranslationsStore::Get(std::uint64_t langID, std::string_view scope, std::string_view component,
                                 std::string_view key) const {
  // Held to the end, because the pointers and iterators below reach into a tree that a load could
  // otherwise release.
  std::shared_lock lock(mutex);
  // Id 0 is an error here, whereas GetTranslations takes it to mean every language.
  if (langID == 0) return {"lang_id_empty", ErrLangIsoEmpty};
  const TranslationResponse::Scopes* scopes = cache->FindLanguage(langID);
  if (scopes == nullptr) {
    return {fmt::format("lang_id_not_in_cache: {}", langID), ErrLangIsoNotFoundInCache};
  }
  if (scope.empty()) return {"scope_empty", ErrScopeEmpty};
  auto s = scopes->find(scope);
  if (s == scopes->end()) {
    return {fmt::format("scope_not_in_cache: {}", scope), ErrScopeNotFoundInCache};
  }
  if (component.empty()) return {"component_empty", ErrComponentEmpty};
  // The inner pointers are followed unchecked, which relies on BuildTranslationResponse never
  // storing a null one.
  auto c = s->second->find(component);
  if (c == s->second->end()) {
    return {fmt::format("component_not_in_cache: {}", component), ErrComponentNotFoundInCache};
  }
  if (key.empty()) return {"key_empty", ErrKeyEmpty};
  auto k = c->second->find(key);
  if (k == c->second->end()) {
    return {fmt::format("key_invalid_in_cache: {}", key), ErrKeyNotFoundInCache};
  }
  // The text is copied into the result, so it outlives the lock and any reload.
  return {k->second, std::nullopt};
}

errors::Result<TranslationResponse> TranslationsStore::GetTranslations(
    std::uint64_t langID, std::string_view scope, const std::vector<std::string>& components) const {
  std::shared_lock lock(mutex);
  const auto invalid = [] { return errors::Fail(errors::Error::New("invalid translation arguments")); };

  if (langID == 0) return *cache;  // a new top-level map; the language entries are shared

  auto lang = cache->langs.find(langID);
  if (lang == cache->langs.end()) return invalid();

  TranslationResponse out;
  if (scope.empty()) {
    // Copies only the pointer, so the extract shares the language's whole subtree.
    out.langs.emplace(langID, lang->second);
    return out;
  }

  auto s = lang->second->find(scope);
  if (s == lang->second->end()) return invalid();

  // Narrowing needs new maps for the levels that change, since the published ones are const; the
  // levels below are still shared.
  auto scopes = std::make_shared<TranslationResponse::Scopes>();
  if (components.empty()) {
    scopes->emplace(s->first, s->second);
  } else {
    auto picked = std::make_shared<TranslationResponse::Components>();
    for (const std::string& name : components) {
      auto c = s->second->find(name);
      // One unknown name fails the whole extract, even if others were found.
      if (c == s->second->end()) return invalid();
      // A name listed twice has no further effect, because emplace keeps the existing entry.
      picked->emplace(c->first, c->second);
    }
    scopes->emplace(s->first, std::move(picked));
  }
  out.langs.emplace(langID, std::move(scopes));
  return out;
}

std::shared_ptr<const TranslationResponse> TranslationsStore::Snapshot() const {
  // Copying the pointer needs the lock, since a load may be swapping it at the same moment.
  std::shared_lock lock(mutex);
  return cache;
}

std::unique_ptr<TranslationsStore> newTranslationsStore() { return std::make_unique<TranslationsStore>(); }

TranslationsStore& TransStore() {
  // Never destroyed: request threads may still read it while the process exits.
  static TranslationsStore* const kStore = newTranslationsStore().release();
  return *kStore;
}

namespace {
// Creates the process-wide store during static initialisation, before main and any request.
[[maybe_unused]] const TranslationsStore& kCreatedAtStart = TransStore();
}  // namespace

}  // namespace utils::i18n
