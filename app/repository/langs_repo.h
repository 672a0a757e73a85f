#pragma once

// The read queries over the language and translation tables. The system never writes them.

#include "db/repo_handle.h"
#include "model/i18n.h"
#include "view/language.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/queryer.h>
#include <sql/queryer_as_async.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace langs {

// Every query is a task that the caller awaits at once. Errors are returned as the database layer
// gave them: a single-language query that finds no row fails with sql::ErrNoRows, and without a
// process-wide handle every query fails with db::ErrNoDatabase.
class LangsRepo {
 public:
  // Queries the process-wide handle (db::Awaitable), looked up at every call.
  LangsRepo() = default;
  // Queries `db` instead, through a worker when awaited on an event loop (it must outlive the repo
  // and its copies).
  explicit LangsRepo(sql::Queryer& db) : db_(db) {}

  // Active, not deleted languages, lowest id first; empty (no error) when there is none.
  async::Task<errors::Result<std::vector<view::Language>>> GetActive() const;
  // Every translation row with its language (absent when that language is deleted), scope and
  // component, in primary-key order.
  async::Task<errors::Result<std::vector<model::Translation>>> GetAllTranslations() const;
  // The default language with the lowest id, active or not.
  async::Task<errors::Result<view::Language>> GetDefault() const;
  // The language with this iso_code (column collation), lowest id first, active or not.
  async::Task<errors::Result<view::Language>> GetByISOCode(std::string isoCode) const;
  // The language with this id, active or not.
  async::Task<errors::Result<view::Language>> GetById(std::uint64_t id) const;

 private:
  db::RepoHandle db_;
};

}  // namespace langs
