#pragma once

// Filling records from environment variables through descriptor tables. Each record type gets a
// table listing its fields in declaration order, each with its own name, its binding text
// ("NAME" or "NAME,default"; an empty name means the field's own name), a typed member pointer
// and what the setting means. The tables are the one place where a variable, its default and its
// meaning are written; the README's configuration table is checked against them.

#include "errors/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace config {

using Duration = std::chrono::nanoseconds;

// The field a converted text is stored into, by its type.
using FieldRef = std::variant<std::string*, std::int64_t*, bool*, Duration*, std::vector<std::string>*>;

struct EnvTag {
  std::string_view name;                      // empty: use the field's own name
  std::optional<std::string_view> defaultValue;  // applies only when the variable is absent
};

// Splits at the first comma only: "I18N_LANGS,en,pl" -> I18N_LANGS with the default "en,pl";
// ",disable" -> no name, default "disable"; "DB_PORT" and "" -> no default.
EnvTag parseEnvTag(std::string_view tag);

// Converts `val` to the field's type and stores it; on failure the field is unchanged and the error
// reads "env KEY: <parser's error>". `key` is the variable name.
errors::Result<void> setValue(FieldRef field, std::string_view val, std::string_view key);

// One leaf field: resolves the variable name, looks it up, applies the default only when the
// variable is absent (present but empty is converted as empty), and stores it with setValue.
// Absent without a default leaves the field untouched.
errors::Result<void> LoadField(std::string_view fieldName, std::string_view tag, FieldRef field);

// One variable as its table states it.
struct Setting {
  std::string_view variable;
  std::optional<std::string_view> defaultValue;
  std::string_view meaning;
  bool integer = false;  // an absent variable without a default leaves 0
};

// A field that is itself a record, filled and listed by its own table.
template <class S>
struct Nested {
  errors::Result<void> (*load)(S&);
  void (*list)(std::vector<Setting>&);
};

template <class S>
using Member = std::variant<std::string S::*, std::int64_t S::*, bool S::*, Duration S::*,
                            std::vector<std::string> S::*, Nested<S>>;

template <class S>
struct FieldDesc {
  std::string_view name;
  std::string_view tag;
  Member<S> member;
  std::string_view meaning;  // "" for a nested record
};

// Specialised for each record next to its table, with `static constexpr std::array kFields`.
template <class S>
struct Fields;

// Fills the fields of `v` in table order, recursing into nested records. The first error stops
// the record: later fields keep whatever they held (zero values in a fresh record), earlier
// fields keep what was stored.
template <class S>
errors::Result<void> loadStruct(S& v) {
  for (const auto& f : Fields<S>::kFields) {
    errors::Result<void> r = std::visit(
        [&](auto m) -> errors::Result<void> {
          if constexpr (std::is_same_v<decltype(m), Nested<S>>) {
            return m.load(v);
          } else {
            return LoadField(f.name, f.tag, FieldRef(&(v.*m)));
          }
        },
        f.member);
    if (!r) return r;
  }
  return {};
}

// Appends the variables of `S`'s table to `out` in table order, those of nested records in place.
template <class S>
void ListSettings(std::vector<Setting>& out) {
  for (const auto& f : Fields<S>::kFields) {
    std::visit(
        [&](auto m) {
          if constexpr (std::is_same_v<decltype(m), Nested<S>>) {
            m.list(out);
          } else {
            const EnvTag tag = parseEnvTag(f.tag);
            out.push_back({.variable = tag.name.empty() ? f.name : tag.name,
                           .defaultValue = tag.defaultValue,
                           .meaning = f.meaning,
                           .integer = std::is_same_v<decltype(m), std::int64_t S::*>});
          }
        },
        f.member);
  }
}

template <class>
struct MemberOf;
template <class S, class T>
struct MemberOf<T S::*> {
  using Record = S;
  using Type = T;
};

template <auto M>
errors::Result<void> LoadNested(typename MemberOf<decltype(M)>::Record& s) {
  return loadStruct(s.*M);
}

// The table entry for a nested record member: NestedMember<&OAuthConfig::Google>().
template <auto M>
constexpr Nested<typename MemberOf<decltype(M)>::Record> NestedMember() {
  return {&LoadNested<M>, &ListSettings<typename MemberOf<decltype(M)>::Type>};
}

}  // namespace config
