/*
 * Exercises the journal scan, the fold and the choice of sweep roots against real files in a test
 * directory. Journals are built as text with the `line` helper, written to events.jsonl under an
 * agents home, and read back through the public functions. The sweep test also creates a real git
 * repository with a linked worktree, so it needs /usr/bin/git.
 */
#include "merge/reap/merge_reap.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::merge_reap {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The outer `ts` is the event's own stamp; the scan reads only the one inside `data`, which is why
// the tests set that separately.
std::string line(const std::string& type, const Json& data) {
  return Json{{"type", type}, {"ts", "2026-12-01T00:00:00.000Z"}, {"data", data}}.dump() + "\n";
}

// 2026-12-01T10:00:00Z and an hour later, in Unix seconds.
constexpr std::int64_t kTen = 1796119200, kEleven = kTen + 3600;

TEST(MergeReap, RequestEventsFoldIntoOneRequestPerIdAndEndingsAreCollected) {
  const fs::path home = testing::tree() / "agents";
  std::string journal;
  // The empty repo and branch leave room for the next r1 event to fill them, and the number 3
  // among the node ids is dropped.
  journal += line("merge_cleanup_requested", {{"request_id", "r1"}, {"repo", ""}, {"pr", 12},
                                              {"ts", "2026-12-01T11:00:00Z"}, {"merged_at", "2026-12-01T11:00:00Z"},
                                              {"branch", ""}, {"node_ids", {"a", "b", 3}},
                                              {"candidate_row_names", {"row-1"}}, {"session_id", "s1"}});
  // Contains the quoted prefix, so it gets past the text filter and has to be rejected by the
  // parser.
  journal += "not json but \"merge_cleanup_requested\"\r\n";
  // Later in the journal but stamped an hour earlier, so both stamps move down to ten o'clock. Its
  // pr 99, row-2 and s2 lose to the values already held.
  journal += line("merge_cleanup_requested", {{"request_id", "r1"}, {"repo", "/src/tools"}, {"pr", 99},
                                              {"ts", "2026-12-01T10:00:00Z"}, {"merged_at", "2026-12-01T10:00:00Z"},
                                              {"branch", "feat/a"}, {"worktree", "/src/tools-a"},
                                              {"node_ids", {"b", "c"}}, {"candidate_row_names", {"row-2"}},
                                              {"session_id", "s2"}, {"harness", "codex"}});
  // Passed over: a float PR, a string PR, no request id, no repository text.
  journal += line("merge_cleanup_requested", {{"request_id", "r2"}, {"repo", "/src/other"}, {"pr", 12.0}});
  journal += line("merge_cleanup_requested", {{"request_id", "r3"}, {"repo", "/src/other"}, {"pr", "12"}});
  journal += line("merge_cleanup_requested", {{"repo", "/src/other"}, {"pr", 1}});
  journal += line("merge_cleanup_requested", {{"request_id", "r4"}, {"repo", 7}, {"pr", 1}});
  // A negative PR is still an integer and is kept; the stamp "soon" does not parse and becomes 0.
  journal += line("merge_cleanup_requested", {{"request_id", "r5"}, {"repo", "/src/site"}, {"pr", -3}, {"ts", "soon"}});
  journal += line("merge_cleanup_completed", {{"request_id", "r5"}});
  // r6 and r7 have endings but no request, and must still show up in `closed`.
  journal += line("merge_cleanup_refused", {{"request_id", "r6"}});
  journal += line("merge_cleanup_expired", {{"request_id", "r7"}});
  // Shares the prefix but is neither a request nor a known ending, so r8 lands in neither
  // collection.
  journal += line("merge_cleanup_other", {{"request_id", "r8"}});
  // Has every field a request needs, yet its type rules it out.
  journal += line("session_start", {{"request_id", "r9"}, {"repo", "/src/x"}, {"pr", 1}});
  testing::write_file(home / "events.jsonl", journal);

  const MergeCleanupScan scan = scan_merge_cleanup_events(home);
  MergeCleanupRequest r1;
  r1.request_id = "r1";
  r1.repo = "/src/tools";
  r1.pr = 12;
  r1.ts = kTen;
  r1.merged_at = kTen;
  r1.branch = "feat/a";
  r1.worktree = "/src/tools-a";
  r1.node_ids = {"a", "b", "c"};
  r1.candidate_row_names = {"row-1"};
  r1.session_id = "s1";
  r1.harness = "codex";
  MergeCleanupRequest r5;
  r5.request_id = "r5";
  r5.repo = "/src/site";
  r5.pr = -3;
  // An assertion that stops the test, because the `at` calls below would throw on a missing id.
  ASSERT_EQ(scan.requests.size(), 2u);
  EXPECT_EQ(scan.requests.at("r1"), r1);
  EXPECT_EQ(scan.requests.at("r5"), r5);
  EXPECT_EQ(scan.closed, (std::set<std::string>{"r5", "r6", "r7"}));

  auto repos = merge_cleanup_request_repos(home);
  // The header promises no order, so the list is sorted before it is compared.
  std::sort(repos.begin(), repos.end());
  EXPECT_EQ(repos, (std::vector<std::string>{"/src/site", "/src/tools"}));
}

