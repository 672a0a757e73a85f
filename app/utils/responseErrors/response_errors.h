#pragma once

// The error catalogue: the expected failures of services and handlers, each a process-wide value
// with its own text, the translation key of the client-facing message and the HTTP status. An
// error matches an entry when it is that value or wraps it at any depth; anything else is 500
// with "error.err_internal_server_error". The entries are listed in catalogue.inc. The reply
// itself is written in delivery (reply.h).

#include <errors/error.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace utils::responseErrors {

// The values, one per entry of catalogue.inc.
#define KELVRA_CATALOGUE_ERROR(name, text, key, status) inline const errors::Error name = errors::Error::New(text);
#include "utils/responseErrors/catalogue.inc"
#undef KELVRA_CATALOGUE_ERROR

inline constexpr std::string_view kInternalServerErrorKey = "error.err_internal_server_error";
inline constexpr int kInternalServerErrorStatus = 500;

// One row of the catalogue.
struct CatalogueEntry {
  const errors::Error* err;
  std::string_view key;
  int status;
};

// Every row, in catalogue order.
std::span<const CatalogueEntry> Catalogue();

// The row that `err` matches (itself or through wrapping); nullptr for any other error.
const CatalogueEntry* FindEntry(const errors::Error& err);

// The translation key of `err`'s row, or "error.err_internal_server_error".
std::string_view GetErrorKey(const errors::Error& err);
std::string_view GetErrorKey(const std::optional<errors::Error>& err);

// The HTTP status of `err`'s row; 500 for any other error and for an absent one.
int GetErrorStatus(const errors::Error& err);
int GetErrorStatus(const std::optional<errors::Error>& err);

}  // namespace utils::responseErrors
