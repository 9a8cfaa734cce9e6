/*
 * Tests the freshness rules in two layers. The first tests feed labels, paths, commit ids and
 * hand-built facts straight to the pure functions and need no repository. The Repo tests build a
 * bare origin and a work tree, commit a reviewed state on branch pr, then move the head or the
 * base and ask a resolver for the verdict. Its git is a wrapper that logs each call, which lets
 * tests check how often git ran as well as what was decided.
 */
#include "review/freshness/freshness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"

namespace jiv::review_freshness {
namespace {

namespace fs = std::filesystem;
using K = Freshness::Kind;

// The digest an identity has when every changed path is docs and no line is left to hash.
const std::string kEmptyDigest = digest::hex(digest::blake3(""));

TEST(Freshness, LabelsAreExact) {
  EXPECT_EQ(Freshness::fresh().as_label(), "fresh");
  EXPECT_EQ(Freshness::stale().as_label(), "stale");
  EXPECT_EQ((Freshness{K::carried_interdiff, 7, 100}).as_label(), "carried_interdiff(n=7, cap=100)");
  EXPECT_EQ(Freshness{K::carried_docs_only}.as_label(), "carried_docs_only");
  EXPECT_EQ(Freshness{K::carried_base_sync}.as_label(), "carried_base_sync");
  EXPECT_EQ(Freshness{K::carried_subset}.as_label(), "carried_subset");
}

TEST(Freshness, DocsPathRule) {
  // Matching is case-sensitive and anchored at the start for "docs/", so "src/docs/x.c" is code.
  // Only one "./" is removed, which leaves "./docs/x" from "././docs/x" and fails.
  const std::pair<const char*, bool> cases[] = {
      {"README.md", true},     {"notes/plan.md", true}, {"docs/x.txt", true}, {"./docs/x.txt", true},
      {"  docs/a.c  ", true},  {"Docs/x.txt", false},   {"x.MD", false},      {"src/docs/x.c", false},
      {"", false},             {"./", false},           {"././docs/x", false}, {".md", true},
  };
  for (const auto& [path, docs] : cases) EXPECT_EQ(is_docs_path(path), docs) << path;
}

TEST(Freshness, RawDiffLinePath) {
  EXPECT_EQ(raw_diff_line_path(":100644 100644 aaa bbb M\tsrc/a.c"), "src/a.c");
  // A second tab ends the path, and the spaces around it are trimmed.
  EXPECT_EQ(raw_diff_line_path(":100644 100644 aaa bbb M\t src/a.c \textra"), "src/a.c");
  EXPECT_EQ(raw_diff_line_path("no tab here"), "");
}

TEST(Freshness, CommitShaForm) {
  EXPECT_TRUE(is_commit_sha(std::string(40, 'a')));
  EXPECT_TRUE(is_commit_sha(std::string(64, 'F')));
  EXPECT_FALSE(is_commit_sha(std::string(39, 'a')));
  // The prefix has 9 characters, so with 31 more the text reaches 40 and only the digit check can
  // reject it.
  EXPECT_FALSE(is_commit_sha("--output=" + std::string(31, 'a')));
  EXPECT_FALSE(is_commit_sha(std::string(39, 'a') + "g"));
}

TEST(Freshness, BaseRefForms) {
  EXPECT_EQ(FreshnessResolver("git", ".", " main ", "h", 1).base(), "origin/main");
  EXPECT_EQ(FreshnessResolver("git", ".", "", "h", 1).base(), "origin/main");
  EXPECT_EQ(FreshnessResolver("git", ".", "origin/x", "h", 1).base(), "origin/x");
  EXPECT_EQ(FreshnessResolver("git", ".", "dev", "h", 1).base(), "origin/dev");
}

// The decision compares digests and never recomputes them from lines, so short made-up digests
// will do as long as different line sets get different ones.
CodeDiffIdentity id(std::string digest, std::vector<std::string> lines) { return {std::move(digest), std::move(lines)}; }

TEST(Freshness, DecisionTable) {
  const auto a = id("d1", {"a", "b", "c"});
  const auto a_same = id("d1", {"a", "b", "c"});
  const auto ab = id("d2", {"a", "b"});
  // Two lines against three gets this past the size test, so it is the unknown "x" that makes the
  // subset check fail.
  const auto abx = id("d3", {"a", "x"});
  const auto docs = id(kEmptyDigest, {});
  struct Case {
    const char* name;
    std::string reviewed, head;
    FreshnessFacts facts;
    Freshness want;
  };
  using Paths = std::vector<std::string>;
  // The facts are listed in field order: interdiff, reviewed identity, head identity, changed
  // paths, cap. A cap of 0 in the subset and same-digest rows shows that those carries do not
  // depend on the cap, and the rows with empty lines are stale although 3 is under 100.
  const Case cases[] = {
      {"empty reviewed", "", "h", {}, Freshness::stale()},
      {"empty head", "r", "", {}, Freshness::stale()},
      {"head itself", "h", "h", {}, Freshness::fresh()},
      {"no reviewed identity", "r", "h", {std::nullopt, std::nullopt, a, Paths{}, 100}, Freshness::stale()},
      {"no head identity", "r", "h", {std::nullopt, a, std::nullopt, Paths{}, 100}, Freshness::stale()},
      {"same digest, paths unknown", "r", "h", {std::nullopt, a, a_same, std::nullopt, 100}, Freshness::stale()},
      {"same digest, no paths", "r", "h", {std::nullopt, a, a_same, Paths{}, 100}, {K::carried_base_sync}},
      {"same digest, docs paths", "r", "h", {std::nullopt, a, a_same, Paths{"x.md", "./docs/y"}, 0},
       {K::carried_docs_only}},
      {"same digest, code path", "r", "h", {std::nullopt, a, a_same, Paths{"x.md", "src/y.c"}, 0},
       {K::carried_base_sync}},
      {"docs-only identities", "r", "h", {std::nullopt, docs, docs, Paths{"a.md"}, 0}, {K::carried_docs_only}},
      {"empty reviewed lines", "r", "h", {3, docs, a, Paths{"src/a"}, 100}, Freshness::stale()},
      {"empty head lines", "r", "h", {3, a, docs, Paths{"src/a"}, 100}, Freshness::stale()},
      {"subset", "r", "h", {std::nullopt, a, ab, Paths{"c"}, 0}, {K::carried_subset}},
      {"drop and change is no subset", "r", "h", {std::nullopt, a, abx, Paths{"c"}, 0}, Freshness::stale()},
      {"interdiff under cap", "r", "h", {7, a, abx, Paths{"c"}, 100}, {K::carried_interdiff, 7, 100}},
      {"interdiff at cap", "r", "h", {7, a, abx, Paths{"c"}, 7}, Freshness::stale()},
      {"cap 0 never carries", "r", "h", {0, a, abx, Paths{"c"}, 0}, Freshness::stale()},
      {"interdiff 0", "r", "h", {0, a, abx, Paths{"c"}, 100}, {K::carried_interdiff, 0, 100}},
      {"interdiff unknown", "r", "h", {std::nullopt, a, abx, Paths{"c"}, 100}, Freshness::stale()},
  };
  for (const auto& c : cases) EXPECT_EQ(review_freshness(c.reviewed, c.head, c.facts), c.want) << c.name;
}

// A real repository with an origin: every verdict below comes from git itself.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::tree() / "repos";
    fs::create_directories(root_);
    origin_ = root_ / "origin.git";
    work_ = root_ / "work";
    log_ = root_ / "git.log";
    wrapper_ = root_ / "git-logged";
    // The wrapper appends its arguments as one line and then becomes git through exec, so output
    // and exit status are git's own.
    testing::write_file(wrapper_, "#!/bin/sh\necho \"$*\" >> '" + log_.string() + "'\nexec git \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    ::setenv("GIT_AUTHOR_NAME", "t", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "t@e", 1);
    ::setenv("GIT_COMMITTER_NAME", "t", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "t@e", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    sh("git init -q --bare -b main '" + origin_.string() + "'");
    sh("git init -q -b main '" + work_.string() + "'");
    in_work("git remote add origin '" + origin_.string() + "'");
    std::string forty;
    for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\n";
    write("a.c", forty);
    write("b.c", "b1\nb2\n");
    write("c.c", "c1\nc2\n");
    write("README.md", "readme\n");
    // This commit is pushed as origin/main and is the merge base until a test moves main.
    base_ = commit("base");
    in_work("git push -q origin main");
    in_work("git checkout -q -b pr");
    // The reviewed commit changes three code files and adds one docs file, so its identity holds
    // three lines.
    write("a.c", replace(forty, "line 5\n", "line five\n"));
    write("b.c", "b1\nB2\n");
    write("c.c", "c1\nC2\n");
    write("docs/guide.txt", "guide\n");
    reviewed_ = commit("review me");
  }

  // The braces make the redirection cover the whole command list. ASSERT_EQ returns from this
  // helper only, so a failed command marks the test as failed but does not stop it.
  void sh(const std::string& cmd) { ASSERT_EQ(std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()), 0) << cmd; }
  void in_work(const std::string& cmd) { sh("cd '" + work_.string() + "' && " + cmd); }
  void write(const std::string& rel, const std::string& text) { testing::write_file(work_ / rel, text); }
  // The text to replace must occur in s; otherwise find returns npos and std::string::replace
  // throws.
  static std::string replace(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  }
  std::string rev(const std::string& what, const fs::path& dir) {
    const fs::path out = root_ / "rev.out";
    // The id goes through a file because sh reports only an exit status; this inner redirection
    // takes precedence over the one sh adds.
    sh("cd '" + dir.string() + "' && git rev-parse " + what + " > '" + out.string() + "'");
    std::string s = testing::read_file(out);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string commit(const std::string& msg) {
    // Stages everything in the work tree and commits to whichever branch is checked out, so tests
    // must switch branches first.
    in_work("git add -A && git commit -q -m '" + msg + "'");
    return rev("HEAD", work_);
  }
  FreshnessResolver resolver(const std::string& head, std::int64_t cap = 100) {
    // Runs through the wrapper, so resolver calls appear in the log, while the fixture's own
    // commands and direct calls with "git" do not.
    return FreshnessResolver(wrapper_.string(), work_.string(), "main", head, cap);
  }
  std::vector<std::string> git_runs() {
    std::vector<std::string> runs;
    std::istringstream in(testing::read_file(log_));
    // Each entry is one call's arguments joined by spaces, which is the form the prefixes in
    // count_starting must match.
    for (std::string l; std::getline(in, l);) runs.push_back(l);
    return runs;
  }
  static std::size_t count_starting(const std::vector<std::string>& runs, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : runs) n += r.starts_with(prefix);
    return n;
  }

