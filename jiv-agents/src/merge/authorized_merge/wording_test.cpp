/*
 * Pins the exact texts and the order of precedence of the merge wording rules, then runs the two
 * store readers against real files. The table tests feed literal inputs to the pure functions and
 * compare whole results, so a changed word or a swapped test order fails. The covered-head tests
 * build a small git repository, write journal lines through shared helpers and read them back. The
 * backlog tests seed rows at the path the reader resolves for itself, so writer and reader must
 * agree on it.
 */
#include "merge/authorized_merge/wording.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::authorized_merge {
namespace {

using json_text::Json;
namespace fs = std::filesystem;

TEST(CiBaseVerdict, StalenessAndOverlap) {
  using V = GateVerdict;
  struct Case {
    std::uint64_t behind;
    std::optional<std::vector<std::string>> overlap;
    GateVerdict verdict;
  };
  // The first row shows that a PR level with its base passes even when the overlap is unreadable,
  // while the same overlap blocks at 2 behind. The row with four shared files pins the cut after
  // c.rs, and the last one shows that a single name is listed without a separator.
  for (const auto& c : std::vector<Case>{
           {0, std::nullopt, V::pass()},
           {0, std::vector<std::string>{"a"}, V::pass()},
           {3, std::vector<std::string>{}, V::pass()},
           {2, std::nullopt, V::block("ci_base_stale: PR is 2 behind its base and the file overlap is unreadable")},
           {5, std::vector<std::string>{"a.rs", "b.rs", "c.rs", "d.rs"},
            V::block("ci_base_stale: PR is 5 behind its base and the newer commits touch files it changes (a.rs, "
                     "b.rs, c.rs)")},
           {1, std::vector<std::string>{"x"},
            V::block("ci_base_stale: PR is 1 behind its base and the newer commits touch files it changes (x)")},
       }) {
    EXPECT_EQ(ci_base_verdict(c.behind, c.overlap), c.verdict) << c.verdict.detail;
  }
}

TEST(CiBlockerWord, StatesAndRedCounts) {
  struct Case {
    const char* state;
    const char* counts;  // nullptr: no counts object
    const char* word;
  };
  // The pending row carries counts that would match under red, which shows that they are read for
  // red alone. With 2, 2 and 2 both equalities hold and the cancelled word wins. The zero row
  // needs the positive guards, since 0 equals 0. The string, the float and the value above
  // INT64_MAX each read as 0 and so end in plain ci_red.
  for (const auto& c : std::vector<Case>{
           {"unknown", nullptr, "ci_unknown"},
           {"pending", R"({"unsettled_fail":2,"fail":2})", "ci_pending"},
           {"red", nullptr, "ci_red"},
           {"red", R"({"unsettled_fail":2,"fail":2,"fail_statuses":2})", "ci_cancelled_retrigger"},
           {"red", R"({"unsettled_fail":1,"fail":2,"fail_statuses":2})", "commit_status_red"},
           {"red", R"({"unsettled_fail":1,"fail":3,"fail_statuses":2})", "ci_red"},
           {"red", R"({"unsettled_fail":0,"fail":0,"fail_statuses":0})", "ci_red"},
           {"red", R"({"unsettled_fail":"2","fail":2,"fail_statuses":2.0})", "ci_red"},
           {"red", R"({"unsettled_fail":18446744073709551615,"fail":18446744073709551615})", "ci_red"},
           {"red", R"([2,2])", "ci_red"},
       }) {
    // Held in the loop body so that the pointer passed below stays valid for the call. A null
    // pointer stands for absent counts, which is a different input from a JSON value that is not
    // an object.
    std::optional<Json> counts;
    if (c.counts) counts = json_text::parse(c.counts);
    EXPECT_EQ(ci_blocker_word(c.state, counts ? &*counts : nullptr), c.word) << c.state << " " << (c.counts ? c.counts : "");
  }
}

TEST(MainRedReason, ShortShaAndRepairText) {
  EXPECT_EQ(main_red_reason("CI", "0123456789abcdef0123456789abcdef01234567", "the declared repair lane is n1"),
            "main is red: CI failed at 01234567; merges hold while main's latest settled run is red. the declared "
            "repair lane is n1");
  // The sha has three characters, fewer than the eight that are kept, and must be printed
  // unchanged.
  EXPECT_EQ(main_red_reason("Build", "abc", "tag one"),
            "main is red: Build failed at abc; merges hold while main's latest settled run is red. tag one");
}

TEST(OptionalReviewsBlocker, CountsHoldUnknownRefusesToAssume) {
  EXPECT_EQ(optional_reviews_blocker(std::nullopt),
            Blocker::unknown("optional_reviews_unknown",
                             "optional review findings unreadable; refusing to assume none unresolved"));
  // Zero yields no blocker at all, which is distinct from the unknown blocker given for a missing
  // count above.
  EXPECT_FALSE(optional_reviews_blocker(0));
  // The -1 shows that a count below zero holds the merge just as a positive one does.
  for (std::int64_t n : {1, 7, -1})
    EXPECT_EQ(optional_reviews_blocker(n),
              Blocker::held("optional_reviews_unresolved", "optional review findings unresolved"))
        << n;
}

// The upper-case row and the capitalised one prove that the output is lowered before the search;
// empty output is not a refusal.
TEST(CheckoutRefused, BothPhrasesInAnyCase) {
  for (auto [text, refused] : std::vector<std::pair<const char*, bool>>{
           {"fatal: 'main' is already used by worktree at '/x'", true},
           {"FATAL: 'MAIN' IS ALREADY USED BY WORKTREE AT '/X'", true},
           {"fatal: 'main' is already checked out at '/x'", true},
           {"Already Checked Out", true},
           {"fatal: not a git repository", false},
           {"", false},
       })
    EXPECT_EQ(checkout_refused(text), refused) << text;
}

TEST(ClassifyFailure, PhrasesInOrder) {
  using K = Outcome::Kind;
  struct Case {
    const char* effect;
    const char* strategy;
    const char* text;
    K kind;
    const char* detail;
  };
  // Several inputs hold two phrases to fix which one wins: the rate limit beats branch protected,
  // review-coverage beats not mergeable, and not mergeable beats protected. The two fallback rows
  // pin how the quoted line is chosen: a leading empty line is passed over, the indentation of the
  // next one is kept, and empty output becomes "no error output".
  for (const auto& c : std::vector<Case>{
           {"merge", "squash", "jiv config: x\nGraphQL: You have exceeded a Secondary Rate Limit; branch protected", K::held,
            "GitHub secondary rate limit; wait out the backoff, then retry the merge: GraphQL: You have exceeded a "
            "Secondary Rate Limit; branch protected"},
           {"merge", "squash", "Required status check \"jiv/review-coverage\" is expected; not mergeable", K::failed,
            "jiv/review-coverage is still required after its success status was published; GitHub may not have "
            "observed the update yet - retry the merge"},
           {"arm", "merge", "Pull request is Not Mergeable: protected", K::failed,
            "not mergeable (conflicts or base changed)"},
           {"merge", "rebase", "base branch is PROTECTED", K::failed, "branch protected"},
           {"merge", "squash", "At least 1 approving Required Review is needed", K::failed, "required review pending"},
           {"arm", "rebase", "\n  Merge method rebase is not allowed\nmore", K::failed,
            "gh arm with --rebase failed (check the repo allows that merge method):   Merge method rebase is not "
            "allowed"},
           {"merge", "squash", "", K::failed,
            "gh merge with --squash failed (check the repo allows that merge method): no error output"},
       }) {
    Outcome o = classify_failure(c.effect, c.strategy, c.text);
    EXPECT_EQ(o.kind, c.kind) << c.text;
    EXPECT_EQ(o.detail, c.detail) << c.text;
  }
}

// Runs git without the user's global configuration and with a fixed identity, so that a commit
// works on a machine where none is set. The fatal assertion needs a void function and leaves only
// this helper, so the calling test carries on after a failure.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  bounded_cmd::Command cmd("git", args);
  cmd.cwd = dir;
  cmd.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  cmd.env["GIT_AUTHOR_NAME"] = cmd.env["GIT_COMMITTER_NAME"] = "t";
  cmd.env["GIT_AUTHOR_EMAIL"] = cmd.env["GIT_COMMITTER_EMAIL"] = "t@example.com";
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), 60);
  ASSERT_TRUE(run && run->success()) << (run ? run->err : "not run");
}

