#pragma once

// What the server's units share: the short names for Asio and Beast, and the words for a failure
// that escaped.

#include <utility>  // before Asio on g++ 12

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <proclog/proclog.h>

#include <chrono>
#include <exception>
#include <string>

namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

const auto kUseAwaitable = net::use_awaitable;

std::string ExceptionText(const std::exception_ptr& failure);

// Completion of a spawned coroutine: a failure is logged, never rethrown into the io loop.
inline auto LogEscaped(std::string what) {
  return [what = std::move(what)](const std::exception_ptr& failure) {
    if (failure) proclog::Error("web: " + what + " failed", {{"error", ExceptionText(failure)}});
  };
}

}  // namespace web::detail
