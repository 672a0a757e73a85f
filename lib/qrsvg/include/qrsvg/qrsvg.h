#pragma once

// A QR code of a text (libqrencode, error correction level M) drawn as a small SVG document: one
// path of the dark modules inside a quiet zone of four, each module one unit, so that the image
// scales to any size without blurring.

#include <optional>
#include <string>
#include <string_view>

namespace qrsvg {

// The SVG text; nullopt when the text does not fit a QR code (or contains a NUL byte).
std::optional<std::string> Render(std::string_view text);

}  // namespace qrsvg
