/*
 * Maps a file name to a content type through a fixed table, using only the text after the last dot
 * of the last path segment. The result points at string literals, so it stays valid for the whole
 * run.
 */
#include "mime.h"

#include "text.h"

#include <array>
#include <string>
#include <utility>

namespace web::detail {

std::string_view ContentTypeFor(std::string_view fileName) {
  // The size must follow the number of entries: too small a size does not compile, too large a one
  // leaves empty pairs at the end.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"yaml", "application/yaml"},
  }};
  const auto slash = fileName.find_last_of('/');
  // Drops the directories first, so the dot in "a.d/README" is not taken for an extension.
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  // "name." has nothing after its dot and gets the fallback, while "x.tar.gz" goes on with "gz".
  if (dot == std::string_view::npos || dot + 1 == base.size()) return "application/octet-stream";
  // The table is in lower case, so "A.PNG" has to become "png" to match.
  const std::string ext = ToLowerAscii(base.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace web::detail
