// The jiv-agents-worker program. Its verbs arrive with their own subsystems; until then it
// answers --version and refuses everything else as a usage error.
#include <cstdio>
#include <cstring>

#include "base/version/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("jiv-agents-worker %.*s\n", static_cast<int>(jiv::version::text().size()), jiv::version::text().data());
    return 0;
  }
  std::fprintf(stderr, "usage: jiv-agents-worker --version\n");
  return 2;
}
