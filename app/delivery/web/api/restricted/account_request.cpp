/*
 * Turns a JSON body into a plain map of strings for the account routes, and picks the reply when
 * one of them fails. StringMembers checks the shape of the whole body, Member then reads single
 * values from the map it gave, and Failure turns a service error into the response.
 */
#include "delivery/web/api/restricted/account_request.h"

#include "delivery/reply.h"

#include <web/bind.h>

#include <algorithm>

namespace delivery::web::api::restricted {

std::optional<std::map<std::string, std::string>> StringMembers(const ::web::Ctx& c,
                                                                std::initializer_list<std::string_view> known) {
  std::map<std::string, std::string> out;
  // A request with neither body nor Content-Type counts as {}; an empty body that does name a type
  // still goes through BindBody.
  if (c.Body().empty() && c.Header("Content-Type").empty()) return out;
  auto body = ::web::BindBody(c);
  if (!body || !body->is_object()) return std::nullopt;
  for (const auto& [key, value] : body->items()) {
    if (std::find(known.begin(), known.end(), key) == known.end() || !value.is_string()) return std::nullopt;
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::string Member(const std::map<std::string, std::string>& members, const std::string& key) {
  const auto it = members.find(key);
  return it == members.end() ? std::string() : it->second;
}

::web::MaybeError Failure(::web::Ctx& c, std::string_view what, const errors::Error& err,
                          const std::optional<service::authService::GuessRefusal>& refusal) {
  // Tested first, since only the refusal carries the wait for Retry-After.
  if (refusal) return reply::TooManyRequests(c, refusal->RetryAfter, *refusal->Err);
  return reply::LoggedCatalogueError(c, what, err);
}

}  // namespace delivery::web::api::restricted
