/*
 * Passes the arguments after the program name, with stdout and stderr, to Main, and returns its
 * status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/release.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return morvika::maker::Main(args, std::cout, std::cerr);
}
