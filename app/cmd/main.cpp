// Process entry: initialise the process-wide objects, read the command line, then run the server.

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
