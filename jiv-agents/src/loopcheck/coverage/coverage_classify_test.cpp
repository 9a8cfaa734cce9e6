/*
 * Checks the classifier, the event data and the receipt line one after the other, from inputs
 * built in memory. The first two tests run review lists and journal text through
 * classify_coverage_tiled, while the event and receipt tests fill a CoverageReport by hand, so an
 * error in classifying does not show up there. Expected texts are compared whole, which pins
 * wording, key order and spacing.
 */
#include "loopcheck/coverage/coverage_classify.h"

#include <gtest/gtest.h>

#include "loopcheck/coverage/range_tiling.h"

namespace jiv::loopcheck::coverage {
namespace {

using nlohmann::json;

// The freshness callbacks below compare with this value, so a review at kHead is current and one
// at kOld is stale.
const std::string kHead = "1111111111111111111111111111111111111111";
const std::string kOld = "2222222222222222222222222222222222222222";

// Every review carries the same submittedAt, so where two of them give different answers it is
// their commit, state or place in the array that decides, not the time.
json review(const std::string& login, const std::string& state, const std::string& oid) {
  return {{"author", {{"login", login}}}, {"state", state}, {"commit", {{"oid", oid}}}, {"submittedAt", "2026-01-01T00:00:00Z"}};
}

// The arguments are spliced into the JSON unescaped, so they must hold no quote or backslash. The
// closing newline ends the journal line.
std::string pass_line(const std::string& reviewer, const std::string& head) {
  return R"({"type":"review_attestation","data":{"reviewer":")" + reviewer + R"(","head_sha":")" + head +
         R"(","verdict":"pass"}})" "\n";
}

// The verdicts as "name:verdict" words, in report order.
std::string names(const CoverageReport& r) {
  // Each word ends in a blank, which is why the expected strings do too; a report without verdicts
  // gives the empty string.
  std::string s;
  for (const auto& v : r.verdicts) s += v.name + ":" + std::string(verdict_text(v.verdict)) + " ";
  return s;
}

TEST(CoverageClassify, WeighsEachSideAgainstTheHead) {
  // Only the spent rounds are set here. They raise the count to 1 although the report names no
  // reviewer.
  RangeTiling exhausted;
  exhausted.rounds_exhausted = true;
  struct Case {
    const char* what;
    json reviews;
    std::string journal;
    std::vector<std::string> bots;
    // Tells an empty review list that was read from one that was not: with nothing else to go on,
    // the first is a known zero and the second is unknown.
    bool reviews_read;
    const RangeTiling* tiling;
    std::string want_names;
    // Checked apart from the names because the two can differ: a stale verdict is listed but adds
    // nothing, and spent rounds add one without a verdict.
    std::uint64_t want_count;
    bool want_unknown;
  };
  const std::string codex = "chatgpt-codex-connector[bot]";
  // For a bot, a review at the head wins in either order. For a human, the first approval decides:
  // ann comments at kHead, approves at kOld, then approves at kHead, and is still stale. Where two
  // configured names both fit one login, only the first, "codex", is reported, so a single review
  // is not counted twice. A local pass at the head keeps the result from being unknown even though
  // the reviews were not read.
  const Case cases[] = {
      {"nothing read", json::array(), "", {}, false, nullptr, "", 0, true},
      {"read and empty", json::array(), "", {}, true, nullptr, "", 0, false},
      {"bot stale then head", json::array({review(codex, "COMMENTED", kOld), review(codex, "COMMENTED", kHead)}), "", {},
       true, nullptr, codex + ":reviewed ", 1, false},
      {"bot head then stale", json::array({review(codex, "COMMENTED", kHead), review(codex, "COMMENTED", kOld)}), "", {},
       true, nullptr, codex + ":reviewed ", 1, false},
      {"first approval of a human only", json::array({review("ann", "COMMENTED", kHead), review("ann", "APPROVED", kOld),
                                                      review("ann", "APPROVED", kHead)}),
       "", {}, true, nullptr, "ann:stale ", 0, false},
      {"a [bot] approval is no human", json::array({review("ci[bot]", "APPROVED", kHead)}), "", {}, true, nullptr, "", 0,
       false},
      {"contained configured names kept once", json::array({review(codex, "COMMENTED", kHead)}), "",
       {"codex", "chatgpt-codex-connector"}, true, nullptr, "codex:reviewed ", 1, false},
      {"spent rounds count one", json::array(), "", {}, true, &exhausted, "", 1, false},
      {"local pass vouches unread", json::array(), pass_line("code-review", kHead), {}, false, nullptr,
       "code-review:reviewed ", 1, false},
  };
  for (const auto& c : cases) {
    CoverageInputs in;
    // Points into the case table, which outlives the call.
    in.reviews = &c.reviews;
    in.journal_text = c.journal;
    in.bots = c.bots;
    in.reviews_read = c.reviews_read;
    in.freshness_of = [](std::string_view s) { return review_freshness::exact_head_freshness(s, kHead); };
    in.head_sha = kHead;
    in.tiling = c.tiling;
    // No case has a review by bob, so the rule about the author's own approval plays no part in
    // this table.
    in.pr_author = "bob";
    const auto r = classify_coverage_tiled(in);
    EXPECT_EQ(names(r), c.want_names) << c.what;
    EXPECT_EQ(r.reviewed_count, c.want_count) << c.what;
    EXPECT_EQ(r.unknown, c.want_unknown) << c.what;
  }
}

