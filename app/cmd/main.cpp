// Process entry. The steps (process initialisation, command line, server) live in cmd::Main in
// app/cmd/process.cpp, so that test servers built from tests/fixtures run exactly the same start-up.

#include "cmd/process.h"

int main(int argc, char** argv) { return cmd::Main(argc, argv); }
