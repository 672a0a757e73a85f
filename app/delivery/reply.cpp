/*
 * Turns failures into JSON replies: an error is looked up in the catalogue for its status and
 * message key, the key is translated for the request, and Error writes the result. Catalogue
 * replies carry the translated message and not the error's own text, while Unhandled sends that
 * text as it is. LastResort uses neither the catalogue, translation nor JSON, so it does not
 * depend on the steps that may just have failed.
 */
#include "delivery/reply.h"

#include "delivery/request_text.h"
#include "utils/responseErrors/response_errors.h"

#include <proclog/proclog.h>

#include <nlohmann/json.hpp>

#include <string>

namespace delivery::reply {

namespace rerr = utils::responseErrors;

::web::MaybeError Error(::web::Ctx& c, int status, std::string_view text) {
  c.Status(status);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = text;
  return c.JSON(body);
}

std::string ErrorText(::web::Ctx& c, const errors::Error& err) { return T_(c, rerr::GetErrorKey(err)); }

std::string ErrorText(::web::Ctx& c, const std::optional<errors::Error>& err) { return T_(c, rerr::GetErrorKey(err)); }

::web::MaybeError CatalogueError(::web::Ctx& c, const errors::Error& err) {
  return Error(c, rerr::GetErrorStatus(err), ErrorText(c, err));
}

::web::MaybeError CatalogueError(::web::Ctx& c, int status, const errors::Error& err) {
  return Error(c, status, ErrorText(c, err));
}

::web::MaybeError LoggedCatalogueError(::web::Ctx& c, std::string_view what, const errors::Error& err) {
  // The catalogue's status for the error decides, so a refusal such as a 401 adds no log line.
  if (rerr::GetErrorStatus(err) == rerr::kInternalServerErrorStatus) proclog::Error(what, {{"error", err.Text()}});
  return CatalogueError(c, err);
}

::web::MaybeError TooManyRequests(::web::Ctx& c, std::chrono::seconds retryAfter, const errors::Error& err) {
  c.SetHeader("Retry-After", std::to_string(retryAfter.count()));
  return CatalogueError(c, err);
}

::web::MaybeError InternalError(::web::Ctx& c) {
  return Error(c, rerr::kInternalServerErrorStatus, T_(c, rerr::kInternalServerErrorKey));
}

::web::MaybeError Unhandled(::web::Ctx& c, const errors::Error& err) {
  // A status of 0 means the error carries none: 413 stays 413, 0 becomes 500.
  return Error(c, err.HttpStatus() != 0 ? err.HttpStatus() : rerr::kInternalServerErrorStatus, err.Text());
}

void LastResort(::web::Ctx& c) { c.Status(500).SendString("Internal Server Error"); }

}  // namespace delivery::reply
