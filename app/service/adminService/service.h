#pragma once

// The administrator's work on customers and their repository grants. The caller has checked that
// the acting customer is an administrator; changes to a customer check it again under lock, so
// that two administrators cannot demote or deactivate each other at the same moment. There is no
// audit trail to write to yet.

#include "service/adminService/records.h"
#include "service/repoService/records.h"
#include "utils/pagination/pagination.h"

#include <errors/error.h>
#include <sql/pool.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace service::adminService {

using utils::pagination::Found;
using utils::pagination::Paging;

class AdminService {
 public:
  // `db` may be null: every call then fails with a database error.
  explicit AdminService(std::shared_ptr<sql::Pool> db) : db_(std::move(db)) {}

  errors::Result<Found<CustomerSummary>> ListCustomers(std::string_view search, const Paging& p) const;
  // ErrCustomerNotFound.
  errors::Result<CustomerSummary> GetCustomer(std::uint64_t id) const;
  // ErrBadRole for a role other than "user" or "admin"; ErrAdminRequired when the actor is no
  // longer an active administrator; ErrCustomerNotFound; ErrCannotChangeOwnAccount when the actor
  // would deactivate or demote themself. Deactivating also deletes the customer's refresh tokens,
  // in the same transaction. Returns the customer as changed.
  errors::Result<CustomerSummary> ChangeCustomer(std::uint64_t actorID, std::uint64_t id,
                                                 const CustomerChange& change) const;

  errors::Result<Found<repoService::Repository>> ListRepositories(std::string_view search, const Paging& p) const;
  // Idempotent. ErrCustomerNotFound, ErrRepositoryNotFound. Returns the customer with its grants.
  errors::Result<CustomerSummary> Grant(std::uint64_t customerID, std::uint64_t repoID) const;
  // Idempotent. ErrCustomerNotFound; ErrRepositoryNotFound when the tracker has no such
  // repository and no grant for it was recorded (a grant of a vanished repository can still be
  // revoked). Returns the customer with its grants.
  errors::Result<CustomerSummary> Revoke(std::uint64_t customerID, std::uint64_t repoID) const;

 private:
  std::shared_ptr<sql::Pool> db_;
};

}  // namespace service::adminService
