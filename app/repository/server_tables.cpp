#include "repository/server_tables.h"

#include "db/mariadb.h"
#include "repository/admin_repo.h"
#include "repository/auth_event_repo.h"
#include "repository/guess_counter_repo.h"
#include "repository/refresh_token_repo.h"
#include "repository/session_repo.h"

#include <async/run_sync.h>
#include <sql/database.h>

#include <initializer_list>

namespace repository {

namespace {

errors::Result<void> MigrateAdminGuard(const std::shared_ptr<sql::Pool>& db) {
  if (!db) return errors::Fail(db::ErrNoDatabase);
  sql::Database q(*db);
  return async::RunSync(service::adminService::MigrateAdminGuard(q));
}

}  // namespace

errors::Result<void> MigrateServerTables(const std::shared_ptr<sql::Pool>& db) {
  errors::Result<void> first;
  for (const errors::Result<void>& migrated :
       {async::RunSync(service::authService::RefreshTokenRepo(db).Migrate()),
        async::RunSync(service::authService::SessionRepo(db).Migrate()),
        async::RunSync(service::authService::GuessCounterRepo(db).Migrate()),
        async::RunSync(service::authService::AuthEventRepo(db).Migrate()), MigrateAdminGuard(db)}) {
    if (!migrated && first) first = migrated;
  }
  return first;
}

}  // namespace repository
