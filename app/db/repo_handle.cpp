/*
 * Chooses the target of a repository's statements at each Get: the process-wide database, a
 * blocking queryer wrapped at construction, or ErrNoDatabase when the given pointer was null.
 */
#include "db/repo_handle.h"

#include "db/mariadb.h"

#include <utility>

namespace db {

namespace {

struct Owned {
  std::shared_ptr<sql::Queryer> db;
  sql::QueryerAsAsync queryer;
  explicit Owned(std::shared_ptr<sql::Queryer> q) : db(std::move(q)), queryer(*db) {}
};

}  // namespace

RepoHandle::RepoHandle(std::shared_ptr<sql::Queryer> db) : processWide_(false) {
  if (!db) return;
  auto held = std::make_shared<Owned>(std::move(db));
  // Points at the wrapper but shares ownership of the whole Owned, so the queryer behind it lives
  // as long as any copy.
  given_ = std::shared_ptr<sql::QueryerAsAsync>(held, &held->queryer);
}

RepoHandle::RepoHandle(sql::Queryer& db) : processWide_(false), given_(std::make_shared<sql::QueryerAsAsync>(db)) {}

errors::Result<sql::AsyncQueryer*> RepoHandle::Get() const {
  if (processWide_) return Awaitable();
  if (!given_) return errors::Fail(ErrNoDatabase);
  return given_.get();
}

}  // namespace db
