#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "model/var.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = quarlo::model::parseOptions(argc > 0 ? argv[0] : "quarlo", args, quarlo::model::options(), std::cerr);
  if (status >= 0) return status;
  return 0;
}
