/*
 * Checks how one bot's verdict is worked out from review and comment JSON, and how such verdicts
 * are gathered for a whole pull request view. Small builders make the JSON, and a fixture
 * freshness function stands in for a real comparison of commits, so each result depends only on
 * the strings written in the case. The expected values hold the commit and its freshness as well
 * as the kind, which pins down the piece of evidence that decided the verdict. The last test
 * covers the JSON form of a single reviewer's verdict.
 */
#include "loopcheck/coverage/bot_verdict.h"

#include <gtest/gtest.h>

#include "loopcheck/coverage/review_info.h"

namespace jiv::loopcheck::coverage {
namespace {

using nlohmann::json;
using K = BotVerdict::Kind;

// The bot is asked for by this short name while the fixtures carry the login with the "[bot]"
// suffix, so the cases also rely on the two being matched as one account.
constexpr std::string_view kBot = "chatgpt-codex-connector";
const std::string kLogin = "chatgpt-codex-connector[bot]";

// The nesting matters: the login is read at /author/login and the commit at /commit/oid, so a flat
// object would look like a review without an author.
json review(const std::string& login, const std::string& state, const std::string& oid, const std::string& at) {
  return {{"author", {{"login", login}}}, {"state", state}, {"commit", {{"oid", oid}}}, {"submittedAt", at}};
}
json comment(const std::string& login, const std::string& body, const std::string& at) {
  json c = {{"author", {{"login", login}}}, {"body", body}};
  // An empty time leaves the key out instead of writing "", which lets a case cover a comment that
  // has no creation time.
  if (!at.empty()) c["createdAt"] = at;
  return c;
}

// "head" and "beadcafe01" are fresh, "carried" is carried forward, anything else stale.
Freshness fixture_freshness(std::string_view c) {
  // "beadcafe01" consists of hex digits and can therefore appear in a "Reviewed commit" line;
  // "head" is used for review objects, whose commit comes back unchanged.
  if (c == "beadcafe01" || c == "head") return Freshness::fresh();
  if (c == "carried") return {Freshness::Kind::carried_subset};
  return Freshness::stale();
}

// Holds extra praise after the marker sentence and backticks around the commit. The expected
// commit is the bare beadcafe01, so neither may disturb the parsing.
const std::string kPass = "Didn't find any major issues. Bravo!\nReviewed commit: `beadcafe01`";

TEST(BotVerdict, FilesWhatTheBotLeftByFreshnessAndTime) {
  const json none = json::array();
  struct Case {
    const char* what;
    json reviews, comments;
    BotVerdict want;
  };
  // The times decide the mixed cases. A clean pass on 1 January followed by a usage limit notice
  // on 2 January gives refused, although the pass names a fresh commit. Adding a review of old1234
  // on 3 January to the same comments gives stale, because the review is later than the refusal.
  // Between two reviews freshness outranks time: the one at "head" wins over a carried one
  // submitted a day later.
  const Case cases[] = {
      {"nothing", none, none, {K::outstanding, "", {}}},
      {"fresh review in any state", json::array({review(kLogin, "CHANGES_REQUESTED", "head", "2026-01-01T00:00:00Z")}),
       none, {K::reviewed, "head", Freshness::fresh()}},
      {"empty state is ignored", json::array({review(kLogin, "", "head", "2026-01-01T00:00:00Z")}), none,
       {K::outstanding, "", {}}},
      {"fresh beats a later carried", json::array({review(kLogin, "COMMENTED", "head", "2026-01-01T00:00:00Z"),
                                                   review(kLogin, "COMMENTED", "carried", "2026-01-02T00:00:00Z")}),
       none, {K::reviewed, "head", Freshness::fresh()}},
      {"only a stale review", json::array({review(kLogin, "APPROVED", "old1234", "2026-01-01T00:00:00Z")}), none,
       {K::stale, "old1234", Freshness::stale()}},
      {"clean pass comment", none, json::array({comment(kLogin, kPass, "2026-01-01T00:00:00Z")}),
       {K::reviewed, "beadcafe01", Freshness::fresh()}},
      {"marker mid-sentence", none,
       json::array({comment(kLogin, "Didn't find any major issues, but look here.\nReviewed commit: beadcafe01",
                            "2026-01-01T00:00:00Z")}),
       {K::outstanding, "", {}}},
      {"quoted block after marker", none,
       json::array({comment(kLogin, "Didn't find any major issues\n> quoted\nReviewed commit: beadcafe01", "")}),
       {K::reviewed, "beadcafe01", Freshness::fresh()}},
      {"five hex digits are no commit", none,
       json::array({comment(kLogin, "Didn't find any major issues.\nReviewed commit: abcde", "2026-01-01T00:00:00Z")}),
       {K::outstanding, "", {}}},
      {"usage limit inside a sentence", none,
       json::array({comment(kLogin, "Sorry, you hit your Codex usage limits today. Didn't find any major issues.",
                            "2026-01-01T00:00:00Z")}),
       {K::refused, "", {}}},
      {"authentication failure in any case", none,
       json::array({comment(kLogin, "  AUTHENTICATION FAILED for this repo", "2026-01-01T00:00:00Z")}),
       {K::refused, "", {}}},
      {"clean pass then later refusal, no review", none,
       json::array({comment(kLogin, kPass, "2026-01-01T00:00:00Z"),
                    comment(kLogin, "You have reached your Codex usage limits for code reviews.",
                            "2026-01-02T00:00:00Z")}),
       {K::refused, "", {}}},
      {"stale review after that refusal", json::array({review(kLogin, "COMMENTED", "old1234", "2026-01-03T00:00:00Z")}),
       json::array({comment(kLogin, kPass, "2026-01-01T00:00:00Z"),
                    comment(kLogin, "You have reached your Codex usage limits for code reviews.",
                            "2026-01-02T00:00:00Z")}),
       {K::stale, "old1234", Freshness::stale()}},
      {"stale clean pass, older refusal, empty latest", none,
       json::array({comment(kLogin, "codex usage limits", "2026-01-01T00:00:00Z"),
                    comment(kLogin, "Didn't find any major issues.\nReviewed commit: 0ld0ld0", "2026-01-02T00:00:00Z")}),
       {K::refused, "", {}}},
      {"another account quoting the bot", none,
       json::array({comment("someone", kPass, "2026-01-01T00:00:00Z")}), {K::outstanding, "", {}}},
  };
  for (const auto& c : cases) {
    // A failed expectation does not end the loop, so one run reports every broken row, each under
    // its label.
    EXPECT_EQ(bot_verdict(kBot, c.reviews, c.comments, fixture_freshness), c.want) << c.what;
  }
}

// The text that counts as a clean pass in the table above gives outstanding when this bot writes
// it. The second call keeps that comment and adds a fresh review, so the reviewed verdict can only
// come from the review.
TEST(BotVerdict, GeminiCommentsNeverPassButItsReviewsCount) {
  const std::string g = "gemini-code-assist[bot]";
  const json comments = json::array({comment(g, kPass, "2026-01-01T00:00:00Z")});
  EXPECT_EQ(bot_verdict("gemini-code-assist", json::array(), comments, fixture_freshness).kind, K::outstanding);
  const json reviews = json::array({review(g, "COMMENTED", "head", "2026-01-01T00:00:00Z")});
  EXPECT_EQ(bot_verdict("gemini-code-assist", reviews, comments, fixture_freshness).kind, K::reviewed);
}

// The fixture would file "carried" as carried forward, but under the exact rule it differs from
// "head" and is stale, and so is the empty commit. Only the kind is checked, so the test leaves
// open which of the two stale commits is reported.
TEST(BotVerdict, ExactHeadFreshnessCountsOnlyTheHead) {
  auto exact = [](std::string_view c) { return review_freshness::exact_head_freshness(c, "head"); };
  const json reviews = json::array({review(kLogin, "APPROVED", "carried", "2026-01-01T00:00:00Z"),
                                    review(kLogin, "APPROVED", "", "2026-01-02T00:00:00Z")});
  EXPECT_EQ(bot_verdict(kBot, reviews, json::array(), exact).kind, K::stale);
}

// The two times are one second apart across midnight, and the later one belongs to a person's
// comment, so activity is not limited to bots. ISO times in the same zone and width sort correctly
// as plain text.
TEST(ReviewInfo, LatestActivityIsTextOrderAndBotsAreFiled) {
  const json view = {{"reviews", json::array({review(kLogin, "APPROVED", "old1234", "2026-01-01T23:59:59Z")})},
                     {"comments", json::array({comment("human", "hi", "2026-01-02T00:00:00Z")})}};
  const auto info = compute_review_info(view, {std::string(kBot), "gemini-code-assist"}, fixture_freshness);
  EXPECT_EQ(info.latest_activity, "2026-01-02T00:00:00Z");
  // Stops the test here on a wrong size, since the next line indexes the first element.
  ASSERT_EQ(info.stale_bots.size(), 1u);
  EXPECT_EQ(info.stale_bots[0].second, "old1234");
  EXPECT_EQ(info.bots_without_verdict, std::vector<std::string>{"gemini-code-assist"});
  // A view without reviews and comments must still be accepted, and then reports the word "none"
  // instead of a time.
  EXPECT_EQ(compute_review_info(json::object(), {"x"}, fixture_freshness).latest_activity, "none");
}

TEST(ReviewInfo, VerdictJsonWritesOptionalKeysOnlyWhenSet) {
  ReviewerVerdict v;
  v.name = "codex";
  // Comparing the dumped text pins the order of the keys too. With only the name set, the other
  // three values are the defaults of the struct.
  EXPECT_EQ(verdict_json(v).dump(),
            R"({"producer":"github_app","name":"codex","verdict":"absent","attestation_origin":"unknown"})");
  // False must still be written: an unset requirement and one set to false are different states,
  // and only the unset one drops the key.
  v.required = false;
  v.reviewed_sha = "abc";
  v.freshness = Freshness::fresh();
  EXPECT_EQ(verdict_json(v).dump(),
            R"({"producer":"github_app","name":"codex","verdict":"absent","attestation_origin":"unknown",)"
            R"("reviewed_sha":"abc","freshness":"fresh","required":false})");
}

}  // namespace
}  // namespace jiv::loopcheck::coverage
