#pragma once

// The counters of the limits on guessing (kelvra_guess_counters), kept in the database so that
// every instance behind a balancer counts together. A counter is one (scope, subject) row with a
// fixed window that starts at its first hit, and an optional lock. Each row carries the time after
// which it means nothing any more, so old rows are pruned through an index. The server creates
// the table itself. Errors come as the database layer gives them.

#include "db/repo_handle.h"
#include "model/customer.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/queryer.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace repository {

struct GuessCounterKey {
  std::string Scope;    // what is counted: "login_pair", "login_client", "register", ...
  std::string Subject;  // whose: a digest of the address, or of the address and the client
};

struct GuessCount {
  std::int64_t Hits = 0;
  model::TimePoint WindowStart{};
};

class GuessCounterRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit GuessCounterRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}

  async::Task<errors::Result<void>> Migrate() const;

  // The latest lock of any of `keys` that lasts beyond `now`.
  async::Task<errors::Result<std::optional<model::TimePoint>>> LockedUntil(const std::vector<GuessCounterKey>& keys,
                                                                           model::TimePoint now) const;
  // Counts one hit, in a window of `window` that a hit after its end, or after the end of the
  // counter's lock, starts anew; the count as this hit left it (racing hits are all counted, each
  // sees its own count).
  async::Task<errors::Result<GuessCount>> Hit(const GuessCounterKey& key, model::TimePoint now,
                                              model::TimePoint::duration window) const;
  // Takes one hit back (never below zero).
  async::Task<errors::Result<void>> Unhit(const GuessCounterKey& key) const;
  // Locks the counter until `until` (an earlier time never shortens a lock).
  async::Task<errors::Result<void>> Lock(const GuessCounterKey& key, model::TimePoint until) const;
  async::Task<errors::Result<void>> Clear(const GuessCounterKey& key) const;
  // Deletes up to `limit` rows that mean nothing after `now`, oldest first; the number deleted.
  async::Task<errors::Result<std::uint64_t>> PruneExpired(model::TimePoint now, std::uint64_t limit) const;

 private:
  // Runs a statement for its effect.
  async::Task<errors::Result<void>> Run(std::string_view sqlText, sql::Params params) const;

  db::RepoHandle db_;
};

}  // namespace repository
