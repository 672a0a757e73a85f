#pragma once

// The process's metrics: one registry holding every family below, counted from wherever the event
// happens and shown by the metrics listener. Counting takes no lock. Label values come only from
// fixed sets (route patterns, the methods HTTP defines, status codes, names in the code), never
// from raw client input, so the page can neither grow without bound nor show a path or a secret.

#include <metrics/registry.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace utils::telemetry {

// The route label of a request that no route answered (unknown paths, refusals, OPTIONS answered
// by the CORS middleware).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";
// The method label of any method HTTP does not define.
inline constexpr std::string_view kOtherMethod = "other";

::metrics::Registry& Registry();

// The method as a label: one of the methods HTTP defines, else kOtherMethod.
std::string_view MethodLabel(std::string_view method);

// http_requests_total and http_request_duration_seconds; `route` is the matched pattern, empty
// when none matched.
void CountRequest(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed);
// kelvra_db_statement_duration_seconds.
void ObserveStatement(std::chrono::nanoseconds elapsed);
// kelvra_mails_sent_total / kelvra_mails_failed_total by message ("verification", ...): a mail the
// SMTP server took, or one given up (refused for good, not queued, or retried for too long).
void CountMail(std::string_view message, bool sent);
// kelvra_mails_retried_total by message: a mail put back in the outbox after a temporary failure.
void CountMailRetried(std::string_view message);
// kelvra_mail_queue_depth: the mails the outbox holds for sending, as the sender last counted.
void SetMailQueueDepth(std::uint64_t depth);
// kelvra_auth_events_total by event (the audit trail's event names).
void CountAuthEvent(std::string_view event);
// kelvra_login_lockouts_total: a lock put on an address and client, or on a client.
void CountLockout();
// kelvra_db_connections_opened_total: a database connection opened by a pool.
void CountDbConnectionOpened();
// kelvra_db_connections_closed_total by reason: "idle", "lifetime", "broken" or "shutdown".
void CountDbConnectionClosed(std::string_view reason);

}  // namespace utils::telemetry
