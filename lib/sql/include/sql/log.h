#pragma once

// The statement error log: one line on standard output for each failed statement (a QueryRow that
// finds no row included), with the caller's source position, the error, the elapsed milliseconds,
// the number of rows and the statement text with its placeholders. Bound values are never written.
// A statement run inside a request names the request's id after the source position.
//
//   2024/05/06 14:03:27 app/langs/langs.cpp:42 record not found [0.412ms] [rows:0] SELECT ... WHERE id = ?

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace sql {

struct StatementFailure {
  std::source_location where;
  const errors::Error* error = nullptr;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t rows = 0;
  std::string_view statement;
};

// The line without its date-time prefix and line end.
std::string FormatFailure(const StatementFailure& failure);

// Writes one line (standard output by default).
void LogFailure(const StatementFailure& failure);

// Where lines go; the sink gets whole lines, line end included. An empty function restores
// standard output. For tests; not safe to call while other threads run statements.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace sql
