#include <web/ctx.h>
#include <web/static.h>

#include "ctx_state.h"
#include "file_cache.h"
#include "text.h"

namespace web {

Handler StaticHandler(std::string root, StaticOptions options) {
  // A file comes from the cache or straight from the disk, as the io threads read large files
  // anyway, so it is served without a hop to a worker.
  return [root = std::move(root), options = std::move(options)](Ctx& c) -> async::Task<MaybeError> {
    if (c.Method() != "GET" && c.Method() != "HEAD") co_return co_await c.Next();
    if (options.exact && !c.Wildcard().empty()) co_return co_await c.Next();
    // Decoded once: "%252e" stays the literal name "%2e", never "..".
    const std::string decoded = detail::PercentDecode(c.Wildcard(), false);
    const auto relative = detail::CleanRelativePath(decoded);
    auto& state = c.State();
    auto file = relative ? state.core->files->OpenUnder(root, *relative, options.index) : nullptr;
    if (!file) {
      c.ResetReply();
      co_return co_await c.Next();
    }
    state.reply.body.clear();
    state.reply.file = std::move(file);
    c.SetHeader("Content-Type", state.reply.file->contentType);
    if (!options.cacheControl.empty()) c.SetHeader("Cache-Control", options.cacheControl);
    co_return std::nullopt;
  };
}

}  // namespace web
