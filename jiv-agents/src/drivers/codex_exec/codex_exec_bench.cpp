// Cost of one headless Codex turn through the runner (command line, sandbox
// grants, identity environment, the child in its own group, the teed event
// stream and the reap) beside running the codex stand-in directly with the same
// command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "drivers/codex_exec/codex_argv.h"
#include "drivers/codex_exec/codex_exec.h"

int main() {
  using namespace jiv::bench;
  namespace fs = std::filesystem;
  const std::string bins = fs::absolute(bin_dir()).lexically_normal().string();
  const std::string codex = fs::path(bins + "/../fakes/bin/codex").lexically_normal().string();
  const std::string scratch = fs::absolute(scratch_dir()).string() + "/codex_exec_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home/work'").c_str());
  const std::string home = scratch + "/home";
  setenv("HOME", home.c_str(), 1);
  setenv("JIV_STATE_DIR", (home + "/.jiv").c_str(), 1);
  setenv("JIV_AGENTS_HOME", (home + "/.jiv/agents").c_str(), 1);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_CODEX_BIN", codex.c_str(), 1);
  setenv("JIV_CODEX_VERSION", "0.150.0", 1);
  setenv("JIV_BIN", (scratch + "/no-jiv").c_str(), 1);
  for (const char* v : {"JIV_WORKER_ADD_DIRS", "UV_CACHE_DIR", "XDG_CACHE_HOME", "CODEX_HOME"}) unsetenv(v);
  const fs::path work = home + "/work";
  const fs::path log = scratch + "/out.jsonl";

  // A run that fails would time the refusal, not the turn: prove one first.
  auto first =
      jiv::codex_ask::codex_create(work, "hi", "jiv", false, log, std::chrono::seconds(60), "w", {}, {}, {}, {});
  if (!std::holds_alternative<jiv::codex_ask::CodexRun>(first)) {
    std::fprintf(stderr, "bench_codex_exec: a headless run failed: %s\n",
                 std::get<jiv::codex_ask::CodexAskError>(first).message().c_str());
    return 1;
  }
  auto through = time_calls(
      [&] {
        (void)jiv::codex_ask::codex_create(work, "hi", "jiv", false, log, std::chrono::seconds(60), "w", {}, {}, {},
                                           {});
      },
      40);
  auto argv = jiv::codex_ask::build_argv_create(work, "[from: jiv]\n\nhi", false, {}, {}, {}, {});
  argv.front() = codex;
  auto direct = time_command(argv, 40);
  report("headless codex exec run through the driver vs the stand-in run directly", through, direct);
  // What the turn must start besides the stand-in: the sandbox grants ask git for
  // the checkout's common directory, a process of its own on every turn.
  std::string git_program = "/usr/bin/git";
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/git").c_str(), X_OK) == 0) {
      git_program = std::string(dir) + "/git";
      break;
    }
  auto git = time_command({git_program, "-C", work.string(), "rev-parse", "--path-format=absolute",
                           "--git-common-dir"},
                          40);
  report_one("floor: the git lookup of the sandbox grants", git);
  report("headless codex exec run through the driver vs the stand-in plus the git lookup", through, plus(direct, git));
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
