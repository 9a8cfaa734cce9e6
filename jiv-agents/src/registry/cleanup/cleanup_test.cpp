// The Claude removal child, the worktree take and the row-safety guards.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/cleanup/claude_rm.h"
#include "registry/cleanup/row_safety.h"
#include "registry/cleanup/worktree_reapable.h"
#include "registry/cleanup/worktree_take.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace jiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

// Writes an executable stub into `bin` under the test tree. The execute bit lets it be started
// directly by path, and `$0` inside the body then names the stub, so files such as `$0.args` land
// beside it.
fs::path script(const std::string& name, const std::string& body) {
  fs::path p = tree() / "bin" / name;
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Each case swaps in a stub as the Claude program and checks how its way of ending is turned into
// an answer. An expected answer is compared as a prefix, because the chatty child's full text is
// long.
TEST(ClaudeRm, AnswersByTheChildsExit) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> config;
    std::optional<std::string> answer;  // none: success
  };
  const Case cases[] = {
      {"removed", "echo \"$@ $CLAUDE_CONFIG_DIR\" > \"$0.args\"; exit 0", "/acct", std::nullopt},
      {"refused", "echo 'agent x is still busy' >&2; exit 3", std::nullopt,
       "claude rm exited 3: agent x is still busy"},
      // A child that writes far more than a pipe holds before it exits must not
      // stall the reader into a time-out.
      {"chatty", "head -c 2000000 /dev/zero | tr '\\0' x >&2; exit 4", std::nullopt, "claude rm exited 4: xxx"},
      {"signalled", "kill -9 $$", std::nullopt, "claude rm exited -1: "},
  };
  for (const auto& c : cases) {
    fs::path bin = script(c.name, c.body);
    // Scoped to one pass of the loop, so each case runs its own stub.
    testing::EnvScope env("JIV_CLAUDE_BIN", bin.string());
    auto got = claude_rm::run_claude_rm_in(c.config, "ab12cd34");
    if (!c.answer) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {  // NOLINT
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->substr(0, c.answer->size()), *c.answer) << c.name;
      // The child's output is cut at 2000 bytes, and the prefix `claude rm exited 4: ` adds 20, so
      // the chatty case gives 2020; 2100 leaves a little room for other prefixes.
      EXPECT_LE(got->size(), 2100u) << c.name;
    }
  }
  // The stub recorded its arguments and environment, which shows that `rm` comes before the id and
  // that the config path arrives as CLAUDE_CONFIG_DIR, not as an argument.
  EXPECT_EQ(read_file(tree() / "bin" / "removed.args"), "rm ab12cd34 /acct\n");
}

TEST(ClaudeRm, IdsThatCouldReadAsOptionsNeverReachTheChild) {
  // Leaves a marker file if it is ever started, so a refusal can be told from a child that ran and
  // failed.
  fs::path bin = script("claude", "touch \"$0.ran\"; exit 0");
  testing::EnvScope env("JIV_CLAUDE_BIN", bin.string());
  // Each id breaks one rule: empty, a leading dash or underscore, a character outside the
  // permitted set, or a length of 129, one above the limit of 128.
  for (const std::string& id : std::vector<std::string>{"", "--all", "-x", "a b", "a/b", "_x", std::string(129, 'a')}) {
    auto got = claude_rm::run_claude_rm_in(std::nullopt, id);
    ASSERT_TRUE(got) << id;
    EXPECT_NE(got->find("not a valid claude id"), std::string::npos) << id;
  }
  EXPECT_FALSE(fs::exists(tree() / "bin" / "claude.ran"));
  // Guards against a rule so strict that it refuses a 36-character id with dashes inside.
  EXPECT_TRUE(claude_rm::valid_harness_id("0b5c9e2a-6f1d-4c3e-9a7b-1d2e3f4a5b6c"));
}