  fs::path root_, origin_, work_, log_, wrapper_;
  std::string base_, reviewed_;
};

TEST_F(Repo, HeadAndEmptyRunNoGit) {
  auto r = resolver(reviewed_);
  EXPECT_EQ(r.freshness(reviewed_), Freshness::fresh());
  EXPECT_EQ(r.freshness(""), Freshness::stale());
  EXPECT_FALSE(r.ensure_local(""));
  // Empty ids and the head itself are answered before the first git call, so nothing was logged.
  EXPECT_TRUE(git_runs().empty());
}

TEST_F(Repo, DocsOnlyEditCarries) {
  // One path counts as docs by its ending and the other by its directory. Both drop out of the
  // identity, so the digest stays equal and only docs paths differ.
  write("notes/plan.md", "plan\n");
  write("docs/guide.txt", "guide v2\n");
  const std::string head = commit("docs");
  EXPECT_EQ(resolver(head).freshness(reviewed_), Freshness{K::carried_docs_only});
}

TEST_F(Repo, BaseSyncCarriesAndKeepsTheDigest) {
  in_work("git checkout -q main");
  write("other.c", "other\n");
  commit("base moves");
  // The merge moves the merge base along with main, so other.c is absent from the PR's diff. It
  // still differs between reviewed_ and head, and that code path makes the verdict a base sync.
  in_work("git push -q origin main && git checkout -q pr && git fetch -q origin && git merge -q --no-edit origin/main");
  const std::string head = rev("HEAD", work_);
  auto a = pr_code_diff_identity("git", work_.string(), "origin/main", reviewed_);
  auto b = pr_code_diff_identity("git", work_.string(), "origin/main", head);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(a->lines.size(), 3u) << "docs/guide.txt is left out of the identity";
  EXPECT_EQ(resolver(head).freshness(reviewed_), Freshness{K::carried_base_sync});
}

TEST_F(Repo, DroppedFileIsASubsetButDropAndChangeIsNot) {
  // Restoring the base text removes c.c from the PR's diff, leaving two of the three reviewed
  // lines unchanged.
  write("c.c", "c1\nc2\n");
  const std::string dropped = commit("drop c");
  EXPECT_EQ(resolver(dropped).freshness(reviewed_), Freshness{K::carried_subset});
  write("b.c", "b1\nB2 again\n");
  const std::string changed = commit("change b");
  // The edit gives b.c a new blob id and so a raw line the review never saw. The cap of 0 shuts
  // the interdiff carry, which would otherwise accept so small a change.
  EXPECT_EQ(resolver(changed, 0).freshness(reviewed_), Freshness::stale());
}

TEST_F(Repo, InterdiffOfSevenLinesAgainstCaps) {
  // A new file of six lines adds its "new file mode" line and six "+" lines.
  write("d.c", "d1\nd2\nd3\nd4\nd5\nd6\n");
  const std::string head = commit("add d");
  // The new file's index, "---", "+++" and "@@" lines are not counted; with them the result would
  // be above 7.
  EXPECT_EQ(interdiff_lines_between("git", work_.string(), "origin/main", reviewed_, head), 7u);
  EXPECT_EQ(resolver(head, 100).freshness(reviewed_).as_label(), "carried_interdiff(n=7, cap=100)");
  // A count equal to the cap is already too many.
  EXPECT_EQ(resolver(head, 7).freshness(reviewed_), Freshness::stale());
  EXPECT_EQ(resolver(head, 0).freshness(reviewed_), Freshness::stale());
}

TEST_F(Repo, SamePatchLinesWithDifferentBlobsCountZero) {
  in_work("git checkout -q main");
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\n";
  write("a.c", replace(forty, "line 35\n", "line thirty-five\n"));
  commit("base edits far away");
  in_work("git push -q origin main && git checkout -q pr && git fetch -q origin && git merge -q --no-edit origin/main");
  const std::string head = rev("HEAD", work_);
  auto a = pr_code_diff_identity("git", work_.string(), "origin/main", reviewed_);
  auto b = pr_code_diff_identity("git", work_.string(), "origin/main", head);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->digest, b->digest);
  // The raw lines differ and both commits have three of them, so the subset carry is out. The
  // patches match once blob ids are dropped, and 0 is below the cap.
  EXPECT_EQ(resolver(head).freshness(reviewed_), (Freshness{K::carried_interdiff, 0, 100}));
}

