// `probe-run` of a plan with three probes of about 200 ms each, beside one shell
// script that runs the same three commands under `bash -c` one after another
// (the processes the run itself starts). Goal: at most 1.4x; the runner's 50 ms
// poll grain is the overhead it is allowed.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"
#include "gates/acceptance/acceptance.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace fs = std::filesystem;

int main() {
  using namespace jiv::bench;
  const fs::path root = fs::path(scratch_dir()) / ("probe-run-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string probe = "sleep 0.2; echo ok";
  std::ofstream(root / "plan.md") << "---\ndone_probes:\n  - " << probe << "\n  - " << probe << "\n  - " << probe
                                  << "\n---\n";
  std::string script;
  for (int i = 0; i < 3; ++i) script += "bash -c 'set -o pipefail 2>/dev/null; " + probe + "'\n";
  int failures = 0;
  const auto stats = time_calls_in_turn(
      {[&] {
         if (jiv::acceptance_evidence::decide_probe_run({"--plan", (root / "plan.md").string(), "--cwd", root.string()})
                 .code != 0)
           ++failures;
       },
       [&] {
         auto child = jiv::bounded_spawn::spawn_bounded("bash", {"-c", script}, root);
         if (!child || child->wait() != 0) ++failures;
       }},
      rounds(10));
  report("probe-run of three 200 ms probes, vs the same commands under bash -c in one script", stats[0], stats[1]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}