// Runs the same two approvals twice, changing only human_approvals_counted, so the step from 0 to
// 1 comes from that flag alone.
TEST(CoverageClassify, HumanApprovalsCountOnlyWhenAskedAndNotTheAuthors) {
  const json reviews = json::array({review("ann", "APPROVED", kHead), review("bob", "APPROVED", kHead)});
  CoverageInputs in;
  in.reviews = &reviews;
  in.reviews_read = true;
  in.freshness_of = [](std::string_view s) { return review_freshness::exact_head_freshness(s, kHead); };
  in.head_sha = kHead;
  // Upper case on purpose: the review's login is "bob", so the author must be recognised whatever
  // the case.
  in.pr_author = "BOB";
  EXPECT_EQ(classify_coverage_tiled(in).reviewed_count, 0u);
  in.human_approvals_counted = true;
  const auto r = classify_coverage_tiled(in);
  EXPECT_EQ(r.reviewed_count, 1u);
  // Both approvals stay in the report though only ann's is counted; bob's is marked as the
  // author's instead of being dropped.
  ASSERT_EQ(r.verdicts.size(), 2u);
  EXPECT_TRUE(r.verdicts[1].author_approval);
}

TEST(CoverageEvent, KeysFollowTheReportTilingAndSession) {
  CoverageReport unknown;
  unknown.unknown = true;
  // Comparing the whole dump also proves which keys are left out: an empty repo, no session, no
  // tiling and no posture each leave no key behind.
  EXPECT_EQ(coverage_event_data_full(7, unknown, "H", "", std::nullopt, nullptr, nullptr).dump(),
            R"({"pr":7,"coverage":"unknown","verdicts":[],"head_sha":"H","reviewed_count":0,"passed_count":0})");

  CoverageReport one;
  ReviewerVerdict v;
  v.name = "code-review";
  v.producer = Producer::local_attestation;
  v.verdict = CoverageVerdict::reviewed;
  v.passed = true;
  v.attestation_origin = AttestationOrigin::self_attested;
  one.verdicts = {v};
  one.reviewed_count = 1;
  RangeTiling t;
  // A gap is a pair of commits, printed as "M0..H" in the event.
  t.gaps = {{"M0", "H"}};
  // Used, allowed and reported rounds are 3, 2 and 1, all different, so the reviewed_count check
  // below shows which of them was taken.
  t.rounds_used = 3;
  t.rounds_max = 2;
  posture::PostureVerdict pv;
  pv.name = "self_review";
  pv.rung = 3;
  pv.source = "default";
  pv.unsatisfied = {"cross_model"};
  // The session is present but empty here, unlike the nullopt above, and so author_session_id
  // appears with an empty value.
  const auto d = coverage_event_data_full(7, one, "H", "o/r", std::string(), &t, &pv);
  EXPECT_EQ(d["review_posture"].dump(),
            R"({"posture":"self_review","rank":3,"source":"default","cost":"","freshness":"","diversity":"",)"
            R"("posture_satisfied":false,"posture_gaps":["cross_model"]})");
  EXPECT_EQ(d["coverage"], "covered");
  EXPECT_EQ(d["review_state"], "reviewed");
  // The event gives the 3 rounds of the tiling, not the 1 of the report, while self_attested_count
  // still follows the single verdict.
  EXPECT_EQ(d["reviewed_count"], 3);
  EXPECT_EQ(d["self_attested_count"], 1);
  EXPECT_EQ(d["author_session_id"], "");
  EXPECT_EQ(d["repo"], "o/r");
  EXPECT_EQ(d["range_tiling"].dump(),
            R"({"tiled":false,"gaps":["M0..H"],"dropped":[],"chain_heads":[],"carried":[]})");

  // With a refusal as the only verdict, the state names the refusal rather than a plain lack of
  // review.
  CoverageReport refused;
  ReviewerVerdict r;
  r.name = "codex";
  r.verdict = CoverageVerdict::refused;
  refused.verdicts = {r};
  EXPECT_EQ(coverage_event_data_full(7, refused, "H", "", std::nullopt, nullptr, nullptr)["review_state"],
            "reviewer_refused");
}

