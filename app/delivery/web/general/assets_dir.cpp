/*
 * Chooses the folder of served files by testing candidates in turn. File system errors arrive in
 * an error_code instead of being thrown, so an unreadable candidate simply counts as unsuitable.
 */
#include "delivery/web/general/assets_dir.h"

#include <filesystem>
#include <system_error>

namespace delivery::web::general {
namespace {

namespace fs = std::filesystem;

bool HoldsTheBackOffice(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "public/dist/index.html", ec);
}

std::string Absolute(const fs::path& dir) {
  std::error_code ec;
  // On failure absolute() returns an empty path, hence the fallback to dir below.
  const fs::path absolute = fs::absolute(dir, ec);
  return (ec ? dir : absolute).lexically_normal().string();
}

}  // namespace

std::string AssetsDir(const config::ServerConfig& server, std::string_view executable) {
  if (!server.AssetsDir.empty()) return Absolute(server.AssetsDir);
  const fs::path local = "assets";
  if (HoldsTheBackOffice(local)) return Absolute(local);
  std::error_code ec;
  const fs::path binary = fs::canonical(fs::path(executable), ec);
  if (!ec) {
    // With the links resolved, /opt/x/bin/kelvra gives /opt/x/share/kelvra/assets: one parent_path
    // drops the file name, the other drops bin.
    const fs::path installed = binary.parent_path().parent_path() / "share/kelvra/assets";
    if (HoldsTheBackOffice(installed)) return installed.string();
  }
  return Absolute(local);
}

}  // namespace delivery::web::general
