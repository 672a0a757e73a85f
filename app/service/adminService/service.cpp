#include "service/adminService/service.h"

#include "db/transaction.h"
#include "model/customer.h"
#include "repository/admin_repo.h"
#include "utils/responseErrors/response_errors.h"

#include <proclog/proclog.h>
#include <sql/errors.h>

#include <openssl/rand.h>

#include <algorithm>
#include <string>

namespace service::adminService {

namespace {

namespace rerr = utils::responseErrors;
namespace authEvent = repository::authEvent;
using model::CustomerChange;
using model::CustomerSummary;

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

// The customer, or ErrCustomerNotFound.
async::Task<errors::Result<CustomerSummary>> Existing(const repository::AdminRepo& repo, std::uint64_t id,
                                                      bool lock = false) {
  auto found = co_await repo.SelectCustomer(id, lock);
  if (!found) co_return errors::Fail(DatabaseError(found.error()));
  if (!*found) co_return errors::Fail(rerr::ErrCustomerNotFound);
  co_return std::move(**found);
}

std::string RepoDetail(std::uint64_t repoID) { return "repo=" + std::to_string(repoID); }

struct MadeChange {
  CustomerSummary before;
  CustomerSummary after;
};

// The statements of one attempt at a change, inside the transaction `tx`; the caller commits.
async::Task<errors::Result<MadeChange>> ChangeIn(sql::AsyncQueryer& tx, const Actor& actor, std::uint64_t id,
                                                 const CustomerChange& change) {
  // Every change writes the guard row first, so two changes cannot both commit on data the other
  // changed: row locks alone would not stop that on a Galera cluster, which certifies only the
  // rows written. Locking every administrator row next lets each change see whether its actor is
  // still an administrator after the others. The writes below take effect only where the guard
  // row holds this attempt's token, that is, inside this transaction.
  const repository::AdminRepo repo(tx);
  std::uint64_t token = 0;
  while (token == 0) {  // 0 is the column's default
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&token), sizeof token) != 1) {
      co_return errors::Fail(errors::Error::New("random source failed"));
    }
  }
  if (auto ok = co_await repo.TakeAdminGuard(token); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  auto admins = co_await repo.LockActiveAdministrators();
  if (!admins) co_return errors::Fail(DatabaseError(admins.error()));
  if (std::find(admins->begin(), admins->end(), actor.ID) == admins->end()) {
    co_return errors::Fail(rerr::ErrAdminRequired);
  }

  auto customer = co_await Existing(repo, id, true);
  if (!customer) co_return errors::Fail(customer.error());
  const bool active = change.IsActive.value_or(customer->IsActive);
  const std::string role = change.Role.value_or(customer->Role);
  if (id == actor.ID && (!active || role != model::kRoleAdmin)) co_return errors::Fail(rerr::ErrCannotChangeOwnAccount);

  if (auto ok = co_await repo.UpdateCustomer(id, active, role, token); !ok) {
    co_return errors::Fail(DatabaseError(ok.error()));
  }
  // Ending the sessions stops their access tokens at once, and their refresh tokens with them.
  if (!active) {
    if (auto ok = co_await repo.EndSessions(id, token); !ok) co_return errors::Fail(DatabaseError(ok.error()));
  }
  auto changed = co_await Existing(repo, id);
  if (!changed) co_return errors::Fail(changed.error());
  // A Galera node may abort this transaction under a prepared statement without a word: the
  // update then does nothing and the commit commits nothing. The change must show in the
  // transaction that made it; otherwise the whole change runs again.
  if (changed->IsActive != active || changed->Role != role) co_return errors::Fail(sql::ErrRolledBack);
  co_return MadeChange{std::move(*customer), std::move(*changed)};
}

// The change in one transaction (db::InTransaction: the awaitable pool on an io thread, the blocking
// one elsewhere; a failed attempt rolled back, one the server rolled back whole made again).
async::Task<errors::Result<MadeChange>> MakeChange(const db::RepoHandle& db, const Actor& actor, std::uint64_t id,
                                                   const CustomerChange& change) {
  auto attempt = [&](sql::AsyncQueryer& tx) { return ChangeIn(tx, actor, id, change); };
  co_return co_await db::InTransaction(db, attempt, DatabaseError);
}

}  // namespace

