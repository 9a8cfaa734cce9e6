// The cost of one stop fire of the loop-check verb: against a long project
// journal beside an empty one (a fire must not cost in proportion to the
// journal), and beside the floor of its durable writes.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "store/store_conn/testing/durable_floor.h"

namespace {

using jiv::store_conn::testing::durable_inserts;

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The child every fire runs beside its commits: the gh probe (the stand-in the
// fire itself is pointed at), started and waited for.
int probe_child(const char* program) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("--version"), nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// One event appended to each named journal through its events store, in one
// fresh process: the two commits as the fire makes them, each store opened,
// its schema read and its kept WAL taken up again, the event checked.
int store_appends(int n, char** journals) {
  const std::string line = "{\"ts\":\"" + jiv::time_text::now_rfc3339_ms() +
                           "\",\"type\":\"tick\",\"source\":\"hook\",\"data\":{\"n\":0}}";
  for (int i = 0; i < n; ++i)
    if (!jiv::event_store::append_envelope(journals[i], line)) return 1;
  return 0;
}

// A project journal of `n` events of other kinds, written in large batches.
void fill_journal(const fs::path& journal, int n) {
  std::vector<std::string> lines;
  const std::string ts = jiv::time_text::now_rfc3339_ms();
  for (int i = 0; i < n; ++i) {
    lines.push_back("{\"ts\":\"" + ts + "\",\"type\":\"tick\",\"source\":\"hook\",\"data\":{\"n\":" + std::to_string(i) +
                    "}}");
    if (lines.size() == 5000 || i + 1 == n) {
      if (!jiv::event_store::append_envelopes(journal, lines))
        std::fprintf(stderr, "loopcheck bench: could not fill %s\n", journal.c_str());
      lines.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc >= 3 && std::string(argv[1]) == "--durable-inserts") return durable_inserts(argc - 2, argv + 2);
  if (argc >= 4 && std::string(argv[1]) == "--probe-and-inserts")
    return probe_child(argv[2]) != 0 ? 1 : durable_inserts(argc - 3, argv + 3);
  if (argc >= 4 && std::string(argv[1]) == "--probe-and-store-appends")
    return probe_child(argv[2]) != 0 ? 1 : store_appends(argc - 3, argv + 3);
  if (argc == 2 && std::string(argv[1]) == "--start-only") return 0;
  fs::path root = fs::path(scratch_dir()) / ("jiv-loopcheck-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  point_home_at((root / "home").string());
  setenv("JIV_LOOPCHECK_GH_BIN", "/bin/true", 1);
  setenv("JIV_LOOPCHECK_NO_NOTIFY", "1", 1);
  unsetenv("GLOBAL_EVENTS_PATH");
  const std::string jiv = bin_dir() + "/jiv-agents";
  auto fire_argv = [&](const std::string& name) {
    fs::path work = root / name;
    write(work / ".jiv" / "target-state.md", "---\njiv_id: 20260105T093000Z-wx12-0a1b2c\n---\n");
    write(root / (name + ".jsonl"), "");
    // A stopping session works in a checkout; its fire reads that checkout's HEAD.
    const std::string init = "cd '" + work.string() +
                             "' && git init -q . && git -c user.name=b -c user.email=b@b commit -q --allow-empty -m b";
    if (std::system(init.c_str()) != 0) std::fprintf(stderr, "loopcheck bench: git init failed in %s\n", work.c_str());
    return std::vector<std::string>{jiv,
                                    "loop-check",
                                    "--state",
                                    (work / ".jiv" / "target-state.md").string(),
                                    "--transcript",
                                    (root / (name + ".jsonl")).string(),
                                    "--cwd",
                                    work.string(),
                                    "--global-events",
                                    (root / name / "global.jsonl").string()};
  };
  auto long_fire = fire_argv("long");
  auto empty_fire = fire_argv("empty");
  // The Stop hook names no project journal: the fire uses its checkout's own.
  fill_journal(jiv::paths::events_path(root / "long"), 100000);
  const std::string floor_a = (root / "floor-a.db").string(), floor_b = (root / "floor-b.db").string();
  std::vector<std::string> floor = {self_exe(), "--durable-inserts", floor_a, floor_b};
  const int runs = 60;
  // What a fire cannot do without beyond the commits: the gh probe's child and
  // the start of the program that fires. The start is timed apart, as the
  // program's quickest verb against this benchmark's own start, and added.
  std::vector<std::string> probe_floor = {self_exe(), "--probe-and-inserts", "/bin/true", floor_a, floor_b};
  // The same floor with its commits made through the events stores, as a
  // fire's are: what the stores themselves add to the two commits.
  const std::string store_a = (root / "floor-store-a" / "events.jsonl").string(),
                    store_b = (root / "floor-store-b" / "events.jsonl").string();
  std::vector<std::string> store_floor = {self_exe(), "--probe-and-store-appends", "/bin/true", store_a, store_b};
  auto t = time_commands({long_fire, empty_fire, floor, {"/bin/sh", "-c", "/bin/true"}, probe_floor,
                          {jiv, "version"}, {self_exe(), "--start-only"}, store_floor},
                         runs);
  report("loop-check no-signal fire, 100000-event journal vs the same fire, empty journal (goal <= 1.5x)", t[0], t[1]);
  report("loop-check no-signal fire vs one durable commit in each of two stores (shown, not judged)", t[1], t[2]);
  report("loop-check no-signal fire vs sh -c /bin/true (shown, not judged)", t[1], t[3]);
  // A fire is a process of its own, starts the gh probe, and writes its events
  // to the project journal and to the global one, each a store of its own: one
  // durable commit in each. Less than that no fire can do.
  Stats fire_floor = t[4];
  const double program_start = t[5].p50 - t[6].p50;
  fire_floor.p50 += program_start > 0 ? program_start : 0;
  fire_floor.p99 += program_start > 0 ? program_start : 0;
  report("floor of a fire: the two commits, the gh probe's child and jiv-agents' own start vs the two commits", fire_floor,
         t[2]);
  report("loop-check no-signal fire vs its floor: the two commits, the gh probe's child and jiv-agents' own start "
         "(goal <= 1.3x)",
         t[1], fire_floor);
  // The same with each commit made through an events store as the journal's
  // schema has it: the store's open and schema read, which every fresh process
  // appending to a journal pays, on top of the plain commit.
  Stats store_floor_stats = t[7];
  store_floor_stats.p50 += program_start > 0 ? program_start : 0;
  store_floor_stats.p99 += program_start > 0 ? program_start : 0;
  report("floor of a fire through its events stores: one event appended to each of the two journals, the gh probe's "
         "child and jiv-agents' own start vs the two commits",
         store_floor_stats, t[2]);
  report("loop-check no-signal fire vs its floor through the events stores (shown, not judged)", t[1],
         store_floor_stats);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
