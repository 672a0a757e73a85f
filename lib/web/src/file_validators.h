#pragma once

// The request headers a file reply depends on: If-None-Match against the file's entity tag, and
// Accept-Encoding for its gzip copy.

#include <string_view>

namespace web::detail {

// True when `ifNoneMatch` ("*", or a list of entity tags, weak or strong) names `etag`, compared
// weakly (a W/ prefix on either side is ignored). Malformed members never match.
bool EntityTagMatches(std::string_view ifNoneMatch, std::string_view etag);

// True when `acceptEncoding` accepts gzip: "gzip", "x-gzip" or "*" with a quality above zero,
// unless gzip itself is listed with quality zero.
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace web::detail
