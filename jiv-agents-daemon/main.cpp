// The jiv-agents-daemon program: the long-running supervisor of the agent fleet.
#include <cstdio>
#include <cstdlib>

#include "daemon/core/entry.h"

int main(int argc, char** argv) {
  int code = jiv::daemon::main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Work the runtime abandoned at shutdown must not run on during static teardown.
  std::_Exit(code);
}
