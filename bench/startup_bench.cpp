// Start-up cost of a jiv-agents verb beside a trivial process.
#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  auto trivial = time_command({"/bin/true"}, 200);
  auto version = time_command({bin_dir() + "/jiv-agents", "--version"}, 200);
  report("jiv-agents --version vs /bin/true", version, trivial);
  return 0;
}
