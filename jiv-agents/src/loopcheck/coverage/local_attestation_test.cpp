/*
 * Checks the journal readers, and the scans of attestation_journal.h, on small journals built as
 * text. att() writes the lines, exact() supplies the freshness rule, and the render() overloads
 * flatten results into one string, so a case table can state its expected output as a literal. The
 * head asked about is usually "H" and the branch "b"; "OLD" serves as an earlier head that only
 * the branch rule brings into scope.
 */
#include "loopcheck/coverage/local_attestation.h"

#include <gtest/gtest.h>

#include "loopcheck/coverage/attestation_journal.h"
#include "loopcheck/coverage/range_tiling.h"

namespace jiv::loopcheck::coverage {
namespace {

using review_freshness::Freshness;

// One attestation line; `extra` holds further data members as JSON text.
std::string att(const std::string& reviewer, const std::string& head, const std::string& verdict,
                const std::string& extra = "") {
  // The arguments are pasted in unescaped, so a quote in one would break the line. The verdict's
  // closing quote is added apart so that `extra` can follow after a comma.
  return R"({"type":"review_attestation","data":{"reviewer":")" + reviewer + R"(","head_sha":")" + head +
         R"(","verdict":")" + verdict + "\"" + (extra.empty() ? "" : "," + extra) + "}}\n";
}

FreshnessOf exact(const std::string& head) {
  // The head is captured by value, because the returned function outlives the argument.
  return [head](std::string_view sha) { return review_freshness::exact_head_freshness(sha, head); };
}

// Writes each pass as reviewer/attester@head:result, with "-" for no attester, for example
// "r/s9@H:pass:retract;". Order shows too, so the sorting is tested along with the content.
std::string render(const std::vector<LocalPass>& ps) {
  std::string s;
  for (const auto& p : ps) {
    s += p.reviewer + "/" + p.attester_session_id.value_or("-") + "@" + p.head_sha + (p.passed ? ":pass" : ":fail") +
         (p.retraction ? ":retract" : "") + ";";
  }
  return s;
}

TEST(LocalAttestations, LatestPerReviewerAndAttester) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The retraction at "OLD" carries branch "b", so it is in scope and is ignored by the head
  // comparison, not by the scope test. In the escaped case neither the type nor the head appears
  // literally in the text, which shows that the backslash alone makes the line worth reading.
  const Case cases[] = {
      {"later line of a key wins",
       att("code-review", "H", "pass", R"("attester_session_id":"s1")") +
           att("code-review", "H", "fail", R"("attester_session_id":"s1")"),
       "code-review/s1@H:fail;"},
      {"two sessions, session-less first",
       att("code-review", "H", "pass", R"("attester_session_id":"s1")") + att("code-review", "H", "pass"),
       "code-review/-@H:pass;code-review/s1@H:pass;"},
      {"leading slashes name the same reviewer", att("//sigma", "H", "fail") + att("sigma", "H", "pass"),
       "sigma/-@H:pass;"},
      {"retraction of another head ignored",
       att("r", "H", "pass", R"("attester_session_id":"s1","branch":"b")") +
           att("r", "OLD", "fail", R"("retracts_attester":"s1","branch":"b")"),
       "r/s1@H:pass;"},
      {"retraction without a record stands, and a passing one passes",
       att("r", "H", "pass", R"("retracts_attester":"s9")"), "r/s9@H:pass:retract;"},
      {"zero lines with files stays", att("r", "H", "pass", R"("reviewed_line_count":0,"reviewed_file_count":3)"),
       "r/-@H:pass;"},
      {"zero lines without files dropped", att("r", "H", "pass", R"("reviewed_line_count":0)"), ""},
      {"branch scope at an older head; other branch at the head",
       att("a", "OLD", "pass", R"("branch":"b")") + att("c", "H", "pass", R"("branch":"other")") +
           att("d", "X", "pass", R"("branch":"other")"),
       "a/-@OLD:pass;c/-@H:pass;"},
      {"garbage and other types skipped",
       "not json review_attestation\n{\"type\":\"review_coverage\",\"data\":{\"head_sha\":\"H\"}}\r\n" +
           att("r", "H", "pass"),
       "r/-@H:pass;"},
      {"escaped strings are read", R"({"type":"review\u005fattestation","data":{"reviewer":"e","head_sha":"\u0048","verdict":"pass"}})",
       "e/-@H:pass;"},
  };
  for (const Case& c : cases) {
    // Both a branch and a head are given, so lines can enter by either rule.
    EXPECT_EQ(render(local_latest_attestations(c.text, "b", "H").passes), c.want) << c.name;
  }
}

