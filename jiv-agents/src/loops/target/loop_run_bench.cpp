// One `loop run` of a unit whose driver journals its termination and exits,
// over a project journal of 100,000 stored events, beside the driver library's
// `driver_invoke` run directly by bash: finding the termination must not grow
// with the journal beyond one query.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "journal/event_store/import.h"
#include "loops/runtime/dispatch.h"
#include "loops/runtime/journal.h"
#include "store/store_conn/store_conn.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace jiv::bench;

namespace {

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  const fs::path root = fs::path(scratch_dir()) / "loop-run-bench";
  fs::remove_all(root);
  point_home_at((root / "home").string());
  const fs::path project = root / "P";
  const fs::path lib = root / "lib";
  fs::create_directories(project / ".jiv");
  fs::create_directories(lib);
  const fs::path journal = jiv::loop_runtime::project_journal_path(project);
  // The same walk in a second checkout whose journal holds a hundred events:
  // what the walk costs beyond it over the big journal is what grows with it.
  const fs::path small_project = root / "S";
  fs::create_directories(small_project / ".jiv");
  const fs::path small_journal = jiv::loop_runtime::project_journal_path(small_project);
  const auto fill = [](const fs::path& file, int events) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::trunc);
    for (int i = 0; i < events; ++i)
      out << fmt::format(
          R"({{"ts":"2024-01-01T00:00:{:02}Z","type":"{}","source":"bench","data":{{"session_id":"s-{}","i":{}}}}})",
          i % 60, i % 50 == 0 ? "termination" : "tool_used", i % 37, i)
          << "\n";
  };
  fill(journal, 100000);
  fill(small_journal, 100);
  // The commits a walk must make, timed on their own: the same rows to stores
  // of the same size (a copy of the project journal and a global journal of
  // its own), on connections this process keeps open.
  const fs::path floor_dir = root / "floor";
  const jiv::loop_runtime::Journal floor_journal{floor_dir / "P" / "events.jsonl", floor_dir / "global" / "events.jsonl"};
  fs::create_directories(floor_journal.project.parent_path());
  fs::create_directories(floor_journal.global.parent_path());
  fs::copy_file(journal, floor_journal.project);
  if (!jiv::event_store::import_all(journal) || !jiv::event_store::import_all(floor_journal.project) ||
      !jiv::event_store::import_all(small_journal)) {
    fmt::print("loop run: could not import the journal\n");
    return 1;
  }
  // The driver reads its unit's id from the manifest and journals its termination.
  std::ofstream(lib / "driver-claude-code.sh")
      << "driver_default_max() { echo 3; }\n"
         "driver_invoke() {\n"
         "  local id; id=$(sed -n 's/^jiv_id: //p' \"$JIV_CWD/.jiv/target-state.md\")\n"
         "  printf '{\"ts\":\"2026-01-01T00:00:00Z\",\"type\":\"termination\",\"source\":\"hook\",\"data\":"
         "{\"session_id\":\"%s\",\"reason\":\"DonePRGreen\"}}\\n' \"$id\" >> \"$JOURNAL\"\n"
         "}\n";
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "claude") << "#!/bin/sh\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
  setenv("JOURNAL", journal.c_str(), 1);
  setenv("JIV_CWD", project.c_str(), 1);
  unsetenv("CLAUDE_CLI");
  unsetenv("CLI");

  int unit = 0;
  const auto next_manifest_in = [&](const fs::path& checkout) {
    std::ofstream(checkout / ".jiv" / "target-state.md", std::ios::trunc)
        << "---\njiv_id: u-" << ++unit << "\ninput: x\n---\n";
  };
  const auto next_manifest = [&] { next_manifest_in(project); };
  const std::string program = bin_dir() + "/jiv-agents";
  const std::string lib_file = (lib / "driver-claude-code.sh").string();
  int failures = 0;
  // One unit's rows, as a walk that closes it writes them: the dispatch row
  // alone (it must be down before the driver starts), then the close and the
  // ending together; each commit goes to both journals.
  const auto walk_commits = [&] {
    const std::string id = "u-" + std::to_string(unit);
    nlohmann::ordered_json dispatched{{"unit_id", id}, {"session_id", id}, {"iteration", 1}, {"title", "x"}};
    if (!floor_journal.append("loop_unit_dispatched", dispatched)) ++failures;
    floor_journal.hold();
    nlohmann::ordered_json closed{{"unit_id", id},       {"session_id", id}, {"reason", "DonePRGreen"},
                                  {"close", "closed"},   {"detail", ""},     {"iterations_used", 1}};
    (void)floor_journal.append("node_closed", closed);
    nlohmann::ordered_json ended{{"reason", "NoWork"}, {"iterations_used", 1}, {"units_closed", 1}};
    (void)floor_journal.append("loop_terminated", ended);
    if (!floor_journal.flush()) ++failures;
  };
  jiv::store_conn::KeepOpen kept;
  walk_commits();  // opens and keeps the two connections
  const int runs = 15;
  // The children every walk must run whatever the journal holds: the program's
  // own start, the library probe, the account pick and the driver itself. They
  // set the least a walk can cost beside the driver alone.
  auto stats = time_calls_in_turn(
      {[&] {
         next_manifest();
         if (run({program, "loop", "run", "--driver", "target", "--cwd", project.string(), "--driver-lib-dir",
                  lib.string(), "--max-iterations", "1"}) != 0)
           ++failures;
       },
       [&] {
         next_manifest();
         run({program, "loop"});
         run({"bash", "-c", "source \"$1\" && type driver_invoke >/dev/null 2>&1", "_", lib_file});
         run({bin_dir() + "/jiv", "config", "accounts", "pick", "--if-armed", "--print-env"});
         run({"bash", "-c", "source \"$1\" && driver_invoke", "_", lib_file});
       },
       [&] {
         next_manifest();
         run({"bash", "-c", "source \"$1\" && driver_invoke", "_", lib_file});
       },
       walk_commits,
       [&] {
         next_manifest();
         run({program, "loop"});
         run({"bash", "-c", "source \"$1\" && type driver_invoke >/dev/null 2>&1", "_", lib_file});
         run({bin_dir() + "/jiv", "config", "accounts", "pick", "--if-armed", "--print-env"});
         setenv("JIV_DRIVER_LIB", lib_file.c_str(), 1);
         run({"bash", "-c", jiv::loop_dispatch::kInvokeScript});
         unsetenv("JIV_DRIVER_LIB");
       },
       [&] {
         next_manifest_in(small_project);
         setenv("JOURNAL", small_journal.c_str(), 1);
         setenv("JIV_CWD", small_project.c_str(), 1);
         if (run({program, "loop", "run", "--driver", "target", "--cwd", small_project.string(), "--driver-lib-dir",
                  lib.string(), "--max-iterations", "1"}) != 0)
           ++failures;
         setenv("JOURNAL", journal.c_str(), 1);
         setenv("JIV_CWD", project.c_str(), 1);
       }},
      runs);
  if (failures) fmt::print("loop run: {} of {} walks did not close their unit\n", failures, runs);
  report("loop run of one unit over a 100,000-event journal vs driver_invoke alone", stats[0], stats[2]);
  report("the children a walk must run (start-up, library probe, account pick, driver) vs driver_invoke alone",
         stats[1], stats[2]);
  report(
      "the children a walk must run and its four commits (two journals, two commits each) on kept connections vs "
      "driver_invoke alone",
      plus(stats[1], stats[3]), stats[2]);
  // The driver as every attempt runs it: in the script's subshell, with its
  // history hook after it.
  report("the same children, the driver run by the attempt script, and the four commits vs driver_invoke alone",
         plus(stats[4], stats[3]), stats[2]);
  report("loop run of one unit over a 100,000-event journal vs the same walk over a 100-event journal", stats[0],
         stats[5]);
  return failures ? 1 : 0;
}
