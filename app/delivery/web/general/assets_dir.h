#pragma once

#include "config/config.h"

#include <string>
#include <string_view>

namespace delivery::web::general {

// The folder of the served files (it holds public/ and swagger/), looked for in this order:
// ASSETS_DIR when set; "assets" of the working directory when it holds public/dist/index.html;
// share/kelvra/assets beside the folder of `executable` (an installed server: bin/kelvra) when
// that one does; otherwise "assets" of the working directory, as a server always looked there.
// Absolute, so that the start-up line names it plainly.
std::string AssetsDir(const config::ServerConfig& server, std::string_view executable = "/proc/self/exe");

}  // namespace delivery::web::general