TEST(LocalAttestations, KeyedFindingsOfFailingLines) {
  std::string text = att("r", "H", "fail", R"("findings":[{"finding_key":"k1"}])") +
                     att("q", "H", "fail", R"("findings":[{"finding_key":""}])") +
                     att("p", "H", "pass", R"("findings":[{"finding_key":"k2"}])");
  auto got = local_latest_attestations(text, "", "H");
  // Only "r" remains: the key of "q" is empty, and "p" passed, so its finding does not count.
  EXPECT_EQ(got.keyed, (std::set<PassKey>{{"r", std::nullopt}}));
}

TEST(LocalAttestations, VerdictOfAPass) {
  // The branch is empty, the attester is "s1" and the reviewer context is an empty string, which
  // must survive as such.
  LocalPass p{"code-review", "OLD", "", "", std::string("s1"), std::string(""), true, false};
  RangeTiling tiled;
  tiled.tiled = true;
  tiled.chain_heads = {"OLD"};
  struct Case {
    const RangeTiling* tiling;
    std::optional<std::string> author;
    CoverageVerdict verdict;
    AttestationOrigin origin;
  };
  // All rows judge "OLD" against "H", so only the second, whose tiled chain holds "OLD", is
  // reviewed. The author's session decides the origin: none, the same as the attester, or another.
  const Case cases[] = {
      {nullptr, std::nullopt, CoverageVerdict::stale, AttestationOrigin::unmeasured},
      {&tiled, std::string("s1"), CoverageVerdict::reviewed, AttestationOrigin::self_attested},
      {nullptr, std::string("s2"), CoverageVerdict::stale, AttestationOrigin::other_session},
  };
  for (const Case& c : cases) {
    ReviewerVerdict v = local_attestation_verdict(p, exact("H"), c.tiling, c.author);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.attestation_origin, c.origin);
    EXPECT_EQ(v.scope, AttestationScope::legacy_head_match);
    // Stale in the reviewed row too: the chain changes the verdict, not the freshness.
    EXPECT_EQ(v.freshness, Freshness::stale());
    EXPECT_EQ(v.reviewer_context, std::string(""));
    EXPECT_TRUE(v.passed);
  }
  // Without an attester the origin must be unknown although an author is given. The head now
  // matches exactly, so the pass is reviewed without a tiling.
  p.attester_session_id.reset();
  p.branch = "b";
  ReviewerVerdict v = local_attestation_verdict(p, exact("OLD"), nullptr, std::string("s1"));
  EXPECT_EQ(v.verdict, CoverageVerdict::reviewed);
  EXPECT_EQ(v.attestation_origin, AttestationOrigin::unknown);
  EXPECT_EQ(v.scope, AttestationScope::attested_branch);
}

