#pragma once

#include <functional>

namespace web {
class App;
}

namespace cmd {

// Routes that a test build adds after Setup (the production entry passes none).
using ExtraRoutes = std::function<void(web::App&)>;

// The whole life of the process: initialisation, command line, server. Returns the exit status.
int Main(int argc, char** argv, const ExtraRoutes& extraRoutes = {});

}  // namespace cmd
