/*
 * Turns a text into a string of SVG: libqrencode makes the module matrix, and one loop over it
 * writes a unit square per dark module into a single path.
 */
#include "qrsvg/qrsvg.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <iterator>
#include <memory>

namespace qrsvg {

namespace {

constexpr int kQuietZone = 4;

}  // namespace

std::optional<std::string> Render(std::string_view text) {
  // The library takes a C string, so a NUL would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(text);
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M),
                                                             &QRcode_free);
  if (!code) return std::nullopt;
  const int width = code->width;
  // The smallest symbol has 21 modules a side: 21 + 2 * 4 = 29 units, drawn 116 pixels wide.
  const int size = width + 2 * kQuietZone;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of a module is its colour; the others say what part of the symbol it is.
      if ((code->data[y * width + x] & 1U) != 0)
        fmt::format_to(std::back_inserter(path), "M{} {}h1v1h-1z", x + kQuietZone, y + kQuietZone);
    }
  }
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" width="{1}" height="{1}" shape-rendering="crispEdges">)"
      R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d="{2}"/></svg>)",
      size, size * 4, path);
}

}  // namespace qrsvg
