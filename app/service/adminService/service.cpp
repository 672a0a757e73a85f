#include "service/adminService/service.h"

#include "db/mariadb.h"
#include "model/customer.h"
#include "repository/admin_repo.h"
#include "utils/responseErrors/response_errors.h"

#include <async/run_sync.h>
#include <proclog/proclog.h>
#include <sql/errors.h>

#include <algorithm>
#include <string>

namespace service::adminService {

namespace {

namespace rerr = utils::responseErrors;
namespace authEvent = authService::authEvent;

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

// The customer, or ErrCustomerNotFound.
errors::Result<CustomerSummary> Existing(sql::Queryer& q, std::uint64_t id, bool lock = false) {
  auto found = SelectCustomer(q, id, lock);
  if (!found) return errors::Fail(DatabaseError(found.error()));
  if (!*found) return errors::Fail(rerr::ErrCustomerNotFound);
  return std::move(**found);
}

std::string RepoDetail(std::uint64_t repoID) { return "repo=" + std::to_string(repoID); }

// A change that the server rolled back whole (a deadlock; on a Galera cluster a conflict with a
// change committed through another node) is made again from its start, this many times in all.
constexpr int kChangeAttempts = 3;

struct MadeChange {
  CustomerSummary before;
  CustomerSummary after;
};

// One attempt at a change, in one transaction.
errors::Result<MadeChange> MakeChange(sql::Pool& db, const Actor& actor, std::uint64_t id,
                                      const CustomerChange& change) {
  auto tx = db.Begin();
  if (!tx) return errors::Fail(DatabaseError(tx.error()));

  // Every change writes the guard row first, so two changes cannot both commit on data the other
  // changed: row locks alone would not stop that on a Galera cluster, which certifies only the
  // rows written. Locking every administrator row next lets each change see whether its actor is
  // still an administrator after the others.
  if (auto ok = TakeAdminGuard(*tx); !ok) return errors::Fail(DatabaseError(ok.error()));
  auto admins = LockActiveAdministrators(*tx);
  if (!admins) return errors::Fail(DatabaseError(admins.error()));
  if (std::find(admins->begin(), admins->end(), actor.ID) == admins->end()) return errors::Fail(rerr::ErrAdminRequired);

  auto customer = Existing(*tx, id, true);
  if (!customer) return errors::Fail(customer.error());
  const bool active = change.IsActive.value_or(customer->IsActive);
  const std::string role = change.Role.value_or(customer->Role);
  if (id == actor.ID && (!active || role != model::kRoleAdmin)) return errors::Fail(rerr::ErrCannotChangeOwnAccount);

  if (auto ok = UpdateCustomer(*tx, id, active, role); !ok) return errors::Fail(DatabaseError(ok.error()));
  // Ending the sessions stops their access tokens at once, and their refresh tokens with them.
  if (!active) {
    if (auto ok = EndSessions(*tx, id); !ok) return errors::Fail(DatabaseError(ok.error()));
  }
  auto changed = Existing(*tx, id);
  if (!changed) return errors::Fail(changed.error());
  // A Galera node may abort this transaction under a prepared statement without a word: the
  // update then does nothing and the commit commits nothing. The change must show in the
  // transaction that made it; otherwise the whole change runs again.
  if (changed->IsActive != active || changed->Role != role) return errors::Fail(sql::ErrRolledBack);
  if (auto ok = tx->Commit(); !ok) return errors::Fail(DatabaseError(ok.error()));
  return MadeChange{std::move(*customer), std::move(*changed)};
}

}  // namespace

void AdminService::Record(const Actor& actor, std::string_view event, std::uint64_t customerID,
                          std::string_view detail) const {
  const authService::AuthEvent e{.Event = event,
                                 .CustomerID = customerID,
                                 .ActorID = actor.ID,
                                 .Detail = detail,
                                 .IP = actor.Client.IP,
                                 .UserAgent = actor.Client.UserAgent};
  auto ok = async::RunSync(events_.Record(e));
  if (!ok) proclog::Error("audit event not recorded", {{"event", event}, {"error", ok.error().Text()}});
}

errors::Result<Found<CustomerSummary>> AdminService::ListCustomers(std::string_view search, const Paging& p) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  auto found = SelectCustomers(*db_, search, p);
  if (!found) return errors::Fail(DatabaseError(found.error()));
  return found;
}

errors::Result<CustomerSummary> AdminService::GetCustomer(std::uint64_t id) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  return Existing(*db_, id);
}

errors::Result<CustomerSummary> AdminService::ChangeCustomer(const Actor& actor, std::uint64_t id,
                                                             const CustomerChange& change) const {
  if (change.Role && *change.Role != model::kRoleUser && *change.Role != model::kRoleAdmin) {
    return errors::Fail(rerr::ErrBadRole);
  }
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  auto made = MakeChange(*db_, actor, id, change);
  for (int attempt = 1; !made && attempt < kChangeAttempts && errors::Is(made.error(), sql::ErrRolledBack); ++attempt) {
    made = MakeChange(*db_, actor, id, change);
  }
  if (!made) return errors::Fail(made.error());

  const CustomerSummary& before = made->before;
  const CustomerSummary& after = made->after;
  if (after.IsActive != before.IsActive) {
    Record(actor, after.IsActive ? authEvent::kCustomerActivated : authEvent::kCustomerDeactivated, id,
           after.IsActive ? "active=1" : "active=0");
  }
  if (after.Role != before.Role) Record(actor, authEvent::kCustomerRoleChanged, id, "role=" + after.Role);
  return std::move(made->after);
}

errors::Result<Found<repoService::Repository>> AdminService::ListRepositories(std::string_view search,
                                                                              const Paging& p) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  auto found = SelectRepositories(*db_, search, p);
  if (!found) return errors::Fail(DatabaseError(found.error()));
  return found;
}

errors::Result<CustomerSummary> AdminService::Grant(const Actor& actor, std::uint64_t customerID,
                                                    std::uint64_t repoID) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  if (auto customer = Existing(*db_, customerID); !customer) return errors::Fail(customer.error());
  auto exists = RepositoryExists(*db_, repoID);
  if (!exists) return errors::Fail(DatabaseError(exists.error()));
  if (!*exists) return errors::Fail(rerr::ErrRepositoryNotFound);
  auto inserted = InsertGrant(*db_, customerID, repoID);
  if (!inserted) return errors::Fail(DatabaseError(inserted.error()));
  if (*inserted) Record(actor, authEvent::kRepositoryGranted, customerID, RepoDetail(repoID));
  return Existing(*db_, customerID);
}

errors::Result<CustomerSummary> AdminService::Revoke(const Actor& actor, std::uint64_t customerID,
                                                     std::uint64_t repoID) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  if (auto customer = Existing(*db_, customerID); !customer) return errors::Fail(customer.error());
  auto removed = DeleteGrant(*db_, customerID, repoID);
  if (!removed) return errors::Fail(DatabaseError(removed.error()));
  if (*removed == 0) {
    auto exists = RepositoryExists(*db_, repoID);
    if (!exists) return errors::Fail(DatabaseError(exists.error()));
    if (!*exists) return errors::Fail(rerr::ErrRepositoryNotFound);
  } else {
    Record(actor, authEvent::kRepositoryRevoked, customerID, RepoDetail(repoID));
  }
  return Existing(*db_, customerID);
}

}  // namespace service::adminService