TEST_F(Repo, EmptyPrDiffIsStale) {
  in_work("git checkout -q -b empty " + base_);
  // A branch that sits on the base has no diff, hence no identity, and the resolver cannot carry a
  // review to it.
  EXPECT_FALSE(pr_code_diff_identity("git", work_.string(), "origin/main", base_));
  EXPECT_EQ(resolver(base_).freshness(reviewed_), Freshness::stale());
}

TEST_F(Repo, DocsOnlyPrHasTheEmptyDigest) {
  in_work("git checkout -q -b docs " + base_);
  write("README.md", "readme v2\n");
  write("docs/new.txt", "x\n");
  const std::string one = commit("docs one");
  write("docs/new.txt", "y\n");
  const std::string two = commit("docs two");
  auto id = pr_code_diff_identity("git", work_.string(), "origin/main", one);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->lines.empty());
  EXPECT_EQ(id->digest, kEmptyDigest);
  // Both commits have the digest of empty input, so they match whatever the docs say, and
  // docs/new.txt is the only path that changed between them.
  EXPECT_EQ(resolver(two).freshness(one), Freshness{K::carried_docs_only});
}

TEST_F(Repo, CachesBoundTheGitRuns) {
  write("c.c", "c1\nc2\n");
  const std::string mid = commit("mid");
  write("e.c", "e\n");
  const std::string head = commit("head");
  auto r = resolver(head);
  // Each commit is asked about twice; the second round must come from the verdict cache.
  r.freshness(reviewed_);
  r.freshness(mid);
  r.freshness(reviewed_);
  r.freshness(mid);
  const auto runs = git_runs();
  // The head's identity is shared by both reviewed commits, while changed paths are read once for
  // each, which gives the 2 below.
  EXPECT_EQ(count_starting(runs, "diff --raw --no-abbrev --no-renames origin/main..." + head), 1u);
  EXPECT_EQ(count_starting(runs, "diff --raw --no-abbrev --no-renames origin/main..." + reviewed_), 1u);
  EXPECT_EQ(count_starting(runs, "cat-file -e " + head), 1u);
  EXPECT_EQ(count_starting(runs, "diff --name-only"), 2u);
  EXPECT_EQ(count_starting(runs, "fetch"), 0u);
}

