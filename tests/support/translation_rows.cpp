/*
 * Builds a translation row in memory, with its scope name set to "Backend" and nothing written to
 * a database.
 */
#include "support/translation_rows.h"

#include <utility>

namespace testsupport {

model::Translation BackendText(std::uint64_t lang, std::string component, std::string key, std::string data) {
  model::Translation t;
  t.LangID = lang;
  t.Key = std::move(key);
  t.Data = std::move(data);
  t.Scope.Name = "Backend";
  t.Component.Name = std::move(component);
  return t;
}

}  // namespace testsupport
