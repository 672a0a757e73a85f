#pragma once

// The read queries over the language and translation tables. The system never writes them.

#include "db/repo_handle.h"
#include "model/i18n.h"
#include "model/language.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace repository {

// Every query is a task that the caller awaits at once. Errors are returned as the database layer
// gave them: a single-language query that finds no row fails with sql::ErrNoRows, and without a
// process-wide handle every query fails with db::ErrNoDatabase.
class LangsRepo {
 public:
  // On the process-wide database; constant-initialised for the process-wide service.
  LangsRepo() = default;
  explicit LangsRepo(db::RepoHandle db) : db_(std::move(db)) {}

  // Active, not deleted languages, lowest id first; empty (no error) when there is none.
  async::Task<errors::Result<std::vector<model::Language>>> GetActive() const;
  // Every translation row with its language (absent when that language is deleted), scope and
  // component, in primary-key order.
  async::Task<errors::Result<std::vector<model::Translation>>> GetAllTranslations() const;
  // The default language with the lowest id, active or not.
  async::Task<errors::Result<model::Language>> GetDefault() const;
  // The language with this iso_code (column collation), lowest id first, active or not.
  async::Task<errors::Result<model::Language>> GetByISOCode(std::string isoCode) const;
  // The language with this id, active or not.
  async::Task<errors::Result<model::Language>> GetById(std::uint64_t id) const;

 private:
  db::RepoHandle db_;
};

}  // namespace repository
