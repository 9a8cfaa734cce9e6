/*
 * Runs review_activity against real git repositories, worktrees and claims under the test tree,
 * and checks the JSON it returns, often down to the exact wording. The fixture leaves main checked
 * out and feat one commit ahead with no worktree; each test then adds the worktrees, manifests or
 * claims it needs. Steps inside a test build on the state left by earlier ones, so their order
 * matters.
 */
#include "pr_status/reviews/review_activity.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"

namespace jiv::pr_status::reviews {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// A real repository with a commit on main and a branch `feat` one commit ahead.
struct Activity : ::testing::Test {
  fs::path repo = testing::tree() / "repo";
  std::string main_sha, feat_sha;
  // Passes an identity on the command line so that commits work without any user configuration. An
  // empty `in` means the main repository. A failing command marks the test as failed but does not
  // stop it. Trailing newlines are cut, so rev-parse output can be compared directly as a commit
  // id.
  std::string git(std::vector<std::string> args, const fs::path& in = {}) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", (in.empty() ? repo : in).string(), "-c", "user.name=t", "-c",
                               "user.email=t@t"});
    auto r = testing::run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(text_trim(r.out));
  }
  // The result points into the argument's text, so the caller copies it before that text goes
  // away.
  static std::string_view text_trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }
  void SetUp() override {
    fs::create_directories(repo);
    git({"init", "-q", "-b", "main"});
    testing::write_file(repo / "a.txt", "one\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "one"});
    main_sha = git({"rev-parse", "HEAD"});
    git({"branch", "feat"});
    // The second commit is made in a throwaway worktree, which keeps the main repository on main.
    fs::path tmp = testing::tree() / "tmp-wt";
    git({"worktree", "add", "-q", tmp.string(), "feat"});
    testing::write_file(tmp / "a.txt", "two\n");
    git({"commit", "-q", "-am", "two"}, tmp);
    feat_sha = git({"rev-parse", "HEAD"}, tmp);
    // Removing the worktree frees feat, so the tests can see the case without one and can later
    // add their own without --force.
    git({"worktree", "remove", tmp.string()});
  }
};

TEST_F(Activity, TheWorktreeOnTheBranch) {
  // Comparing the dumped text pins the order of the keys as well as their values.
  Json none = review_activity(repo, "", feat_sha);
  EXPECT_EQ(none.dump(), R"({"blocker":"","detail":"","hold":null,"worktree":{"probed":false,"path":null,"dirty":null,)"
                         R"("head":null,"note":"no head branch on the PR read"}})");
  Json absent = review_activity(repo, "feat", feat_sha);
  EXPECT_EQ(absent["blocker"], "");
  EXPECT_EQ(absent["worktree"]["probed"], true);
  EXPECT_EQ(absent["worktree"]["note"], "no local worktree on this branch");

  const fs::path wt = testing::tree() / "wt";
  git({"worktree", "add", "-q", wt.string(), "feat"});
  Json clean = review_activity(repo, "feat", feat_sha);
  // The manifest keys come after note because the probe appends them to the five keys it starts
  // with.
  EXPECT_EQ(clean.dump(), Json::parse(R"({"blocker":"","detail":"","hold":null,"worktree":{"probed":true,"path":")" +
                                      wt.string() + R"(","dirty":false,"head":")" + feat_sha +
                                      R"(","note":"","manifest_path":null,"harness_session_id":null,)"
                                      R"("authority_note":"matched worktree; no readable target manifest",)"
                                      R"("auto_merge_approved":null,"auto_merge_source":null}})")
                              .dump());
  // An unknown PR head never mismatches; another one does.
  EXPECT_EQ(review_activity(repo, "feat", "")["blocker"], "");
  Json moved = review_activity(repo, "feat", main_sha);
  EXPECT_EQ(moved["blocker"], "worktree_head_mismatch");
  EXPECT_EQ(moved["detail"], wt.string() + " is at " + feat_sha + " but the PR would merge " + main_sha +
                                 "; the local branch is not what this merge lands");
  // Untracked files are not local changes; a changed tracked file is, and is told first.
  testing::write_file(wt / "new.txt", "x");
  // The blocker is still the mismatch and not worktree_dirty, which shows that new.txt was not
  // counted.
  EXPECT_EQ(review_activity(repo, "feat", main_sha)["blocker"], "worktree_head_mismatch");
  testing::write_file(wt / "a.txt", "changed\n");
  // The head passed in still differs from the worktree's, so both reasons apply here and the dirty
  // one must win.
  Json dirty = review_activity(repo, "feat", main_sha);
  EXPECT_EQ(dirty["blocker"], "worktree_dirty");
  EXPECT_EQ(dirty["worktree"]["dirty"], true);
  EXPECT_EQ(dirty["detail"],
            wt.string() + " carries uncommitted changes to tracked files; merging would ship the code without them");
}

