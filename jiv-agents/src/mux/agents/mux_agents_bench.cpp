// The agents side of the mux server: refreshing the spawn journal after one
// appended line of a 1,000,000-line journal beside reading it whole, and a
// captured child command beside a bare posix_spawn of the same program.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"
#include "mux/agents/child_run.h"
#include "mux/agents/spawn_journal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace jiv;
using namespace jiv::bench;
namespace sj = jiv::mux_agents::spawn_journal;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_mux_agents: %s\n", why.c_str());
  std::exit(1);
}

std::string line_of(uint64_t i) {
  // One line in a hundred is a spawn the journal reads; the rest are other traffic.
  if (i % 100 == 0)
    return R"({"ts":"2026-01-01T00:00:00Z","type":"agent_spawned","source":"agents","data":{"name":"w)" +
           std::to_string(i) + R"(","substrate":"pane","harness_session_id":"s)" + std::to_string(i) +
           R"(","provider":"codex","cwd":"/p"}})" "\n";
  return R"({"ts":"2026-01-01T00:00:00Z","type":"tool_use","source":"hook","data":{"n":)" + std::to_string(i) + "}}\n";
}

void journal_refresh(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path journal = dir / "events.jsonl";
  {
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    for (uint64_t i = 0; i < 1'000'000; ++i) out << line_of(i);
  }
  sj::JournalCache cache;
  cache.rescan(journal);
  uint64_t next = 1'000'000;
  const Stats appended = time_calls(
      [&] {
        {
          std::ofstream out(journal, std::ios::binary | std::ios::app);
          out << line_of(next++);
        }
        if (!cache.refresh()) fail("an appended line was not read");
      },
      200);
  if (cache.journal().spawned.size() != 10'000 + 2) fail("the appended spawns were not all read");
  const Stats full = time_calls(
      [&] {
        if (sj::scan_journal_at(journal).spawned.size() != cache.journal().spawned.size())
          fail("a full read disagrees with the refreshed cache");
      },
      5);
  report("spawn journal refresh after one appended line (1,000,000 lines) vs reading it whole (goal <= 0.01x)",
         appended, full);
}

void child_command() {
  const std::vector<std::string> argv = {"/bin/true"};
  auto timed = time_calls_in_turn(
      {[&] {
         const auto run = mux_agents::dispatch_launch::run_jiv_captured_full(
             std::chrono::seconds(10), std::chrono::steady_clock::now() + std::chrono::seconds(10), argv);
         if (!run || !run->success) fail("the captured child failed");
       },
       [&] {
         pid_t pid = -1;
         char* args[] = {const_cast<char*>("/bin/true"), nullptr};
         if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) fail("posix_spawn failed");
         int status = 0;
         ::waitpid(pid, &status, 0);
       }},
      200);
  report("captured child command vs posix_spawn of /bin/true (goal <= 2x)", timed[0], timed[1]);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path scratch = fs::path(scratch_dir()) / "mux-agents-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "home");
  point_home_at((scratch / "home").string());
  journal_refresh(scratch / "journal");
  child_command();
  fs::remove_all(scratch);
  return 0;
}
