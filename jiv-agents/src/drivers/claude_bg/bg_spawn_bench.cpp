// Cost of one background Claude spawn through jiv-agents (the spawn road, the
// supervisor preflight with its attach handshake, `claude --bg`, the session
// lookup, the registry row, the journal and the receipt) beside handing the same
// job to the claude stand-in's supervisor directly with `claude --bg`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

int main() {
  using namespace jiv::bench;
  namespace fs = std::filesystem;
  const std::string bins = fs::absolute(bin_dir()).lexically_normal().string();
  const std::string agents = bins + "/jiv-agents";
  const std::string claude = fs::path(bins + "/../fakes/bin/claude").lexically_normal().string();
  const std::string scratch = fs::absolute(scratch_dir()).string() + "/bg_spawn_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home/work'").c_str());
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_CLAUDE_DAEMON_DIR", (scratch + "/d").c_str(), 1);
  setenv("JIV_SPAWN_GATE", "0", 1);
  setenv("CI", "1", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "CLAUDECODE",
                        "JIV_AGENT_SELF", "JIV_CONFIG", "JIV_BIN", "JIV_PY", "CLAUDE_CONFIG_DIR"})
    unsetenv(v);
  // The stand-in under the scratch directory is a test fixture, so the birth guard
  // asks once whether a supervisor runs and starts none.
  const std::string fixture = scratch + "/bin/claude";
  fs::create_directories(scratch + "/bin");
  fs::copy_file(claude, fixture);
  setenv("JIV_CLAUDE_BIN", fixture.c_str(), 1);
  setenv("JIV_TEST_HERMETIC", "1", 1);
  if (::chdir((home + "/work").c_str()) != 0) return 1;

  pid_t sup = ::fork();
  if (sup == 0) {
    ::execl(fixture.c_str(), "claude", "daemon", "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1000 && !fs::exists(scratch + "/d/roster.json"); ++i) ::usleep(10000);
  auto finish = [&](int rc) {
    jiv::bench::end_child(sup, SIGKILL);
    std::system(("rm -rf '" + scratch + "'").c_str());
    return rc;
  };

  int n = 0;
  auto spawn_one = [&] {
    const std::string cmd =
        "'" + agents + "' spawn w" + std::to_string(n++) + " -H claude --substrate thread --here hi >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_bg_spawn: a spawn failed\n");
  };
  // A spawn that fails would time the refusal, not the spawn: prove one first.
  const std::string probe = "'" + agents + "' spawn probe -H claude --substrate thread --here hi >/dev/null 2>&1";
  if (int rc = std::system(probe.c_str()); rc != 0) {
    std::fprintf(stderr, "bench_bg_spawn: a background spawn failed (status %d)\n", rc);
    return finish(1);
  }
  auto through = time_calls(spawn_one, 20);
  auto direct_one = [&] {
    const std::string cmd = "'" + fixture + "' --bg --name d" + std::to_string(n++) + " -- hi >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_bg_spawn: a direct launch failed\n");
  };
  auto direct = time_calls(direct_one, 20);
  report("background claude spawn through jiv-agents vs claude --bg run directly", through, direct);
  // The spawn road through the supervisor preflight up to the driver's name check,
  // before any child starts: the fixed cost the background spawn adds the launch to.
  auto road = time_command({agents, "spawn", "0123abcd", "-H", "claude", "--substrate", "thread", "--here", "hi"}, 20);
  report_one("fixed start-up: the background spawn road with its preflight, to the name check (a refused name)", road);
  report("background spawn vs claude --bg plus the spawn road", through, plus(direct, road));
  return finish(0);
}
