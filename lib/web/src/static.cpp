#include <web/ctx.h>
#include <web/static.h>

#include "ctx_state.h"
#include "file_cache.h"
#include "text.h"

namespace web {

Handler StaticHandler(std::string root, StaticOptions options) {
  return [root = std::move(root), options = std::move(options)](Ctx& c) -> MaybeError {
    if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
    if (options.exact && !c.Wildcard().empty()) return c.Next();
    // Decoded once: "%252e" stays the literal name "%2e", never "..".
    const std::string decoded = detail::PercentDecode(c.Wildcard(), false);
    const auto relative = detail::CleanRelativePath(decoded);
    auto& state = c.State();
    auto file = relative ? state.core->files->OpenUnder(root, *relative, options.index) : nullptr;
    if (!file) {
      c.ResetReply();
      return c.Next();
    }
    state.reply.body.clear();
    state.reply.file = std::move(file);
    c.SetHeader("Content-Type", state.reply.file->contentType);
    if (!options.cacheControl.empty()) c.SetHeader("Cache-Control", options.cacheControl);
    return std::nullopt;
  };
}

}  // namespace web
