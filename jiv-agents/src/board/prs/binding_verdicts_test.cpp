/*
 * Checks the binding of pull requests to nodes on small hand-written JSON rows, with no graph and
 * no network. The tests climb through the layers: URL comparison, the evidence for one PR, the
 * verdict for one PR, competition between PRs, and at last the board's rows and notes. Expected
 * texts are spelled out in full, so a changed wording in a detail or note fails here.
 */
#include "board/prs/binding_verdicts.h"

#include <gtest/gtest.h>

namespace jiv::org_board::prs {
namespace {

using json_text::Json;
using Ids = std::vector<std::string>;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json j(const char* text) { return *json_text::parse(text); }

// The first case needs every step at once: trimming, cutting at "?", dropping the slash that the
// cut exposes, and lower-casing. In the third, "#" comes before "?" and the earlier mark decides.
// The last two end up empty, the form that switches off the back-pointer read.
TEST(PrBindingKeys, NormalizedUrlsCompareAcrossSpellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://GitHub.com/O/R/pull/7/?tab=files#top ", "https://github.com/o/r/pull/7"},
      {"https://github.com/o/r/pull/7//", "https://github.com/o/r/pull/7"},
      {"https://github.com/o/r/pull/7#x?y", "https://github.com/o/r/pull/7"},
      {" \t", ""},
      {"?q", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(normalized_pr_url(url), want) << url;
}

// Runs one PR number against a fixed set of nodes and checks the three lists separately, before
// any ranking between them comes into play.
TEST(PrBindingKeys, EachKindOfEvidence) {
  // For PR 7 of o/r only the first two rows are true back-pointers, the second through
  // `additional_prs`. The others each fail in one way: another repository, another number, no
  // reference, an id that is not a string, and an empty URL.
  const std::vector<Json> nodes{
      j(R"({"id":"nd-12cd","pr_number":7,"pr_url":"https://github.com/O/R/pull/7"})"),
      j(R"({"id":"nd-34ef","additional_prs":[{"number":7,"url":" HTTPS://github.com/o/r/pull/7/ "}]})"),
      j(R"({"id":"nd-56ab","pr_number":7,"pr_url":"https://github.com/o/other/pull/7"})"),
      j(R"({"id":"nd-78cd","pr_number":8,"pr_url":"https://github.com/o/r/pull/7"})"),
      j(R"({"id":"nd-9abc"})"),
      j(R"({"id":5,"pr_number":7,"pr_url":"https://github.com/o/r/pull/7"})"),
      j(R"({"id":"nd-e000","pr_number":7,"pr_url":""})"),
  };
  // The last three fields are the ids expected from the branch, the back-pointers and the trailer,
  // in that order.
  struct Case {
    std::string head;
    std::optional<std::string> url, body;
    Ids branch, backref, trailer;
  };
  // The trailer cases also show what is dropped: nd-0000 is named but no row has it, and the line
  // written "Fixes:" with a colon gives no id, so only nd-12cd is left from that body.
  const Case cases[] = {
      // Only ids that exist among the rows; the branch may name several.
      {"feature/nd-12cd-nd-ffff-x", std::nullopt, std::nullopt, {"nd-12cd"}, {}, {}},
      {"bugfix/nd-12cd-nd-9abc", std::nullopt, std::nullopt, {"nd-12cd", "nd-9abc"}, {}, {}},
      // The URL compares after trimming, cutting "?"/"#", dropping "/" and case; the number must match too.
      {"topic", "https://github.com/o/r/pull/7?tab=files", std::nullopt, {}, {"nd-12cd", "nd-34ef"}, {}},
      {"topic", "https://github.com/o/r/pull/7#top", std::nullopt, {}, {"nd-12cd", "nd-34ef"}, {}},
      {"topic", "https://github.com/o/r/pull/70", std::nullopt, {}, {}, {}},
      // No URL: no back-pointer read; no body: no trailer read.
      {"topic", std::nullopt, std::nullopt, {}, {}, {}},
      {"topic", std::nullopt, "Work.\n\nFixes nd-9abc, nd-0000\n", {}, {}, {"nd-9abc"}},
      {"topic", std::nullopt, "Fixes: nd-9abc\nFixes nd-12cd\n", {}, {}, {"nd-12cd"}},
      // A branch node the body's Retarget line hands away is no branch candidate.
      {"feature/nd-12cd-nd-9abc", std::nullopt, "Retarget nd-12cd nd-9abc msg-a1b2c3\nFixes nd-9abc", {"nd-9abc"}, {},
       {"nd-9abc"}},
      // A URL that normalizes to nothing reads no back-pointer, even against an empty one.
      {"topic", " / ", std::nullopt, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The number is always 7, so the case ending in "/pull/70" fails on its URL alone.
    const PrBinding b = pr_binding_keys(7, c.head, c.url, c.body, nodes);
    EXPECT_EQ(b.branch_ids, c.branch) << c.head << " " << c.url.value_or("-");
    EXPECT_EQ(b.backref_ids, c.backref) << c.head << " " << c.url.value_or("-");
    EXPECT_EQ(b.trailer_ids, c.trailer) << c.body.value_or("-");
  }
}

// The expected part of a verdict. The candidates, head and unbound note are not covered here and
// have a test of their own.
struct Want {
  std::int64_t number;
  std::string verdict;
  std::optional<std::string> node;
  std::optional<std::string> detail;
  std::string evidence;
};

// Compares verdicts by position, so the PR rows and the expected list must be in the same order.
void expect_verdicts(const std::vector<Json>& prs, const std::vector<Json>& nodes, const std::vector<Want>& want,
                     const char* label) {
  const auto got = pr_binding_verdicts(prs, nodes);
  // Guards the indexing below. It leaves only this helper when it fails, so a calling loop goes on
  // to its next case.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].pr_number, want[i].number) << label;
    EXPECT_EQ(got[i].verdict, want[i].verdict) << label << " #" << want[i].number;
    EXPECT_EQ(got[i].node_id, want[i].node) << label << " #" << want[i].number;
    EXPECT_EQ(got[i].detail, want[i].detail) << label << " #" << want[i].number;
    EXPECT_EQ(got[i].evidence, want[i].evidence) << label << " #" << want[i].number;
  }
}

TEST(PrBindingVerdicts, EveryVerdictAndDetail) {
  // nd-34ef records PR 99, so a branch that names it for PR 8 cannot be bound. nd-56ab and nd-78cd
  // both record PR 9, one directly and one through `additional_prs`, which creates the
  // back-pointer ambiguity.
  const std::vector<Json> nodes{
      j(R"({"id":"nd-12cd","pr_number":7})"),
      j(R"({"id":"nd-34ef","pr_number":99})"),
      j(R"({"id":"nd-56ab","pr_number":9,"pr_url":"https://github.com/o/r/pull/9"})"),
      j(R"({"id":"nd-78cd","additional_prs":[{"number":9,"url":"https://github.com/o/r/pull/9"}]})"),
      j(R"({"id":"nd-9abc","pr_number":11,"pr_url":"https://github.com/o/r/pull/11"})"),
      j(R"({"id":"nd-aaaa"})"),
  };
  struct Case {
    const char* label;
    const char* pr;
    Want want;
  };
  // In the case of two branch ids, PR 9 also has a URL that two nodes carry. The evidence must
  // still read "branch", which shows that weaker evidence is not consulted once the branch names
  // anything. The two untracked cases differ in URL and body key, to reach both wordings of each
  // half of the detail.
  const Case cases[] = {
      {"bound by branch", R"({"number":7,"headRefName":"feature/nd-12cd-x","isCrossRepository":false})",
       {7, "bound", "nd-12cd", std::nullopt, "branch"}},
      {"branch without back-pointer", R"({"number":8,"headRefName":"feature/nd-34ef"})",
       {8, "missing", "nd-34ef", "nd-34ef resolved via branch but does not point back at #8", "branch"}},
      // Two branch ids: ambiguous whatever the back-pointers say.
      {"two branch ids",
       R"({"number":9,"headRefName":"x/nd-12cd-nd-34ef","url":"https://github.com/o/r/pull/9"})",
       {9, "ambiguous", std::nullopt, "branch names 2 real nodes: nd-12cd nd-34ef", "branch"}},
      {"two back-pointers", R"({"number":9,"headRefName":"topic","url":"https://github.com/o/r/pull/9"})",
       {9, "ambiguous", std::nullopt, "2 nodes carry this PR: nd-56ab nd-78cd", "backref"}},
      {"bound by back-pointer", R"({"number":11,"headRefName":"topic","url":"https://github.com/o/r/pull/11/"})",
       {11, "bound", "nd-9abc", std::nullopt, "backref"}},
      {"trailer without back-pointer", R"({"number":12,"headRefName":"topic","body":"Fixes nd-aaaa"})",
       {12, "missing", "nd-aaaa", "nd-aaaa resolved via trailer but does not point back at #12", "trailer"}},
      {"two trailer ids", R"({"number":12,"headRefName":"topic","body":"Fixes nd-aaaa nd-12cd"})",
       {12, "ambiguous", std::nullopt, "trailer names 2 real nodes: nd-aaaa nd-12cd", "trailer"}},
      {"untracked, empty url, body key",
       R"({"number":13,"headRefName":"feature/nd-ffff","url":"","body":"no lines"})",
       {13, "untracked", std::nullopt,
        "branch 'feature/nd-ffff' names no real node; no url, back-pointer not read; body carries no closure line",
        ""}},
      {"untracked, url, no body key", R"({"number":14,"headRefName":"topic","url":"https://github.com/o/r/pull/14"})",
       {14, "untracked", std::nullopt,
        "branch 'topic' names no real node; no node carries #14 at https://github.com/o/r/pull/14; body not "
        "supplied, trailer not read",
        ""}},
  };
  // Every PR is judged in a call of its own, so cases that reuse a number or a node cannot become
  // siblings of one another.
  for (const auto& c : cases) expect_verdicts({j(c.pr)}, nodes, {c.want}, c.label);
}

// Covers the fields that `Want` leaves out, with one PR for each of backref, branch and untracked.
TEST(PrBindingVerdicts, CandidatesHeadAndUnboundNote) {
  // The two URLs differ in case and in a trailing slash, yet both nodes have to count as carrying
  // PR 9.
  const std::vector<Json> nodes{j(R"({"id":"nd-12cd","pr_number":9,"pr_url":"https://github.com/o/r/pull/9"})"),
                                j(R"({"id":"nd-34ef","pr_number":9,"pr_url":"https://github.com/O/R/pull/9/"})")};
  const auto got = pr_binding_verdicts(
      {j(R"({"number":9,"headRefName":"topic","url":"https://github.com/o/r/pull/9"})"),
       j(R"({"number":10,"headRefName":"x/nd-12cd-nd-34ef"})"), j(R"({"number":11,"headRefName":"lone","body":""})")},
      nodes);
  // The checks below index three verdicts, so a shorter result has to stop the test here.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].candidates, (Ids{"nd-12cd", "nd-34ef"}));
  // Branch candidates keep the order in which the branch names them, while back-pointer candidates
  // are sorted; here the two orders agree.
  EXPECT_EQ(got[1].candidates, (Ids{"nd-12cd", "nd-34ef"}));
  EXPECT_EQ(got[1].head_ref, "x/nd-12cd-nd-34ef");
  EXPECT_EQ(got[2].verdict, "untracked");
  EXPECT_TRUE(got[2].candidates.empty());
  EXPECT_EQ(got[2].unbound_note, "branch names no node; no node carries this PR; body carries no closure line");
  // An ambiguous PR has candidates and no unbound note; the untracked one is the reverse.
  EXPECT_EQ(got[0].unbound_note, std::nullopt);
}

// The board's rows and notes: a bound node's row carries the PR, the missing,
// untracked and backref/trailer ambiguous PRs each a note; branch and sibling
// ambiguities say nothing.
TEST(PrBindingRows, BoundRowsAndNotes) {
  // nd-12cd starts with the URL "old" and a title, to show that the URL is replaced and the title
  // survives.
  const std::vector<Json> nodes{
      j(R"({"id":"nd-12cd","title":"t","pr_number":7,"pr_url":"old"})"),
      j(R"({"id":"nd-34ef"})"),
      j(R"({"id":"nd-56ab","pr_number":9,"pr_url":"https://github.com/o/r/pull/9"})"),
      j(R"({"id":"nd-78cd","pr_number":9,"pr_url":"https://github.com/o/r/pull/9"})"),
      j(R"({"id":"nd-9abc","pr_number":20})"),
  };
  // PR 11 is ambiguous by branch, and 20 and 21 are siblings on nd-9abc, so these three leave no
  // trace. Neither 11 nor 22 claims nd-12cd, because each names two nodes, and so PR 7 stays its
  // only claimant and is bound.
  const std::vector<Json> prs{
      j(R"({"number":7,"headRefName":"feature/nd-12cd","url":"https://github.com/o/r/pull/7"})"),
      j(R"({"number":8,"headRefName":"feature/nd-34ef"})"),
      j(R"({"number":9,"headRefName":"topic","url":"https://github.com/o/r/pull/9"})"),
      j(R"({"number":10,"headRefName":"lone","body":"x"})"),
      j(R"({"number":11,"headRefName":"x/nd-12cd-nd-34ef"})"),
      j(R"({"number":20,"headRefName":"feature/nd-9abc"})"),
      j(R"({"number":21,"headRefName":"other/nd-9abc"})"),
      j(R"({"number":22,"headRefName":"t","body":"Fixes nd-12cd nd-34ef"})"),
  };
  const auto got = classify_pr_bindings(prs, nodes);
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0],
            j(R"({"id":"nd-12cd","title":"t","pr_number":7,"pr_url":"https://github.com/o/r/pull/7"})"));
  // Notes follow the order of the PR rows, not the kind of verdict.
  EXPECT_EQ(got.notes, (Ids{"pr_node_binding_missing: #8 -> nd-34ef", "pr_node_binding_ambiguous: #9 -> nd-56ab nd-78cd",
                            "pr_node_binding_untracked: #10 lone (branch names no node; no node carries this PR; body "
                            "carries no closure line)",
                            "pr_node_binding_ambiguous: #22 -> nd-12cd nd-34ef"}));
  // A bound PR without a URL sets a null pr_url.
  const auto plain = classify_pr_bindings({j(R"({"number":7,"headRefName":"feature/nd-12cd"})")}, nodes);
  ASSERT_EQ(plain.rows.size(), 1u);
  EXPECT_TRUE(plain.rows[0]["pr_url"].is_null());
}

// Each case pairs a body with the nodes that carry the PR. With the hand-over body, only the case
// where the new node alone carries it passes.
TEST(PrBindingRows, RetargetRefusalUnlessTheGraphFollowed) {
  // The closure line names just the new node. That is what makes the Retarget line a real
  // hand-over.
  const std::string moved = "Retarget ab12-c3d4 ef56-7890 msg-a1b2c3\nFixes ef56-7890";
  // The same text serves for every refused case, since it names both possible gaps and does not
  // say which one was found.
  const std::string refusal =
      "the Retarget line hands ab12-c3d4 to ef56-7890 (approval msg-a1b2c3), but the graph binding has not moved: "
      "ab12-c3d4 still carries this PR, or ef56-7890 does not yet. Move it first: jiv backlog update ab12-c3d4 "
      "--pr-number null --pr-url null, then jiv backlog update ef56-7890 --pr-number 42 --pr-url "
      "https://github.com/o/r/pull/42. Stop and ask instead if ef56-7890 already carries another PR.";
  const struct {
    std::string body;
    Ids backref;
    std::optional<std::string> want;
  } cases[] = {
      {moved, {"ef56-7890"}, std::nullopt},
      {moved, {"ab12-c3d4", "ef56-7890"}, refusal},
      {moved, {"ab12-c3d4"}, refusal},
      {moved, {}, refusal},
      // No hand-over: the closure names both, or there is no Retarget line.
      {"Retarget ab12-c3d4 ef56-7890 msg-a1b2c3\nFixes ef56-7890 ab12-c3d4", {"ab12-c3d4"}, std::nullopt},
      {"Fixes ef56-7890", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the back-pointers are filled in, because the refusal reads nothing else from the keys.
    PrBinding keys;
    keys.backref_ids = c.backref;
    EXPECT_EQ(retarget_binding_refusal(keys, c.body, 42, "https://github.com/o/r/pull/42"), c.want) << c.body;
  }
}

TEST(PrBindingVerdicts, SiblingsAndRowsLeftOut) {
  // nd-12cd records PR 30, nd-34ef records none, and nd-5555 records PR 33 with its URL.
  const std::vector<Json> nodes{j(R"({"id":"nd-12cd","pr_number":30})"), j(R"({"id":"nd-34ef"})"),
                                j(R"({"id":"nd-5555","pr_number":33,"pr_url":"https://github.com/o/r/pull/33"})")};
  // Siblings come before the back-pointer test: #30, which the node points back
  // at, is ambiguous too. A trailer claims only when nothing else binds.
  const std::vector<Json> prs{
      j(R"({"number":31,"headRefName":"feature/nd-12cd-b"})"),
      j(R"({"number":30,"headRefName":"feature/nd-12cd-a"})"),
      j(R"({"number":32,"headRefName":"topic","body":"Fixes nd-12cd"})"),
      j(R"({"number":33,"headRefName":"topic","url":"https://github.com/o/r/pull/33","body":"Fixes nd-12cd"})"),
      j(R"({"number":40,"headRefName":"one","body":"Fixes nd-34ef"})"),
      j(R"({"number":41,"headRefName":"two","body":"Fixes nd-34ef"})"),
      // Left out: cross-repository, empty or missing head, a number that is not an integer.
      j(R"({"number":50,"headRefName":"feature/nd-12cd","isCrossRepository":true})"),
      j(R"({"number":51,"headRefName":""})"),
      j(R"({"number":52})"),
      j(R"({"number":53.0,"headRefName":"feature/nd-12cd"})"),
      j(R"({"number":"54","headRefName":"feature/nd-12cd"})"),
  };
  // The message lists the PRs in rising order, although the rows arrive as 31, 30, 32, and it is
  // the same for all three.
  const std::string twelve = "nd-12cd has 3 open PRs: #30, #31, #32";
  // Eleven rows go in and six verdicts come out, in row order. PR 33 has a closure line for
  // nd-12cd, but its back-pointer to nd-5555 keeps it from claiming that node, so the count there
  // stays at three. PRs 40 and 41 would each be "missing" alone, since nd-34ef points at neither;
  // the sibling test is reached first.
  expect_verdicts(prs, nodes,
                  {{31, "ambiguous", "nd-12cd", twelve, "sibling"},
                   {30, "ambiguous", "nd-12cd", twelve, "sibling"},
                   {32, "ambiguous", "nd-12cd", twelve, "sibling"},
                   {33, "bound", "nd-5555", std::nullopt, "backref"},
                   {40, "ambiguous", "nd-34ef", "nd-34ef has 2 open PRs: #40, #41", "sibling"},
                   {41, "ambiguous", "nd-34ef", "nd-34ef has 2 open PRs: #40, #41", "sibling"}},
                  "siblings");
}

}  // namespace
}  // namespace jiv::org_board::prs
