/*
 * Feeds hand-built attestation chains to the gate and compares the blockers as one line of text.
 * The small builders make the events, findings and dispositions, and render flattens the result so
 * that order, blocker and hardness are checked in a single comparison. The tables cover the chain
 * rules, the exempt categories and the hard findings.
 */
#include "plans/disposition_gate/disposition_gate.h"

#include <gtest/gtest.h>
#include "base/json_text/json_text.h"

namespace jiv::plans::disposition {
namespace {

using json = json_text::Json;

// An empty brace list passed as findings becomes a JSON null, which the gate reads as no findings.
// The truncation key is added only when wanted, so the other chains also cover its absence.
json att(const std::string& head, json findings, json dispositions = json::array(), bool truncated = false) {
  json data = {{"head_sha", head}, {"findings", std::move(findings)}, {"dispositions", std::move(dispositions)}};
  if (truncated) data["findings_truncated"] = true;
  return {{"type", "review_attestation"}, {"data", data}};
}

json finding(const std::string& key, const std::string& verdict = "suspected", const std::string& cat = "logic") {
  return {{"finding_key", key}, {"verdict", verdict}, {"category", cat}};
}

json disp(const std::string& key, const std::string& d, const std::string& reason = "") {
  return {{"finding_key", key}, {"disposition", d}, {"reason", reason}};
}

// A hard open finding s gives "s:open:hard;", and an empty string means nothing blocks.
std::string render(const std::vector<DispositionBlocker>& bs) {
  std::string s;
  for (const auto& b : bs) s += b.finding_key + ":" + b.blocker + (b.hard ? ":hard" : "") + ";";
  return s;
}

TEST(DispositionGate, Chains) {
  json nit = finding("n", "suspected", "nit");
  nit["has_required_fields"] = true;
  // The blanks and capitals still read as confirmed, which takes the exemption away from an
  // otherwise exempt nit.
  json loud_nit = finding("n", "  CONFIRMED ", "nit");
  loud_nit["has_required_fields"] = true;
  struct Case {
    const char* name;
    std::vector<json> chain;
    std::string want;
  };
  // Heads carry the meaning in the fix cases. In the re-reported one, k moves from position 0 to
  // position 2, the end of the chain, so no later link is left to review the fix.
  const Case cases[] = {
      {"empty", {}, ""},
      {"undisposed", {att("h1", {finding("k")})}, "k:open;"},
      {"fixed on the same head", {att("h1", {finding("k")}), att("h1", {}, {disp("k", "fixed")})}, "k:fixed-unreviewed;"},
      {"fixed then reviewed on another head",
       {att("h1", {finding("k")}), att("h1", {}, {disp("k", "fixed")}), att("h2", {})},
       ""},
      {"re-reported after the fix moves its last report",
       {att("h1", {finding("k")}), att("h2", {}, {disp("k", "fixed")}), att("h2", {finding("k")})},
       "k:fixed-unreviewed;"},
      {"declined with blanks", {att("h1", {finding("k")}, {disp("k", "declined", "   ")})}, "k:declined-without-reason;"},
      {"declined with a reason", {att("h1", {finding("k")}, {disp("k", "declined", "by design")})}, ""},
      {"capital F is no disposition", {att("h1", {finding("k")}), att("h2", {}, {disp("k", "Fixed")}), att("h3", {})},
       "k:open;"},
      {"later disposition rules",
       {att("h1", {finding("k")}, {disp("k", "declined", "why")}), att("h1", {}, {disp("k", "fixed")})},
       "k:fixed-unreviewed;"},
      {"exempt nit", {att("h1", {nit})}, ""},
      {"confirmed nit is judged", {att("h1", {loud_nit})}, "n:open;"},
      {"nit without required fields is judged", {att("h1", {finding("n", "suspected", "nit")})}, "n:open;"},
      {"hard security", {att("h1", {finding("s", "Confirmed", "SECURITY")})}, "s:open:hard;"},
      {"truncation first even when all disposed",
       {att("h1", {finding("k")}, {disp("k", "declined", "ok")}, true)},
       "(truncated remainder):truncated-remainder:hard;"},
      {"keyless finding and disposition ignored",
       {att("h1", {json{{"verdict", "confirmed"}}, finding("")}, {json{{"disposition", "fixed"}}})},
       ""},
      {"malformed values count as absent", {json{{"data", {{"findings", "x"}, {"dispositions", 3}}}}, json(5)}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(disposition_blockers_on_chain(c.chain)), c.want) << c.name;
  }
}

TEST(DispositionGate, EveryExemptCategoryInAnyCaseIsSkippedAndNoOtherIs) {
  for (const char* cat : {"nit", " Docs ", "TYPO", "style", "Naming", "formatting", "Test-Coverage", "simplification"}) {
    // The verdict "likely" is not a confirmation, so the outcome here hangs on the category and
    // the flag alone.
    json f = finding("k", "likely", cat);
    f["has_required_fields"] = true;
    EXPECT_EQ(render(disposition_blockers_on_chain({att("h1", {f})})), "") << cat;
    f["has_required_fields"] = "true";  // only the boolean counts
    EXPECT_EQ(render(disposition_blockers_on_chain({att("h1", {f})})), "k:open;") << cat;
  }
  // "nits" and "test coverage" are near misses: the whole category must match, hyphen included,
  // once blanks and case are evened out.
  for (const char* cat : {"security", "logic", "nits", "test coverage"}) {
    json f = finding("k", "likely", cat);
    f["has_required_fields"] = true;
    EXPECT_EQ(render(disposition_blockers_on_chain({att("h1", {f})})), "k:open;") << cat;
  }
}

TEST(DispositionGate, HardFinding) {
  EXPECT_TRUE(hard_finding(finding("k", " confirmed\t", " Correctness ")));
  EXPECT_FALSE(hard_finding(finding("k", "confirmed", "style")));
  EXPECT_FALSE(hard_finding(finding("k", "likely", "security")));
  // A number as verdict reads as empty text, so the finding is not confirmed and its category no
  // longer matters.
  EXPECT_FALSE(hard_finding(json{{"verdict", 1}, {"category", "security"}}));
}

}  // namespace
}  // namespace jiv::plans::disposition
