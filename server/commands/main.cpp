#include <iostream>

#include "server/commands/commands.hpp"

int main(int argc, char** argv) {
  return quarlo::server::runCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
