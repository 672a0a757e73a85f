#pragma once

// Every failure reply and every envelope the application writes: a failure is {"error": text}
// with its status, an envelope is {"message", "items", "count"} with its status. Handlers and
// middlewares answer through these, so the wire form of a reply is decided here only.

#include "utils/response/response.h"

#include <errors/error.h>
#include <web/ctx.h>
#include <web/handler.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace delivery::reply {

// {"error": text} with `status`, the text as given (the authentication middleware's fixed texts).
::web::MaybeError Error(::web::Ctx& c, int status, std::string_view text);

// The catalogue's message of `err` in the request's language (the key when untranslated);
// an absent or unknown error gives the internal-server-error message.
std::string ErrorText(::web::Ctx& c, const errors::Error& err);
std::string ErrorText(::web::Ctx& c, const std::optional<errors::Error>& err);

// The reply of a catalogue error: its status and {"error": ErrorText(c, err)}.
::web::MaybeError CatalogueError(::web::Ctx& c, const errors::Error& err);
// The same message with a status of the caller's choosing.
::web::MaybeError CatalogueError(::web::Ctx& c, int status, const errors::Error& err);
// CatalogueError(c, err), and a failure that is not the client's (500), whose reply tells
// nothing, goes to the log under `what`.
::web::MaybeError LoggedCatalogueError(::web::Ctx& c, std::string_view what, const errors::Error& err);
// 429 (or the status of `err`) with the seconds to wait in Retry-After and the message of `err`.
::web::MaybeError TooManyRequests(::web::Ctx& c, std::chrono::seconds retryAfter, const errors::Error& err);
// 500 with the internal-server-error message, for a failure that is not the client's.
::web::MaybeError InternalError(::web::Ctx& c);

// The reply of an error no handler answered: the web layer's own errors keep their status (405,
// 413, ...), anything else is 500; the text is the error's own.
::web::MaybeError Unhandled(::web::Ctx& c, const errors::Error& err);

// 500 "Internal Server Error" as plain text, when the error handler itself failed.
void LastResort(::web::Ctx& c);

// Sets the reply status and returns the envelope; writes no body (Envelope writes it).
template <class T>
utils::response::Response<T> Make(::web::Ctx& c, int status, std::optional<T> items, std::optional<std::int64_t> count,
                                  std::string message) {
  c.Status(status);
  return utils::response::Response<T>{std::move(message), std::move(items), count};
}

// The envelope with `status` as the reply.
template <class T>
::web::MaybeError Envelope(::web::Ctx& c, int status, std::optional<T> items, std::optional<std::int64_t> count,
                           std::string message) {
  return c.JSON(Make(c, status, std::move(items), count, std::move(message)).ToJSON());
}

}  // namespace delivery::reply
