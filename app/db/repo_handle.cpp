#include "db/repo_handle.h"

#include "db/mariadb.h"

#include <utility>

namespace db {

namespace {

struct PoolAsAsync {
  std::shared_ptr<sql::Pool> pool;
  sql::QueryerAsAsync queryer;
  explicit PoolAsAsync(std::shared_ptr<sql::Pool> p) : pool(std::move(p)), queryer(*pool) {}
};

}  // namespace

RepoHandle::RepoHandle(std::shared_ptr<sql::Pool> pool) : processWide_(false) {
  if (!pool) return;
  auto held = std::make_shared<PoolAsAsync>(std::move(pool));
  given_ = std::shared_ptr<sql::QueryerAsAsync>(held, &held->queryer);
}

errors::Result<sql::AsyncQueryer*> RepoHandle::Get() const {
  if (processWide_) return Awaitable();
  if (!given_) return errors::Fail(ErrNoDatabase);
  return given_.get();
}

}  // namespace db
