#pragma once

// Where a repository's or service's tasks send their statements: the process-wide database,
// looked up at each call (db::Awaitable: the awaitable pool on an io thread, the blocking one
// elsewhere), or a given blocking Queryer behind the awaitable interface (tests, tools).

#include <errors/error.h>
#include <sql/async_queryer.h>
#include <sql/queryer.h>
#include <sql/queryer_as_async.h>

#include <memory>

namespace db {

class RepoHandle {
 public:
  // The process-wide database.
  RepoHandle() = default;
  // `db`, kept alive by the handle and its copies; null: every call fails with ErrNoDatabase.
  explicit RepoHandle(std::shared_ptr<sql::Queryer> db);
  // `db`, which must outlive the handle and its copies.
  explicit RepoHandle(sql::Queryer& db);

  errors::Result<sql::AsyncQueryer*> Get() const;

 private:
  bool processWide_ = true;
  // Shares ownership of what it runs on.
  std::shared_ptr<sql::QueryerAsAsync> given_;
};

}  // namespace db
