#include "service/adminService/service.h"

#include "db/mariadb.h"
#include "model/customer.h"
#include "repository/admin_repo.h"
#include "utils/responseErrors/response_errors.h"

#include <proclog/proclog.h>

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

std::string repoDetail(std::uint64_t repoID) { return "repo=" + std::to_string(repoID); }

}  // namespace

void AdminService::record(const Actor& actor, std::string_view event, std::uint64_t customerID,
                          std::string_view detail) const {
  auto ok = events_.Record({.Event = event,
                            .CustomerID = customerID,
                            .ActorID = actor.ID,
                            .Detail = detail,
                            .IP = actor.Client.IP,
                            .UserAgent = actor.Client.UserAgent});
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
  if (change.Role && *change.Role != model::RoleUser && *change.Role != model::RoleAdmin) {
    return errors::Fail(rerr::ErrBadRole);
  }
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  auto tx = db_->Begin();
  if (!tx) return errors::Fail(DatabaseError(tx.error()));

  // Locking every administrator row first orders concurrent changes, so each one sees whether its
  // actor is still an administrator after the others.
  auto admins = LockActiveAdministrators(*tx);
  if (!admins) return errors::Fail(DatabaseError(admins.error()));
  if (std::find(admins->begin(), admins->end(), actor.ID) == admins->end()) return errors::Fail(rerr::ErrAdminRequired);

  auto customer = Existing(*tx, id, true);
  if (!customer) return errors::Fail(customer.error());
  const bool active = change.IsActive.value_or(customer->IsActive);
  const std::string role = change.Role.value_or(customer->Role);
  if (id == actor.ID && (!active || role != model::RoleAdmin)) return errors::Fail(rerr::ErrCannotChangeOwnAccount);

  if (auto ok = UpdateCustomer(*tx, id, active, role); !ok) return errors::Fail(DatabaseError(ok.error()));
  // Ending the sessions stops their access tokens at once, and their refresh tokens with them.
  if (!active) {
    if (auto ok = EndSessions(*tx, id); !ok) return errors::Fail(DatabaseError(ok.error()));
  }
  auto changed = Existing(*tx, id);
  if (!changed) return errors::Fail(changed.error());
  if (auto ok = tx->Commit(); !ok) return errors::Fail(DatabaseError(ok.error()));

  if (active != customer->IsActive) {
    record(actor, active ? authEvent::CustomerActivated : authEvent::CustomerDeactivated, id,
           active ? "active=1" : "active=0");
  }
  if (role != customer->Role) record(actor, authEvent::CustomerRoleChanged, id, "role=" + role);
  return changed;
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
  if (*inserted) record(actor, authEvent::RepositoryGranted, customerID, repoDetail(repoID));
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
    record(actor, authEvent::RepositoryRevoked, customerID, repoDetail(repoID));
  }
  return Existing(*db_, customerID);
}

}  // namespace service::adminService
