/*
 * Checks the input of the administration requests and hands typed values to the admin service.
 * Each handler parses the path first, then the query or body, and answers the first error before
 * the service is called, so a bad request causes no database work from here. Handlers that change
 * something also build an actor, the administrator and the client, for the service to record.
 * Results and service errors both leave through Reply. AdminHandlerRoutes puts two checks ahead of
 * all the routes and a fallback for malformed customer paths after the customer routes.
 */
#include "delivery/web/api/restricted/admin.h"

#include "delivery/locals.h"
#include "delivery/middleware/admin.h"
#include "delivery/middleware/admin_totp.h"
#include "delivery/reply.h"
#include "delivery/request_client.h"
#include "model/customer.h"
#include "model/customer_list.h"
#include "repository/search_text.h"
#include "utils/responseErrors/response_errors.h"

#include <async/task.h>
#include <integer/parse_integer.h>
#include <web/bind.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;
namespace admin = service::adminService;

constexpr std::uint64_t kDefaultPageSize = 20;
constexpr std::uint64_t kMaxPageSize = 100;
// Bounds the row offset a page can lead to: with the largest page size it stays near 10^11, far
// inside 64 bits.
constexpr std::uint64_t kMaxPage = 1'000'000'000;

// An optional paging parameter within [1, max]; empty text gives `fallback`.
std::optional<std::uint64_t> PagingParam(::web::Ctx& c, std::string_view name, std::uint64_t fallback,
                                         std::uint64_t max) {
  const std::string text = c.Query(name);
  if (text.empty()) return fallback;
  // Text that is no number and a number out of range both end as nullopt: with a max of 100, "0",
  // "-3", "101" and "ten" are all refused and none is clamped. The lower bound of 1 also makes the
  // cast to unsigned below exact.
  const auto v = integer::ParseInteger(text, {.sign = true, .min = 1, .max = static_cast<std::int64_t>(max)});
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// The search text and page of a list request, or the error to answer.
struct ListRequest {
  std::string search;
  admin::Paging paging;
};
// Shared by the customer and repository lists. The search text is judged before the paging, so a
// request with both wrong gets ErrBadSearchQuery.
errors::Result<ListRequest> ParseListRequest(::web::Ctx& c) {
  ListRequest r{.search = c.Query("query"), .paging = {}};
  if (!repository::IsValidSearchText(r.search)) return errors::Fail(rerr::ErrBadSearchQuery);
  const auto page = PagingParam(c, "page_number", 1, kMaxPage);
  const auto size = PagingParam(c, "elements_per_page", kDefaultPageSize, kMaxPageSize);
  if (!page || !size) return errors::Fail(rerr::ErrBadPaging);
  r.paging = {.Page = *page, .Elements = *size};
  return r;
}

// The customer list's order and filters: sort is a column name of a fixed set, "-" first for
// descending; status is "active" or "inactive"; role is "user" or "admin". Empty: no filter.
errors::Result<model::CustomerListOptions> ParseListOptions(::web::Ctx& c) {
  // The request's text is only compared with these names and the enum value is passed on, so the
  // text itself never becomes part of the order. A new sort column needs an entry here and the
  // array size raised.
  static constexpr std::array<std::pair<std::string_view, model::CustomerOrder>, 4> kOrders = {{
      {"id", model::CustomerOrder::kID},
      {"email", model::CustomerOrder::kEmail},
      {"created_at", model::CustomerOrder::kCreatedAt},
      {"last_login_at", model::CustomerOrder::kLastLoginAt},
  }};
  model::CustomerListOptions options;
  std::string sort = c.Query("sort");
  if (!sort.empty()) {
    // A view into sort, which must therefore stay alive and unchanged until the lookup is done.
    std::string_view column = sort;
    options.Descending = column.starts_with('-');
    // "-created_at" gives Descending and the column "created_at". Only one "-" is taken off, so
    // "-" alone and "--id" match no column and end as ErrBadListFilter.
    if (options.Descending) column.remove_prefix(1);
    const auto it = std::find_if(kOrders.begin(), kOrders.end(), [&](const auto& o) { return o.first == column; });
    if (it == kOrders.end()) return errors::Fail(rerr::ErrBadListFilter);
    options.Order = it->second;
  }
  const std::string status = c.Query("status");
  if (status == "active" || status == "inactive") {
    // Set only when a status was named; otherwise the option keeps its default, which leaves the
    // list unfiltered.
    options.IsActive = status == "active";
  } else if (!status.empty()) {
    return errors::Fail(rerr::ErrBadListFilter);
  }
  const std::string role = c.Query("role");
  if (role == model::kRoleAdmin || role == model::kRoleUser) {
    options.Role = role;
  } else if (!role.empty()) {
    return errors::Fail(rerr::ErrBadListFilter);
  }
  return options;
}

// A customer's or repository's id in the path: positive decimal digits, at most 63 bits.
std::optional<std::uint64_t> IdParam(const ::web::Ctx& c, std::string_view name) {
  const auto id = c.Param<std::uint64_t>(name);
  // Zero parses as a number but is no id, so it is refused like malformed text.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

// Below customers/{id}, what no route took answers the error of its first malformed part, as the
// routes do: the customer id, or for a grant's path with a good one, the repository id.
async::Task<::web::MaybeError> MalformedCustomerPath(::web::Ctx& c) {
  const std::string_view method = c.Method();
  const bool grant = method == "PUT" || method == "DELETE";
  // Methods that no customer route uses are passed on, so that they do not get an error about an
  // id.
  if (!grant && method != "GET" && method != "HEAD" && method != "PATCH") co_return co_await c.Next();
  const bool goodID = IdParam(c, "id").has_value();
  // PUT customers/7/repositories lacks its repository id and gets ErrBadRepoIDAttribute; PUT
  // customers/x/repositories gets ErrBadCustomerID, since the customer id comes first in the path.
  co_return reply::CatalogueError(c, grant && goodID ? rerr::ErrBadRepoIDAttribute : rerr::ErrBadCustomerID);
}

// The PATCH body: an object with "is_active" (boolean) and/or "role" (string), nothing else.
errors::Result<model::CustomerChange> CustomerChange(::web::Ctx& c) {
  auto body = ::web::BindBody(c);
  // An empty object is refused too: it would ask for a change without naming one.
  if (!body || !body->is_object() || body->empty()) return errors::Fail(rerr::ErrInvalidBody);
  model::CustomerChange change;
  // One unknown name or wrong type refuses the whole body, so {"is_active":true,"rol":"admin"}
  // changes nothing instead of applying half. Only the type of "role" is checked here; its text
  // goes to the service as given.
  for (const auto& [name, value] : body->items()) {
    if (name == "is_active" && value.is_boolean()) {
      change.IsActive = value.get<bool>();
    } else if (name == "role" && value.is_string()) {
      change.Role = value.get<std::string>();
    } else {
      return errors::Fail(rerr::ErrInvalidBody);
    }
  }
  return change;
}

// The signed-in administrator and the request's client.
admin::Actor ActorOf(::web::Ctx& c, const TrustedProxies& trusted) {
  return admin::Actor{.ID = SignedIn(c).ID, .Client = RequestClient(c, trusted)};
}

// The common end of the handlers: T needs a JSON conversion of its own. Keeping ordered_json
// preserves the member order that conversion writes.
template <class T>
::web::MaybeError Reply(::web::Ctx& c, const errors::Result<T>& result) {
  if (!result) return reply::CatalogueError(c, result.error());
  return c.JSON(nlohmann::ordered_json(*result));
}

}  // namespace

async::Task<::web::MaybeError> AdminHandler::ListCustomers(::web::Ctx& c) const {
  // Search, paging and list options are all settled before the one service call; the options are
  // kept apart because the repository list has none.
  const auto req = ParseListRequest(c);
  if (!req) co_return reply::CatalogueError(c, req.error());
  const auto options = ParseListOptions(c);
  if (!options) co_return reply::CatalogueError(c, options.error());
  co_return Reply(c, co_await adminService.ListCustomers(req->search, req->paging, *options));
}

async::Task<::web::MaybeError> AdminHandler::GetCustomer(::web::Ctx& c) const {
  const auto id = IdParam(c, "id");
  if (!id) co_return reply::CatalogueError(c, rerr::ErrBadCustomerID);
  co_return Reply(c, co_await adminService.GetCustomer(*id));
}

async::Task<::web::MaybeError> AdminHandler::CustomerEvents(::web::Ctx& c) const {
  const auto id = IdParam(c, "id");
  if (!id) co_return reply::CatalogueError(c, rerr::ErrBadCustomerID);
  // Read directly and not through ParseListRequest, since events have no search text. The defaults
  // and bounds are the same as for the lists.
  const auto page = PagingParam(c, "page_number", 1, kMaxPage);
  const auto size = PagingParam(c, "elements_per_page", kDefaultPageSize, kMaxPageSize);
  if (!page || !size) co_return reply::CatalogueError(c, rerr::ErrBadPaging);
  co_return Reply(c, co_await adminService.CustomerEvents(*id, admin::Paging{.Page = *page, .Elements = *size}));
}

async::Task<::web::MaybeError> AdminHandler::PatchCustomer(::web::Ctx& c) const {
  const auto id = IdParam(c, "id");
  if (!id) co_return reply::CatalogueError(c, rerr::ErrBadCustomerID);
  const auto change = CustomerChange(c);
  if (!change) co_return reply::CatalogueError(c, change.error());
  // Built only after id and body have passed. The local lives in the coroutine's frame, so it
  // outlasts the suspended service call.
  const auto actor = ActorOf(c, trustedProxies);
  co_return Reply(c, co_await adminService.ChangeCustomer(actor, *id, *change));
}

async::Task<::web::MaybeError> AdminHandler::GrantRepository(::web::Ctx& c) const {
  const auto id = IdParam(c, "id");
  if (!id) co_return reply::CatalogueError(c, rerr::ErrBadCustomerID);
  // The customer id has been checked already, so with both ids malformed the reply names the
  // customer's, the same order as in MalformedCustomerPath.
  const auto repoID = IdParam(c, "repoID");
  if (!repoID) co_return reply::CatalogueError(c, rerr::ErrBadRepoIDAttribute);
  const auto actor = ActorOf(c, trustedProxies);
  co_return Reply(c, co_await adminService.Grant(actor, *id, *repoID));
}

async::Task<::web::MaybeError> AdminHandler::RevokeRepository(::web::Ctx& c) const {
  const auto id = IdParam(c, "id");
  if (!id) co_return reply::CatalogueError(c, rerr::ErrBadCustomerID);
  const auto repoID = IdParam(c, "repoID");
  if (!repoID) co_return reply::CatalogueError(c, rerr::ErrBadRepoIDAttribute);
  const auto actor = ActorOf(c, trustedProxies);
  co_return Reply(c, co_await adminService.Revoke(actor, *id, *repoID));
}

async::Task<::web::MaybeError> AdminHandler::ListRepositories(::web::Ctx& c) const {
  const auto req = ParseListRequest(c);
  if (!req) co_return reply::CatalogueError(c, req.error());
  co_return Reply(c, co_await adminService.ListRepositories(req->search, req->paging));
}

::web::Router AdminHandlerRoutes(::web::Router& router, AdminHandler handler) {
  // Both checks are registered before any route, so that they stand in front of the whole group; a
  // route added above them would not be covered in the same way.
  router.Use(middleware::AdminMiddleware());
  router.Use(middleware::AdminTotpMiddleware());
  // Each lambda holds a share of the handler, because the tasks it starts refer to the handler
  // without owning it.
  const auto h = std::make_shared<const AdminHandler>(std::move(handler));
  router.Get("/customers", [h](::web::Ctx& c) { return h->ListCustomers(c); });
  router.Get("/customers/{id}", [h](::web::Ctx& c) { return h->GetCustomer(c); });
  router.Get("/customers/{id}/events", [h](::web::Ctx& c) { return h->CustomerEvents(c); });
  router.Patch("/customers/{id}", [h](::web::Ctx& c) { return h->PatchCustomer(c); });
  router.Put("/customers/{id}/repositories/{repoID}", [h](::web::Ctx& c) { return h->GrantRepository(c); });
  router.Delete("/customers/{id}/repositories/{repoID}", [h](::web::Ctx& c) { return h->RevokeRepository(c); });
  // Must stay below the customer routes: it takes whatever they left, and ahead of them it would
  // answer valid requests with an error.
  router.Group("/customers/{id}", MalformedCustomerPath);
  router.Group("/customers", MalformedCustomerPath);  // no id at all
  router.Get("/repositories", [h](::web::Ctx& c) { return h->ListRepositories(c); });
  return router;
}

}  // namespace delivery::web::api::restricted
