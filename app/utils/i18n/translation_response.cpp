/*
 * Looks up entries in the nested translation tree and encodes the tree as JSON. Each finder calls
 * the one for the level above and passes its nullptr on, so a lookup stops at the first missing
 * level.
 */
#include "utils/i18n/translation_response.h"

#include <string>

namespace utils::i18n {

const TranslationResponse::Scopes* TranslationResponse::FindLanguage(std::uint64_t langID) const {
  auto it = langs.find(langID);
  // A raw pointer without ownership: it is valid only while some holder keeps the tree alive.
  return it == langs.end() ? nullptr : it->second.get();
}

const TranslationResponse::Components* TranslationResponse::FindScope(std::uint64_t langID,
                                                                      std::string_view scope) const {
  const Scopes* scopes = FindLanguage(langID);
  if (scopes == nullptr) return nullptr;
  // The maps compare with std::less<>, so a string_view is looked up without building a string.
  auto it = scopes->find(scope);
  return it == scopes->end() ? nullptr : it->second.get();
}

const TranslationResponse::Keys* TranslationResponse::FindComponent(std::uint64_t langID, std::string_view scope,
                                                                    std::string_view component) const {
  const Components* components = FindScope(langID, scope);
  if (components == nullptr) return nullptr;
  auto it = components->find(component);
  return it == components->end() ? nullptr : it->second.get();
}

const std::string* TranslationResponse::FindText(std::uint64_t langID, std::string_view scope,
                                                 std::string_view component, std::string_view key) const {
  const Keys* keys = FindComponent(langID, scope, component);
  if (keys == nullptr) return nullptr;
  auto it = keys->find(key);
  return it == keys->end() ? nullptr : &it->second;
}

namespace {

template <class Json>
Json Encode(const TranslationResponse& t) {
  Json out = Json::object();
  for (const auto& [langID, scopes] : t.langs) {
    Json& jl = out[std::to_string(langID)];
    // A new member starts as null; making it an object first lets an empty or null level encode as
    // {}.
    jl = Json::object();
    if (!scopes) continue;
    for (const auto& [scope, components] : *scopes) {
      // ordered_json keeps its members in a vector, so this reference may dangle once another
      // scope is added to jl; it is not used after that.
      Json& js = jl[scope];
      js = Json::object();
      if (!components) continue;
      for (const auto& [component, keys] : *components) {
        Json& jc = js[component];
        jc = Json::object();
        if (!keys) continue;
        for (const auto& [key, text] : *keys) jc[key] = text;
      }
    }
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const TranslationResponse& t) { j = Encode<nlohmann::json>(t); }

// Ids 2 and 10 come out in that order here, while plain json puts "10" before "2".
void to_json(nlohmann::ordered_json& j, const TranslationResponse& t) { j = Encode<nlohmann::ordered_json>(t); }

}  // namespace utils::i18n
