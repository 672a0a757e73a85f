// The static path resolver: a request path below a mount is percent-decoded, cleaned and opened
// below the root. Whatever the path, the file opened lies inside the root; the file beside the
// root (reachable by "..", or by the symbolic links that point out) is never opened.

#include "file_cache.h"
#include "file_tree.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::FileTree kTree = fuzz::MakeFileTree();
  static web::detail::FileCache cache;
  const std::string_view wildcard(reinterpret_cast<const char*>(data), size);
  const std::string decoded = web::detail::PercentDecode(wildcard, false);
  const auto relative = web::detail::CleanRelativePath(decoded);
  if (!relative) return 0;
  if (relative->starts_with('/') || relative->find("//") != std::string::npos) std::abort();
  const auto file = cache.OpenUnder(kTree.root, *relative, "index.html");
  if (file && file->data && *file->data == fuzz::kSecret) std::abort();
  return 0;
}
