#include "delivery/web/api/restricted/admin.h"

#include "delivery/locals.h"
#include "delivery/middleware/admin.h"
#include "delivery/reply.h"
#include "delivery/request_client.h"
#include "delivery/web/api/restricted/query_int.h"
#include "repository/search_text.h"
#include "utils/responseErrors/response_errors.h"

#include <async/task.h>
#include <web/bind.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace delivery::web::api::restricted {

namespace {

namespace rerr = utils::responseErrors;
namespace admin = service::adminService;

constexpr std::uint64_t kDefaultPageSize = 20;
constexpr std::uint64_t kMaxPageSize = 100;
constexpr std::uint64_t kMaxPage = 1'000'000'000;

// An optional paging parameter within [1, max]; empty text gives `fallback`.
std::optional<std::uint64_t> PagingParam(::web::Ctx& c, std::string_view name, std::uint64_t fallback,
                                         std::uint64_t max) {
  const std::string text = c.Query(name);
  if (text.empty()) return fallback;
  const auto v = ParseIntParam(text);
  if (!v || *v < 1 || *v > max) return std::nullopt;
  return v;
}

// The search text and page of a list request, or the error to answer.
struct ListRequest {
  std::string search;
  admin::Paging paging;
};
errors::Result<ListRequest> ParseListRequest(::web::Ctx& c) {
  ListRequest r{.search = c.Query("query"), .paging = {}};
  if (!repository::IsValidSearchText(r.search)) return errors::Fail(rerr::ErrBadSearchQuery);
  const auto page = PagingParam(c, "page_number", 1, kMaxPage);
  const auto size = PagingParam(c, "elements_per_page", kDefaultPageSize, kMaxPageSize);
  if (!page || !size) return errors::Fail(rerr::ErrBadPaging);
  r.paging = {.Page = *page, .Elements = *size};
  return r;
}

// A positive decimal id of at most 63 bits, digits only.
std::optional<std::uint64_t> PathId(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v == 0 || v > INT64_MAX) return std::nullopt;
  return v;
}

// The segments of the path below customers/, without a trailing empty one.
std::vector<std::string_view> Segments(std::string_view rest) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

// customers/{id}: the customer id, or the error to answer.
errors::Result<std::uint64_t> CustomerPath(::web::Ctx& c) {
  const auto segs = Segments(c.Wildcard());
  if (segs.size() != 1) return errors::Fail(rerr::ErrBadCustomerID);
  const auto id = PathId(segs[0]);
  if (!id) return errors::Fail(rerr::ErrBadCustomerID);
  return *id;
}

// customers/{id}/repositories/{repoID}: both ids, or the error to answer.
errors::Result<std::pair<std::uint64_t, std::uint64_t>> GrantPath(::web::Ctx& c) {
  const auto segs = Segments(c.Wildcard());
  const auto id = segs.empty() ? std::nullopt : PathId(segs[0]);
  if (!id) return errors::Fail(rerr::ErrBadCustomerID);
  if (segs.size() != 3 || segs[1] != "repositories") return errors::Fail(rerr::ErrBadRepoIDAttribute);
  const auto repo = PathId(segs[2]);
  if (!repo) return errors::Fail(rerr::ErrBadRepoIDAttribute);
  return std::pair{*id, *repo};
}

// The PATCH body: an object with "is_active" (boolean) and/or "role" (string), nothing else.
errors::Result<model::CustomerChange> CustomerChange(::web::Ctx& c) {
  auto body = ::web::BindBody(c);
  if (!body || !body->is_object() || body->empty()) return errors::Fail(rerr::ErrInvalidBody);
  model::CustomerChange change;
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
std::optional<admin::Actor> ActorOf(::web::Ctx& c, const TrustedProxies& trusted) {
  const auto id = c.Locals<delivery::Locals>().userID;
  if (!id) return std::nullopt;
  return admin::Actor{.ID = *id, .Client = RequestClient(c, trusted)};
}

template <class T>
::web::MaybeError Reply(::web::Ctx& c, const errors::Result<T>& result) {
  if (!result) return reply::CatalogueError(c, result.error());
  return c.JSON(nlohmann::ordered_json(*result));
}

}  // namespace

async::Task<::web::MaybeError> AdminHandler::ListCustomers(::web::Ctx& c) const {
  const auto req = ParseListRequest(c);
  if (!req) co_return reply::CatalogueError(c, req.error());
  co_return Reply(c, co_await adminService.ListCustomers(req->search, req->paging));
}

async::Task<::web::MaybeError> AdminHandler::GetCustomer(::web::Ctx& c) const {
  const auto id = CustomerPath(c);
  if (!id) co_return reply::CatalogueError(c, id.error());
  co_return Reply(c, co_await adminService.GetCustomer(*id));
}

async::Task<::web::MaybeError> AdminHandler::PatchCustomer(::web::Ctx& c) const {
  const auto id = CustomerPath(c);
  if (!id) co_return reply::CatalogueError(c, id.error());
  const auto change = CustomerChange(c);
  if (!change) co_return reply::CatalogueError(c, change.error());
  const auto actor = ActorOf(c, trustedProxies);
  if (!actor) co_return reply::CatalogueError(c, rerr::ErrAdminRequired);
  co_return Reply(c, co_await adminService.ChangeCustomer(*actor, *id, *change));
}

async::Task<::web::MaybeError> AdminHandler::GrantRepository(::web::Ctx& c) const {
  const auto ids = GrantPath(c);
  if (!ids) co_return reply::CatalogueError(c, ids.error());
  const auto actor = ActorOf(c, trustedProxies);
  if (!actor) co_return reply::CatalogueError(c, rerr::ErrAdminRequired);
  co_return Reply(c, co_await adminService.Grant(*actor, ids->first, ids->second));
}

async::Task<::web::MaybeError> AdminHandler::RevokeRepository(::web::Ctx& c) const {
  const auto ids = GrantPath(c);
  if (!ids) co_return reply::CatalogueError(c, ids.error());
  const auto actor = ActorOf(c, trustedProxies);
  if (!actor) co_return reply::CatalogueError(c, rerr::ErrAdminRequired);
  co_return Reply(c, co_await adminService.Revoke(*actor, ids->first, ids->second));
}

async::Task<::web::MaybeError> AdminHandler::ListRepositories(::web::Ctx& c) const {
  const auto req = ParseListRequest(c);
  if (!req) co_return reply::CatalogueError(c, req.error());
  co_return Reply(c, co_await adminService.ListRepositories(req->search, req->paging));
}

::web::Router AdminHandlerRoutes(::web::Router& router, AdminHandler handler) {
  router.Use(middleware::AdminMiddleware());
  const auto h = std::make_shared<const AdminHandler>(std::move(handler));
  router.Get("/customers", [h](::web::Ctx& c) { return h->ListCustomers(c); });
  // The router has no path parameters: the handlers read the ids from the rest of the path.
  router.Get("/customers/*", [h](::web::Ctx& c) { return h->GetCustomer(c); });
  router.Patch("/customers/*", [h](::web::Ctx& c) { return h->PatchCustomer(c); });
  router.Put("/customers/*", [h](::web::Ctx& c) { return h->GrantRepository(c); });
  router.Delete("/customers/*", [h](::web::Ctx& c) { return h->RevokeRepository(c); });
  router.Get("/repositories", [h](::web::Ctx& c) { return h->ListRepositories(c); });
  return router;
}

}  // namespace delivery::web::api::restricted
