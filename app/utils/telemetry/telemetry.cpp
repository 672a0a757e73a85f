/*
 * Counts the process's events into one Families object, which owns the registry and holds
 * references to the metrics registered in it. The counting functions reach it through Instance(),
 * which builds it on first use, and those with labels pick a series before they count. The queue
 * depth goes another way: SetMailQueueDepth stores a number, and the gauge's callback loads it
 * when the gauge is read.
 */
#include "utils/telemetry/telemetry.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace utils::telemetry {

namespace {

// A point select on a near database takes well under the request buckets' first 0.5 ms.
std::vector<double> StatementBuckets() {
  std::vector<double> bounds{0.0001, 0.00025};
  // The two finer bounds go in front because the shared ones start at 0.5 ms; the list stays
  // ascending only while that holds.
  for (double b : ::metrics::DurationBuckets()) bounds.push_back(b);
  return bounds;
}

// Members are initialised from top to bottom, so registry has to stay first: the references below
// it are bound to what its Add calls return.
struct Families {
  ::metrics::Registry registry;
  ::metrics::Family<::metrics::Counter>& requests = registry.AddCounterFamily(
      "http_requests_total", "HTTP requests answered, by method, route pattern and status code.",
      {"method", "route", "code"});
  ::metrics::Family<::metrics::Histogram>& durations = registry.AddHistogramFamily(
      "http_request_duration_seconds", "Time from the start of a request's handling to its final reply.",
      {"method", "route"}, ::metrics::DurationBuckets());
  ::metrics::Histogram& statements =
      registry.AddHistogram("kelvra_db_statement_duration_seconds",
                            "Time of each database statement, failed ones included.", StatementBuckets());
  ::metrics::Family<::metrics::Counter>& mailsSent =
      registry.AddCounterFamily("kelvra_mails_sent_total", "Mails the SMTP server accepted, by message.", {"message"});
  ::metrics::Family<::metrics::Counter>& mailsFailed = registry.AddCounterFamily(
      "kelvra_mails_failed_total", "Mails that did not go out while mail is on, by message.", {"message"});
  ::metrics::Family<::metrics::Counter>& authEvents = registry.AddCounterFamily(
      "kelvra_auth_events_total",
      "Sign-in and session events of the audit trail, by event (sign_in_failed, sign_in_locked, "
      "refresh_reuse_detected, ...).",
      {"event"});
  ::metrics::Counter& lockouts = registry.AddCounter(
      "kelvra_login_lockouts_total", "Locks put on log-ins for an address and client, or for a client address.");
  ::metrics::Family<::metrics::Counter>& mailsRetried = registry.AddCounterFamily(
      "kelvra_mails_retried_total", "Mails put back in the outbox after a temporary failure, by message.", {"message"});
  // Only the latest number matters and no other data is published through it, so relaxed order is
  // enough. It reads 0 until the first SetMailQueueDepth.
  std::atomic<std::uint64_t> mailQueueDepth{0};
  ::metrics::Counter& connectionsOpened = registry.AddCounter(
      "kelvra_db_connections_opened_total", "Database connections opened by the pools, the first one included.");
  ::metrics::Family<::metrics::Counter>& connectionsClosed = registry.AddCounterFamily(
      "kelvra_db_connections_closed_total",
      "Database connections closed, by reason: idle (beyond MaxIdleConns once idle for a second, or a lowered "
      "MaxOpenConns), lifetime (ConnMaxLifetime), broken (lost, failed or holding an abandoned transaction), "
      "shutdown (its pool or io thread ended).",
      {"reason"});

  Families() {
    // Every reason shows from the start, so that a rate over it never begins with a gap.
    for (std::string_view reason : {"idle", "lifetime", "broken", "shutdown"}) (void)connectionsClosed.With({reason});
    // The callback keeps a pointer to this object, so the object must neither move nor die while
    // the registry can still call it; Instance() sees to that.
    registry.AddGauge("kelvra_mail_queue_depth", "Mails in the outbox waiting to be sent, as the sender last counted.",
                      [this] { return static_cast<double>(mailQueueDepth.load(std::memory_order_relaxed)); });
  }
};

Families& Instance() {
  static Families* families = new Families();  // counted into until the very end of the process
  return *families;
}

// "200" for 200, without printf's cost on every request; codes outside 100..599 never reach a
// reply, anything else shows as 999.
struct CodeText {
  std::array<char, 3> text{};
  explicit CodeText(int status) {
    // Keeps the text at three digits: 1000 / 100 would give 10, and '0' + 10 is no digit. For 404
    // the parts are 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4.
    if (status < 100 || status > 999) status = 999;
    text = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
            static_cast<char>('0' + status % 10)};
  }
  // The view points into this object and must not outlive it.
  std::string_view View() const { return {text.data(), text.size()}; }
};

}  // namespace

::metrics::Registry& Registry() { return Instance().registry; }

// Returns the table's own literal rather than the argument, so the label does not depend on the
// caller's buffer. The comparison is exact: "get" becomes kOtherMethod.
std::string_view MethodLabel(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  for (std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return kOtherMethod;
}

void CountRequest(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed) {
  auto& f = Instance();
  const std::string_view m = MethodLabel(method);
  const std::string_view r = route.empty() ? kUnmatchedRoute : route;
  // The temporary CodeText lives until the end of this whole statement, so its view is still valid
  // while With looks the series up.
  f.requests.With({m, r, CodeText(status).View()}).Inc();
  // The status is not a label here: one histogram per method and route covers all codes.
  f.durations.With({m, r}).Observe(elapsed);
}

void ObserveStatement(std::chrono::nanoseconds elapsed) { Instance().statements.Observe(elapsed); }

void CountMail(std::string_view message, bool sent) {
  (sent ? Instance().mailsSent : Instance().mailsFailed).With({message}).Inc();
}

void CountMailRetried(std::string_view message) { Instance().mailsRetried.With({message}).Inc(); }

void SetMailQueueDepth(std::uint64_t depth) { Instance().mailQueueDepth.store(depth, std::memory_order_relaxed); }

void CountAuthEvent(std::string_view event) { Instance().authEvents.With({event}).Inc(); }

void CountLockout() { Instance().lockouts.Inc(); }

void CountDbConnectionOpened() { Instance().connectionsOpened.Inc(); }

// The reason should be one of the four strings the Families constructor touches; any other would
// miss that early start.
void CountDbConnectionClosed(std::string_view reason) { Instance().connectionsClosed.With({reason}).Inc(); }

}  // namespace utils::telemetry
