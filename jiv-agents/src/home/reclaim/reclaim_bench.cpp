// The tree measure of the reclaim lanes beside a plain recursive lstat walk of the
// same tree, and a dry-run `reclaim` over an empty home beside the fast verb
// `state-root`, each in a fresh process.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"
#include "home/reclaim/reclaim.h"

namespace {

namespace fs = std::filesystem;

uint64_t plain_walk(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  uint64_t total = 0;
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    total += plain_walk(path + "/" + e->d_name);
  }
  ::closedir(d);
  return total;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::path(scratch_dir()) / ("reclaim-bench-" + std::to_string(::getpid()));
  const fs::path tree = scratch / "tree";
  // 100,000 small files, 100 to a directory, two levels deep.
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 100; ++b) {
      fs::path dir = tree / std::to_string(a) / std::to_string(b);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / std::to_string(f)) << "x";
    }
  uint64_t sink = 0;
  auto timed = time_calls_in_turn({[&] { sink += jiv::reclaim::tree_bytes(tree); }, [&] { sink += plain_walk(tree); }}, 7);
  report("reclaim::tree_bytes over 100,000 files vs plain recursive lstat walk", timed[0], timed[1]);

  const fs::path home = scratch / "home";
  fs::create_directories(home / "tmp");
  point_home_at(home.string());
  ::setenv("JIV_RECLAIM_TEMP_ROOT", (home / "tmp").c_str(), 1);
  ::setenv("JIV_RECLAIM_STATE_ROOT", (home / ".jiv").c_str(), 1);
  if (::chdir(home.c_str()) != 0) return 1;
  const std::string agents = bin_dir() + "/jiv-agents";
  auto runs = time_commands({{agents, "reclaim"}, {agents, "state-root"}}, 30);
  report("jiv-agents reclaim (dry run, empty home) vs jiv-agents state-root", runs[0], runs[1]);

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return sink == 0 ? 1 : 0;
}
