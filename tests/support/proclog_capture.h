#pragma once

// Catches what the process log writes while alive (from any thread) instead of standard error.

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class ProclogCapture {
 public:
  ProclogCapture();
  ~ProclogCapture();
  ProclogCapture(const ProclogCapture&) = delete;
  ProclogCapture& operator=(const ProclogCapture&) = delete;

  std::string Text();
  // The entries whose text (after the date-time prefix) starts with "ERROR ".
  std::vector<std::string> Errors();

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace testsupport
