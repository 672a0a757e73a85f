#pragma once

// Serving files from a directory.
//
// A mount answers GET and HEAD only (other methods pass on with c.Next()). The request path below
// the mount is percent-decoded once and names a file below the root; it can never leave the root:
// ".." segments, back-slashes, NUL bytes and symbolic links that resolve outside the root are
// simply not found. A directory is answered with its index file; there are no listings and no
// ranges (Range is ignored: always 200 and the whole file). Compression is only ever a copy made
// beforehand (options.precompressed). The content type follows the extension. Files come from an open-file cache with a
// 10-second lifetime. When the file is not found (or not readable), the mount resets the reply (Ctx::ResetReply) and
// passes the request on with c.Next().

#include <web/handler.h>

#include <string>
#include <utility>
#include <vector>

namespace web {

struct StaticOptions {
  // Sent as Cache-Control with every found file; empty: no Cache-Control header.
  std::string cacheControl{};
  // The file answered for a directory.
  std::string index = "index.html";
  // Answer only the mount path itself, with the root's index file; Router::Static then registers
  // the literal path instead of path + "/*".
  bool exact = false;
  // Answer every path below the mount with the root's index file (a single-page application's
  // fall-back, whose routes live in the browser).
  bool anyPath = false;
  // Send an ETag (the file's size and modification time) and answer a request whose
  // If-None-Match names it with 304 and no body.
  bool revalidate = false;
  // Serve NAME.gz instead of NAME, with Content-Encoding: gzip, when the request accepts gzip and
  // the copy exists inside the root and is not older than NAME; such files carry
  // Vary: Accept-Encoding whichever form is sent.
  bool precompressed = false;
  // Added to every reply whose file is HTML (security headers of pages).
  std::vector<std::pair<std::string, std::string>> htmlHeaders{};
};

// The handler behind Router::Static, for use as one of several handlers of a route. It serves
// the file named by c.Wildcard() (the index file when the route pattern has no '*', or with
// options.exact). Awaitable: behind awaitable middleware it runs on the io thread.
Handler StaticHandler(std::string root, StaticOptions options = {});

}  // namespace web
