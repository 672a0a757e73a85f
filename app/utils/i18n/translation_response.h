#pragma once

// The nested translation map: language id -> scope -> component -> key -> text.
//
// Every level below the top is held through a shared pointer to a const map, so a published
// tree is immutable: extracts share entries with the cache instead of copying them, and whoever
// holds a tree (a reply being encoded) keeps it unchanged when a reload swaps the cache.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace utils::i18n {

struct TranslationResponse {
  using Keys = std::map<std::string, std::string, std::less<>>;
  using Components = std::map<std::string, std::shared_ptr<const Keys>, std::less<>>;
  using Scopes = std::map<std::string, std::shared_ptr<const Components>, std::less<>>;
  using Languages = std::map<std::uint64_t, std::shared_ptr<const Scopes>>;

  Languages langs;

  bool empty() const { return langs.empty(); }
  std::size_t size() const { return langs.size(); }

  // Each lookup answers nullptr when the level (or anything above it) is missing.
  const Scopes* FindLanguage(std::uint64_t langID) const;
  const Components* FindScope(std::uint64_t langID, std::string_view scope) const;
  const Keys* FindComponent(std::uint64_t langID, std::string_view scope, std::string_view component) const;
  const std::string* FindText(std::uint64_t langID, std::string_view scope, std::string_view component,
                              std::string_view key) const;
};

// Nested JSON objects; the outer members are named by the language ids in decimal, in
// ascending numeric order (ordered_json keeps it; plain json sorts the names as text).
void to_json(nlohmann::json& j, const TranslationResponse& t);
void to_json(nlohmann::ordered_json& j, const TranslationResponse& t);

}  // namespace utils::i18n
