/*
 * Builds each log entry as one string and hands it over whole. Error formats the message,
 * attributes and ambient request id, Print adds the time and line end, and WriteLine delivers the
 * result. One mutex guards both the sink and the writing, so entries of different threads do not
 * mix.
 */
#include "proclog/proclog.h"

#include <textquote/textquote.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace proclog {
namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> currentSink;

void WriteLine(std::string_view line) {
  std::lock_guard lock(sinkMutex);
  if (currentSink) {
    // Runs under the lock, so a sink that logs or calls SetSink would deadlock.
    currentSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

bool NeedsQuoting(std::string_view v) {
  // An empty value is written as a quoted empty string, so that the key does not seem to lack one.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void Print(std::string_view text) {
  std::string line = Prefix();
  line += text;
  // Text that brings its own line feed gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteLine(line);
}

std::string FormatError(std::string_view message, std::initializer_list<Attr> attrs) {
  std::string out = "ERROR ";
  out += message;
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += '=';
    if (NeedsQuoting(value)) {
      out += textquote::Quote(value);
    } else {
      out += value;
    }
  }
  if (const std::string_view id = CurrentRequestID(); !id.empty()) {
    out += " request_id=";
    out += id;
  }
  return out;
}

std::string_view CurrentRequestID() { return async::Ambient(); }

void Error(std::string_view message, std::initializer_list<Attr> attrs) { Print(FormatError(message, attrs)); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMutex);
  currentSink = std::move(sink);
}

}  // namespace proclog
