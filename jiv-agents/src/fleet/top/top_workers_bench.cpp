// `census --workers --json` in a fresh process on a registry of 200 rows, 50 of
// them behind live processes, beside the floor in the same run: one registry
// read, one roster read, one process-table read and one truth request for the
// same handles answered in this process, in a fresh process too. Each source
// should be read once.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "drivers/claude/supervisor_roster.h"
#include "evidence/truth_probe/truth_probe.h"
#include "os/census/census.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
using namespace jiv::bench;

namespace {

// A file that cannot be opened gives an empty string, not an error, so the caller has to judge by
// the content.
std::string read_all(const fs::path& p) {
  std::string s;
  if (std::FILE* f = std::fopen(p.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// This is the work of the `--floor` child. The home comes in as an argument and both files are
// found below it. An unreadable registry or roster ends the child with 1 instead of timing a
// shorter run.
int floor_reads(const fs::path& home) {
  auto decoded = jiv::state::read_decoded(home / ".jiv/agents/registry.json");
  if (!decoded) return 1;
  auto roster = jiv::claude_roster::ClaudeRoster::load(home / "claude-daemon/roster.json");
  if (!roster) return 1;
  const auto table = jiv::census::process_table();
  // On the bench home this collects 55 handles: the 50 busy rows, which all carry a session id,
  // and then the 5 roster workers.
  std::vector<std::string> handles;
  for (const auto& r : decoded->registry.agents)
    if (jiv::state::is_live(r.status) && r.harness_session_id) handles.push_back(*r.harness_session_id);
  for (const auto& [key, w] : roster->workers) handles.push_back(w.session_id);
  auto truth = jiv::truth_probe::probe_many_over(decoded->registry.agents, handles,
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::printf("%zu %zu %zu\n", decoded->registry.agents.size(), table.size(), truth.truth.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::path(scratch_dir()) / fmt::format("top-workers-bench-{}", ::getpid());
  // This returns before anything is built or removed. The child has a pid of its own, so its
  // `root` differs from the parent's, and it must read the home it was given.
  if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) return floor_reads(argv[2]);

  // An earlier process with the same pid may have left a directory of this name behind.
  fs::remove_all(root);
  const fs::path home = root / "home";
  fs::create_directories(home / ".jiv/agents");
  point_home_at(home.string());
  own_the_daemons();
  ::setenv("JIV_CLAUDE_DAEMON_DIR", (home / "claude-daemon").c_str(), 1);
  ::setenv("JIV_CLAUDE_PROJECTS_DIR", (home / "claude-projects").c_str(), 1);
  ::unsetenv("CI");

  // The sleepers must outlive every timed round, hence an hour. Each return below has to end them
  // first, or they stay behind as stray processes.
  std::vector<int> kids;
  for (int i = 0; i < 50; ++i) kids.push_back(spawn_child({"sleep", "3600"}));
  auto written = jiv::state::update_registry(home / ".jiv/agents/registry.json", [&](jiv::state::Registry& reg) {
    // Rows 0 to 49 are busy and hold the pid of one sleeper each. Rows 50 to 199 are exited and
    // have no pid, so they only add reading cost. Row 7 gets a session id ending in 000000000007.
    for (int i = 0; i < 200; ++i) {
      jiv::state::RegistryEntry r;
      r.name = fmt::format("w{:03}", i);
      r.short_id = fmt::format("s{:03}", i);
      r.harness = "codex";
      r.harness_session_id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      r.cwd = root.string();
      r.created_at = "2026-01-01T00:00:00Z";
      if (i < 50) {
        r.status = jiv::state::AgentStatus::Busy;
        r.pid = static_cast<std::uint32_t>(kids[static_cast<std::size_t>(i)]);
      } else {
        r.status = jiv::state::AgentStatus::Exited;
      }
      reg.agents.push_back(std::move(r));
    }
  });
  // The roster reuses the pids of the first five sleepers. Its names become c0 to c4, which match
  // none of the short ids s000 to s199, so no row is folded and the answer is 50 + 5 = 55.
  std::string roster = R"({"proto":2,"workers":{)";
  for (int i = 0; i < 5; ++i)
    roster += fmt::format(R"({}"k{}":{{"sessionId":"c{}-roster","pid":{},"cwd":"/w"}})", i ? "," : "", i, i,
                          kids[static_cast<std::size_t>(i)]);
  roster += "}}";
  fs::create_directories(home / "claude-daemon");
  std::FILE* f = std::fopen((home / "claude-daemon/roster.json").c_str(), "w");
  if (f) {
    std::fputs(roster.c_str(), f);
    std::fclose(f);
  }
  if (!written || !f) {
    std::printf("top workers bench home not built\n");
    for (int k : kids) end_child(k, SIGKILL);
    fs::remove_all(root);
    return 1;
  }

  const std::string jiv_agents = bin_dir() + "/jiv-agents";
  // The subject must list the 50 registry runs and the 5 roster runs, or its timing means nothing.
  const fs::path answer = root / "answer.json";
  std::FILE* out = std::fopen(answer.c_str(), "w");
  // The child writes straight to the file's descriptor. If the file could not be opened, the -1
  // makes the check below fail.
  const int code = out ? run_child({jiv_agents, "census", "--workers", "--json"}, ::fileno(out)) : -1;
  if (out) std::fclose(out);
  std::size_t rows = 0;
  if (auto doc = jiv::json_text::parse(read_all(answer)))
    if (doc->contains("workers")) rows = (*doc)["workers"].size();
  if (code != 0 || rows != 55) {
    std::printf("top workers bench: census --workers answered %d with %zu rows, not 55\n", code, rows);
    for (int k : kids) end_child(k, SIGKILL);
    fs::remove_all(root);
    return 1;
  }
  // The floor runs by starting this same binary again, so both sides pay for a process start and
  // the difference is in the work.
  auto stats = time_commands({{jiv_agents, "census", "--workers", "--json"}, {self_exe(), "--floor", home.string()}},
                             rounds(30));
  report("census --workers --json over 200 registry rows, 50 live (fresh process) vs the floor's reads", stats[0],
         stats[1]);
  for (int k : kids) end_child(k, SIGKILL);
  fs::remove_all(root);
  return 0;
}