// Leaving sha empty means that no reviewed commit is known. For a stale app review the receipt
// then asks for `commit.oid`; for a stale local one it still speaks of an older commit.
ReviewerVerdict verdict(const char* name, CoverageVerdict kind, Producer p, bool required = true, std::string sha = "") {
  ReviewerVerdict v;
  v.name = name;
  v.verdict = kind;
  v.producer = p;
  v.required = required;
  v.reviewed_sha = std::move(sha);
  return v;
}

// Each case fixes one reason for the missing cover, and together they show which reason wins when
// several hold.
TEST(CoverageReceipt, NamesWhyNothingCoversTheHead) {
  using V = CoverageVerdict;
  const auto app = Producer::github_app;
  const auto local = Producer::local_attestation;
  // Follows the hinted command in the refused case and is matched word for word, so a change to
  // that advice has to be made here as well.
  const std::string tail = "close every finding, commit and push first, then review and attest at the final head "
                           "(`bash skills/review/scripts/emit-attestation.sh <reviewer>` is recovery if a confirmed "
                           "clean native review hook failed)";
  struct Case {
    const char* what;
    // The table fills most reports by position, so reordering the members of CoverageReport would
    // break these cases or change their meaning.
    CoverageReport report;
    std::optional<std::string> hint;
    ReceiptRounds rounds;
    std::string want;
  };
  CoverageReport unknown;
  unknown.unknown = true;
  // A count without any verdict, as spent rounds can produce: the receipt then has empty
  // parentheses and a zero for each origin.
  CoverageReport raised;
  raised.reviewed_count = 1;
  // An unknown report stops at the failed read and prints no totals. A required absent reviewer is
  // named ahead of a stale one, though the totals still show both: "1 stale, 1 absent". An
  // optional absent reviewer such as gem enters the totals too, but is named only in the closing
  // "not owed" note.
  const Case cases[] = {
      {"unknown", unknown, std::nullopt, {}, "review coverage: unknown (review read failed)"},
      {"raised count", raised, std::nullopt, {},
       "review coverage: 1 reviewed () - all origins counted; self 0, other 0, unmeasured 0, unknown 0"},
      {"required absent beats stale",
       {false, 0, {verdict("codex", V::absent, app), verdict("cr", V::stale, local, true, "abc")}, false},
       std::nullopt, {},
       "review coverage: 0 reviewed, 0 refused, 0 errored, 1 stale, 1 absent. No head-pinned pass attestation for "
       "this head - waiting on codex - if a reviewer there is uninstalled or no longer configured, check "
       "config.review."},
      {"local stale only", {false, 0, {verdict("cr", V::stale, local)}, false}, std::nullopt, {},
       "review coverage: 0 reviewed, 0 refused, 0 errored, 1 stale, 0 absent. No head-pinned pass attestation for "
       "this head - cr reviewed an older commit whose code no longer matches HEAD - ask for a re-read."},
      {"app stale without commit", {false, 0, {verdict("codex", V::stale, app)}, false}, std::nullopt, {},
       "review coverage: 0 reviewed, 0 refused, 0 errored, 1 stale, 0 absent. No head-pinned pass attestation for "
       "this head - no review carries a reviewed commit (codex) - `gh pr view --json reviews` must return "
       "`commit.oid`; upgrade gh, then ask for a re-read."},
      {"refused with hint and optional absent",
       {false, 0, {verdict("codex", V::refused, app), verdict("gem", V::absent, app, false)}, false},
       std::string("jiv review"), {},
       "review coverage: 0 reviewed, 1 refused (codex), 0 errored, 0 stale, 1 absent. No head-pinned pass "
       "attestation for this head - run the review verb at HEAD - `jiv review` - " + tail +
           " (not owed, still not responding: gem)."},
      {"rounds spent", {}, std::nullopt, {true, 2, 2},
       "review coverage: 0 reviewed, 0 refused, 0 errored, 0 stale, 0 absent. No head-pinned pass attestation for "
       "this head - the review round budget is spent (2/2) - the configured rounds are spent: the review phase is "
       "complete; open findings stay in the PR conversation; merge on green CI; the operator lever is "
       "config.review.max_rounds."},
  };
  for (const auto& c : cases) EXPECT_EQ(coverage_receipt_line(c.report, c.hint, c.rounds), c.want) << c.what;
}

}  // namespace
}  // namespace jiv::loopcheck::coverage
