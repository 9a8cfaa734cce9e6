// What a lazily started daemon inherits from the client that starts it: the
// daemon serves every session and outlives that client, so it takes the places
// and settings and none of the test, benchmark, guard or session variables.
#include <map>
#include <set>
#include <string>

#include "daemon_support.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

std::set<std::string> environment_names(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> names;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string entry = raw.substr(start, end - start);
    names.insert(entry.substr(0, entry.find('=')));
    start = end + 1;
  }
  return names;
}

TEST(DaemonEnvironment, ALazilyStartedDaemonTakesNoTestBenchGuardOrSessionVariable) {
  DaemonReaper reaper;
  RunOptions o = daemon_env();  // carries the test owner, JIV_TEST_OWNER_PID and _BIRTH
  const std::map<std::string, std::string> dropped = {
      {"JIV_PROC_ROOT", (tree() / "proc").string()},
      {"JIV_SPAWN_GATE", "0"},
      {"JIV_TEST_HERMETIC", "1"},
      {"JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "0"},
      {"JIV_REGISTRY_ALLOW_ROW_LOSS", "1"},
      {"JIV_BENCH_SCRATCH", (tree() / "bench").string()},
      {"PYTEST_CURRENT_TEST", "x"},
      {"CODEX_THREAD_ID", "thread-1"},
      {"CLAUDE_CODE_SESSION_ID", "session-1"},
      {"JIV_ROUTE_PROVIDER", "zai"},
      {"JIV_NODE", "n1"},
  };
  const std::map<std::string, std::string> kept = {
      {"JIV_CLAUDE_BIN", "/bin/true"},
      {"JIV_AGENTS_NO_STARTUP_RECONCILE", "1"},
      {"SOME_TOOLS_OWN_SETTING", "x"},  // not the programs' own: a harness the daemon starts may read it
  };
  for (const auto& [k, v] : dropped) o.env[k] = v;
  for (const auto& [k, v] : kept) o.env[k] = v;
  auto r = run({bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.err.find("(lazy-starting daemon)"), std::string::npos) << r.err;
  auto pid = lock_pid();
  ASSERT_TRUE(pid && alive(*pid));

  auto names = environment_names(*pid);
  ASSERT_TRUE(names.count("PATH")) << "the daemon's environment was not read";
  for (const char* k : {"JIV_TEST_OWNER_PID", "JIV_TEST_OWNER_BIRTH"}) EXPECT_FALSE(names.count(k)) << k;
  for (const auto& [k, v] : dropped) EXPECT_FALSE(names.count(k)) << k;
  for (const auto& [k, v] : kept) EXPECT_TRUE(names.count(k)) << k;
  for (const char* k : {"HOME", "JIV_AGENTS_HOME", "JIV_STATE_DIR", "JIV_AGENTS_IDLE_EXIT_SECS"})
    EXPECT_TRUE(names.count(k)) << k;
}

}  // namespace
}  // namespace jiv::testing
