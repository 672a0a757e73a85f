#include "request_reader.h"

#include "request_head.h"

#include <algorithm>
#include <limits>

namespace web::detail {

namespace {

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

Refusal RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return kBodyTooLarge;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return kHeadTooLarge;
  return kBadRequest;
}

RequestReader::RequestReader(const Options& options) : headerLimit(options.headerLimit) {
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(options.bodyLimit);
  // Stop after the head, so that its framing is checked before any of the body is read.
  parser.eager(false);
  parser.on_chunk_header(extensions);
}

int RequestReader::OnHead() {
  const auto& message = parser.get();
  RequestHead head;
  head.version = message.version();
  for (const auto& field : message) {
    ++headerFields;
    if (field.name() == http::field::transfer_encoding) {
      head.transferEncodings.push_back(View(field.value()));
    } else if (field.name() == http::field::content_length) {
      head.hasContentLength = true;
    } else if (field.name() == http::field::host) {
      head.hosts.push_back(View(field.value()));
    }
  }
  keepAlive = message.keep_alive();
  // Usually one read brings the whole request: take all of the body that is buffered at once.
  parser.eager(true);
  return HeadRefusal(head);
}

bool RequestReader::TrailerTooLarge() const {
  std::size_t bytes = headBytes;
  std::size_t index = 0;
  for (const auto& field : parser.get()) {
    if (index++ >= headerFields) bytes += field.name_string().size() + field.value().size() + 4;
  }
  return bytes > headerLimit;
}

std::optional<Refusal> RequestReader::Overlong(const beast::flat_buffer& buffer) const {
  const std::size_t buffered = buffer.size();
  if (!parser.is_header_done()) {
    if (headBytes + buffered > headerLimit) return kHeadTooLarge;
    return std::nullopt;
  }
  if (!parser.chunked()) {
    if (buffered >= buffer.max_size()) return kBadRequest;
    return std::nullopt;
  }
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffered);
  if (data.starts_with("\r\n")) data.remove_prefix(2);  // the end of the previous chunk's data
  const std::size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) {
    if (data.size() > kChunkLineLimit) return kBadRequest;
    return std::nullopt;
  }
  // The parser takes a whole chunk line at once, so a complete line left here is the last
  // chunk's, and what follows it is the trailer.
  if (headBytes + (data.size() - eol - 2) > headerLimit) return kHeadTooLarge;
  return std::nullopt;
}

}  // namespace web::detail
