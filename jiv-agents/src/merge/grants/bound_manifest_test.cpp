/*
 * Checks the manifest lookup in layers: the parsers on literal text, read_bound_manifest on a
 * directory tree, the decision on hand-made values, and bound_fold and branch_bound_manifest on a
 * real git repository. The Worktrees fixture makes that repository and one worktree per add call,
 * while manifest() builds the front matter that a test stores as a live or a kept copy. Several
 * tests add files step by step and look again after each step, so a later expectation depends on
 * what the earlier steps left on disk. One test also changes PATH and the thread's git deadline,
 * inside scoped objects.
 */
#include "merge/grants/bound_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "merge/grants/git_budget.h"

namespace jiv::merge_grant {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

TEST(WorktreeList, EntriesOfThePorcelainListing) {
  struct Case {
    std::string listing;
    std::vector<WorktreeEntry> want;
  };
  for (const auto& c : std::vector<Case>{
           {"worktree /r\nHEAD abc\nbranch refs/heads/main\n\nworktree /r2\nHEAD def\ndetached\n",
            {{"/r", "abc", "main"}, {"/r2", "def", std::nullopt}}},
           // CR LF line ends, and a last line without its line end.
           {"worktree /r\r\nHEAD abc\r\nbranch refs/heads/main\r\n\r\nworktree /r2\r\nHEAD def",
            {{"/r", "abc", "main"}, {"/r2", "def", std::nullopt}}},
           // Refs outside refs/heads/ name no branch; bare and locked lines mean nothing here.
           {"worktree /r\nbranch refs/remotes/origin/x\nbare\nlocked reason\n", {{"/r", std::nullopt, std::nullopt}}},
           {"worktree /r\nbranch feat/x\n", {{"/r", std::nullopt, std::nullopt}}},
           // Lines before the first entry belong to none; a later line replaces an earlier one.
           {"HEAD zzz\nbranch refs/heads/lost\nworktree /r\nHEAD a\nHEAD b\nbranch refs/heads/x\nbranch refs/heads/y\n",
            {{"/r", "b", "y"}}},
           {"worktree \n", {{"", std::nullopt, std::nullopt}}},
           {"", {}},
           {"HEAD abc\n", {}},
       })
    EXPECT_EQ(parse_worktree_list(c.listing), c.want) << c.listing;
}

// The one existing directory is listed twice and returned twice: entries are filtered by their
// path alone, without removing duplicates or looking at head and branch.
TEST(WorktreeList, OnlyExistingDirectoriesAreWorktrees) {
  const fs::path a = testing::tree() / "a", file = testing::tree() / "file";
  fs::create_directories(a);
  testing::write_file(file, "x");
  EXPECT_EQ(worktree_paths({{a.string(), {}, {}}, {(testing::tree() / "gone").string(), {}, {}}, {file.string(), {}, {}},
                            {a.string(), "h", "b"}}),
            (std::vector<std::string>{a.string(), a.string()}));
}

// "yes" and "False" give false, not none: once the key is there, a value that is not exactly true
// counts as a refusal.
TEST(BoundContent, FourKeysAndOnlyTrueApproves) {
  struct Case {
    std::string text;
    std::optional<bool> approved;
  };
  for (const auto& c : std::vector<Case>{{"", std::nullopt},
                                         {"auto_merge_approved: true\n", true},
                                         {"auto_merge_approved: yes\n", false},
                                         {"auto_merge_approved: False\n", false}}) {
    const auto got = parse_bound_content(
        "---\ngraph_node_id: n-1\nharness_session_id: s-9\nauto_merge_source: operator-grant\n" + c.text + "---\n",
        "/w/.jiv/target-state.md", true);
    EXPECT_EQ(got, (BoundManifestRead{"/w/.jiv/target-state.md", "n-1", "operator-grant", "s-9", true, c.approved}))
        << c.text;
  }
  // A repeated key keeps its first value, and the keys are found without the "---" fences.
  const auto first = parse_bound_content("graph_node_id: n-1\ngraph_node_id: n-2\n", "/m", false);
  EXPECT_EQ(first.graph_node_id, "n-1");
  EXPECT_FALSE(first.live);
  EXPECT_EQ(first.harness_session_id, std::nullopt);
  EXPECT_EQ(first.auto_merge_source, std::nullopt);
}

// An empty approved leaves the key out, which reads back as none; auto_merge_source is not written
// at all, so it reads back as none too.
std::string manifest(const std::string& node, const std::string& approved = "") {
  std::string s = "---\ngraph_node_id: " + node + "\nharness_session_id: s-" + node + "\n";
  if (!approved.empty()) s += "auto_merge_approved: " + approved + "\n";
  return s + "---\n";
}

TEST(BoundManifest, LiveElseTheGreatestArchivedCopy) {
  const fs::path wt = testing::tree() / "wt";
  fs::create_directories(wt);
  EXPECT_EQ(read_bound_manifest(wt).kind, ManifestRead::Kind::none);

  // Names that are not kept copies are never read, whatever they hold.
  testing::write_file(wt / ".jiv" / "target-state.md.archived.x.md.bak", manifest("bak"));
  testing::write_file(wt / ".jiv" / "notes.md", manifest("notes"));
  EXPECT_EQ(read_bound_manifest(wt).kind, ManifestRead::Kind::none);

  // The "*" of the kept-name pattern may match nothing, so "archived..md" counts as a copy.
  testing::write_file(wt / ".jiv" / "target-state.md.archived..md", manifest("empty-run"));
  auto got = read_bound_manifest(wt);
  ASSERT_EQ(got.kind, ManifestRead::Kind::found) << got.error;
  EXPECT_EQ(got.manifest.graph_node_id, "empty-run");
  EXPECT_FALSE(got.manifest.live);

  // The archived copy has the later date but the terminal one wins, as "target-state.t" sorts
  // after "target-state.m".
  testing::write_file(wt / ".jiv" / "target-state.md.archived.20250101.md", manifest("archived"));
  testing::write_file(wt / ".jiv" / "target-state.terminal.20240101.md", manifest("terminal"));
  got = read_bound_manifest(wt);
  ASSERT_EQ(got.kind, ManifestRead::Kind::found) << got.error;
  EXPECT_EQ(got.manifest.graph_node_id, "terminal");
  EXPECT_EQ(got.manifest.path, wt / ".jiv" / "target-state.terminal.20240101.md");
  EXPECT_FALSE(got.manifest.live);

  testing::write_file(wt / ".jiv" / "target-state.md", manifest("live", "true"));
  got = read_bound_manifest(wt);
  ASSERT_EQ(got.kind, ManifestRead::Kind::found) << got.error;
  EXPECT_EQ(got.manifest, (BoundManifestRead{wt / ".jiv" / "target-state.md", "live", std::nullopt, "s-live", true, true}));
}

TEST(BoundManifest, ALiveManifestThatCannotBeReadFailsClosed) {
  const fs::path dir = testing::tree() / "dir", big = testing::tree() / "big";
  // Makes target-state.md itself a directory, so that something exists at the live path that is
  // not a regular file.
  fs::create_directories(dir / ".jiv" / "target-state.md");
  // An archived copy does not stand in for a live manifest that is there but unreadable.
  testing::write_file(dir / ".jiv" / "target-state.terminal.1.md", manifest("n-1"));
  auto got = read_bound_manifest(dir);
  EXPECT_EQ(got.kind, ManifestRead::Kind::unreadable);
  EXPECT_EQ(got.error, (dir / ".jiv" / "target-state.md").string() + " is not a regular file");

  // The padding alone is as long as the cap, so with the front matter before it the file is over
  // the limit.
  testing::write_file(big / ".jiv" / "target-state.md", manifest("n-1") + std::string(kManifestCap, '#'));
  got = read_bound_manifest(big);
  EXPECT_EQ(got.kind, ManifestRead::Kind::unreadable);
  EXPECT_TRUE(got.error.starts_with((big / ".jiv" / "target-state.md").string() + ": ")) << got.error;
}

// A real repository with worktrees; each worktree's manifest is written by the test.
struct Worktrees : ::testing::Test {
  fs::path repo = testing::tree() / "repo";
  // ASSERT_EQ leaves only this helper when git fails; the calling test is marked as failed but
  // runs on.
  void git(std::vector<std::string> args) {
    // The absolute path keeps the fixture's commands independent of PATH, and the identity is
    // passed along because a commit needs one even where none is configured.
    args.insert(args.begin(),
                {"/usr/bin/git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = testing::run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void SetUp() override {
    fs::create_directories(repo);
    git({"init", "-q", "-b", "main"});
    // "worktree add -b" branches from HEAD, which needs a commit to point at; an empty one will
    // do.
    git({"commit", "-q", "--allow-empty", "-m", "one"});
  }
  fs::path add(const std::string& name) {
    fs::path wt = testing::tree() / name;
    git({"worktree", "add", "-q", "-b", name, wt.string()});
    return wt;
  }
  static fs::path live(const fs::path& wt) { return wt / ".jiv" / "target-state.md"; }
};

TEST_F(Worktrees, TheFoldFindsTheOneManifestThatBindsTheNode) {
  // The listing also holds the main checkout, which gets no manifest in this test and so binds
  // nothing.
  const fs::path a = add("a"), b = add("b"), c = add("c");
  EXPECT_EQ(bound_fold(repo, "n-1").kind, BoundPosture::Kind::Unbound);

  // A manifest of another node, or of the node in another letter case, binds nothing.
  testing::write_file(live(a), manifest("N-1", "true"));
  testing::write_file(live(b), manifest("n-2", "true"));
  EXPECT_EQ(bound_fold(repo, "n-1").kind, BoundPosture::Kind::Unbound);

  // The only live manifest decides over an archived one that refuses.
  testing::write_file(c / ".jiv" / "target-state.terminal.1.md", manifest("n-2", "false"));
  auto got = bound_fold(repo, "n-2");
  EXPECT_EQ(got.kind, BoundPosture::Kind::Approves);
  EXPECT_EQ(got.manifest.path, live(b));

  // With no live manifest of the node, its only archived one decides.
  got = bound_fold(repo, "n-3");
  EXPECT_EQ(got.kind, BoundPosture::Kind::Unbound);
  testing::write_file(c / ".jiv" / "target-state.md.archived.2.md", manifest("n-3", "yes"));
  // Has to happen before the next look: c yields only its greatest copy, and the terminal name
  // would hide the archived one that binds n-3.
  fs::remove(c / ".jiv" / "target-state.terminal.1.md");
  got = bound_fold(repo, "n-3");
  // "yes" is not the exact value true, so it is read as false and refuses.
  EXPECT_EQ(got.kind, BoundPosture::Kind::Refuses);
  EXPECT_FALSE(got.manifest.live);

  // Without an approval line the manifest approves.
  testing::write_file(live(a), manifest("n-4"));
  EXPECT_EQ(bound_fold(repo, "n-4").kind, BoundPosture::Kind::Approves);
}

TEST_F(Worktrees, TwoBindingManifestsOrOnlyUnreadableOnesDecideNothing) {
  const fs::path a = add("a"), b = add("b"), c = add("c");
  testing::write_file(live(a), manifest("n-1", "true"));
  testing::write_file(live(b), manifest("n-1", "false"));
  fs::create_directories(live(c));
  // The read error of c is met in the same fold but does not show up, since two live manifests
  // already settle the answer.
  auto got = bound_fold(repo, "n-1");
  EXPECT_EQ(got.kind, BoundPosture::Kind::UnreadableOrAmbiguous);
  // The order of the paths is the order in which git lists the worktrees.
  EXPECT_EQ(got.reason, "2 worktrees bind node n-1: " + live(a).string() + ", " + live(b).string());

  // The read error is the answer only when no manifest binds the node.
  got = bound_fold(repo, "n-2");
  EXPECT_EQ(got.kind, BoundPosture::Kind::UnreadableOrAmbiguous);
  EXPECT_EQ(got.reason, "unreadable bound manifests: " + live(c).string() + " is not a regular file");

  // Two archived manifests of one node are as ambiguous as two live ones.
  fs::remove(live(a));
  fs::remove(live(b));
  testing::write_file(a / ".jiv" / "target-state.terminal.1.md", manifest("n-1", "true"));
  testing::write_file(b / ".jiv" / "target-state.terminal.1.md", manifest("n-1", "true"));
  got = bound_fold(repo, "n-1");
  EXPECT_EQ(got.kind, BoundPosture::Kind::UnreadableOrAmbiguous);
  EXPECT_TRUE(got.reason.starts_with("2 worktrees bind node n-1: ")) << got.reason;
}

TEST(BoundPostureDecision, OrderOfTheRules) {
  // Within each pair one manifest approves and one refuses, so the verdict tells which list
  // decided. In the second case l2 refuses while a2 approves and an error is present: Refuses
  // means that the live manifest won over both.
  const BoundManifestRead l1{"/a/l", "n", {}, {}, true, true}, l2{"/b/l", "n", {}, {}, true, false},
      a1{"/c/a", "n", {}, {}, false, false}, a2{"/d/a", "n", {}, {}, false, true};
  using K = BoundPosture::Kind;
  struct Case {
    std::vector<BoundManifestRead> live, archived;
    std::vector<std::string> errors;
    K kind;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {{l1, l2}, {a1}, {}, K::UnreadableOrAmbiguous, "2 worktrees bind node n: /a/l, /b/l"},
           {{l2}, {a2}, {"e"}, K::Refuses, ""},
           {{}, {a1, a2}, {}, K::UnreadableOrAmbiguous, "2 worktrees bind node n: /c/a, /d/a"},
           {{}, {a2}, {"e"}, K::Approves, ""},
           {{}, {}, {}, K::Unbound, ""},
           {{}, {}, {"x: gone", "y is not a regular file"}, K::UnreadableOrAmbiguous,
            "unreadable bound manifests: x: gone; y is not a regular file"},
       }) {
    const auto got = bound_node_posture("n", c.live, c.archived, c.errors);
    EXPECT_EQ(got.kind, c.kind) << c.reason;
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST_F(Worktrees, TheBranchOfAWorktreeNamesItsManifest) {
  const fs::path a = add("a");
  add("b");
  testing::write_file(live(a), manifest("n-1", "false"));
  auto got = branch_bound_manifest(repo, "a");
  ASSERT_EQ(got.kind, ManifestRead::Kind::found) << got.error;
  EXPECT_EQ(got.manifest.path, live(a));
  EXPECT_EQ(got.manifest.auto_merge_approved, false);
  EXPECT_EQ(branch_bound_manifest(repo, "b").kind, ManifestRead::Kind::none);
  EXPECT_EQ(branch_bound_manifest(repo, "elsewhere").kind, ManifestRead::Kind::none);
  // The parser strips "refs/heads/", so the full ref name does not equal the stored branch "a".
  EXPECT_EQ(branch_bound_manifest(repo, "refs/heads/a").kind, ManifestRead::Kind::none);
  // A listing that fails (no repository here) names no worktree.
  EXPECT_EQ(branch_bound_manifest(testing::tree(), "a").kind, ManifestRead::Kind::none);
  // git exits with an error here, which counts as an answer with no worktrees, hence Unbound and
  // not UnreadableOrAmbiguous.
  EXPECT_EQ(bound_fold(testing::tree(), "n-1").kind, BoundPosture::Kind::Unbound);
}

TEST_F(Worktrees, AListingThatDoesNotAnswerInItsBudgetDecidesNothing) {
  const fs::path a = add("a");
  testing::write_file(live(a), manifest("n-1", "true"));
  const std::string budget = "git worktree list did not answer inside its budget";

  {
    // No git to run at all.
    testing::EnvScope path("PATH", (testing::tree() / "empty-bin").string());
    auto fold = bound_fold(repo, "n-1");
    EXPECT_EQ(fold.kind, BoundPosture::Kind::UnreadableOrAmbiguous);
    EXPECT_EQ(fold.reason, budget);
    auto branch = branch_bound_manifest(repo, "a");
    EXPECT_EQ(branch.kind, ManifestRead::Kind::unreadable);
    EXPECT_EQ(branch.error, budget);
    // Without a branch git is not even asked.
    EXPECT_EQ(branch_bound_manifest(repo, std::nullopt).kind, ManifestRead::Kind::none);
  }

  // A git that hangs is killed when the request's budget runs out (1 s left here).
  const fs::path bin = testing::tree() / "hang-bin";
  // exec turns the shell into the sleep, so the kill hits the very process that hangs and leaves
  // no child behind.
  testing::write_file(bin / "git", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // hang-bin comes first so that its git is the one found; the other directories stay in PATH for
  // sleep.
  testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  // Clears the deadline at the end of the test; otherwise later tests on this thread would inherit
  // it.
  GitDeadlineGuard guard;
  // 1900 ms is cut to 1 whole second, which leaves 900 ms of slack before the check below would
  // see 0.
  set_git_deadline(1900);
  EXPECT_EQ(git_budget_s(), 1u);
  EXPECT_FALSE(git_cmd(repo));
  // The first call has used up its second, so at most 900 ms remain and this one starts with a
  // budget of 0 s.
  EXPECT_EQ(bound_fold(repo, "n-1").reason, budget);
}

TEST(Provenance, FourKeysInTheirPlaces) {
  // manifest_path is there already, so its value is replaced in place and the three new keys
  // follow at the end.
  ordered_json o = {{"state", "granted"}, {"manifest_path", "old"}};
  write_provenance(o, {"/w/.jiv/target-state.md", "n-1", "operator-grant", "s-1", true, true});
  EXPECT_EQ(o.dump(), R"({"state":"granted","manifest_path":"/w/.jiv/target-state.md","bound_session":"s-1",)"
                      R"("manifest_state":"live","auto_merge_source":"operator-grant"})");
  ordered_json p = ordered_json::object();
  // The byte ff is not valid UTF-8 and becomes the three bytes ef bf bd of U+FFFD; dump would
  // throw on it as it stands.
  write_provenance(p, {std::string("/w/\xff.md"), "n-1", std::nullopt, std::nullopt, false, false});
  EXPECT_EQ(p.dump(), "{\"manifest_path\":\"/w/\xef\xbf\xbd.md\",\"bound_session\":null,"
                      "\"manifest_state\":\"archived\",\"auto_merge_source\":null}");
}

}  // namespace
}  // namespace jiv::merge_grant
