// The stage check timed whole: a fresh `jiv-agents plugin-install --check
// --stage S --json` on a checkout and a stage of 5,000 tracked files, beside
// its floor, the two git runs it must make (the tree listing of HEAD in the
// checkout, and one hash-object run over the 5,000 staged files), each with its
// output read through a pipe.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "install/plugin_install/testing/bench_git.h"

namespace fs = std::filesystem;

namespace {

// Runs argv with stdin from `in` (-1: none) and reads its stdout through a pipe
// to the end, as any reader of the two git runs must.
void run_drained(const std::vector<std::string>& argv, int in) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  const int pid = jiv::bench::spawn_child(argv, in, p[1]);
  ::close(p[1]);
  char buf[65536];
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  ::close(p[0]);
  int st = 0;
  if (pid > 0) ::waitpid(pid, &st, 0);
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::absolute(scratch_dir()) / "stage-check-bench";
  fs::remove_all(scratch);
  point_home_at((scratch / "home").string());
  ::setenv("JIV_RECLAIM_STATE_ROOT", (scratch / "state").c_str(), 1);
  const fs::path src = scratch / "src";
  const fs::path stage = scratch / "stage";
  const int files = 5000;
  std::string list;
  const std::string body(1024, 'x');
  for (int i = 0; i < files; ++i) {
    const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    for (const fs::path& root : {src, stage}) {
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel, std::ios::binary) << body;
    }
    list += rel + "\n";
  }
  using jiv::plugin_install::testing::bench_git;
  if (bench_git(src, {"init", "-q"}) != 0 || bench_git(src, {"add", "-A"}) != 0 ||
      bench_git(src, {"commit", "-q", "-m", "b"}) != 0) {
    std::fprintf(stderr, "could not make the checkout\n");
    return 1;
  }
  const fs::path paths_file = scratch / "paths.txt";
  std::ofstream(paths_file, std::ios::binary) << list;
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::vector<std::string> check = {agents, "plugin-install", "--check", "--stage", stage.string(),
                                          "--source", src.string(), "--json"};
  if (run_child(check) != 0) {
    std::fprintf(stderr, "the stage did not check fresh\n");
    return 1;
  }
  auto t = time_calls_in_turn(
      {
          [&] { run_child(check); },
          [&] { run_drained({"git", "-C", src.string(), "ls-tree", "-r", "-z", "HEAD"}, -1); },
          [&] {
            int in = ::open(paths_file.c_str(), O_RDONLY | O_CLOEXEC);
            run_drained({"git", "-C", stage.string(), "hash-object", "--stdin-paths"}, in);
            if (in >= 0) ::close(in);
          },
      },
      rounds(15));
  report("plugin-install --check --stage on 5,000 files vs git ls-tree plus one hash-object run (goal <= 1.3x)", t[0],
         plus(t[1], t[2]));
  fs::remove_all(scratch);
  return 0;
}