TEST_F(Repo, CommitOnlyOnTheRemoteIsFetched) {
  const fs::path other = root_ / "other";
  sh("git clone -q '" + origin_.string() + "' '" + other.string() + "'");
  testing::write_file(other / "z.c", "z\n");
  // The commit is pushed from a second clone, so the first work tree has never received its
  // objects.
  sh("cd '" + other.string() + "' && git add -A && git commit -q -m z && git push -q origin HEAD:refs/heads/z");
  const std::string remote_only = rev("HEAD", other);
  auto r = resolver(reviewed_);
  EXPECT_TRUE(r.ensure_local(remote_only));
  // The second call is answered from the cache, which keeps the fetch count at 1.
  EXPECT_TRUE(r.ensure_local(remote_only));
  EXPECT_EQ(count_starting(git_runs(), "fetch --quiet --no-tags origin -- " + remote_only), 1u);
  EXPECT_TRUE(r.unfetched().empty());
}

TEST_F(Repo, MissingCommitWarnsOnceAndIsStale) {
  // Forty digits have the form of a commit id, so this reaches git and its fetch, unlike the
  // malformed text in the next test.
  const std::string nowhere(40, '0');
  auto r = resolver(reviewed_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.freshness(nowhere), Freshness::stale());
  EXPECT_FALSE(r.ensure_local(nowhere));
  EXPECT_EQ(r.freshness(nowhere), Freshness::stale());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The warning shows the first nine characters of the id.
  const std::string warning = "freshness: commit 000000000 is not in the local object store and fetch failed\n";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  // The first and last occurrence being the same proves that it was printed once across three
  // calls.
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  EXPECT_EQ(count_starting(git_runs(), "fetch"), 1u);
  EXPECT_TRUE(r.unfetched().contains(nowhere));
}

