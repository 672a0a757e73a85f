#pragma once

// The administrator's work on customers and their repository grants. The caller has checked that
// the acting customer is an administrator; changes to a customer check it again under lock, so
// that two administrators cannot demote or deactivate each other at the same moment. Every change
// that took effect is written to the audit trail once it is committed, with the administrator who
// made it; a request that changes nothing (a repeated grant, a PATCH to the values the customer
// already has) and a refused one write nothing.

#include "db/repo_handle.h"
#include "model/admin_records.h"
#include "model/audit_event.h"
#include "model/customer_list.h"
#include "model/report_records.h"
#include "repository/admin_repo.h"
#include "repository/auth_event_repo.h"
#include "service/authService/client_info.h"
#include "utils/pagination/pagination.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace service::adminService {

using utils::pagination::Found;
using utils::pagination::Paging;

// The administrator making a change and the client of the request, as the audit trail records them.
struct Actor {
  std::uint64_t ID = 0;
  authService::ClientInfo Client;
};

class AdminService {
 public:
  // Over `db` (the default handle is the process-wide database): without one every call fails
  // with a database error. A failure to write the audit trail does not undo the change; it is
  // logged.
  explicit AdminService(const db::RepoHandle& db = {}) : db_(db), admin_(db), events_(db) {}

  async::Task<errors::Result<Found<model::CustomerSummary>>> ListCustomers(
      std::string_view search, const Paging& p, const model::CustomerListOptions& options = {}) const;
  // ErrCustomerNotFound.
  async::Task<errors::Result<model::CustomerSummary>> GetCustomer(std::uint64_t id) const;
  // The audit trail about one customer, newest first. ErrCustomerNotFound.
  async::Task<errors::Result<Found<model::AuditEvent>>> CustomerEvents(std::uint64_t id, const Paging& p) const;
  // ErrBadRole for a role other than "user" or "admin"; ErrAdminRequired when the actor is no
  // longer an active administrator; ErrCustomerNotFound; ErrCannotChangeOwnAccount when the actor
  // would deactivate or demote themself. Deactivating also deletes the customer's refresh tokens,
  // in the same transaction. A transaction the database rolled back whole (a deadlock; on a
  // Galera cluster a conflicting change through another node) is made again from its start, three
  // times in all. The transaction runs on the awaitable pool on an io thread, on the blocking one
  // elsewhere. Returns the customer as changed.
  async::Task<errors::Result<model::CustomerSummary>> ChangeCustomer(const Actor& actor, std::uint64_t id,
                                                                     const model::CustomerChange& change) const;

  async::Task<errors::Result<Found<model::Repository>>> ListRepositories(std::string_view search,
                                                                         const Paging& p) const;
  // Idempotent. ErrCustomerNotFound, ErrRepositoryNotFound. Returns the customer with its grants.
  async::Task<errors::Result<model::CustomerSummary>> Grant(const Actor& actor, std::uint64_t customerID,
                                                            std::uint64_t repoID) const;
  // Idempotent. ErrCustomerNotFound; ErrRepositoryNotFound when the tracker has no such
  // repository and no grant for it was recorded (a grant of a vanished repository can still be
  // revoked). Returns the customer with its grants.
  async::Task<errors::Result<model::CustomerSummary>> Revoke(const Actor& actor, std::uint64_t customerID,
                                                             std::uint64_t repoID) const;

 private:
  async::Task<void> Record(const Actor& actor, std::string_view event, std::uint64_t customerID,
                           std::string_view detail) const;

  db::RepoHandle db_;
  repository::AdminRepo admin_;
  repository::AuthEventRepo events_;
};

}  // namespace service::adminService
