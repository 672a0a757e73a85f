#pragma once

// Where a repository's or service's tasks send their statements: the process's database (db::Get,
// looked up at each call), or a given one (tests, tools).

#include <errors/error.h>
#include <sql/database.h>
#include <sql/queryer.h>

#include <cstddef>
#include <memory>

namespace db {

class RepoHandle {
 public:
  // The process's database.
  RepoHandle() = default;
  // No database: every call fails with ErrNoDatabase.
  explicit RepoHandle(std::nullptr_t) : processWide_(false) {}
  // `db`, kept alive by the handle and its copies; null: as above.
  explicit RepoHandle(std::shared_ptr<sql::Database> db);
  // A blocking `db` (a pool, a transaction), kept alive by the handle and its copies; its
  // statements run through async::Blocking on an io thread. Null: as above.
  explicit RepoHandle(std::shared_ptr<sql::Queryer> db);
  // The same for a `db` that must outlive the handle and its copies.
  explicit RepoHandle(sql::Queryer& db);

  // ErrNoDatabase without one.
  errors::Result<sql::Database*> Get() const;

 private:
  bool processWide_ = true;
  std::shared_ptr<sql::Database> given_;
};

}  // namespace db
