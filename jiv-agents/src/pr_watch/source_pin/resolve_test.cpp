/*
 * Runs the source choice and its gate against real git repositories built by shell commands under
 * the test tree. clone_of_origin supplies a clone with a valid cli directory, `of` calls resolve
 * directly, and `verb` runs the command line with its output captured. The gate tests change one
 * clone step by step, so their blocks depend on the history left by those before them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "pr_watch/source_pin/testing/shell.h"
#include "pr_watch/source_pin/source_pin.h"

namespace jiv::source_pin {
namespace {
namespace fs = std::filesystem;
namespace t = jiv::testing;
using source_pin::testing::shell;

// The least a pyproject.toml needs for its directory to qualify as a source.
const char* kJiv = "[project]\nname = \"jiv\"\n";

// An origin whose main holds cli/pyproject.toml naming "jiv", and a clone of it at `name`.
fs::path clone_of_origin(const std::string& name = "clone") {
  const fs::path root = t::tree();
  // The origin is built once per tree and later calls only add clones. It is bare because git by
  // default refuses a push to a branch that is checked out, and tests push to main.
  if (!fs::exists(root / "origin.git")) {
    t::write_file(root / "seed/cli/pyproject.toml", kJiv);
    shell(root, "cd seed && git init -q -b main && git add . && git commit -qm one && cd .. && "
             "git clone -q --bare seed origin.git");
  }
  // Quoted because one test asks for a name with a blank in it.
  shell(root, "git clone -q origin.git '" + name + "'");
  return root / name;
}

// Leaves the checkout and cache fields unset, so the working directory of the test run has no part
// in the result.
ResolveAnswer of(std::vector<std::string> candidates, std::optional<std::string> over = std::nullopt,
                 std::optional<std::string> env = std::nullopt) {
  ResolveArgs a;
  a.candidates = std::move(candidates);
  a.override_path = std::move(over);
  a.env_source = std::move(env);
  return resolve(a);
}

TEST(SourcePinResolve, TheSixteenKeysInOrder) {
  const fs::path clone = clone_of_origin();
  const std::string cli = (clone / "cli").string();
  const auto a = of({cli}).to_json();
  // Collects the keys by iteration, so the comparison also fails if the JSON type sorts them
  // instead of keeping their insertion order.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"decision", "path", "origin", "worktree_kind", "branch", "detached",
                                            "source_head", "remote_ref", "remote_head", "ancestor", "eligibility",
                                            "behind", "warning", "refusal", "guidance", "detail"}));
  EXPECT_EQ(a["decision"], "allow");
  EXPECT_EQ(a["origin"], "candidate");
  EXPECT_EQ(a["worktree_kind"], "main_checkout");
  EXPECT_EQ(a["branch"], "main");
  EXPECT_EQ(a["detached"], false);
  EXPECT_EQ(a["remote_ref"], "origin/main");
  EXPECT_EQ(a["ancestor"], true);
  EXPECT_EQ(a["eligibility"], "eligible");
  // A fresh clone has HEAD and origin/main on the same commit, and a commit counts as its own
  // ancestor.
  EXPECT_EQ(a["source_head"], a["remote_head"]);
  EXPECT_EQ(a["warning"], nullptr);
}

TEST(SourcePinResolve, CandidateOrderAndQualification) {
  const fs::path root = t::tree();
  t::write_file(root / "a/pyproject.toml", kJiv);
  t::write_file(root / "b/pyproject.toml", kJiv);
  // This file is valid TOML with the wrong name, while the next one is cut off and makes the
  // parser throw. Both must simply fail to qualify.
  t::write_file(root / "other/pyproject.toml", "[project]\nname = \"other\"\n");
  t::write_file(root / "bad/pyproject.toml", "[project\nname=");
  // The blanks and the line feed around the path check that the cache text is trimmed before use.
  t::write_file(root / "cache.txt", "  " + (root / "b").string() + " \n");
  t::write_file(root / "empty.txt", "");
  const std::string a = (root / "a").string(), b = (root / "b").string();
  // Empty path and origin stand for a run in which no source was chosen.
  struct Case {
    ResolveArgs args;
    std::optional<std::string> path, origin;
    std::string eligibility;
  };
  auto args = [](std::vector<std::string> c, std::optional<std::string> o, std::optional<std::string> e,
                 std::optional<fs::path> cache = std::nullopt) {
    ResolveArgs r;
    r.candidates = std::move(c);
    r.override_path = std::move(o);
    r.env_source = std::move(e);
    r.cache = std::move(cache);
    return r;
  };
  const std::string other = (root / "other").string(), bad = (root / "bad").string();
  // Rows one to five show precedence: unfit candidates are passed over, the cache comes before
  // candidates, an empty or missing cache adds nothing, and a path given twice keeps the env
  // origin. In row six the bad override ends the search although b qualifies, while the bad env
  // value in the last row only falls through to no_source.
  for (const auto& c : std::vector<Case>{
           {args({other, bad, b, a}, std::nullopt, std::nullopt), b, "candidate", "eligible"},
           {args({a}, std::nullopt, std::nullopt, root / "cache.txt"), b, "cache", "eligible"},
           {args({a}, std::nullopt, std::nullopt, root / "empty.txt"), a, "candidate", "eligible"},
           {args({a}, std::nullopt, std::nullopt, root / "missing.txt"), a, "candidate", "eligible"},
           {args({a}, std::nullopt, a), a, "env", "eligible"},
           {args({b}, other, std::nullopt), std::nullopt, std::nullopt, "invalid_override"},
           {args({}, std::nullopt, std::nullopt), std::nullopt, std::nullopt, "no_source"},
           {args({other}, std::nullopt, bad), std::nullopt, std::nullopt, "no_source"},
       }) {
    const auto got = resolve(c.args);
    EXPECT_EQ(got.path, c.path) << c.eligibility;
    EXPECT_EQ(got.origin, c.origin);
    EXPECT_EQ(got.eligibility, c.eligibility);
  }
  // Apart from the three members that explain the refusal, each key must be present and null.
  const auto none = no_source_answer(std::nullopt).to_json();
  for (auto it = none.begin(); it != none.end(); ++it)
    if (it.key() != "decision" && it.key() != "eligibility" && it.key() != "refusal") {
      EXPECT_EQ(*it, nullptr) << it.key();
    }
  EXPECT_EQ(none["decision"], "refuse");
  const auto invalid = resolve(args({b}, other, std::nullopt));
  EXPECT_EQ(invalid.refusal, "--source " + other +
                                 " does not contain a pyproject.toml with name = 'jiv'. Pass a path to the jiv CLI "
                                 "source directory.");
  // A directory that is no checkout is allowed as it is.
  const auto plain = resolve(args({a}, std::nullopt, std::nullopt)).to_json();
  // Holds as long as the test tree does not itself lie inside a git checkout. The remote ref still
  // names the fallback, though nothing was compared with it.
  EXPECT_EQ(plain["worktree_kind"], "non_git");
  EXPECT_EQ(plain["remote_ref"], "origin/main");
  EXPECT_EQ(plain["decision"], "allow");
  EXPECT_EQ(plain["behind"], nullptr);
}

TEST(SourcePinResolve, TheGate) {
  // One clone serves the whole test: first behind, then divergent, then detached, then marked as
  // being in mid-operation.
  const fs::path clone = clone_of_origin();
  const fs::path root = t::tree();
  const std::string cli = (clone / "cli").string();

  // Three behind: allowed with the behind warning and guidance.
  shell(root, "git clone -q origin.git pusher && cd pusher && for i in 1 2 3; do git commit -q --allow-empty -m n$i; done && "
           "git push -q origin main && cd ../clone && git fetch -q");
  // The fetch moved origin/main by three commits but left HEAD alone, so HEAD is still an ancestor
  // and the source stays eligible.
  auto behind = of({cli});
  EXPECT_EQ(behind.decision, "allow");
  EXPECT_EQ(behind.behind, 3u);
  // The command names the clone itself, the parent of the cli directory that was passed in.
  EXPECT_EQ(behind.warning, "warning: source " + cli + " is 3 commit(s) behind origin/main; this installs the older "
                            "snapshot. Sync first: git -C " + clone.string() + " pull --ff-only");
  ASSERT_TRUE(behind.guidance);
  EXPECT_NE(behind.guidance->find("is 3 commit(s) behind origin/main"), std::string::npos);

  // A commit of its own: refused from a candidate, allowed with a warning from --override.
  shell(clone, "git merge -q --ff-only origin/main && git commit -q --allow-empty -m mine");
  // The fast-forward first removed the lag of three commits, so the clone's own commit is the only
  // reason for the refusal.
  auto refused = of({cli});
  EXPECT_EQ(refused.decision, "refuse");
  EXPECT_EQ(refused.eligibility, "divergent");
  EXPECT_EQ(refused.ancestor, false);
  ASSERT_TRUE(refused.refusal);
  // Searching backwards from position 0 tests for a prefix; the commit ids that follow differ from
  // run to run.
  EXPECT_EQ(refused.refusal->rfind("refusing source " + cli + ": main checkout branch main HEAD ", 0), 0u) << *refused.refusal;
  EXPECT_EQ(refused.guidance, "update blocked: " + *refused.refusal);
  // The same checkout and commit as the refusal above, this time named explicitly: the gate's
  // finding moves from refusal to warning.
  auto forced = of({}, cli);
  EXPECT_EQ(forced.decision, "allow");
  EXPECT_EQ(forced.origin, "explicit");
  ASSERT_TRUE(forced.warning);
  EXPECT_EQ(forced.warning->rfind("warning: --source " + cli + " is a divergent main checkout (branch main HEAD ", 0), 0u);
  shell(clone, "git checkout -q --detach");
  auto detached = of({cli});
  EXPECT_EQ(detached.branch, std::nullopt);
  EXPECT_EQ(detached.detached, true);
  // The doubled word is expected: "detached HEAD" is the branch state and the second HEAD
  // introduces the commit id.
  EXPECT_NE(detached.refusal->find("main checkout detached HEAD HEAD "), std::string::npos) << *detached.refusal;

  // A rebase in progress is refused even by explicit request.
  fs::create_directories(clone / ".git/rebase-merge");
  // An empty directory is enough, because only the entry's presence and type are tested.
  auto rebase = of({}, cli);
  EXPECT_EQ(rebase.eligibility, "mid_operation");
  // Ancestry is still worked out and reported although the eligibility has been replaced.
  EXPECT_EQ(rebase.ancestor, false);
  EXPECT_EQ(rebase.refusal, "refusing source " + cli + ": a rebase in progress (rebase-merge dir present). A checkout "
                            "mid-operation holds conflict resolutions HEAD never committed; installing ships a half-done "
                            "tree. Finish or abort the operation, then re-run jiv doctor update.");
  EXPECT_EQ(rebase.warning, std::nullopt);
  // rebase-merge is checked before rebase-apply, so leaving it here would hide the later marker's
  // reason.
  fs::remove_all(clone / ".git/rebase-merge");
  struct Marker {
    std::string entry;
    bool dir;
    std::string reason;
  };
  // An empty reason marks the row in which no operation should be found.
  for (const auto& m : std::vector<Marker>{{"MERGE_HEAD", false, "a merge in progress (MERGE_HEAD present)"},
                                           {"CHERRY_PICK_HEAD", false, "a cherry-pick in progress (CHERRY_PICK_HEAD present)"},
                                           {"rebase-apply", true, "a rebase in progress (rebase-apply dir present)"},
                                           {"MERGE_HEAD", true, ""}}) {  // a directory where a file belongs is no marker
    if (m.dir)
      fs::create_directories(clone / ".git" / m.entry);
    else
      t::write_file(clone / ".git" / m.entry, "x\n");
    const auto got = of({cli});
    if (m.reason.empty()) {
      // With no marker recognised, the verdict falls back to the clone's own unmerged commit.
      EXPECT_EQ(got.eligibility, "divergent");
    } else {
      EXPECT_EQ(got.eligibility, "mid_operation") << m.entry;
      EXPECT_EQ(got.refusal->rfind("refusing source " + cli + ": " + m.reason + ". ", 0), 0u) << *got.refusal;
    }
    // Clears the entry for the next row; MERGE_HEAD appears first as a file and later as a
    // directory, which could not be created over the file.
    fs::remove_all(clone / ".git" / m.entry);
  }
}

TEST(SourcePinResolve, UnresolvableRemoteRef) {
  const fs::path root = t::tree();
  t::write_file(root / "main/cli/pyproject.toml", kJiv);
  // No remote is configured, so origin/main cannot resolve in either the main checkout or the
  // worktree added beside it.
  shell(root / "main", "git init -q -b main && git add . && git commit -qm one && git worktree add -q ../wt");
  auto main_co = of({(root / "main/cli").string()});
  EXPECT_EQ(main_co.worktree_kind, "main_checkout");
  EXPECT_EQ(main_co.eligibility, "eligible");
  // A null here, as opposed to false, says that ancestry was not determined; the main checkout is
  // allowed all the same.
  EXPECT_EQ(main_co.ancestor, std::nullopt);
  EXPECT_EQ(main_co.decision, "allow");
  const std::string wt = (root / "wt/cli").string();
  // Holds the same commit as the main checkout just allowed, so being a linked worktree is all
  // that turns the missing evidence into a refusal.
  auto linked = of({wt});
  EXPECT_EQ(linked.worktree_kind, "linked_worktree");
  EXPECT_EQ(linked.eligibility, "ancestry_unknown");
  EXPECT_EQ(linked.detail, "remote-default ref origin/main does not resolve (origin/HEAD and its origin/main fallback "
                           "both unreadable)");
  EXPECT_EQ(linked.decision, "refuse");
  EXPECT_EQ(linked.refusal, "refusing source " + wt + ": linked worktree ancestry could not be proven (" + *linked.detail +
                                "). Refusing rather than installing from unproven state. Re-run with --source " + wt +
                                " to override.");
}

TEST(SourcePinResolve, PastedPathsWithBlanksAreQuoted) {
  const fs::path clone = clone_of_origin("with blank");
  const fs::path root = t::tree();
  shell(root, "git clone -q origin.git pusher && cd pusher && git commit -q --allow-empty -m n && git push -q origin main && "
           "cd '../with blank' && git fetch -q");
  auto a = of({(clone / "cli").string()});
  EXPECT_EQ(a.behind, 1u);
  // The quotes belong to the command's argument; the same path earlier in the warning's prose
  // stays bare.
  EXPECT_NE(a.warning->find("git -C '" + clone.string() + "' pull --ff-only"), std::string::npos) << *a.warning;
  EXPECT_NE(a.guidance->find("(git -C '" + clone.string() + "' pull --ff-only)"), std::string::npos);
}

struct Out {
  int code;
  std::string out, err;
};
// Runs the verb in this process. Both captures have to be ended on each call, since googletest
// allows one capture per stream at a time.
Out verb(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_source_pin(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

TEST(SourcePinVerb, UsageTable) {
  const std::string usage =
      "usage: jiv-agents source-pin resolve [--override <cli>] [--env-source <cli>]\n[--cache <file>] [--candidate "
      "<cli>]...\n| sync --source <cli>\n| record --cache <file> --companion <file>   (resolve JSON on stdin)\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string p = "jiv-agents source-pin: ";
  // In the first row -h stands where the value of --cache would, and is still taken as help. The
  // last two rows separate an empty value, reported as a missing requirement, from a flag with
  // nothing after it.
  for (const auto& c : std::vector<Case>{
           {{"record", "--cache", "-h"}, 0, ""},
           {{"--help"}, 0, ""},
           {{}, 2, p + "a subcommand is required (resolve|sync|record)\n"},
           {{"pin"}, 2, p + "unknown subcommand: pin\n"},
           {{"resolve", "--bogus"}, 2, p + "unknown flag: --bogus\n"},
           {{"resolve", "-J", "--cache"}, 2, p + "--cache requires a value\n"},
           {{"sync"}, 2, p + "--source is required\n"},
           {{"sync", "--source"}, 2, p + "--source requires a value\n"},
           {{"record", "--companion", "x"}, 2, p + "--cache and --companion are required\n"},
           {{"record", "--cache", "", "--companion", "x"}, 2, p + "--cache and --companion are required\n"},
           {{"record", "--companion", "x", "--cache"}, 2, p + "--cache requires a value\n"},
       }) {
    const auto r = verb(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    // Usage goes to standard output only when asked for; an error leaves that stream empty so that
    // a caller parsing JSON gets no stray text.
    EXPECT_EQ(r.out, c.code == 0 ? usage : "");
  }
  // A missing directory is still an answer, with status "unknown" and exit code 0, and the extra
  // argument is ignored.
  const auto s = verb({"sync", "--source", (t::tree() / "none").string(), "extra"});
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, R"({"status":"unknown","behind":null,"source_head":null,"remote_head":null,"detail":"source checkout HEAD is unreadable"})"
                   "\n");
  t::write_file(t::tree() / "x/pyproject.toml", kJiv);
  // The second --override replaces the first. Had the first one counted, its missing directory
  // would have ended the search with invalid_override.
  const auto twice = verb({"resolve", "--override", (t::tree() / "none").string(), "--override", (t::tree() / "x").string()});
  EXPECT_NE(twice.out.find("\"path\":\"" + (t::tree() / "x").string() + "\",\"origin\":\"explicit\""), std::string::npos)
      << twice.out;
  // The verb also offers cli of the working directory's repository, and that ranks above
  // candidates, so the expected origin needs a working directory from which no qualifying checkout
  // is found.
  const auto r = verb({"resolve", "--candidate", (t::tree() / "x").string(), "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("{\"decision\":\"allow\",\"path\":\"" + (t::tree() / "x").string() + "\",\"origin\":\"candidate\"", 0), 0u) << r.out;
}

}  // namespace
}  // namespace jiv::source_pin
