/*
 * Passes the arguments after the program name and the standard streams to runMain, and returns its
 * exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tq::Console console{std::cout, std::cerr, STDIN_FILENO};
  const int status = tq::runMain(args, console);
  std::cout.flush();
  return status;
}
