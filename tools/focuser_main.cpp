// focuser: the driver on the command line, one command per run.
#include <iostream>

#include "tools/cli.h"

int main(int argc, char** argv) {
  return cli::RunFocuserTool(argc, argv, std::cout, std::cerr);
}
