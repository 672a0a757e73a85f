#pragma once

// Reading one request off a connection's buffer: Beast's parser with the layer's own limits, and
// the refusals it ends in.

#include "io_support.h"

#include <web/app.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace web::detail {

// Chunk extensions carry nothing we use: a request may have this many bytes of them in all.
constexpr std::size_t kChunkExtensionLimit = 4 * 1024;
// A chunk-size line: the size in hex, the extensions, a little white space.
constexpr std::size_t kChunkLineLimit = kChunkExtensionLimit + 64;

// A refusal of the layer's own: the status and the error text the error handler gets.
struct Refusal {
  int status;
  std::string_view text;
};
constexpr Refusal kBadRequest{400, "Bad Request"};
constexpr Refusal kBodyTooLarge{413, "Request Entity Too Large"};
constexpr Refusal kHeadTooLarge{431, "Request Header Fields Too Large"};
constexpr Refusal kNotImplemented{501, "Not Implemented"};

Refusal RefusalFor(const beast::error_code& ec);

enum class ReadOutcome { kRequest, kRefused, kGone };

// Counts the chunk extensions of one request, which the parser hands over line by line.
struct ExtensionCounter {
  std::size_t total = 0;
  void operator()(std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
    total += extensions.size();
    if (total > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
  }
};

// One request being read: the parser, and what the checks on it need to know.
struct RequestReader {
  explicit RequestReader(const Options& options);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  ReadOutcome Refuse(Refusal r) {
    refusal = r;
    return ReadOutcome::kRefused;
  }

  // Once the head is parsed: 0, or the status to refuse the request with.
  int OnHead();

  // Trailer fields count toward the head limit.
  bool TrailerTooLarge() const;

  // For bytes buffered and not taken by the parser: the refusal when they can never become an
  // acceptable request (a head past the limit, a chunk line past the extension allowance, a
  // trailer past the head limit).
  std::optional<Refusal> Overlong(const beast::flat_buffer& buffer) const;

  const std::size_t headerLimit;
  ExtensionCounter extensions;  // before the parser, which refers to it
  http::request_parser<http::string_body> parser;
  std::size_t headBytes = 0;     // the request line and header fields
  std::size_t headerFields = 0;  // fields of the head; any after them came in the trailer
  bool keepAlive = false;
  Refusal refusal = kBadRequest;
};

}  // namespace web::detail
