/*
 * Finds the first row of a constant table, expanded from catalogue.inc, that an error matches, and
 * answers with that row's key or status. Both getters go through FindEntry, so they agree on the
 * row, and both fall back to the internal-server-error constants.
 */
#include "utils/responseErrors/response_errors.h"

namespace utils::responseErrors {

namespace {

// Every entry of catalogue.inc, in its order; its length is the number of entries.
#define KELVRA_CATALOGUE_ERROR(name, text, key, status) {&(name), key, status},
constexpr CatalogueEntry kTable[] = {
#include "utils/responseErrors/catalogue.inc"
};
#undef KELVRA_CATALOGUE_ERROR

}  // namespace

std::span<const CatalogueEntry> Catalogue() { return kTable; }

const CatalogueEntry* FindEntry(const errors::Error& err) {
  for (const CatalogueEntry& entry : kTable) {
    if (errors::Is(err, *entry.err)) return &entry;
  }
  return nullptr;
}

std::string_view GetErrorKey(const errors::Error& err) {
  const CatalogueEntry* entry = FindEntry(err);
  return entry != nullptr ? entry->key : kInternalServerErrorKey;
}

std::string_view GetErrorKey(const std::optional<errors::Error>& err) {
  return err ? GetErrorKey(*err) : kInternalServerErrorKey;
}

int GetErrorStatus(const errors::Error& err) {
  const CatalogueEntry* entry = FindEntry(err);
  return entry != nullptr ? entry->status : kInternalServerErrorStatus;
}

int GetErrorStatus(const std::optional<errors::Error>& err) {
  return err ? GetErrorStatus(*err) : kInternalServerErrorStatus;
}

}  // namespace utils::responseErrors
