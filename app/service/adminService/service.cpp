#include "service/adminService/service.h"

#include "db/mariadb.h"
#include "model/customer.h"
#include "service/adminService/queries.h"
#include "utils/responseErrors/response_errors.h"

#include <algorithm>

namespace service::adminService {

namespace {

namespace rerr = utils::responseErrors;

errors::Error DatabaseError(const errors::Error& cause) { return errors::Wrapf(cause, "database error"); }

// The customer, or ErrCustomerNotFound.
errors::Result<CustomerSummary> Existing(sql::Queryer& q, std::uint64_t id, bool lock = false) {
  auto found = SelectCustomer(q, id, lock);
  if (!found) return errors::Fail(DatabaseError(found.error()));
  if (!*found) return errors::Fail(rerr::ErrCustomerNotFound);
  return std::move(**found);
}

}  // namespace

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

errors::Result<CustomerSummary> AdminService::ChangeCustomer(std::uint64_t actorID, std::uint64_t id,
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
  if (std::find(admins->begin(), admins->end(), actorID) == admins->end()) return errors::Fail(rerr::ErrAdminRequired);

  auto customer = Existing(*tx, id, true);
  if (!customer) return errors::Fail(customer.error());
  const bool active = change.IsActive.value_or(customer->IsActive);
  const std::string role = change.Role.value_or(customer->Role);
  if (id == actorID && (!active || role != model::RoleAdmin)) return errors::Fail(rerr::ErrCannotChangeOwnAccount);

  if (auto ok = UpdateCustomer(*tx, id, active, role); !ok) return errors::Fail(DatabaseError(ok.error()));
  // Ending the sessions stops their access tokens at once, and their refresh tokens with them.
  if (!active) {
    if (auto ok = EndSessions(*tx, id); !ok) return errors::Fail(DatabaseError(ok.error()));
  }
  auto changed = Existing(*tx, id);
  if (!changed) return errors::Fail(changed.error());
  if (auto ok = tx->Commit(); !ok) return errors::Fail(DatabaseError(ok.error()));
  return changed;
}

errors::Result<Found<repoService::Repository>> AdminService::ListRepositories(std::string_view search,
                                                                              const Paging& p) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  auto found = SelectRepositories(*db_, search, p);
  if (!found) return errors::Fail(DatabaseError(found.error()));
  return found;
}

errors::Result<CustomerSummary> AdminService::Grant(std::uint64_t customerID, std::uint64_t repoID) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  if (auto customer = Existing(*db_, customerID); !customer) return errors::Fail(customer.error());
  auto exists = RepositoryExists(*db_, repoID);
  if (!exists) return errors::Fail(DatabaseError(exists.error()));
  if (!*exists) return errors::Fail(rerr::ErrRepositoryNotFound);
  if (auto ok = InsertGrant(*db_, customerID, repoID); !ok) return errors::Fail(DatabaseError(ok.error()));
  return Existing(*db_, customerID);
}

errors::Result<CustomerSummary> AdminService::Revoke(std::uint64_t customerID, std::uint64_t repoID) const {
  if (!db_) return errors::Fail(DatabaseError(db::ErrNoDatabase));
  if (auto customer = Existing(*db_, customerID); !customer) return errors::Fail(customer.error());
  auto removed = DeleteGrant(*db_, customerID, repoID);
  if (!removed) return errors::Fail(DatabaseError(removed.error()));
  if (*removed == 0) {
    auto exists = RepositoryExists(*db_, repoID);
    if (!exists) return errors::Fail(DatabaseError(exists.error()));
    if (!*exists) return errors::Fail(rerr::ErrRepositoryNotFound);
  }
  return Existing(*db_, customerID);
}

}  // namespace service::adminService
