// The worktree verdict with the product's own lookups (registry, claims and
// graph of a scratch home) and the `worktree-reapable` verb's line and exit.
#include "registry/worktree_verdict/worktree_verdict.h"

#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "gc/sweep/graph_rows.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::worktree_verdict {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using worktree_reapable::Verdict;

struct Ran {
  int code;
  std::string out, err;
};

Ran client(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const int code = run_client(words, out, err);
  return {code, out.str(), err.str()};
}

// Runs in the scratch tree with all output dropped. The result is the raw status of std::system,
// so compare it with 0 only; other values are not plain exit codes.
int sh(const std::string& cmd) {
  return std::system(("cd '" + t::tree().string() + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
}

// A linked worktree `wt` on the branch work/ab12-cd34 with a commit of its own,
// its `.git` file an hour old.
fs::path worktree() {
  // The -c options give each commit an author without relying on the git settings of the machine.
  // The branch name carries the node id ab12-cd34, which the tests below use in the graph and in
  // claims. The last command sets the `.git` file two hours back.
  EXPECT_EQ(sh("git init -q -b main main && cd main && echo 1 > a && git add a && "
               "git -c user.email=t@t -c user.name=t commit -q -m base && "
               "git worktree add -q -b work/ab12-cd34 ../wt && cd ../wt && echo x > f && git add f && "
               "git -c user.email=t@t -c user.name=t commit -q -m work && touch -d '2 hours ago' .git"),
            0);
  return t::tree() / "wt";
}

// Returns void because ASSERT_FALSE leaves the function with a bare return. A failure therefore
// ends this helper, not the test that called it.
void write_graph(std::vector<Json> nodes) {
  graph_store::Rows rows(nodes.begin(), nodes.end());
  graph_store::apply_defaults(rows, false);
  auto err = graph_bench::write(gc_sweep::sweep_graph_path(paths::AgentsHome::from_env()), rows);
  ASSERT_FALSE(err) << *err;
}

// Each row takes its name and short id from its session id, as `h-live-1` gives `w-h-live-1`, so
// distinct sessions never share a handle. Every row is stored with status Live, which leaves the
// pid as the only thing that tells a live row from a dead one.
void write_rows(const std::vector<std::pair<std::string, std::optional<uint32_t>>>& sessions) {
  std::vector<state::RegistryEntry> rows;
  for (const auto& [sid, pid] : sessions) {
    state::RegistryEntry r;
    r.name = "w-" + sid;
    r.short_id = r.name;
    r.cwd = "/w";
    r.harness = "claude";
    r.harness_session_id = sid;
    r.status = state::AgentStatus::Live;
    r.pid = pid;
    rows.push_back(std::move(r));
  }
  // The callback replaces the whole agent list, so an empty argument clears the registry rather
  // than leaving it as it was.
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Runs `f` on a thread of its own, so it meets the registry as a new thread does.
template <class F>
auto on_new_thread(F f) {
  decltype(f()) out{};
  // Joining before the return makes the write to `out` visible here and keeps the captured
  // references alive while the thread runs. The result type must be default constructible.
  std::thread([&] { out = f(); }).join();
  return out;
}

TEST(WorktreeReapableVerb, ArgumentsAreRefusedBeforeAnythingIsJudged) {
  // The path `a` need not exist, since each case returns before the judge is called. Flags alone
  // leave no path and get the usage line, a lone `-` counts as a flag, and an empty word counts as
  // a second path.
  const struct {
    std::vector<std::string> words;
    const char* err;
  } cases[] = {
      {{}, "usage: jiv-agents worktree-reapable <path> [--allow-unborn] [--done-node]\n"},
      {{"--done-node", "--allow-unborn"}, "usage: jiv-agents worktree-reapable <path> [--allow-unborn] [--done-node]\n"},
      {{"a", "--frob"}, "jiv-agents worktree-reapable: unknown flag --frob\n"},
      {{"-", "a"}, "jiv-agents worktree-reapable: unknown flag -\n"},
      {{"a", "b"}, "jiv-agents worktree-reapable: one path only\n"},
      {{"a", ""}, "jiv-agents worktree-reapable: one path only\n"},
  };
  for (const auto& c : cases) {
    const Ran r = client(c.words);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(WorktreeReapableVerb, PrintsOneLineAndExitsByTheVerdict) {
  const fs::path wt = worktree();
  // A path that cannot be judged is a verdict, not a bad argument, so it exits 1 with its line on
  // `out`.
  const Ran missing = client({(t::tree() / "nowhere").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out,
            "reapable=no reason=probe-failed recoverable_deletions=0 discounted=0 detail=path is not a directory\n");
  // Flags stand on both sides of the path to show that their order does not matter.
  const Ran clean = client({"--done-node", wt.string(), "--allow-unborn"});
  EXPECT_EQ(clean.err, "");
  // The branch names a node no store knows: the finished-work check refuses.
  EXPECT_EQ(clean.out, "reapable=no reason=node-unknown recoverable_deletions=0 discounted=0 detail=no store knows "
                       "ab12-cd34\n");
  EXPECT_EQ(clean.code, 1);
  // The same tree passes without --done-node, so the refusal above comes from the finished-work
  // check and not from the state of the tree.
  const Ran plain = client({wt.string()});
  EXPECT_EQ(plain.out, "reapable=yes reason=clean recoverable_deletions=0 discounted=0\n");
  EXPECT_EQ(plain.code, 0);
}

TEST(WorktreeReapableVerb, TheDoneNodeLineNamesItsEvidenceAndTheSetting) {
  // The verdict is filled by hand, so the wording is checked without git or any store.
  // `discounted` is printed as a count: its one entry shows as 1.
  Verdict v;
  v.reason = "done-node";
  v.reapable = true;
  v.detail = "u1";
  v.evidence = "merged";
  v.untracked = 2;
  v.detached = true;
  v.discounted = {".codex"};
  v.recoverable_deletions = 1;
  const fs::path dir = t::tree() / "d";
  fs::create_directories(dir);
  EXPECT_EQ(verdict_line(v, dir),
            "reapable=yes reason=done-node recoverable_deletions=1 discounted=1 evidence=merged untracked=2 "
            "detached=yes detail=u1\n");
  // The setting is read from the config inside the judged directory itself, which is why this file
  // changes the next line printed for `dir`.
  t::write_file(dir / ".jiv" / "config.toml", "[worktree]\nprune_done = \"aggressive\"\n");
  // An empty detail drops its field altogether, while absent evidence still prints `evidence=`
  // with nothing after it.
  v.detail.clear();
  v.evidence.reset();
  EXPECT_EQ(verdict_line(v, dir),
            "reapable=yes reason=done-node recoverable_deletions=1 discounted=1 evidence= untracked=2 detached=yes "
            "prune_done=aggressive\n");
  // Only a done-node verdict names the setting.
  v.reason = "clean";
  EXPECT_EQ(verdict_line(v, dir), "reapable=yes reason=clean recoverable_deletions=1 discounted=1\n");
}

TEST(WorktreeVerdict, TheProductionLookupsReadTheHomesStores) {
  write_graph({Json{{"id", "ab12-cd34"}, {"title", "t"}, {"status", "done"}}});
  auto rows = production_readers().graph_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "ab12-cd34");

  claims::AcquireOpts o;
  // Ten minutes, far longer than the test runs, and the holder is this very process, so the claim
  // cannot lapse before it is looked up.
  o.ttl_ms = 600000;
  o.pid = static_cast<std::int32_t>(::getpid());
  ASSERT_TRUE(claims::acquire("node:ab12-cd34", "worker-1", o).acquired());
  EXPECT_TRUE(production_readers().node_claim_live("ab12-cd34"));
  EXPECT_FALSE(production_readers().node_claim_live("ef56-7890"));

  // A session is live by the first row whose session id it begins, as the registry stood
  // when the thread first asked.
  write_rows({{"h-dead-1", 999999999}, {"h-live-1", static_cast<uint32_t>(::getpid())}});
  const auto live = [](std::string id) { return production_readers().session_live(id); };
  // The blanks are trimmed and the rest begins `h-live-1`, so a padded and shortened id still
  // finds its row.
  EXPECT_TRUE(on_new_thread([&] { return live(" h-live "); }));
  EXPECT_FALSE(on_new_thread([&] { return live("h-dead"); }));
  EXPECT_FALSE(on_new_thread([&] { return live("h-gone"); }));
  // Both lookups run on one thread with the registry emptied in between. The second still answers
  // true because it uses the copy read by the first.
  EXPECT_TRUE(on_new_thread([&] {
    const bool before = live("h-live-1");
    write_rows({});
    return before && live("h-live-1");
  }));
  // A fresh thread reads the registry again and finds it empty.
  EXPECT_FALSE(on_new_thread([&] { return live("h-live-1"); }));
}

TEST(WorktreeReapableVerb, TheBuiltProgramTakesAFinishedTreeDespiteItsUntrackedFile) {
  const fs::path wt = worktree();
  // One untracked file is what separates the two verdicts below: done-node accepts it and counts
  // it, the plain check refuses because of it.
  ASSERT_EQ(sh("cd wt && echo u > u1"), 0);
  write_graph({Json{{"id", "ab12-cd34"}, {"title", "t"}, {"status", "done"}}});
  // A child process has none of this test's in-memory state, so it must find the finished node
  // through the scratch home on disk.
  const auto r = t::run({t::bin("jiv-agents").string(), "worktree-reapable", wt.string(), "--done-node"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "reapable=yes reason=done-node recoverable_deletions=0 discounted=0 evidence=node:ab12-cd34 untracked=1 "
            "detached=no detail=u1\n");
  const auto plain = t::run({t::bin("jiv-agents").string(), "worktree-reapable", wt.string()});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "reapable=no reason=untracked recoverable_deletions=0 discounted=0 detail=u1\n");
}

}  // namespace
}  // namespace jiv::worktree_verdict
