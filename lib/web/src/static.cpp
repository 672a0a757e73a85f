#include <web/ctx.h>
#include <web/static.h>

#include "ctx_state.h"
#include "file_cache.h"
#include "file_validators.h"
#include "text.h"

namespace web {

Handler StaticHandler(std::string root, StaticOptions options) {
  // A file comes from the cache or straight from the disk, as the io threads read large files
  // anyway, so it is served without a hop to a worker.
  return [root = std::move(root), options = std::move(options)](Ctx& c) -> async::Task<MaybeError> {
    if (c.Method() != "GET" && c.Method() != "HEAD") co_return co_await c.Next();
    if (options.exact && !c.Wildcard().empty()) co_return co_await c.Next();
    // Decoded once: "%252e" stays the literal name "%2e", never "..".
    const std::string decoded = options.anyPath ? std::string() : detail::PercentDecode(c.Wildcard(), false);
    const auto relative = detail::CleanRelativePath(decoded);
    auto& state = c.State();
    auto& files = *state.core->files;
    auto file = relative ? files.OpenUnder(root, *relative, options.index) : nullptr;
    if (!file) {
      c.ResetReply();
      co_return co_await c.Next();
    }
    const std::string contentType = file->contentType;
    if (options.precompressed) {
      auto packed = files.OpenSibling(root, *file, ".gz");
      if (packed && packed->modifiedNs >= file->modifiedNs) {
        c.SetHeader("Vary", "Accept-Encoding");
        if (detail::AcceptsGzip(c.Header("Accept-Encoding"))) {
          c.SetHeader("Content-Encoding", "gzip");
          file = std::move(packed);
        }
      }
    }
    c.SetHeader("Content-Type", contentType);
    if (!options.cacheControl.empty()) c.SetHeader("Cache-Control", options.cacheControl);
    if (contentType.starts_with("text/html")) {
      for (const auto& [name, value] : options.htmlHeaders) c.SetHeader(name, value);
    }
    state.reply.body.clear();
    if (options.revalidate) {
      c.SetHeader("ETag", file->etag);
      if (detail::EntityTagMatches(c.Header("If-None-Match"), file->etag)) {
        state.reply.file.reset();
        c.Status(304);
        co_return std::nullopt;
      }
    }
    state.reply.file = std::move(file);
    co_return std::nullopt;
  };
}

}  // namespace web
