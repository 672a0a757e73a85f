/*
 * Collects log lines in a string through a sink that holds `this`, which the destructor therefore
 * replaces with an empty one.
 */
#include "support/proclog_capture.h"

#include <proclog/proclog.h>

#include <sstream>

namespace testsupport {

ProclogCapture::ProclogCapture() {
  proclog::SetSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    text_ += line;
  });
}

ProclogCapture::~ProclogCapture() { proclog::SetSink({}); }

std::string ProclogCapture::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> ProclogCapture::Errors() {
  std::vector<std::string> out;
  std::istringstream in(Text());
  // "2024/05/06 14:03:27 " is 20 characters.
  for (std::string line; std::getline(in, line);) {
    // The size test comes first because compare throws when its start lies past the end of the
    // line.
    if (line.size() > 20 && line.compare(20, 6, "ERROR ") == 0) out.push_back(line.substr(20));
  }
  return out;
}

}  // namespace testsupport