// A GitHub bot's review of the head: it counts whoever authored the PR.
const char* const kBotReview = R"([{"producer":"github_app","name":"bot","verdict":"reviewed","attestation_origin":"unknown"}])";

// Builds one journal row by joining text, so the arguments must already be valid JSON pieces. The
// reviewed count is inserted without quotes, verdicts is a whole JSON value, and author is either
// empty or a member that starts with its own comma. The trailing newline lets calls be
// concatenated into a journal.
std::string coverage_line(const std::string& head, const char* coverage, const char* reviewed,
                          const std::string& verdicts = kBotReview, const std::string& author = "") {
  return R"({"type":"review_coverage","ts":"2026-01-01T00:00:00.000Z","data":{"coverage":")" + std::string(coverage) +
         R"(","reviewed_count":)" + reviewed + R"(,"head_sha":")" + head + R"(","verdicts":)" + verdicts + author +
         "}}\n";
}

// Returns the repository path and hands its head back through the reference. The empty commit is
// needed because HEAD does not resolve to a sha in a repository without commits.
fs::path committed_repo(const std::string& name, std::string& head) {
  const fs::path repo = testing::tree() / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "one"});
  bounded_cmd::Command head_cmd("git", {"rev-parse", "HEAD"});
  head_cmd.cwd = repo;
  head = std::string(text::trim(bounded_cmd::output_with_timeout(std::move(head_cmd), 30)->out));
  return repo;
}