TEST(LocalAttestations, RefusedInvocations) {
  std::string text =
      R"({"type":"review_invocation","data":{"stage":"refused","head_sha":"H","verb":"/","reason":"quota"}})"
      "\n"
      R"({"type":"review_invocation","data":{"stage":"refused","head_sha":"H","verb":"/peer"}})"
      "\n"
      R"({"type":"review_invocation","data":{"stage":"started","head_sha":"H","verb":"x"}})"
      "\n"
      R"({"type":"review_invocation","data":{"stage":"refused","head_sha":"G","verb":"y"}})"
      "\n";
  auto got = local_refused_verdicts(text, "H");
  // Two of four events remain: "started" is the wrong stage and "G" the wrong head.
  ASSERT_EQ(got.size(), 2u);
  // The verb "/" strips to nothing and falls back to the default name.
  EXPECT_EQ(got[0].name, "review");
  EXPECT_EQ(got[0].refusal_reason, std::string("quota"));
  EXPECT_EQ(got[0].verdict, CoverageVerdict::refused);
  EXPECT_EQ(got[1].name, "peer");
  // A missing reason leaves the field unset rather than empty.
  EXPECT_FALSE(got[1].refusal_reason);
}

TEST(LocalAttestations, ChainKeepsRetractionsAndZeroEvidence) {
  std::string text = att("r", "H", "pass", R"("reviewed_line_count":0)") +
                     att("r", "H", "fail", R"("retracts_attester":"s")") + att("r", "", "pass", R"("branch":"b")") +
                     att("x", "Z", "pass");
  // The zero-evidence line and the retraction stay in the chain. The third line is in scope by its
  // branch but has an empty head, and the fourth matches neither branch nor head.
  EXPECT_EQ(in_scope_chain(text, "b", "H").size(), 2u);
}

TEST(LocalAttestations, Rounds) {
  Json reviews = Json::parse(R"([{"state":"COMMENTED","commit":{"oid":"c1"}},{"state":"APPROVED","commit":{"oid":"c2"}},
                                 {"state":"","commit":{"oid":"c4"}},{"state":"COMMENTED","commit":{"oid":"c3"}}])");
  std::string numbered = att("r", "H", "pass", R"("review_round":1)") + att("r", "H", "fail", R"("review_round":2)");
  // The review of "c4" has an empty state and is skipped, which leaves three commits against a
  // highest round of 2.
  EXPECT_EQ(rounds_since_last_pass(numbered, "", "H", &reviews), 3);
  EXPECT_EQ(rounds_since_last_pass(numbered, "", "H", nullptr), 2);
  EXPECT_EQ(rounds_since_last_pass("", "", "H", nullptr), 0);
  std::string unnumbered = att("r", "H", "pass", R"("review_round":1.0)") +
                           att("r", "A", "pass", R"("branch":"b","review_round":-1)") +
                           att("r", "A", "pass", R"("branch":"b","review_round":18446744073709551615)");
  // None of 1.0, -1 and 18446744073709551615 is usable as a round, so the commits are counted
  // instead: "H" once and "A" once despite its two lines.
  EXPECT_EQ(rounds_since_last_pass(unnumbered, "b", "H", nullptr), 2);
}

TEST(LocalAttestations, OwedMarks) {
  std::vector<ReviewerVerdict> vs(3);
  vs[0].name = "Gemini-Code-Assist[bot]";
  vs[1].name = "other";
  vs[2].producer = Producer::local_attestation;
  vs[2].name = "x";
  // If the empty name were not dropped, it would match "other" and the second check would fail.
  // The owed name is lower case and the verdict's is not, so the match must ignore case.
  mark_owed_verdicts(vs, {"", "gemini-code"});
  EXPECT_TRUE(vs[0].required);
  EXPECT_FALSE(vs[1].required);
  // A local verdict keeps the value it started with.
  EXPECT_TRUE(vs[2].required);
  // An empty list clears the mark set just before.
  mark_owed_verdicts(vs, {});
  EXPECT_FALSE(vs[0].required);
}

// Writes the unreadable count, then each reviewer, with "^" before the head of a superseded pass
// and "!" for one attested without a pass.
std::string render(const UnattestedScan& s) {
  std::string out = std::to_string(s.unreadable) + ":";
  for (const auto& u : s.reviewers) {
    out += u.name + (u.superseded_pass_head ? "^" + *u.superseded_pass_head : "") + (u.attested_not_pass ? "!" : "") + ";";
  }
  return out;
}

