#pragma once

// The read queries over the language and translation tables. The system never writes them.

#include "model/i18n.h"
#include "view/language.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/queryer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace langs {

// Errors are returned as the database layer gave them: a single-language query that finds no row
// fails with sql::ErrNoRows, and without a process-wide handle every query fails with
// db::ErrNoDatabase.
class LangsRepo {
 public:
  // Queries the process-wide handle, looked up at every call.
  LangsRepo() = default;
  // Queries `db` instead (it must outlive the repo and its copies).
  explicit LangsRepo(sql::Queryer& db) : db_(&db) {}

  // Active, not deleted languages, lowest id first; empty (no error) when there is none.
  errors::Result<std::vector<view::Language>> GetActive() const;
  // Every translation row with its language (absent when that language is deleted), scope and
  // component, in primary-key order.
  errors::Result<std::vector<model::Translation>> GetAllTranslations() const;
  // The default language with the lowest id, active or not.
  errors::Result<view::Language> GetDefault() const;
  // The language with this iso_code (column collation), lowest id first, active or not.
  errors::Result<view::Language> GetByISOCode(std::string_view isoCode) const;
  // The language with this id, active or not.
  errors::Result<view::Language> GetById(std::uint64_t id) const;

  // The same single-language look-ups for awaitable code: through the process-wide awaitable
  // handle, on the calling io thread. A repo over a given Queryer, or a process without that
  // handle, runs the blocking look-up on a worker instead.
  async::Task<errors::Result<view::Language>> GetDefaultAsync() const;
  async::Task<errors::Result<view::Language>> GetByISOCodeAsync(std::string isoCode) const;
  async::Task<errors::Result<view::Language>> GetByIdAsync(std::uint64_t id) const;

 private:
  errors::Result<std::shared_ptr<sql::Queryer>> Handle() const;

  sql::Queryer* db_ = nullptr;
};

}  // namespace langs
