#pragma once

// The translation records as read from the language, scope, component and translation tables.
// Records only: the queries live with the language repository.

#include "model/language.h"

#include <cstdint>
#include <optional>
#include <string>

namespace model {

// One row of kelvra_scopes: a top-level grouping of texts, such as "Backend".
struct Scope {
  std::uint64_t ID = 0;
  std::string Name;

  bool operator==(const Scope&) const = default;
};

// One row of kelvra_components: a grouping of texts inside a scope, such as "error".
struct Component {
  std::uint64_t ID = 0;
  std::string Name;

  bool operator==(const Component&) const = default;
};

// One row of kelvra_translations with its three related records loaded. Language is empty
// (absent) when the row's language is deleted; LangID still names it.
struct Translation {
  std::uint64_t LangID = 0;
  std::uint64_t ScopeID = 0;
  std::uint64_t ComponentID = 0;
  std::string Key;
  // NULL in the table counts as the empty text.
  std::optional<std::string> Data;

  std::optional<model::Language> Language;
  model::Scope Scope;
  model::Component Component;

  bool operator==(const Translation&) const = default;
};

}  // namespace model