TEST(AttestationJournal, UnattestedReviewers) {
  std::string keyed_fail = att("code-review", "H", "fail", R"("findings":[{"finding_key":"k","verdict":"x"}])");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> reviewers;
    bool exhausted;
    std::string want;
  };
  // Of the two torn lines, the one at "H" fails while the journal is read and the one at "Z" only
  // in the later check, yet both must count. "{broken" names no attestation and is not counted.
  // The exhausted flag turns a reported reviewer into an empty list, both for one never attested
  // and for one with open keyed findings.
  const Case cases[] = {
      {"no reviewers read nothing", "broken review_attestation\n", {}, false, "0:"},
      {"broken lines counted only when they name attestations",
       "broken review_attestation\n{broken\n" + att("code-review", "H", "pass"), {"/code-review"}, false, "1:"},
      {"torn lines in and out of scope counted alike",
       R"({"type":"review_attestation","data":{"head_sha":"H","reviewer":"code-review")" "\n"
       R"({"type":"review_attestation","data":{"head_sha":"Z","reviewer":"code-review")" "\n" +
           att("code-review", "H", "pass"),
       {"code-review"}, false, "2:"},
      {"an escaped branch is in scope",
       R"({"type":"review_attestation","data":{"reviewer":"code-review","head_sha":"OLD","branch":"\u0062","verdict":"pass"}})",
       {"code-review"}, false, "0:code-review^OLD;"},
      {"never attested", "", {"code-review"}, false, "0:code-review;"},
      {"never attested with rounds spent", "", {"code-review"}, true, "0:"},
      {"passed at a superseded head",
       att("code-review", "OLD", "pass", R"("branch":"b")") + att("code-review", "OLDER", "fail", R"("branch":"b")"),
       {"code-review"}, false, "0:code-review^OLD;"},
      {"failing at the head, passed earlier", att("code-review", "OLD", "pass", R"("branch":"b")") +
       att("code-review", "H", "fail"), {"code-review"}, false, "0:code-review^OLD!;"},
      {"keyed findings still open", keyed_fail, {"code-review"}, false, "0:code-review!;"},
      {"keyed findings disposed of",
       keyed_fail + att("other", "H", "pass", R"("dispositions":[{"finding_key":"k","disposition":"declined","reason":"ok"}])"),
       {"code-review"}, false, "0:"},
      {"keyed findings with rounds spent", keyed_fail, {"code-review"}, true, "0:"},
      {"passed at the head", att("code-review", "H", "pass"), {"code-review", "sigma"}, false, "0:sigma;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(unattested_reviewers_scan_text(c.text, c.reviewers, exact("H"), "b", "H", c.exhausted)), c.want)
        << c.name;
  }
}

TEST(AttestationJournal, MissingGlobalAttestations) {
  std::string in_project = att("r", "H", "pass", R"("repo":"o/r","extra":1)");
  // Differs from the line above by a leading slash and another `extra`, yet must be taken as the
  // same attestation.
  std::string same_identity = att("/r", "H", "pass", R"("repo":"o/r","extra":2)");
  std::string missing = att("q", "H", "pass", R"("repo":"o/r")");
  std::string other_repo = att("z", "H", "pass", R"("repo":"o/x")");
  std::string global = in_project + same_identity + missing + missing + other_repo + "garbage\n";
  // The missing line stands twice in the global journal but is expected once; the other
  // repository's line and the garbage are left out.
  EXPECT_EQ(missing_global_attestations(global, in_project, "o/r"), missing);
  // An empty repository name selects nothing, even though a line is missing.
  EXPECT_EQ(missing_global_attestations(global, in_project, ""), "");
  EXPECT_EQ(missing_global_attestations(other_repo, "", "o/r"), "");
}

}  // namespace
}  // namespace jiv::loopcheck::coverage