async::Task<void> AdminService::Record(const Actor& actor, std::string_view event, std::uint64_t customerID,
                                       std::string_view detail) const {
  const repository::AuthEvent e{.Event = event,
                                .CustomerID = customerID,
                                .ActorID = actor.ID,
                                .Detail = detail,
                                .IP = actor.Client.IP,
                                .UserAgent = actor.Client.UserAgent};
  auto ok = co_await events_.Record(e);
  if (!ok) proclog::Error("audit event not recorded", {{"event", event}, {"error", ok.error().Text()}});
}

async::Task<errors::Result<Found<CustomerSummary>>> AdminService::ListCustomers(
    std::string_view search, const Paging& p, const model::CustomerListOptions& options) const {
  auto found = co_await admin_.SelectCustomers(search, p, options);
  if (!found) co_return errors::Fail(DatabaseError(found.error()));
  co_return std::move(found);
}

async::Task<errors::Result<CustomerSummary>> AdminService::GetCustomer(std::uint64_t id) const {
  co_return co_await Existing(admin_, id);
}

async::Task<errors::Result<Found<model::AuditEvent>>> AdminService::CustomerEvents(std::uint64_t id,
                                                                                   const Paging& p) const {
  if (auto customer = co_await Existing(admin_, id); !customer) co_return errors::Fail(customer.error());
  auto found = co_await events_.SelectForCustomer(id, p);
  if (!found) co_return errors::Fail(DatabaseError(found.error()));
  co_return std::move(found);
}

async::Task<errors::Result<CustomerSummary>> AdminService::ChangeCustomer(const Actor& actor, std::uint64_t id,
                                                                          const CustomerChange& change) const {
  if (change.Role && *change.Role != model::kRoleUser && *change.Role != model::kRoleAdmin) {
    co_return errors::Fail(rerr::ErrBadRole);
  }
  auto made = co_await MakeChange(db_, actor, id, change);
  if (!made) co_return errors::Fail(made.error());

  const CustomerSummary& before = made->before;
  const CustomerSummary& after = made->after;
  if (after.IsActive != before.IsActive) {
    co_await Record(actor, after.IsActive ? authEvent::kCustomerActivated : authEvent::kCustomerDeactivated, id,
                    after.IsActive ? "active=1" : "active=0");
  }
  if (after.Role != before.Role) co_await Record(actor, authEvent::kCustomerRoleChanged, id, "role=" + after.Role);
  co_return std::move(made->after);
}

async::Task<errors::Result<Found<model::Repository>>> AdminService::ListRepositories(std::string_view search,
                                                                                     const Paging& p) const {
  auto found = co_await admin_.SelectRepositories(search, p);
  if (!found) co_return errors::Fail(DatabaseError(found.error()));
  co_return std::move(found);
}

async::Task<errors::Result<CustomerSummary>> AdminService::Grant(const Actor& actor, std::uint64_t customerID,
                                                                 std::uint64_t repoID) const {
  if (auto customer = co_await Existing(admin_, customerID); !customer) co_return errors::Fail(customer.error());
  auto exists = co_await admin_.RepositoryExists(repoID);
  if (!exists) co_return errors::Fail(DatabaseError(exists.error()));
  if (!*exists) co_return errors::Fail(rerr::ErrRepositoryNotFound);
  auto inserted = co_await admin_.InsertGrant(customerID, repoID);
  if (!inserted) co_return errors::Fail(DatabaseError(inserted.error()));
  if (*inserted) co_await Record(actor, authEvent::kRepositoryGranted, customerID, RepoDetail(repoID));
  co_return co_await Existing(admin_, customerID);
}

async::Task<errors::Result<CustomerSummary>> AdminService::Revoke(const Actor& actor, std::uint64_t customerID,
                                                                  std::uint64_t repoID) const {
  if (auto customer = co_await Existing(admin_, customerID); !customer) co_return errors::Fail(customer.error());
  auto removed = co_await admin_.DeleteGrant(customerID, repoID);
  if (!removed) co_return errors::Fail(DatabaseError(removed.error()));
  if (*removed == 0) {
    auto exists = co_await admin_.RepositoryExists(repoID);
    if (!exists) co_return errors::Fail(DatabaseError(exists.error()));
    if (!*exists) co_return errors::Fail(rerr::ErrRepositoryNotFound);
  } else {
    co_await Record(actor, authEvent::kRepositoryRevoked, customerID, RepoDetail(repoID));
  }
  co_return co_await Existing(admin_, customerID);
}

}  // namespace service::adminService
