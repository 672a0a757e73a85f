#pragma once

#include <string_view>

namespace web::detail {

// The content type for a file name by its extension (letter case ignored);
// "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view fileName);

}  // namespace web::detail
