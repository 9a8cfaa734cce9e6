// The cost of finalizing a session that did no work, against the stand-ins of
// its children: beside a shell script that runs the same children in sequence
// and then the floor of its durable writes, so the driver is seen to add little
// beyond its children and its commits. The writes are two commits in each
// journal: the run summary is appended to both journals before it is pushed to
// the parent (a child that comes after it), and the closing event goes to both
// once the steps after that push have run, so neither can join the other's
// commit. finalize keeps one connection per journal for all of them, as the
// floor does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/import.h"
#include "store/store_conn/testing/durable_floor.h"

namespace {

namespace fs = std::filesystem;
using jiv::store_conn::testing::durable_rounds;

constexpr const char* kRun = "20260105T093000Z-wx12-0a1b2c";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A journal that already holds an event and has been read, as a project's has
// by the time one of its sessions ends (the stop hook's fire reads it first).
// A store's first import prunes it, which its later imports do once a day at
// most: a finalize of a store no import had read would time that rare pass.
void seed_journal(const fs::path& journal) {
  const std::string line = "{\"ts\":\"" + jiv::time_text::now_rfc3339_ms() +
                           "\",\"type\":\"tick\",\"source\":\"hook\",\"data\":{\"n\":0}}";
  if (!jiv::event_store::append_envelope(journal, line) || !jiv::event_store::import_all(journal))
    std::fprintf(stderr, "finalize bench: could not seed %s\n", journal.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc >= 4 && std::string(argv[1]) == "--durable-rounds") return durable_rounds(std::atoi(argv[2]), argc - 3, argv + 3);
  const fs::path root = fs::path(scratch_dir()) / ("jiv-finalize-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  point_home_at((root / "home").string());
  const std::string bins = bin_dir();
  const std::string fakes = fs::path(bins + "/../fakes/bin").lexically_normal().string();

  // The configured front end: the python3 stand-in as its interpreter.
  const fs::path fe = root / "front-end";
  fs::create_directories(fe / "cli" / ".venv" / "bin");
  write(fe / "cli" / "src" / "jiv" / "__init__.py", "");
  fs::create_symlink(fakes + "/venv/python3", fe / "cli" / ".venv" / "bin" / "python3");
  write(fe / "cli" / ".venv" / "bin" / "jiv-py", "#!/bin/sh\nexit 0\n");
  fs::permissions(fe / "cli" / ".venv" / "bin" / "jiv-py", fs::perms::owner_all);
  fs::create_directories(root / "fake");
  setenv("JIV_PY", (fe / "cli" / ".venv" / "bin" / "jiv-py").c_str(), 1);
  setenv("JIV_BIN", (fakes + "/jiv").c_str(), 1);
  setenv("JIV_LOOPCHECK_JIV_BIN", (fakes + "/jiv").c_str(), 1);
  setenv("JIV_FAKE_DIR", (root / "fake").c_str(), 1);
  unsetenv("JIV_AGENT_SELF");
  unsetenv("JIV_DRIVER_LIB");

  // A clean checkout with the session's manifest.
  const fs::path work = root / "work";
  const fs::path manifest = work / ".jiv" / "target-state.md";
  write(manifest, std::string("---\njiv_id: ") + kRun + "\n---\n");
  const std::string init = "cd " + quoted(work.string()) +
                           " && git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@b commit -q -m b";
  if (std::system(init.c_str()) != 0) std::fprintf(stderr, "finalize bench: git init failed in %s\n", work.c_str());
  const fs::path global = root / "global" / "events.jsonl";
  seed_journal(global);

  // The same children finalize starts for such a session, in sequence, then
  // the two rounds of durable commits (one round before the parent push and
  // one after it in finalize; the order does not change the sum).
  const std::string floor_a = (root / "floor-a.db").string(), floor_b = (root / "floor-b.db").string();
  const std::string py = (fe / "cli" / ".venv" / "bin" / "python3").string();
  const std::string children = "cd " + quoted(work.string()) + " && " + quoted(py) + " -m jiv.cost._register " +
                               quoted(manifest.string()) +
                               " '' --termination-reason NoWork"
                               " && git rev-parse --git-path MERGE_HEAD >/dev/null"
                               " && git rev-parse --git-path CHERRY_PICK_HEAD >/dev/null"
                               " && git rev-parse --git-path rebase-merge >/dev/null"
                               " && git rev-parse --git-path rebase-apply >/dev/null"
                               " && git status --porcelain >/dev/null && " +
                               quoted(fakes + "/jiv") + " doctor event push-parent --type run_summary --run " + kRun +
                               " --reason NoWork";
  const std::vector<std::string> script = {"/bin/sh", "-c",
                                           children + " && " + quoted(self_exe()) + " --durable-rounds 2 " +
                                               quoted(floor_a) + " " + quoted(floor_b)};
  const std::vector<std::string> children_only = {"/bin/sh", "-c", children};
  const std::vector<std::string> floor = {self_exe(), "--durable-rounds", "2", floor_a, floor_b};

  // Each finalize closes a session the journals have not seen, so none ends early.
  const int runs = 40;
  std::vector<double> subject, baseline, kids, commits;
  for (int i = 0; i < runs; ++i) {
    const fs::path events = root / ("project-" + std::to_string(i)) / "events.jsonl";
    seed_journal(events);
    const std::vector<std::string> finalize = {bins + "/jiv-agents", "finalize",        "--state",
                                               manifest.string(),    "--cwd",           work.string(),
                                               "--reason",           "NoWork",          "--events",
                                               events.string(),      "--global-events", global.string()};
    auto t = time_commands({finalize, script, children_only, floor}, 1);
    subject.push_back(t[0].p50);
    baseline.push_back(t[1].p50);
    kids.push_back(t[2].p50);
    commits.push_back(t[3].p50);
  }
  const Stats fin = summarize(subject), base = summarize(baseline);
  report(
      "finalize NoWork vs its children in sequence plus two durable commits in each of two journals, the run summary's "
      "before its parent push and the closing event's after it (goal <= 1.3x)",
      fin, base);
  report("floor: the children in sequence vs the four durable commits (shown, not judged)", summarize(kids),
         summarize(commits));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
