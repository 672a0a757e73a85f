/*
 * Brings the server's own tables up to date by running each repository's migration in turn,
 * blocking until it is done.
 */
#include "repository/server_tables.h"

#include "db/mariadb.h"
#include "repository/access_token_repo.h"
#include "repository/account_repo.h"
#include "repository/admin_repo.h"
#include "repository/auth_event_repo.h"
#include "repository/guess_counter_repo.h"
#include "repository/mail_outbox_repo.h"
#include "repository/refresh_token_repo.h"
#include "repository/session_repo.h"
#include "repository/totp_repo.h"

#include <async/run_sync.h>
#include <sql/database.h>

#include <initializer_list>

namespace repository {

namespace {

// Checks the pointer itself because it is dereferenced on the next line. `q` stays alive until
// RunSync has finished the task.
errors::Result<void> MigrateAdminGuard(const std::shared_ptr<sql::Pool>& db) {
  if (!db) return errors::Fail(db::ErrNoDatabase);
  sql::Database q(*db);
  return async::RunSync(AdminRepo(q).MigrateAdminGuard());
}

}  // namespace

// The list is built in full, left to right, before the loop body first runs, so a failed migration
// does not stop those after it.
errors::Result<void> MigrateServerTables(const std::shared_ptr<sql::Pool>& db) {
  errors::Result<void> first;
  for (const errors::Result<void>& migrated :
       {async::RunSync(repository::RefreshTokenRepo(db::RepoHandle(db)).Migrate()),
        async::RunSync(repository::SessionRepo(db::RepoHandle(db)).Migrate()),
        async::RunSync(repository::GuessCounterRepo(db::RepoHandle(db)).Migrate()),
        async::RunSync(repository::AuthEventRepo(db::RepoHandle(db)).Migrate()), MigrateAdminGuard(db),
        async::RunSync(repository::MailOutboxRepo(db::RepoHandle(db)).Migrate()),
        async::RunSync(repository::AccountRepo(db::RepoHandle(db)).MigrateCustomerColumns()),
        async::RunSync(repository::AccessTokenRepo(db::RepoHandle(db)).Migrate()),
        async::RunSync(repository::TotpRepo(db::RepoHandle(db)).Migrate())}) {
    // Once `first` holds an error it is not replaced: if the second and fifth migrations fail, the
    // second's error is returned and the fifth's is dropped.
    if (!migrated && first) first = migrated;
  }
  return first;
}

}  // namespace repository
