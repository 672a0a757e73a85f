/*
 * Resolves a dotted key to its text in the store and fills in the parameters.
 */
#include "utils/i18n/i18n.h"

namespace utils::i18n {

SplitKeyResult SplitKey(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {kDefaultComponent, key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

std::string Translate(const TranslationsStore& store, std::optional<std::uint64_t> langID, std::string_view key,
                      std::span<const Param> params) {
  if (!langID) return std::string(key);
  const SplitKeyResult split = SplitKey(key);
  GetResult found = store.Get(*langID, kBackendScope, split.component, split.key);
  // On failure found.text describes the error, so it is dropped and the bare key is returned
  // without its parameters.
  if (found.err) return std::string(key);
  return Format(found.text, params);
}

}  // namespace utils::i18n
