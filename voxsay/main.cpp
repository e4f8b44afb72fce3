// voxsay: speaks text through the Quillen voice service.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "voxsay/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quillen::voxsay::runTool(args, quillen::voxsay::environmentSnapshot());
  // The interrupt watcher may still be running: end without unwinding it.
  std::fflush(nullptr);
  std::_Exit(status);
}
