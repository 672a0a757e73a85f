#pragma once

// A reply whose body is written while it is produced, for a body too large to hold in memory (an
// export of a whole report). The handler does every check that can fail, sets the status and
// headers, and hands a producer to Ctx::Stream; the layer runs the producer after the chain has
// returned, on the connection's io thread, in place of a body:
//
//   c.SetHeader("Content-Disposition", "attachment; filename=\"x.csv\"");
//   return c.Stream("text/csv; charset=utf-8", [cursor = std::move(cursor)](web::BodyWriter& out) mutable
//                                                  -> async::Task<web::MaybeError> { ... });
//
// HTTP/1.1 frames the body in chunks; HTTP/1.0 has no framing and closes after the body. A HEAD
// request gets the head only: the producer never runs. Whatever the producer captures lives
// until its last byte was written or the client has gone (or, when it never runs, until the head
// was written), so that an export's slot is held for the whole download.
//
// A producer that fails (returns an error or throws) after the head has gone cannot change the
// status: the body ends without its last chunk and the connection closes, so the client sees a
// truncated download, never a complete-looking one. The failure is logged.

#include <async/task.h>
#include <errors/error.h>

#include <functional>
#include <optional>
#include <string_view>

namespace web {

class BodyWriter {
 public:
  virtual ~BodyWriter() = default;

  // Adds `bytes` to the body. Small writes are gathered into chunks of about 64 KiB; a full chunk
  // waits until the socket takes it (back-pressure). False once the client is gone or no byte was
  // taken for the write timeout: the producer should stop, and later writes do nothing.
  virtual async::Task<bool> Write(std::string_view bytes) = 0;
};

using StreamProducer = std::move_only_function<async::Task<std::optional<errors::Error>>(BodyWriter&)>;

}  // namespace web
