// The agents side of the mux server: the agent row table of 300 registry rows
// and 40 panes beside decoding that registry alone, refreshing the spawn journal
// after one appended line of a 1,000,000-line journal beside reading it whole,
// and a captured child command beside a bare posix_spawn of the same program.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "mux/agents/child_run.h"
#include "mux/agents/row_table.h"
#include "mux/agents/spawn_journal.h"

// POSIX leaves it to the program to declare this variable; posix_spawn below is given it as the
// child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace jiv;
using namespace jiv::bench;
namespace sj = jiv::mux_agents::spawn_journal;

// Stops the whole run with status 1, so a measurement whose work went wrong is not reported as a
// time.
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

// A registry of `n` live rows, the first `panes` of them on panes of session "t1".
std::string registry_text(int n, int panes) {
  std::string text = R"({"agents":[)";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    const std::string k = std::to_string(i);
    text += R"({"name":"w)" + k + R"(","cwd":"/work/repo)" + k + R"(","harness":"claude","harness_session_id":"s)" + k +
            R"(","model":"claude-opus-4-1","status":"busy","created_at":"2026-01-01T00:00:00Z","node":"ab-1f2e3d4c",)"
            R"("inside_leg":{"state":"working","seq":12,"received_at":"2026-01-01T00:00:00Z","ttl_ms":120000},)"
            R"("tool_calls":)" + k + R"(,"tool_errors":0)";
    // Pane ids start at 1, so with 40 panes the rows w0 to w39 sit on panes 1 to 40, the same ids
    // row_table_beside_decode puts in its tree.
    if (i < panes) text += R"(,"mux":{"session":"t1","pane_id":)" + std::to_string(i + 1) + "}";
    text += "}";
  }
  return text + "]}";
}

void row_table_beside_decode() {
  const std::string text = registry_text(300, 40);
  const uint64_t now = time_text::now_epoch_secs();
  const auto rows = agents_view::derive_rows_counted(text, now);
  if (!rows || rows->rows.size() != 300) fail("the sample registry did not read");
  mux_agents::row_set::ActivityTable activity;
  mux_agents::row_table::Inputs in;
  in.session = "t1";
  // The inputs hold pointers to the rows and the activity table, so both must outlive the timed
  // calls.
  in.rows = &rows->rows;
  in.activity = &activity;
  for (uint64_t p = 1; p <= 40; ++p) {
    in.tree.push_back({1, 1, p});
    in.panes[p] = mux_agents::row_table::PaneFacts{"/work/repo", "w", {}, false, jiv::proto::PaneActivity::running, {}};
  }
  in.workspaces = {{1, std::nullopt, {"/work"}}};
  auto timed = time_calls_in_turn(
      {[&] {
         // Sampling is part of the measured work. Because the inputs point at this table,
         // agent_rows sees the new sample without being set up again.
         activity.sample(rows->rows, std::chrono::steady_clock::now());
         if (mux_agents::row_table::agent_rows(in).size() != 300) fail("the table lost rows");
       },
       [&] {
         if (!agents_view::derive_rows_counted(text, now)) fail("the registry did not decode");
       }},
      200);
  report("agent row table (300 rows, 40 panes) vs decoding the registry alone (goal <= 2x)", timed[0], timed[1]);
}

void journal_refresh(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path journal = dir / "events.jsonl";
  {
    // The inner scope closes the stream, so the whole journal is written out before the cache
    // scans it.
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    for (uint64_t i = 0; i < 1'000'000; ++i) out << line_of(i);
  }
  sj::JournalCache cache;
  // The full scan comes before the timing, so each refresh has just the newly appended line to
  // read.
  cache.rescan(journal);
  uint64_t next = 1'000'000;
  const Stats appended = time_calls(
      [&] {
        {
          // The stream is opened and closed in each call so the line has reached the file when
          // refresh looks for it. This cost is part of the measured time.
          std::ofstream out(journal, std::ios::binary | std::ios::app);
          out << line_of(next++);
        }
        if (!cache.refresh()) fail("an appended line was not read");
      },
      200);
  // Lines 1,000,000 on were appended: one in a hundred of them a spawn.
  if (cache.journal().spawned.size() != 10'000 + (next - 1'000'000 + 99) / 100)
    fail("the appended spawns were not all read");
  const Stats full = time_calls(
      [&] {
        // Nothing is appended any more, so each full read must count as many spawns as the cache
        // built up line by line.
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
         // The second limit is a point in time, so it is worked out anew in each call; one set
         // before the loop would be shared by all the runs and could pass midway.
         const auto run = mux_agents::dispatch_launch::run_jiv_captured_full(
             std::chrono::seconds(10), std::chrono::steady_clock::now() + std::chrono::seconds(10), argv);
         if (!run || !run->success) fail("the captured child failed");
       },
       [&] {
         pid_t pid = -1;
         // posix_spawn wants an array of non-const pointers that ends in a null pointer, hence the
         // cast of the literal.
         char* args[] = {const_cast<char*>("/bin/true"), nullptr};
         if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) fail("posix_spawn failed");
         // Waiting makes the time cover the child's whole run, as on the captured side, and leaves
         // no zombie behind.
         int status = 0;
         ::waitpid(pid, &status, 0);
       }},
      200);
  report("captured child command vs posix_spawn of /bin/true (goal <= 2x)", timed[0], timed[1]);
}

}  // namespace

int main() {
  // Line buffering shows each report as soon as it is printed, even when the output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path scratch = fs::path(scratch_dir()) / "mux-agents-bench";
  // Clears what an interrupted earlier run may have left.
  fs::remove_all(scratch);
  fs::create_directories(scratch / "home");
  // The home is moved into the scratch directory before the benchmarks start, so code that looks
  // up the home finds this empty one.
  point_home_at((scratch / "home").string());
  row_table_beside_decode();
  journal_refresh(scratch / "journal");
  child_command();
  fs::remove_all(scratch);
  return 0;
}