TEST(MergeReap, FoldingKeepsTheEarlierStampsAndAnUnreadableStampPinsTheEpoch) {
  MergeCleanupRequest e, n;
  e.ts = kEleven;
  n.ts = kTen;
  // `e` has no merge time yet, so eleven is taken; once `e` holds ten, the later eleven no longer
  // replaces it.
  n.merged_at = kEleven;
  EXPECT_EQ(fold_request(e, n).ts, kTen);
  EXPECT_EQ(fold_request(e, n).merged_at, kEleven);
  e.merged_at = kTen;
  EXPECT_EQ(fold_request(e, n).merged_at, kTen);
  n.ts = 0;
  EXPECT_EQ(fold_request(e, n).ts, 0);
  e.pr = 4;
  n.pr = 5;
  EXPECT_EQ(fold_request(e, n).pr, 4);
}

TEST(MergeReap, OnlyAMainCheckoutAnsweringToItsOwnNameBecomesASweepRoot) {
  const fs::path home = testing::tree() / "agents";
  // Made canonical because the sweep roots come back canonical, and the test directory may itself
  // lie behind a symlink.
  const fs::path repo = fs::canonical(testing::tree()) / "repo";
  const fs::path plain = testing::tree() / "plain";
  fs::create_directories(repo / "sub");
  fs::create_directories(plain);
  // The order matters: the linked worktree needs a commit to check out. The identity is passed
  // with -c so the commit does not depend on the machine's git configuration.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, {"commit", "-q", "--allow-empty", "-m", "one"},
        {"worktree", "add", "-q", (testing::tree() / "linked").string()}}) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string journal;
  int n = 0;
  // In order: the main checkout, a subdirectory of it, a linked worktree, a directory outside that
  // repository, a missing path, a relative path and an empty name.
  for (const std::string& named : {repo.string(), (repo / "sub").string(), (testing::tree() / "linked").string(),
                                   plain.string(), (testing::tree() / "gone").string(), std::string("repo"),
                                   std::string("")})
    journal += line("merge_cleanup_requested", {{"request_id", "r" + std::to_string(++n)}, {"repo", named}, {"pr", n}});
  testing::write_file(home / "events.jsonl", journal);
  // The scan keeps every request; only the main checkout is a root.
  EXPECT_EQ(scan_merge_cleanup_events(home).requests.size(), 7u);
  EXPECT_EQ(merge_cleanup_sweep_roots(home), std::vector<fs::path>{repo});
}

// A missing journal file reads as an empty one and must not throw.
TEST(MergeReap, NoJournalIsNoRequest) {
  const MergeCleanupScan scan = scan_merge_cleanup_events(testing::tree() / "missing");
  EXPECT_TRUE(scan.requests.empty());
  EXPECT_TRUE(scan.closed.empty());
  EXPECT_TRUE(merge_cleanup_request_repos(testing::tree() / "missing").empty());
}

}  // namespace
}  // namespace jiv::merge_reap
