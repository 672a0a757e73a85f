/*
 * Counts log-in attempts and other requests in database counters and turns too many into a refusal
 * with a waiting time. A log-in calls BeginLogin before the password comparison and EndLogin after
 * it, which takes back whatever should not stay counted. CountRequest stands alone: it sets no
 * lock and refuses until the counter's window ends. A limit of zero or less switches its counter
 * off.
 */
#include "service/authService/guess_limits.h"

#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"
#include "utils/telemetry/telemetry.h"

#include <array>
#include <atomic>
#include <string>
#include <tuple>

namespace service::authService {

namespace {

namespace rerr = utils::responseErrors;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kPruneBatch = 500;
constexpr auto kPruneEvery = std::chrono::minutes(1);

// Digests, so that the table holds no address in clear.
repository::GuessCounterKey PairKey(std::string_view email, std::string_view client) {
  // The line feed marks where the address ends; without it "ab" with "c" and "a" with "bc" would
  // share a digest.
  return {"login_pair", hashToken(std::string(email) + '\n' + std::string(client))};
}
// The scope keeps counters of one client apart, since the digest is the same for each action.
repository::GuessCounterKey ClientKey(std::string_view scope, std::string_view client) {
  return {std::string(scope), hashToken(client)};
}

Clock::duration AsClock(config::Duration d) {
  // A negative setting counts as zero.
  return d.count() < 0 ? Clock::duration::zero() : std::chrono::duration_cast<Clock::duration>(d);
}

// Whole seconds, rounded up, at least one.
std::chrono::seconds SecondsUntil(Clock::time_point until, Clock::time_point now) {
  // With 1.2 s left the answer is 2, so nobody is told to return too early; a moment already past
  // gives 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return left < std::chrono::seconds(1) ? std::chrono::seconds(1) : left;
}

}  // namespace

async::Task<void> GuessLimits::PruneNow() const {
  // Shared by all GuessLimits objects in the process. Zero lets the first call prune at once.
  static std::atomic<Clock::rep> lastPrune{0};
  const auto now = Clock::now();
  Clock::rep last = lastPrune.load();
  if (now.time_since_epoch().count() - last < std::chrono::duration_cast<Clock::duration>(kPruneEvery).count()) {
    co_return;
  }
  // Of several calls arriving together only the one that stores its time goes on. The time is
  // stored before pruning, so a failed prune also waits a minute.
  if (!lastPrune.compare_exchange_strong(last, now.time_since_epoch().count())) co_return;
  (void)co_await counters_.PruneExpired(now, kPruneBatch);
}

async::Task<errors::Result<std::optional<GuessRefusal>>> GuessLimits::BeginLogin(std::string_view email,
                                                                                 std::string_view client) const {
  co_await PruneNow();
  const auto now = Clock::now();
  const bool pairLimited = auth_->LoginMaxFailures > 0;
  const bool clientLimited = auth_->ClientMaxFailures > 0;
  const repository::GuessCounterKey pair = PairKey(email, client);
  const repository::GuessCounterKey whole = ClientKey("login_client", client);
  std::vector<repository::GuessCounterKey> keys;
  if (pairLimited) keys.push_back(pair);
  if (clientLimited) keys.push_back(whole);
  if (keys.empty()) co_return std::optional<GuessRefusal>{};

  // Locks are looked up before anything is counted, so attempts during a lockout add no hits.
  auto locked = co_await counters_.LockedUntil(keys, now);
  if (!locked) co_return errors::Fail(locked.error());
  if (*locked) co_return GuessRefusal{&rerr::ErrTooManyLoginAttempts, SecondsUntil(**locked, now)};

  const auto window = AsClock(auth_->LoginFailureWindow);
  const auto until = now + AsClock(auth_->LoginLockout);
  std::optional<GuessRefusal> refusal;
  // Both counters take the attempt, and one beyond either limit locks it.
  const std::array counters{std::tuple{&pair, auth_->LoginMaxFailures, pairLimited},
                            std::tuple{&whole, auth_->ClientMaxFailures, clientLimited}};
  for (const auto& [key, max, on] : counters) {
    if (!on) continue;
    auto count = co_await counters_.Hit(*key, now, window);
    if (!count) co_return errors::Fail(count.error());
    if (count->Hits > max) {
      if (auto r = co_await counters_.Lock(*key, until); !r) co_return errors::Fail(r.error());
      utils::telemetry::CountLockout();
      refusal = GuessRefusal{&rerr::ErrTooManyLoginAttempts, SecondsUntil(until, now)};
    }
  }
  // A refused attempt gets no password comparison, so it is taken back. With a limit of 5, the
  // sixth attempt brings Hits to 6, sets the lock and is then uncounted.
  if (refusal) co_await EndLogin(email, client, false, false);
  co_return refusal;
}

async::Task<void> GuessLimits::EndLogin(std::string_view email, std::string_view client, bool wrongCredentials,
                                        bool succeeded) const {
  if (wrongCredentials) co_return;
  if (auth_->LoginMaxFailures > 0) {
    if (succeeded) {
      (void)co_await counters_.Clear(PairKey(email, client));
    } else {
      (void)co_await counters_.Unhit(PairKey(email, client));
    }
  }
  // Even a success takes back just this one attempt: clearing the client's counter would let one
  // good log-in wipe out its failures on other addresses.
  if (auth_->ClientMaxFailures > 0) (void)co_await counters_.Unhit(ClientKey("login_client", client));
}

async::Task<errors::Result<std::optional<GuessRefusal>>> GuessLimits::CountRequest(std::string_view action,
                                                                                   std::string_view client) const {
  if (auth_->RequestLimit <= 0) co_return std::optional<GuessRefusal>{};
  co_await PruneNow();
  const auto now = Clock::now();
  const auto window = AsClock(auth_->LoginFailureWindow);
  auto count = co_await counters_.Hit(ClientKey(action, client), now, window);
  if (!count) co_return errors::Fail(count.error());
  if (count->Hits <= auth_->RequestLimit) co_return std::optional<GuessRefusal>{};
  // For a 15-minute window begun at 12:00, a refusal at 12:10 says 300 seconds.
  co_return GuessRefusal{&rerr::ErrTooManyRequests, SecondsUntil(count->WindowStart + window, now)};
}

}  // namespace service::authService
