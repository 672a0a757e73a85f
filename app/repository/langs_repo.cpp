/*
 * Reads languages and translations from the database and turns positional rows into model records.
 * The language selects and the translation join list the language columns through one macro, and
 * ScanLanguage reads them back by position, so both have to change together. Each query method
 * takes the handle, awaits one statement and scans what comes back. The first error ends the call,
 * so a list is returned whole or not at all.
 */
#include "repository/langs_repo.h"

#include "db/mariadb.h"

#include <sql/async_queryer.h>
#include <sql/errors.h>
#include <sql/rows.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace repository {

namespace {

// The language columns in the order ScanLanguage reads them.
#define KELVRA_LANGUAGE_COLUMNS(t)                                                                        \
  t "id, " t "created_at, " t "updated_at, " t "deleted_at, " t "name, " t "iso_code, " t "lang_code, " t \
    "date_format, " t "date_format_short, " t "rtl, " t "is_default, " t "active, " t "flag"

// The macro argument is a table prefix pasted before every column name: empty here, "l." in the
// join below, where a bare id would be ambiguous.
constexpr const char* kSelectActive =
    "SELECT " KELVRA_LANGUAGE_COLUMNS("") " FROM kelvra_language"
    " WHERE active = 1 AND deleted_at IS NULL ORDER BY id";
constexpr const char* kSelectDefault =
    "SELECT " KELVRA_LANGUAGE_COLUMNS("") " FROM kelvra_language"
    " WHERE is_default = 1 AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectByISOCode =
    "SELECT " KELVRA_LANGUAGE_COLUMNS("") " FROM kelvra_language"
    " WHERE iso_code = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectById =
    "SELECT " KELVRA_LANGUAGE_COLUMNS("") " FROM kelvra_language"
    " WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";

// One statement for the whole table: the related rows come by join. A deleted language is joined
// as NULLs, so the row keeps its lang_id but carries no language.
constexpr const char* kSelectTranslations =
    "SELECT t.lang_id, t.scope_id, t.component_id, t.`key`, t.data, "
    "s.id, s.name, c.id, c.name, " KELVRA_LANGUAGE_COLUMNS("l.")
    " FROM kelvra_translations t"
    " LEFT JOIN kelvra_scopes s ON s.id = t.scope_id"
    " LEFT JOIN kelvra_components c ON c.id = t.component_id"
    " LEFT JOIN kelvra_language l ON l.id = t.lang_id AND l.deleted_at IS NULL"
    " ORDER BY t.lang_id, t.scope_id, t.component_id, t.`key`";

#undef KELVRA_LANGUAGE_COLUMNS

using Clock = std::chrono::system_clock;

// Assigns `out` only after the column converted, so a failed read leaves it as it was. The result
// is what lets the scan chains below stop at the first failure.
template <class T>
errors::Result<void> Read(const sql::Row& row, std::size_t col, T& out) {
  auto v = row.Get<T>(col);
  if (!v) return errors::Fail(v.error());
  out = std::move(*v);
  return {};
}

// Reads 13 consecutive columns starting at `first`, in the macro's order: 0 to 12 for a plain
// language select, 9 to 21 for the translation join. A column added to the macro needs its read at
// the same place here, or every later field takes its neighbour's value.
errors::Result<model::Language> ScanLanguage(const sql::Row& row, std::size_t first) {
  model::Language l;
  std::size_t i = first;
  // Each link of the chain assigns r and tests it. The && operator runs strictly left to right, so
  // the i++ steps follow the column order, and r ends as the first failure or the last success.
  errors::Result<void> r;
  // Stops at the first column that does not fit.
  (void)((r = Read(row, i++, l.ID)) && (r = Read(row, i++, l.CreatedAt)) && (r = Read(row, i++, l.UpdatedAt)) &&
         (r = Read(row, i++, l.DeletedAt)) && (r = Read(row, i++, l.Name)) && (r = Read(row, i++, l.ISOCode)) &&
         (r = Read(row, i++, l.LangCode)) && (r = Read(row, i++, l.DateFormat)) &&
         (r = Read(row, i++, l.DateFormatShort)) && (r = Read(row, i++, l.RTL)) && (r = Read(row, i++, l.IsDefault)) &&
         (r = Read(row, i++, l.Active)) && (r = Read(row, i++, l.Flag)));
  if (!r) return errors::Fail(r.error());
  return l;
}

// Column layout from kSelectTranslations: 0 to 4 are the translation itself, 5 and 6 the scope, 7
// and 8 the component, and the language starts at 9.
errors::Result<model::Translation> ScanTranslation(const sql::Row& row) {
  model::Translation t;
  errors::Result<void> r;
  // The joined columns are read as optionals because a LEFT JOIN without a match yields NULL for
  // them.
  std::optional<std::uint64_t> scopeId;
  std::optional<std::string> scopeName;
  std::optional<std::uint64_t> componentId;
  std::optional<std::string> componentName;
  // Column 9 is the joined language's id, not t.lang_id from column 0. It is read here only to
  // learn whether the join matched, and ScanLanguage reads it again.
  std::optional<std::uint64_t> langId;
  (void)((r = Read(row, 0, t.LangID)) && (r = Read(row, 1, t.ScopeID)) && (r = Read(row, 2, t.ComponentID)) &&
         (r = Read(row, 3, t.Key)) && (r = Read(row, 4, t.Data)) && (r = Read(row, 5, scopeId)) &&
         (r = Read(row, 6, scopeName)) && (r = Read(row, 7, componentId)) && (r = Read(row, 8, componentName)) &&
         (r = Read(row, 9, langId)));
  if (!r) return errors::Fail(r.error());
  // The foreign keys guarantee scope and component; without them the related record stays empty.
  if (scopeId) t.Scope = model::Scope{.ID = *scopeId, .Name = scopeName.value_or("")};
  if (componentId) t.Component = model::Component{.ID = *componentId, .Name = componentName.value_or("")};
  // Without a match all the language columns are NULL, so the scan is skipped and Language keeps
  // its initial state.
  if (langId) {
    auto lang = ScanLanguage(row, 9);
    if (!lang) return errors::Fail(lang.error());
    t.Language = std::move(*lang);
  }
  return t;
}

}  // namespace

