// The fast-forward check of a clean checkout of 5,000 files, beside a shell
// script that runs the same eight git commands one after another (the fetch, the
// origin HEAD, the counts, the incoming diff, the log, the branch head, the HEAD
// branch and the status): the check's own work past them is parsing their output.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "pr_watch/canonical_check/canonical_check.h"

namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "canonical-check-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "seed");
  point_home_at((scratch / "home").string());
  const std::string seed = (scratch / "seed").string(), origin = (scratch / "origin.git").string(),
                    canon = (scratch / "canon").string();
  for (int i = 0; i < 5000; ++i) {
    fs::create_directories(scratch / "seed" / ("d" + std::to_string(i / 100)));
    std::ofstream(scratch / "seed" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt")) << i;
  }
  const std::string q = "-c user.email=b@b -c user.name=b";
  if (sh("git -C " + seed + " init -q -b main && git -C " + seed + " add -A && git -C " + seed + " " + q +
         " commit -qm seed && git init -q --bare -b main " + origin + " && git -C " + seed + " push -q " + origin +
         " main && git clone -q " + origin + " " + canon) != 0) {
    std::fprintf(stderr, "canonical-check bench: cannot make the checkout\n");
    return 1;
  }
  const fs::path script = scratch / "eight.sh";
  std::ofstream(script) << "set +e\nC=" << canon
                        << "\ngit -C $C fetch --quiet origin\n"
                           "git -C $C symbolic-ref --short refs/remotes/origin/HEAD >/dev/null\n"
                           "git -C $C rev-list --left-right --count main...origin/main >/dev/null\n"
                           "git -C $C diff --name-only --no-renames main...origin/main >/dev/null\n"
                           "git -C $C --no-pager log '--format=%h %s' origin/main..main >/dev/null\n"
                           "git -C $C rev-parse main >/dev/null\n"
                           "git -C $C symbolic-ref --quiet --short HEAD >/dev/null\n"
                           "git -C $C status --porcelain >/dev/null\n";
  const nlohmann::json payload = {{"canonical", canon}, {"fetch", true}};
  auto subject = [&] { (void)jiv::canonical_check::build_answer(payload); };
  auto floor = [&] { (void)sh("/bin/sh " + script.string()); };
  auto t = time_calls_in_turn({subject, floor}, rounds(20));
  report("canonical check of a clean 5,000-file checkout vs the same eight git commands from sh (goal <= 1.2x)", t[0],
         t[1]);
  fs::remove_all(scratch);
  return 0;
}
