#include "reply_head.h"

#include "http_date.h"
#include "text.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string_view>

namespace web::detail {

namespace {

// The Date header's text changes once a second; each io thread keeps the current one.
std::string_view CurrentHttpDate() {
  // The minimum value matches no real second, so a thread's first call formats the date. Being per
  // thread, the cache needs no lock.
  thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cachedSecond) {
    cached = FormatHttpDate(now);
    cachedSecond = second;
  }
  return cached;
}

bool IsBodyless(int status) { return status < 200 || status == 204 || status == 304; }

enum class Framing : std::uint8_t { kLength, kChunked, kUntilClose };

std::string Head(const Reply& reply, Framing framing, std::uint64_t bodySize, bool keepAlive, unsigned version) {
  const int status = reply.status.value_or(200);
  std::string head;
  std::size_t want = 128;
  for (const auto& [name, value] : reply.headers) want += name.size() + value.size() + 4;
  head.reserve(want);
  // format_int and appends: format_to through a back_inserter costs several times as much here.
  head += "HTTP/1.1 ";
  head += fmt::format_int(status).c_str();
  head += ' ';
  head += ReasonPhrase(status);
  head += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : reply.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
    hasDate = hasDate || EqualsIgnoreCase(name, "Date");
  }
  if (!hasDate) {
    head += "Date: ";
    head += CurrentHttpDate();
    head += "\r\n";
  }
  if (!IsBodyless(status) && framing == Framing::kLength) {
    head += "Content-Length: ";
    head += fmt::format_int(bodySize).c_str();
    head += "\r\n";
  } else if (!IsBodyless(status) && framing == Framing::kChunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

bool BodylessStatus(int status) { return IsBodyless(status); }

std::string FormatHead(const Reply& reply, std::uint64_t bodySize, bool keepAlive, unsigned version) {
  return Head(reply, Framing::kLength, bodySize, keepAlive, version);
}

std::string FormatStreamHead(const Reply& reply, bool chunked, bool keepAlive, unsigned version) {
  return Head(reply, chunked ? Framing::kChunked : Framing::kUntilClose, 0, keepAlive, version);
}

}  // namespace web::detail
