// Process entry: initialise the process-wide objects, read the command line, then run the server.

#include "cmd/command_line.h"
#include "config/config.h"

int main(int argc, char** argv) {
  // 1. Process initialisation (before the command line, so it also runs for -version).
  config::Init();  // environment and .env first: everything after reads the configuration

  // 2. Command line: -version, -h/-help and bad options end the process here.
  if (auto status = cmd::HandleCommandLine(argc, argv)) return *status;

  // 3. Server.
  return 0;
}