async::Task<errors::Result<std::vector<model::Language>>> LangsRepo::GetActive() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kSelectActive);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::Language> out;
  out.reserve(rows->size());
  // One row that does not scan fails the whole call, and the languages gathered so far are
  // dropped.
  for (const sql::Row& row : *rows) {
    auto lang = ScanLanguage(row, 0);
    if (!lang) co_return errors::Fail(lang.error());
    out.push_back(std::move(*lang));
  }
  co_return std::move(out);
}

// Loads the whole table in one go: the result rows and the translations built from them are in
// memory together until the loop ends.
async::Task<errors::Result<std::vector<model::Translation>>> LangsRepo::GetAllTranslations() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kSelectTranslations);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::Translation> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto t = ScanTranslation(row);
    if (!t) co_return errors::Fail(t.error());
    out.push_back(std::move(*t));
  }
  co_return std::move(out);
}

async::Task<errors::Result<model::Language>> LangsRepo::GetDefault() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kSelectDefault);
  if (!row) co_return errors::Fail(row.error());
  co_return ScanLanguage(*row, 0);
}

// The code is taken by value, so the coroutine frame owns it and it stays valid while the query is
// suspended.
async::Task<errors::Result<model::Language>> LangsRepo::GetByISOCode(std::string isoCode) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kSelectByISOCode, isoCode);
  if (!row) co_return errors::Fail(row.error());
  co_return ScanLanguage(*row, 0);
}

async::Task<errors::Result<model::Language>> LangsRepo::GetById(std::uint64_t id) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kSelectById, id);
  if (!row) co_return errors::Fail(row.error());
  // The scan's result is passed on as it is, so a column that does not fit reaches the caller as
  // an error too.
  co_return ScanLanguage(*row, 0);
}

}  // namespace repository