TEST_F(Repo, OptionLikeShaRunsNoGit) {
  const fs::path target = root_ / "written";
  // Read as an option, this text would make git diff write its output to target, so the file's
  // absence shows that it never got there.
  const std::string evil = "--output=" + target.string();
  auto r = resolver(reviewed_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.freshness(evil), Freshness::stale());
  EXPECT_FALSE(r.ensure_local(evil));
  ::testing::internal::GetCapturedStderr();
  for (const auto& run : git_runs()) EXPECT_EQ(run.find("--output"), std::string::npos) << run;
  EXPECT_FALSE(fs::exists(target));
  // code_patch_lines is called here without a resolver, so it has to reject the text itself.
  EXPECT_FALSE(code_patch_lines("git", work_.string(), "origin/main", evil));
}

TEST_F(Repo, PatchLinesSkipHeadersAndDocsAndStopPastTheCap) {
  auto lines = code_patch_lines("git", work_.string(), "origin/main", reviewed_);
  ASSERT_TRUE(lines);
  for (const auto& l : *lines) {
    EXPECT_FALSE(l.starts_with("@@") || l.starts_with("index ") || l.starts_with("---") || l.starts_with("+++")) << l;
    EXPECT_EQ(l.find("guide"), std::string::npos) << "docs file content kept: " << l;
  }
  // The added line keeps its "+" sign, which sets it apart from the same text as context.
  EXPECT_NE(std::find(lines->begin(), lines->end(), "+line five"), lines->end());
  std::string big;
  while (big.size() <= (std::size_t{8} << 20)) big += "0123456789abcdef0123456789abcdef0123456789abcdef\n";
  // The loop stops just past 8 MiB of file content, and the patch is larger still because each
  // added line gains a "+".
  write("big.c", big);
  const std::string head = commit("big");
  EXPECT_FALSE(code_patch_lines("git", work_.string(), "origin/main", head));
}

}  // namespace
}  // namespace jiv::review_freshness
