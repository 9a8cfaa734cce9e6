// The stage rebuild every harness install pays, timed whole: a fresh
// `jiv-agents plugin-install --stage-only` on a checkout of 5,000 tracked
// files of 1 KiB, beside its floor, the file listing it must ask git for plus
// a copy of the same files into an empty directory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "install/plugin_install/testing/bench_git.h"

namespace fs = std::filesystem;

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "plugin-stage-bench";
  fs::remove_all(scratch);
  point_home_at((scratch / "home").string());
  ::setenv("JIV_RECLAIM_STATE_ROOT", (scratch / "state").c_str(), 1);
  ::setenv("JIV_HOME", (scratch / "jivhome").c_str(), 1);
  const fs::path src = scratch / "src";
  const int files = 5000;
  std::vector<std::string> names;
  const std::string body(1024, 'x');
  for (int i = 0; i < files; ++i) {
    const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    fs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel, std::ios::binary) << body;
    names.push_back(rel);
  }
  using jiv::plugin_install::testing::bench_git;
  if (bench_git(src, {"init", "-q"}) != 0 || bench_git(src, {"add", "-A"}) != 0 ||
      bench_git(src, {"commit", "-q", "-m", "b"}) != 0) {
    std::fprintf(stderr, "could not make the checkout\n");
    return 1;
  }
  const std::string agents = bin_dir() + "/jiv-agents";
  int copy_round = 0;
  auto t = time_calls_in_turn(
      {
          [&] { run_child({agents, "plugin-install", "--stage-only", "--source", src.string()}); },
          [&] { run_child({"git", "-C", src.string(), "ls-files", "-z", "-co", "--exclude-standard"}); },
          [&] {
            const fs::path to = scratch / ("copy-" + std::to_string(copy_round++));
            for (const auto& rel : names) {
              fs::create_directories((to / rel).parent_path());
              fs::copy_file(src / rel, to / rel);
            }
          },
      },
      rounds(15));
  if (!fs::exists(scratch / "state/plugin-stage/jiv/d0/f0")) {
    std::fprintf(stderr, "the stage was not built\n");
    return 1;
  }
  report("plugin-install --stage-only on 5,000 files vs git ls-files plus a copy of the files (goal <= 1.5x)", t[0],
         plus(t[1], t[2]));
  fs::remove_all(scratch);
  return 0;
}
