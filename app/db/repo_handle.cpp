/*
 * Resolves a repository's database when Get is called, and turns a null pointer from either source
 * into an error.
 */
#include "db/repo_handle.h"

#include "db/mariadb.h"

#include <utility>

namespace db {

RepoHandle::RepoHandle(std::shared_ptr<sql::Database> db) : processWide_(false), given_(std::move(db)) {}

// Null is not wrapped, because Get recognises a missing database by a null given_.
RepoHandle::RepoHandle(std::shared_ptr<sql::Queryer> db)
    : processWide_(false), given_(db ? std::make_shared<sql::Database>(std::move(db)) : nullptr) {}

RepoHandle::RepoHandle(sql::Queryer& db) : processWide_(false), given_(std::make_shared<sql::Database>(db)) {}

errors::Result<sql::Database*> RepoHandle::Get() const {
  sql::Database* db = processWide_ ? db::Get() : given_.get();
  if (db == nullptr) return errors::Fail(ErrNoDatabase);
  return db;
}

}  // namespace db