TEST(CoveredHead, TheLastFullCoverageOfTheLocalHead) {
  std::string head;
  const fs::path repo = committed_repo("repo", head);
  const fs::path journal = paths::events_path(repo);
  EXPECT_FALSE(covered_head_from_event(repo)) << "no journal, no covered head";

  const std::string other(40, 'b');
  // Each line falls to a different rule: the first covers another head, the second does not parse,
  // the third is partial, the fourth has a reviewed count of 0, and the last has the wrong type.
  testing::write_file(journal, coverage_line(other, "covered", "3") + "not json\n" +
                                   coverage_line(head, "partial", "3") + coverage_line(head, "covered", "0") +
                                   R"({"type":"other","data":{"coverage":"covered","reviewed_count":1}})" "\n");
  EXPECT_FALSE(covered_head_from_event(repo)) << "only another head is covered";

  // The other head comes last on purpose: without the filter on the local head it would be the one
  // returned.
  testing::write_file(journal, coverage_line(head, "covered", "2") + coverage_line(other, "covered", "4"));
  EXPECT_EQ(covered_head_from_event(repo), head);

  // Where the local head cannot be read (no repository), the journal's last
  // covering event decides whatever its head.
  const fs::path plain = testing::tree() / "plain";
  fs::create_directories(plain);
  // The closing CRLF adds a line that is empty once its carriage return is stripped; it must be
  // skipped without disturbing the head already taken.
  testing::write_file(paths::events_path(plain),
                      coverage_line(head, "covered", "2") + coverage_line(other, "covered", "4") + "\r\n");
  EXPECT_EQ(covered_head_from_event(plain), other);
}

