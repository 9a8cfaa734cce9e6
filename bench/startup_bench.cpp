// Start-up cost of each program beside a trivial process: its cheapest run
// (the version word), from fork to exit, with the page faults it took. The runs
// are taken in turn, so a change in the machine's load does not fall on one of
// them alone; growth in a program's static set-up or in what its start touches
// shows here first.
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  const std::string bin = bin_dir();
  const std::vector<std::vector<std::string>> runs = {{"/bin/true"},
                                                      {bin + "/jiv-agents", "--version"},
                                                      {bin + "/jiv", "version"},
                                                      {bin + "/jiv-agents-daemon", "--version"},
                                                      {bin + "/jiv-agents-worker", "--version"}};
  auto in_turn = time_commands(runs, 200);
  const Stats& trivial = in_turn[0];
  report("jiv-agents --version vs /bin/true", in_turn[1], trivial);
  report_faults("jiv-agents --version page faults vs /bin/true", in_turn[1], trivial);
  report("jiv version vs /bin/true", in_turn[2], trivial);
  report_faults("jiv version page faults vs /bin/true", in_turn[2], trivial);
  report("jiv-agents-daemon --version vs /bin/true", in_turn[3], trivial);
  report_faults("jiv-agents-daemon --version page faults vs /bin/true", in_turn[3], trivial);
  report("jiv-agents-worker --version vs /bin/true", in_turn[4], trivial);
  report_faults("jiv-agents-worker --version page faults vs /bin/true", in_turn[4], trivial);
  return 0;
}
