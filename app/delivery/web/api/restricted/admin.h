#pragma once

// The administration endpoints on /api/v1/restricted/admin, behind the authentication middleware
// and, for every path of the group, the administrator check:
//
//   GET    customers?query=&page_number=&elements_per_page=   {"items":[customer...],"items_count":n}
//   GET    customers/{id}                                     customer
//   PATCH  customers/{id}  {"is_active":bool,"role":"user"|"admin"}, either or both   customer
//   PUT    customers/{id}/repositories/{repoID}               grant (idempotent)   customer
//   DELETE customers/{id}/repositories/{repoID}               revoke (idempotent)  customer
//   GET    repositories?query=&page_number=&elements_per_page=  {"items":[repository...],"items_count":n}
//
// Paging defaults to page 1 of 20; a page is 1 to 100 rows. Failures are the catalogue's error
// replies; bad input is always a 400. The changes are recorded with the signed-in administrator
// and the request's client.

#include "delivery/client_address.h"
#include "service/adminService/service.h"

#include <async/task.h>
#include <web/ctx.h>
#include <web/handler.h>
#include <web/router.h>

#include <utility>

namespace delivery::web::api::restricted {

class AdminHandler {
 public:
  AdminHandler(service::adminService::AdminService adminService, TrustedProxies trustedProxies)
      : adminService(std::move(adminService)), trustedProxies(std::move(trustedProxies)) {}

  async::Task<::web::MaybeError> ListCustomers(::web::Ctx& c) const;
  async::Task<::web::MaybeError> GetCustomer(::web::Ctx& c) const;
  async::Task<::web::MaybeError> CustomerEvents(::web::Ctx& c) const;
  async::Task<::web::MaybeError> PatchCustomer(::web::Ctx& c) const;
  async::Task<::web::MaybeError> GrantRepository(::web::Ctx& c) const;
  async::Task<::web::MaybeError> RevokeRepository(::web::Ctx& c) const;
  async::Task<::web::MaybeError> ListRepositories(::web::Ctx& c) const;

  service::adminService::AdminService adminService;
  TrustedProxies trustedProxies;  // for the client recorded with a change
};

// Registers the administrator check and the routes on `router` (the /api/v1/restricted/admin
// group) and returns the group.
::web::Router AdminHandlerRoutes(::web::Router& router, AdminHandler handler);

}  // namespace delivery::web::api::restricted
