#pragma once

// A pool of connections to a MariaDB or MySQL server, safe for any number of threads.
//
// Every statement is a server-side prepared statement with bound parameters, prepared once per
// connection and reused. Connections use utf8mb4, no TLS, and the process's local UTC offset as
// their time zone, so NOW() and DATETIME values agree with the process's wall clock.
//
// Limits (shared with an AsyncPool opened Beside it): at most MaxOpenConns connections at once
// (callers wait for a free one), at most MaxIdleConns kept idle (the blocking pool closes one
// beyond it when it is released; the awaitable pool's loops once it has stayed idle for a
// second), each retired ConnMaxLifetime after it was opened. A connection that
// failed or was closed by the server is dropped and replaced on demand, so the pool outlives a
// server restart. Failed statements are written to the statement log (see log.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "sql/errors.h"
#include "sql/queryer.h"
#include "sql/tx.h"

namespace sql {

struct Options {
  std::string host;  // name or address, always reached over TCP
  std::int64_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::chrono::seconds connectTimeout{10};
  // Zero: no limit on how long a statement's reply may take.
  std::chrono::seconds readTimeout{0};
  std::chrono::seconds writeTimeout{0};
};

struct PoolStats {
  std::int64_t maxOpen = 0;  // 0: no limit
  std::int64_t maxIdle = 0;
  std::chrono::nanoseconds maxLifetime{0};  // 0: forever
  std::int64_t open = 0;                    // in use, idle, or being opened
  std::int64_t inUse = 0;
  std::int64_t idle = 0;
  std::int64_t waiting = 0;     // callers waiting for a connection now
  std::uint64_t waitCount = 0;  // callers that had to wait for a connection
  std::uint64_t maxIdleClosed = 0;  // beyond the idle limit, or a lowered open limit
  std::uint64_t maxLifetimeClosed = 0;
  std::uint64_t opened = 0;  // every connection opened, the first one included
  std::uint64_t brokenClosed = 0;
  std::uint64_t shutdownClosed = 0;
  std::uint64_t movedBetweenLoops = 0;  // awaitable connections handed to a caller on another loop
};

class Pool final : public Queryer {
 public:
  // Connects once and asks the server for its version, so a wrong address, login or database
  // fails here with the driver's error text. The connection is kept as the first idle one.
  // Defaults: 2 idle, no open limit, no lifetime.
  static errors::Result<Pool> Open(const Options& options);

  // Copies share the same pool.
  Pool(const Pool&) = default;
  Pool& operator=(const Pool&) = default;
  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&&) noexcept = default;
  ~Pool() override = default;

  // Zero or negative keeps no idle connection; lowered to the open limit when that is smaller.
  void SetMaxIdleConns(std::int64_t n);
  // Zero or negative: no limit. Lowers the idle limit when it is larger.
  void SetMaxOpenConns(std::int64_t n);
  // Zero or negative: connections live forever.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  errors::Result<Tx> Begin(std::source_location loc = std::source_location::current());
  // Checks that a connection can be had and answers.
  errors::Result<void> Ping(std::source_location loc = std::source_location::current());

  PoolStats Stats() const;
  // As the server reported it when the pool was opened.
  const std::string& ServerVersion() const;

 protected:
  errors::Result<Outcome> Run(std::string_view sqlText, const Params& params) override;

 private:
  friend class AsyncPool;  // opens beside it, on its budget
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace sql