// Every row is covered, has a count of 1 and names the local head, so the verdicts and the author
// alone decide the result.
TEST(CoveredHead, OnlyAReviewBesideThePrsAuthorCovers) {
  std::string head;
  const fs::path repo = committed_repo("authored", head);
  const std::string author = R"(,"author_session_id":"s-author")";
  // The verdict defaults to reviewed, so a case names it only when the verdict itself is under
  // test, as with the stale one.
  auto attestation = [](const char* origin, const char* verdict = "reviewed") {
    return std::string(R"({"producer":"local_attestation","name":"code-review","verdict":")") + verdict +
           R"(","attestation_origin":")" + origin + R"("})";
  };
  struct Case {
    std::string verdicts, author;
    bool covers;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"[" + attestation("other_session") + "]", author, true, "another session attested"},
           {"[" + attestation("self_attested") + "]", author, false, "the author attested its own PR"},
           {"[" + attestation("unmeasured") + "]", "", false, "no author session to tell them apart"},
           {"[" + attestation("unknown") + "]", author, false, "the attestation names no session"},
           // A row that claims another session while naming no author proves nothing.
           {"[" + attestation("other_session") + "]", "", false, "other_session without an author"},
           {"[" + attestation("other_session") + "]", R"(,"author_session_id":"")", false, "an empty author"},
           {"[" + attestation("other_session", "stale") + "]", author, false, "a stale review"},
           {"[" + attestation("self_attested") + "," + attestation("other_session") + "]", author, true,
            "one review beside the author's own"},
           {kBotReview, "", true, "a bot's review on GitHub"},
           {R"([{"producer":"github_app","name":"o","verdict":"reviewed","human_approval":true,"author_approval":true,)"
            R"("attestation_origin":"unknown"}])",
            "", false, "the author's own approval"},
           {"[]", author, false, "no review at all"},
           {R"("all")", author, false, "verdicts that are not a list"},
       }) {
    // The journal must hold this case's row alone, since a covering row left from an earlier case
    // would make the negative ones pass as covered.
    testing::write_file(paths::events_path(repo), coverage_line(head, "covered", "1", c.verdicts, c.author));
    EXPECT_EQ(covered_head_from_event(repo).has_value(), c.covers) << c.why;
  }
  // A later row of the author's own does not undo an earlier review beside it.
  testing::write_file(paths::events_path(repo),
                      coverage_line(head, "covered", "1", "[" + attestation("other_session") + "]", author) +
                          coverage_line(head, "covered", "1", "[" + attestation("self_attested") + "]", author));
  // The second row is skipped rather than treated as a reset, so the head taken from the first one
  // stands.
  EXPECT_EQ(covered_head_from_event(repo), head);
}

TEST(PrBoundEntry, TheFirstRowRecordingThePrNumber) {
  EXPECT_FALSE(pr_bound_entry(12)) << "an empty backlog binds nothing";
  // Looking for 12 passes over ab-1001, whose number is text, and ab-1002, which holds 13, then
  // stops at ab-1003. The second match, ab-1004, proves that the first row wins rather than the
  // last.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {Json{{"id", "ab-1001"}, {"title", "text number"}, {"pr_number", "12"}},
                       Json{{"id", "ab-1002"}, {"title", "other"}, {"pr_number", 13}},
                       Json{{"id", "ab-1003"}, {"title", "bound"}, {"pr_number", 12}},
                       Json{{"id", "ab-1004"}, {"title", "bound too"}, {"pr_number", 12}}});
  auto row = pr_bound_entry(12);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["id"], "ab-1003");
  EXPECT_FALSE(pr_bound_entry(14));
}

TEST(PrBoundEntry, AnUnreadableBacklogBindsNothing) {
  const auto graph = org_board::scope::graph_json_path();
  fs::create_directories(graph.parent_path());
  // A file that exists but is no database must give the same empty answer as a backlog without a
  // match.
  testing::write_file(graph.parent_path() / "graph.db", "not a database at all, just words in its place");
  EXPECT_FALSE(pr_bound_entry(12));
}

}  // namespace
}  // namespace jiv::authorized_merge