// Runs a shell command from the test tree and returns the raw status of `std::system`, where 0
// means that the whole `&&` chain succeeded.
int sh(const std::string& cmd) {
  return std::system(("cd '" + tree().string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
}

// A repository with an origin, and a linked worktree on branch `feat` with a
// commit of its own; `merged` pushes that commit to the origin's default branch.
fs::path linked_worktree(bool merged) {
  // The base commit is pushed before `feat` is created, so origin has a `main` to compare with,
  // and `set-head` records it locally as the default branch. The identity is given with `-c` on
  // each commit, so no git configuration of the machine is needed.
  EXPECT_EQ(sh("git init -q --bare -b main origin.git && git clone -q origin.git main && cd main && "
               "git -c user.email=t@t -c user.name=t commit -q --allow-empty -m base && git push -q origin main && "
               "git remote set-head origin main && git worktree add -q -b feat ../wt && cd ../wt && "
               "echo x > f && git add f && git -c user.email=t@t -c user.name=t commit -q -m work"),
            0);
  if (merged) {
    // `feat` sits one commit above `main`, so this push is a fast-forward; the fetch makes sure
    // the clone's `origin/main` shows it.
    EXPECT_EQ(sh("cd wt && git push -q origin feat:main && git fetch -q origin"), 0);
  }
  return tree() / "wt";
}

// Sets only the name and the working directory; every other field keeps its default.
state::RegistryEntry row_at(const fs::path& cwd) {
  state::RegistryEntry r;
  r.name = "w1";
  r.cwd = cwd.string();
  return r;
}

// Blanks go first, then quotes, and blanks are not trimmed again: `" ab c "` in quotes keeps its
// inner spaces. A value that is absent, or empty after trimming, adds no id, and the first value's
// id comes before the second's.
TEST(WorktreeReapable, ManifestSessionsAreTrimmedOfBlanksThenQuotes) {
  using O = std::optional<std::string>;
  const struct {
    O first, second;
    std::vector<std::string> ids;
  } cases[] = {
      {"abc", "def", {"abc", "def"}},
      {" \"abc\" ", std::nullopt, {"abc"}},
      {"  \"\" ", "\t\"\"\"\n", {}},
      {std::nullopt, "\" ab c \"", {" ab c "}},
      {"", "x", {"x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worktree_reapable::resolve_manifest_sessions(c.first, c.second), c.ids) << c.first.value_or("-");
}

// The positive case: with the commit already on origin's default branch and no local changes, the
// directory itself must be gone, not just reported as removed.
TEST(WorktreeTake, AMergedCleanWorktreeIsRemoved) {
  fs::path wt = linked_worktree(true);
  auto take = worktree_take::rm_take_worktree(row_at(wt));
  EXPECT_EQ(take.kind, worktree_take::WorktreeTake::Kind::Removed) << take.text;
  EXPECT_EQ(take.receipt(), "worktree removed: " + wt.string());
  EXPECT_FALSE(fs::exists(wt));
}

TEST(WorktreeTake, DoubtKeepsTheWorktree) {
  // The worktree is clean but its commit exists only on `feat`, so removal must be refused on the
  // merge check alone.
  fs::path wt = linked_worktree(false);
  auto unmerged = worktree_take::rm_take_worktree(row_at(wt));
  EXPECT_EQ(unmerged.receipt(),
            "worktree kept: " + wt.string() + " (the gate said no: clean but the branch is not merged)");
  // `f` was committed on `feat`, so this counts as a change to a tracked file. The branch is still
  // unmerged, yet the reason given is now the modification, which shows that it takes precedence.
  write_file(wt / "f", "changed\n");
  auto modified = worktree_take::rm_take_worktree(row_at(wt));
  EXPECT_EQ(modified.text, wt.string() + " (the gate said no: modified-tracked)");
  EXPECT_TRUE(fs::exists(wt / "f"));
  // The main checkout has a .git directory: never taken, no git command asked.
  EXPECT_EQ(worktree_take::rm_take_worktree(row_at(tree() / "main")).kind,
            worktree_take::WorktreeTake::Kind::NotApplicable);
  // A row without a working directory has no worktree to judge, so the answer is NotApplicable
  // rather than a refusal.
  EXPECT_EQ(worktree_take::rm_take_worktree(row_at("")).kind, worktree_take::WorktreeTake::Kind::NotApplicable);
}

// Rows `a` and `b` sit in a linked worktree and its main checkout, which must collapse into one
// root. Row `c` must add none, which leaves exactly one.
TEST(WorktreeTake, RepositoryRootsOfTheRegistry) {
  fs::path wt = linked_worktree(false);
  fs::path home = paths::AgentsHome::from_env().path();
  auto row = [](const std::string& name, const std::string& cwd, const std::string& project_root) {
    state::RegistryEntry r;
    r.name = name;
    r.harness = "codex";
    r.harness_session_id = "s-" + name;
    r.status = state::AgentStatus::Exited;
    r.created_at = "2026-01-01T00:00:00Z";
    r.cwd = cwd;
    r.project_root = project_root;
    return r;
  };
  ASSERT_OK(state::update_registry(home / "registry.json", [&](state::Registry& reg) {
    reg.agents.push_back(row("a", wt.string(), ""));
    reg.agents.push_back(row("b", (tree() / "main").string(), ""));
    // A project root that is gone is skipped; its cwd is not tried instead.
    reg.agents.push_back(row("c", (tree() / "elsewhere").string(), (tree() / "gone").string()));
  }));
  // Makes the working directory of `c` look like a repository, so a fallback to it would add a
  // second root and fail the count.
  fs::create_directories(tree() / "elsewhere" / ".git");
  auto roots = worktree_take::registry_repo_roots(home);
  ASSERT_EQ(roots.size(), 1u);
  // Both sides are made canonical because the same directory may be spelled differently, for
  // example through a symlink.
  EXPECT_EQ(fs::canonical(roots[0]), fs::canonical(tree() / "main"));
}

TEST(WorktreeTake, AFreshBranchWithoutACommitIsUnborn) {
  // `fresh` starts at the commit of `main` and gets none of its own, so it is clean and has
  // nothing unmerged, yet may be about to be used.
  ASSERT_EQ(sh("git init -q -b main m && cd m && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m b && "
               "git worktree add -q -b fresh ../fresh"),
            0);
  auto v = worktree_reapable::reapable_opts(tree() / "fresh", false);
  EXPECT_EQ(v.reason, "unborn");
  EXPECT_FALSE(v.reapable);
  // The second argument lifts only the unborn objection: the same worktree now reads as clean, but
  // an untracked file or a missing directory still gives its own reason.
  EXPECT_EQ(worktree_reapable::reapable_opts(tree() / "fresh", true).reason, "clean");
  write_file(tree() / "fresh" / "new.txt", "n");
  EXPECT_EQ(worktree_reapable::reapable_opts(tree() / "fresh", true).reason, "untracked");
  EXPECT_EQ(worktree_reapable::reapable_opts(tree() / "nowhere", true).reason, "probe-failed");
}

// The id is the two parts after `target-` or `reconcile-`, so `target-ab-12cd-fix-login` gives
// `ab-12cd`. The first part takes lowercase letters and digits here, and an empty one, uppercase
// or an underscore is refused. The second must be hex in either case: `ABCDEF` passes and `12cg`
// fails on the `g`.
TEST(RowSafety, DispatchNodeIds) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"target-ab-12cd", "ab-12cd"},     {"target-ab-12cd-fix-login", "ab-12cd"},
      {"reconcile-ab-ff00", "ab-ff00"},  {"reconcile-x9-ABCDEF-extra", "x9-ABCDEF"},
      {"target-ab", std::nullopt},       {"target-ab-", std::nullopt},
      {"target-a_b-12cd", std::nullopt}, {"target-ab-12cg", std::nullopt},
      {"target-AB-12cd", std::nullopt},  {"lead-ab-12cd", std::nullopt},
      {"target--12cd", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(row_safety::dispatch_node_id(name), want) << name;
}

// A dispatch counts as terminated only if the manifest belongs to the row and the journal holds a
// termination with a reason for that manifest's session. Mismatched or incomplete evidence gives
// Unknown with a reason, which is kept apart from NotTerminated.
TEST(RowSafety, DispatchTermination) {
  using Kind = row_safety::DispatchTermination::Kind;
  fs::path home = tree() / ".jiv" / "agents";
  struct Case {
    const char* name;
    std::optional<std::string> manifest;   // front matter lines; none: no manifest
    std::optional<json_text::Json> event;  // a termination event in the project journal
    Kind kind;
    std::optional<std::string> key;
    std::string reason;
  };
  // Names the node the test asks about and session J1. It has no harness session line, so the
  // cases that use it alone also show that this line is optional.
  const std::string mine = "jiv_id: J1\ninput: ab-12cd\n";
  const Case cases[] = {
      {"no manifest", std::nullopt, std::nullopt, Kind::NotTerminated, std::nullopt, ""},
      {"not terminated", mine, std::nullopt, Kind::NotTerminated, "J1", ""},
      {"terminated", mine, json_text::Json{{"session_id", "J1"}, {"reason", "DonePRGreen"}}, Kind::Terminated, "J1",
       ""},
      {"another session's termination", mine, json_text::Json{{"session_id", "J2"}, {"reason", "NoWork"}},
       Kind::NotTerminated, "J1", ""},
      {"a termination without a reason", mine, json_text::Json{{"session_id", "J1"}}, Kind::Unknown, std::nullopt,
       "termination event for J1 in {journal} has no reason"},
      {"another node", "session_id: S1\ninput: ab-99\n", std::nullopt, Kind::Unknown, std::nullopt,
       "target manifest {manifest} belongs to input ab-99, not registry node ab-12cd"},
      {"another harness session", mine + "harness_session_id: \"h-2\"\n", std::nullopt, Kind::Unknown, std::nullopt,
       "target manifest {manifest} harness session h-2 does not match registry h-1"},
      {"no session key", "input: ab-12cd\n", std::nullopt, Kind::Unknown, std::nullopt,
       "parse target session from {manifest}"},
  };
  for (const auto& c : cases) {
    fs::path cwd = tree() / "wt" / c.name;
    fs::create_directories(cwd);
    fs::path manifest = cwd / ".jiv" / "target-state.md";
    // Taken from the repository root that the code under test resolves for this directory, so the
    // event is written where the lookup reads.
    fs::path journal = paths::worktree_repo_root(cwd) / ".jiv" / "events.jsonl";
    if (c.manifest) write_file(manifest, "---\n" + *c.manifest + "---\n# target\n");
    if (c.event) {
      // As the stop hook's engine journals it.
      json_text::Json env = {
          {"ts", "2026-12-19T10:00:00.000Z"}, {"type", "termination"}, {"source", "loop-check"}, {"data", *c.event}};
      write_file(journal, env.dump() + "\n");
    }
    state::RegistryEntry r;
    r.name = "target-ab-12cd";
    r.cwd = cwd.string();
    // Differs from the `h-2` of the harness mismatch case, while the node in that manifest
    // matches, so only the session can cause the refusal.
    r.harness_session_id = "h-1";
    auto t = row_safety::dispatch_termination(home, r, "ab-12cd");
    std::string want = c.reason;
    // The paths depend on the case's directory, so the table holds placeholders, which are filled
    // in here before the exact comparison.
    for (auto [k, v] :
         {std::pair<std::string, std::string>{"{journal}", journal.string()}, {"{manifest}", manifest.string()}})
      if (auto at = want.find(k); at != std::string::npos) want.replace(at, k.size(), v);
    EXPECT_EQ(t.kind, c.kind) << c.name << ": " << t.reason;
    // The key comes back only with a definite verdict; the Unknown cases expect none, even where
    // the manifest names J1.
    EXPECT_EQ(t.session_key, c.key) << c.name;
    EXPECT_EQ(t.reason, want) << c.name;
  }
}

TEST(RowSafety, DeadDispatchGoesToTheHomesParentJournal) {
  fs::path home = tree() / ".jiv" / "agents";
  state::RegistryEntry r;
  r.name = "target-ab-12cd";
  r.short_id = "s1";
  // No session key is passed, and the event below then carries the row's short id `s1` as its
  // `session_id`.
  EXPECT_EQ(row_safety::record_dead_dispatch(home, r, "ab-12cd", std::nullopt), std::nullopt);
  std::string line = event_store::journal_text(tree() / ".jiv" / "events.jsonl", {"node_failed"});
  EXPECT_NE(line.find(R"("type":"node_failed")"), std::string::npos) << line;
  // Matches the serialized text, so the order of the keys and the absence of further ones in
  // `data` are checked along with the values.
  EXPECT_NE(line.find(R"("data":{"unit_id":"ab-12cd","session_id":"s1","iteration":0,"exit_code":1,"short_id":"s1",)"
                      R"("reason":"agent-row-reaped-no-termination"})"),
            std::string::npos)
      << line;
}

// A row may go back only while its name is free. `c` is absent and is restored; `a` is held by
// session `s-a`, so a row of the same name from `s-other` is refused with a message.
TEST(RowSafety, RestoreNeverOverwritesAReplacement) {
  fs::path home = paths::AgentsHome::from_env().path();
  auto row = [](const std::string& name, const std::string& sid) {
    state::RegistryEntry r;
    r.name = name;
    r.harness = "codex";
    r.harness_session_id = sid;
    r.status = state::AgentStatus::Exited;
    r.created_at = "2026-01-01T00:00:00Z";
    return r;
  };
  ASSERT_OK(state::update_registry(home / "registry.json", [&](state::Registry& reg) {
    reg.agents.push_back(row("a", "s-a"));
    reg.agents.push_back(row("b", "s-b"));
  }));
  EXPECT_EQ(row_safety::restore_unaccounted_row(home, row("c", "s-c")), std::nullopt);
  EXPECT_EQ(row_safety::restore_unaccounted_row(home, row("a", "s-other")),
            "could not restore a: a replacement row now owns that name");
  // Reads the file back instead of relying on the returned values, so a refusal that still wrote
  // something would show.
  auto doc = registry_store::read(home / "registry.json");
  ASSERT_OK(doc);
  auto reg = state::decode_registry_value(home / "registry.json", *doc);
  ASSERT_OK(reg);
  ASSERT_EQ(reg->registry.agents.size(), 3u);
  // The restored row is appended after the two seeded ones, whose places do not change.
  EXPECT_EQ(reg->registry.agents[2].name, "c");
  // The holder of the name keeps its own session id, so the refused restore left no trace in it.
  EXPECT_EQ(reg->registry.agents[0].harness_session_id, "s-a");
}

}  // namespace
}  // namespace jiv