TEST_F(Activity, TheWorktreesBoundManifestIsReported) {
  const fs::path wt = testing::tree() / "wt";
  git({"worktree", "add", "-q", wt.string(), "feat"});
  // No target-state.md exists yet, so this archived file is the one that gets reported.
  const fs::path archived = wt / ".jiv" / "target-state.terminal.1.md";
  testing::write_file(archived, "---\nharness_session_id: s-1\nauto_merge_approved: true\n---\n");
  Json w = review_activity(repo, "feat", feat_sha)["worktree"];
  EXPECT_EQ(w["manifest_path"], archived.string());
  EXPECT_EQ(w["authority_note"], "newest archived target manifest");
  EXPECT_EQ(w["auto_merge_approved"], true);

  const fs::path live = wt / ".jiv" / "target-state.md";
  // The archived file is still there, so this also shows that the live manifest takes precedence.
  // The value `no` is read as false.
  testing::write_file(live, "---\nharness_session_id: s-2\nauto_merge_approved: no\nauto_merge_source: operator\n---\n");
  w = review_activity(repo, "feat", feat_sha)["worktree"];
  EXPECT_EQ(w["manifest_path"], live.string());
  EXPECT_EQ(w["harness_session_id"], "s-2");
  EXPECT_EQ(w["authority_note"], "live target manifest");
  EXPECT_EQ(w["auto_merge_approved"], false);
  EXPECT_EQ(w["auto_merge_source"], "operator");

  fs::remove(live);
  // A directory in place of the live manifest makes the read fail. The archived file is still
  // present but is not used instead, hence the null path.
  fs::create_directories(live);
  w = review_activity(repo, "feat", feat_sha)["worktree"];
  EXPECT_EQ(w["manifest_path"], nullptr);
  EXPECT_EQ(w["authority_note"], "bound target manifest unreadable: " + live.string() + " is not a regular file");
}

TEST_F(Activity, TheFirstListedWorktreeThatExistsIsProbed) {
  const fs::path one = testing::tree() / "one", two = testing::tree() / "two";
  git({"worktree", "add", "-q", one.string(), "feat"});
  // Git refuses to check out one branch in two worktrees unless forced.
  git({"worktree", "add", "-q", "--force", two.string(), "feat"});
  EXPECT_EQ(review_activity(repo, "feat", feat_sha)["worktree"]["path"], one.string());
  // Deleted without telling git, so the listing still names it first and only the directory check
  // moves the probe on to the second.
  fs::remove_all(one);
  EXPECT_EQ(review_activity(repo, "feat", feat_sha)["worktree"]["path"], two.string());
}

TEST_F(Activity, AListingThatFailsBlocks) {
  const fs::path plain = testing::tree() / "not-a-repo";
  fs::create_directories(plain);
  // Stops git from searching the directories above for a repository, which would make the listing
  // succeed if the test tree lay inside one.
  testing::EnvScope ceiling("GIT_CEILING_DIRECTORIES", testing::tree().string());
  Json got = review_activity(plain, "feat", feat_sha);
  EXPECT_EQ(got["blocker"], "worktree_probe_failed");
  const std::string note = got["worktree"]["note"];
  // Only the first line of git's error may reach the note.
  EXPECT_EQ(note.find('\n'), std::string::npos);
  EXPECT_NE(note.find("not a git repository"), std::string::npos) << note;
  EXPECT_EQ(got["detail"], "worktree probe could not run: " + note + "; refusing to assume nothing is in flight");
  EXPECT_EQ(got["worktree"]["probed"], false);
}

TEST_F(Activity, ReviewHolds) {
  const fs::path wt = testing::tree() / "wt";
  git({"worktree", "add", "-q", wt.string(), "feat"});
  claims::AcquireOpts live;
  live.metadata = Json::object({{"head_sha", "abc"}});
  ASSERT_TRUE(claim_store::acquire("review:branch:feat", "reviewer-1", live, nullptr));
  // The worktree is at feat_sha, so passing main_sha would give a head mismatch if the probe ran.
  // Getting the hold instead shows that the claim is checked first.
  Json held = review_activity(repo, "feat", main_sha);
  EXPECT_EQ(held["blocker"], "review_in_flight");
  EXPECT_EQ(held["worktree"], not_reached("not reached"));
  EXPECT_EQ(held["hold"]["holder"], "reviewer-1");
  EXPECT_EQ(held["detail"],
            "a review is in flight on feat: held by reviewer-1 at abc. Merging now ships the code the review is still "
            "fixing. Clear it with `jiv do pr review-hold release --branch feat` once the review has landed its "
            "findings. A clean re-review clears it on its own, through the attestation.");

  // A hold whose holder is gone: noted, released, still shown, and the worktree decides.
  claims::AcquireOpts lapsing;
  // The child exits at once and is reaped, so its pid belongs to no running process when the claim
  // is taken out under it.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  lapsing.pid = dead;
  auto lapsed = claim_store::acquire("review:branch:other", "reviewer-2", lapsing, nullptr);
  ASSERT_TRUE(lapsed) << lapsed.error();
  // The branch sits at main_sha while the call below passes feat_sha, so the mismatch proves that
  // the worktree was probed after the expired hold.
  git({"branch", "other", main_sha});
  const fs::path wt2 = testing::tree() / "wt2";
  git({"worktree", "add", "-q", wt2.string(), "other"});
  ::testing::internal::CaptureStderr();
  Json stale = review_activity(repo, "other", feat_sha);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "note: review hold on other expired (holder reviewer-2); it no longer blocks. A review hold is a "
                 "lease: it lapses on its TTL whether or not the holder session still runs.\n");
  EXPECT_EQ(stale["hold"]["holder"], "reviewer-2");
  EXPECT_EQ(stale["blocker"], "worktree_head_mismatch");
  // The claim was released by review_activity itself; nothing in the test does it.
  EXPECT_EQ(claims::status("review:branch:other", std::nullopt).first, claims::ClaimState::Free);
}

}  // namespace
}  // namespace jiv::pr_status::reviews
