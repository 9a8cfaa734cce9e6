/*
 * Pins the order of the classification tests and the exact wording of the remedies. The tables
 * call the static functions directly on literal texts and kinds, so no `gh` run or test tree is
 * involved; a change of wording or order in the classifier has to be matched here.
 */
#include "backlog/merge_state/pr_read_error.h"

#include <gtest/gtest.h>

namespace jiv::backlog::merge_state {
namespace {

TEST(PrReadError, ClassifiesByTheFirstRuleThatMatches) {
  // Some texts satisfy two tests and so fix their order: "reached GitHub's 3,000-file cap, not
  // found" holds both a not_found and an evidence_incomplete needle and must come out as
  // not_found. The pair "re-auth required" and "author mismatch" fixes that "auth" counts only as
  // a whole word.
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {
      {"gh CLI not found on PATH", "availability"},
      {"ToolMissing: gh", "availability"},
      {"this read is unconditional", "routing_refusal"},
      {"Use `jiv do pr info 7` instead", "routing_refusal"},
      {"HTTP 401: Bad credentials", "authentication"},
      {"re-auth required", "authentication"},
      {"author mismatch", "reader_error"},
      {"gh: Not Authenticated", "authentication"},
      {"You are not logged in to any GitHub hosts", "authentication"},
      {"could not resolve owner/repo from the checkout", "repository_context"},
      {"no repo context here", "repository_context"},
      {"HTTP 404: Not Found", "not_found"},
      {"GraphQL: Could not resolve to a PullRequest with the number of 7.", "not_found"},
      {"404 after the read timed out", "not_found"},
      {"gh api pull files reached GitHub's 3,000-file cap without a short page", "evidence_incomplete"},
      {"reached GitHub's 3,000-file cap, not found", "not_found"},
      {"HTTP 502: Bad Gateway", "availability"},
      {"API rate limit exceeded", "availability"},
      {"Internal Server Error", "availability"},
      {"gh api returned output that is not JSON: x", "malformed"},
      {"returned no output (exit 0)", "malformed"},
      {"external read 'gh' outcome=timeout", "availability"},
      {"connection reset by peer", "availability"},
      {"Service Unavailable", "availability"},
      {"something else", "reader_error"},
      {"", "reader_error"},
      // Full Unicode lower-casing: the capital letters fold before the tests.
      {"ÜBER NOT FOUND", "not_found"},
      // A word run joins letters of any script, so "authé" is not "auth".
      {"authé", "reader_error"},
  };
  // The text is printed on failure, since the loop alone would not show which row broke.
  for (const auto& c : cases) EXPECT_EQ(PrReadError::classify(c.text), c.kind) << c.text;
}

TEST(PrReadError, MakeKeepsAGivenKindAndClassifiesAnEmptyOne) {
  EXPECT_EQ(PrReadError::make("HTTP 404: Not Found").kind, "not_found");
  // The message alone would classify as not_found, so a kind of malformed proves that the given
  // kind is not overruled.
  auto e = PrReadError::make("HTTP 404: Not Found", "malformed");
  EXPECT_EQ(e.kind, "malformed");
  EXPECT_FALSE(e.remedy);
}

TEST(PrReadError, RemedyOfEveryKindWithAndWithoutARepository) {
  const std::optional<std::string> repo = "team/widgets";
  const std::optional<std::string> none;
  // The repository changes the sentence only for not_found and routing_refusal, which is why those
  // two kinds appear both with and without one. The last two rows share one sentence because
  // repository_context falls through to the retry advice.
  struct Case {
    const char* kind;
    std::optional<std::string> repo;
    std::string remedy;
  } cases[] = {
      {"malformed", repo, "Inspect the malformed GitHub response and fix the reader; this is not retryable."},
      {"not_found", repo,
       "Stored PR reference team/widgets#12 was not found. Repair it with `jiv backlog update <node> --pr-url "
       "<correct-url>`; do not retry against the ambient repository."},
      {"not_found", none,
       "Stored PR reference PR #12 was not found. Repair it with `jiv backlog update <node> --pr-url "
       "<correct-url>`; do not retry against the ambient repository."},
      {"reader_error", none, "The REST reader raised an unexpected error; inspect the reader before retrying."},
      {"authentication", repo, "Run `gh auth login`; authentication failures are not retryable."},
      {"routing_refusal", repo,
       "Use `jiv do pr info 12 --repo team/widgets` as the route. This refusal is unconditional and is not "
       "retryable."},
      {"routing_refusal", none,
       "Use `jiv do pr info 12` as the route. This refusal is unconditional and is not retryable."},
      {"evidence_incomplete", none,
       "GitHub's REST files endpoint reached its 3,000-file cap without a complete tail; review the full PR "
       "evidence before using `jiv backlog done <node> --force --reason TEXT`."},
      {"availability", repo, "Retry the GitHub read for PR #12 when availability returns."},
      {"repository_context", none, "Retry the GitHub read for PR #12 when availability returns."},
  };
  for (const auto& c : cases) {
    // The message "x" matches no test and would classify as reader_error, so each expected
    // sentence can only come from the kind set here.
    PrReadError e{"x", c.kind, std::nullopt};
    EXPECT_EQ(PrReadError::remedy_for(e, 12, c.repo), c.remedy) << c.kind;
  }
  // A remedy carried by the error wins even though not_found has a sentence of its own and a
  // repository is given.
  PrReadError given{"x", "not_found", std::string("Do this instead.")};
  EXPECT_EQ(PrReadError::remedy_for(given, 12, repo), "Do this instead.");
}

}  // namespace
}  // namespace jiv::backlog::merge_state
