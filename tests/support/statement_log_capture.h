/*
 * Installs a sink in the sql log on construction, copies each line into a vector under a mutex,
 * and sets an empty sink on destruction.
 */
#pragma once

// Collects the statement log of lib/sql while alive.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sql/log.h"

namespace testsupport {

class StatementLogCapture {
 public:
  StatementLogCapture() {
    sql::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // An earlier sink is not put back, so captures cannot be nested.
  ~StatementLogCapture() { sql::SetLogSink({}); }
  StatementLogCapture(const StatementLogCapture&) = delete;
  StatementLogCapture& operator=(const StatementLogCapture&) = delete;

  // Returns a copy, so the caller can inspect it while further statements are logged.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
