#include "driver_error.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

#include <string>

#include "sql/errors.h"

namespace sql::detail {
namespace {

// Server errors whose text quotes the offending value: "Duplicate entry 'a@b' for key 'email'",
// "Incorrect integer value: 'x' for column ...".
bool EchoesValue(unsigned code) {
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_ILLEGAL_VALUE_FOR_TYPE:
    case ER_WRONG_VALUE_FOR_TYPE:
    case ER_WRONG_VALUE: return true;
    default: return false;
  }
}

// Replaces the first quoted part, which runs to the last quote that ends a value (followed by
// " for "), or else to the last quote, so quotes inside the value do not matter.
std::string Redact(std::string_view message) {
  auto open = message.find('\'');
  if (open == std::string_view::npos) return std::string(message);
  auto close = message.rfind("' for ");
  if (close == std::string_view::npos || close <= open) close = message.rfind('\'');
  if (close == std::string_view::npos || close <= open) return std::string(message);
  std::string out(message.substr(0, open + 1));
  out += '?';
  out += message.substr(close);
  return out;
}

}  // namespace

bool IsConnectionLoss(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_MALFORMED_PACKET:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED: return true;
    default: return false;
  }
}

bool IsRolledBackWhole(unsigned code) {
  // Not a lock wait timeout (1205): InnoDB rolls back only the statement, and the caller has
  // already waited innodb_lock_wait_timeout; waiting again would only hold its request longer.
  return code == ER_LOCK_DEADLOCK;
}

bool IsNodeNotReady(unsigned code) { return code == ER_UNKNOWN_COM_ERROR; }

errors::Error DriverError(unsigned code, std::string_view sqlState, std::string_view message) {
  std::string text = fmt::format("Error {} ({}): {}", code, sqlState.empty() ? "HY000" : sqlState,
                                 EchoesValue(code) ? Redact(message) : std::string(message));
  if (code == ER_DUP_ENTRY || code == ER_DUP_ENTRY_WITH_KEY_NAME)
    return errors::Error::Wrap(ErrDuplicateKey, std::move(text));
  if (IsConnectionLoss(code)) return errors::Error::Wrap(ErrBadConn, std::move(text));
  if (IsRolledBackWhole(code)) return errors::Error::Wrap(ErrRolledBack, std::move(text));
  return errors::Error::New(std::move(text));
}

FailureVerdict AfterRunFailure(unsigned code) {
  if (IsConnectionLoss(code)) return {.broken = true, .mayRetry = code == CR_SERVER_GONE_ERROR};
  if (IsNodeNotReady(code)) return {.broken = true, .mayRetry = true};
  if (IsRolledBackWhole(code)) return {.broken = false, .mayRetry = true};
  return {};
}

FailureVerdict AfterPrepareFailure(unsigned code) {
  const bool lost = IsConnectionLoss(code) || IsNodeNotReady(code);
  return {.broken = lost, .mayRetry = lost};
}

}  // namespace sql::detail
