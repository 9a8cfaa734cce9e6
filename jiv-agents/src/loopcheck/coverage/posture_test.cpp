/*
 * Pins the posture rules with tables and direct calls on in-memory settings and verdicts, without
 * git, gh or a journal. Settings are resolved to a rung first, and the verdict test then feeds
 * such a resolved config into the gap check, so an error in resolving shows up in both. Expected
 * gap sentences and one warning are compared as whole strings, which makes their wording part of
 * the contract. Where a call is expected to warn, stderr is captured around it, and a capture has
 * to be closed before the next one starts.
 */
#include "loopcheck/coverage/posture.h"

#include <gtest/gtest.h>

namespace jiv::loopcheck::coverage::posture {
namespace {

using Strings = std::vector<std::string>;

// Each row names just the settings that matter, and the rest stay unset. An unset list and an
// emptied one are different inputs: with nothing set the result is self_review by default, while
// an emptied required_bots gives tests_pass as legacy. An unknown posture name falls back to the
// default instead of failing.
TEST(Posture, ResolvesTheRung) {
  struct Case {
    const char* name;
    ReviewSettings s;
    std::string rung, source;
  };
  PeerEntry peer{"codex", std::nullopt, std::nullopt};
  std::vector<Case> cases = {
      {"nothing set", {}, "self_review", "default"},
      {"explicit", {.posture = "self_and_peer"}, "self_and_peer", "explicit"},
      {"capitals name no rung", {.posture = "Self_And_Peer"}, "self_review", "default"},
      {"emptied required bots", {.required_bots = Strings{}}, "tests_pass", "legacy"},
      {"apps and peers", {.github_apps = Strings{"app"}, .peers = {peer}}, "self_github_and_peer", "legacy"},
      {"apps win over emptied required", {.github_apps = Strings{"app"}, .required_bots = Strings{}}, "self_and_github",
       "legacy"},
      {"apps, self off", {.github_apps = Strings{"app"}, .self_review_required = false}, "github_review", "legacy"},
      {"emptied apps, peers", {.github_apps = Strings{}, .peers = {peer}}, "self_and_peer", "legacy"},
      {"emptied apps, peers, self off", {.github_apps = Strings{}, .self_review_required = false, .peers = {peer}},
       "peer_review", "legacy"},
      {"peers only, self off", {.self_review_required = false, .peers = {peer}}, "peer_review", "legacy"},
      {"self off with a real reviewer", {.reviewers = {" /code-review"}, .self_review_required = false}, "self_review",
       "legacy"},
      {"self off with only declare", {.reviewers = {"/declare", "sigma"}, .self_review_required = false}, "no_review",
       "legacy"},
      {"real reviewer keeps self review", {.reviewers = {"code-review"}}, "self_review", "legacy"},
  };
  // The row's name is streamed into both checks, so a failure tells which settings broke.
  for (const Case& c : cases) {
    PostureConfig got = resolve_posture_config(c.s);
    EXPECT_EQ(got.name, c.rung) << c.name;
    EXPECT_EQ(got.source, c.source) << c.name;
  }
  // The table compares only name and source, so one rung is checked in more depth here: its
  // number, the order of its sources and its review wording.
  PostureConfig sp = resolve_posture_config({.posture = "self_and_peer"});
  EXPECT_EQ(sp.rung, 8u);
  EXPECT_EQ(sp.sources, (Strings{"self", "peer"}));
  EXPECT_EQ(sp.reviews, "two reviews");
}

// Builds a verdict that counts as reviewed unless told otherwise. The context stays unset by
// default, which matters for the independent kind: it accepts only a stated fresh context.
ReviewerVerdict verdict(Producer p, std::string name, CoverageVerdict v = CoverageVerdict::reviewed,
                        std::optional<std::string> context = std::nullopt) {
  ReviewerVerdict r;
  r.producer = p;
  r.name = std::move(name);
  r.verdict = v;
  r.reviewer_context = std::move(context);
  return r;
}

// Feeds single kinds and verdict lists to the gap check. An empty expected list means that the
// kind is met. The declare and sigma names never satisfy self or independent here, even when their
// verdict is reviewed, and an unknown kind yields a gap of its own instead of being ignored.
TEST(Posture, RequirementChecks) {
  const auto local = Producer::local_attestation;
  const auto app = Producer::github_app;
  const std::string self_gap = "self: no real final-head review at this head (declare/sigma excluded)";
  const std::string github_gap = "github: no configured GitHub App review at this head";
  const std::string peer_gap = "peer: no cross-model peer verdict at this head";
  const std::string indep_gap =
      "independent: no review with positive fresh-context provenance (reviewer_context=fresh) at this head";
  struct Case {
    const char* name;
    Strings kinds;
    std::vector<ReviewerVerdict> verdicts;
    Strings peers;
    Strings want;
  };
  // Matching is exact on purpose in these rows: "Fresh" does not pass for "fresh", nor "Peer" for
  // "peer". A peer verdict also needs its name in the local peer list, so the same verdict fails
  // when that list is empty.
  const Case cases[] = {
      {"declare is no self review", {"self"}, {verdict(local, "declare")}, {}, {self_gap}},
      {"code-review from an app meets self", {"self"}, {verdict(local, "declare"), verdict(app, "code-review")}, {}, {}},
      {"stale app review", {"github"}, {verdict(app, "bot", CoverageVerdict::stale)}, {}, {github_gap}},
      {"reviewed app review", {"github"}, {verdict(app, "bot")}, {}, {}},
      {"independent needs fresh exactly", {"independent"},
       {verdict(local, "r"), verdict(local, "r", CoverageVerdict::reviewed, "Fresh")}, {}, {indep_gap}},
      {"independent fresh", {"independent"}, {verdict(local, "r", CoverageVerdict::reviewed, "fresh")}, {}, {}},
      {"fresh sigma is not independent", {"independent"}, {verdict(local, "sigma", CoverageVerdict::reviewed, "fresh")},
       {}, {indep_gap}},
      {"peer case differs", {"peer"}, {verdict(local, "Peer")}, {"peer"}, {peer_gap}},
      {"peer without local peers", {"peer"}, {verdict(local, "peer")}, {}, {peer_gap}},
      {"peer met", {"peer"}, {verdict(local, "peer")}, {"peer"}, {}},
      {"unknown kind", {"human"}, {verdict(local, "x")}, {}, {"human: unsatisfied"}},
      {"order kept, no verdicts", {"self", "github"}, {}, {}, {self_gap, github_gap}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posture_gaps(c.kinds, c.verdicts, c.peers), c.want) << c.name;
  }
  // Follows the whole path from setting to verdict: self_and_github resolves to rung 7, the lone
  // sigma verdict meets neither source, and both gaps come back in source order.
  PostureVerdict pv = posture_verdict(resolve_posture_config({.posture = "self_and_github"}),
                                      {verdict(local, "sigma")}, {});
  EXPECT_EQ(pv.unsatisfied, (Strings{self_gap, github_gap}));
  EXPECT_FALSE(pv.satisfied);
  EXPECT_EQ(pv.rung, 7u);
  // This rung asks for no review, so it is satisfied with no verdicts at all.
  EXPECT_TRUE(posture_verdict(resolve_posture_config({.posture = "tests_pass"}), {}, {}).satisfied);
}

// A provider is trimmed and lowercased before its family is looked up, and an unknown one has
// none. The model text can override the provider, but only as "openai", a comma and one non-empty
// rest: "openai, gpt-5" turns claude into openai, while a second comma or a blank rest leaves
// anthropic. A google prefix does not override codex.
TEST(Posture, Families) {
  EXPECT_EQ(harness_family(" Claude "), "anthropic");
  EXPECT_EQ(harness_family("codex"), "openai");
  EXPECT_EQ(harness_family("gemini"), "google");
  EXPECT_EQ(harness_family("aider"), std::nullopt);
  EXPECT_EQ(peer_family({"claude", std::string("openai, gpt-5"), std::nullopt}), "openai");
  EXPECT_EQ(peer_family({"claude", std::string("openai,gpt,5"), std::nullopt}), "anthropic");
  EXPECT_EQ(peer_family({"claude", std::string("openai, "), std::nullopt}), "anthropic");
  EXPECT_EQ(peer_family({"codex", std::string("google,x"), std::nullopt}), "openai");
}

TEST(Posture, RequiredBots) {
  ReviewSettings own{.peers = {{"claude", std::nullopt, std::string("peer-bot")}}};
  ::testing::internal::CaptureStderr();
  // Author and peer are both anthropic, so the peer's login is replaced by the placeholder. The
  // list must not become empty, since that would read as no bot being required.
  EXPECT_EQ(resolved_required_bots_for_author(own, std::string("claude")), (Strings{std::string(kSameModelPlaceholder)}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("peer 'peer-bot' is the author's own model (anthropic-authored run)"), std::string::npos) << err;

  // With an author of another family, or with no known author, the login is kept as it is.
  EXPECT_EQ(resolved_required_bots_for_author(own, std::string("codex")), (Strings{"peer-bot"}));
  EXPECT_EQ(resolved_required_bots_for_author(own, std::nullopt), (Strings{"peer-bot"}));

  // A same-model login that is also configured keeps its place, and the placeholder is added once.
  ReviewSettings listed{.required_bots = Strings{"peer-bot", "app"},
                        .peers = {{"claude", std::nullopt, std::nullopt}},
                        .peer_identity = std::string("peer-bot")};
  ::testing::internal::CaptureStderr();
  // Here the login is listed as a required bot too, so it stays in first position, and the
  // placeholder goes to the end to keep the cross-model demand open.
  EXPECT_EQ(resolved_required_bots_for_author(listed, std::string("claude")),
            (Strings{"peer-bot", "app", std::string(kSameModelPlaceholder)}));
  ::testing::internal::GetCapturedStderr();

  ReviewSettings both{.github_apps = Strings{"a"}, .required_bots = Strings{"b"}};
  ::testing::internal::CaptureStderr();
  // When both lists are set, github_apps replaces required_bots and the two are not merged: "b" is
  // gone from the result.
  EXPECT_EQ(resolved_required_bots_for_author(both, std::nullopt), (Strings{"a"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "loop-check: both config.review.github_apps and required_bots set - using github_apps\n");
}

TEST(Posture, OptionalBotsAndLocalPeers) {
  // Unset gives the two built-in bots, an emptied list gives none, and a filled list adds to the
  // built-in ones without repeating a name.
  EXPECT_EQ(resolved_optional_bots({}), (Strings{"gemini-code-assist", "chatgpt-codex-connector"}));
  EXPECT_EQ(resolved_optional_bots({.optional_apps = Strings{}}), Strings{});
  EXPECT_EQ(resolved_optional_bots({.optional_apps = Strings{"gemini-code-assist", "x"}}),
            (Strings{"gemini-code-assist", "chatgpt-codex-connector", "x"}));

  // A peer without an identity of its own or a shared one has no login to wait for, so it is
  // expected as the local reviewer "peer".
  ReviewSettings free{.peers = {{"claude", std::nullopt, std::nullopt}}};
  EXPECT_EQ(resolved_local_peer_reviewers_for_author(free, std::string("codex")), (Strings{"peer"}));
  EXPECT_EQ(resolved_local_peer_reviewers_for_author(free, std::nullopt), (Strings{"peer"}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolved_local_peer_reviewers_for_author(free, std::string("claude")),
            (Strings{std::string(kSameModelLocalPlaceholder)}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("every identity-free peer"), std::string::npos);
  // A shared identity gives the same peer a login, so it leaves the local list, just like the peer
  // below with its own identity.
  free.peer_identity = "shared";
  EXPECT_EQ(resolved_local_peer_reviewers_for_author(free, std::nullopt), Strings{});
  EXPECT_EQ(resolved_local_peer_reviewers_for_author({.peers = {{"codex", std::nullopt, std::string("id")}}}, std::nullopt),
            Strings{});
}

// Empty logins never match, not even each other. Bot matching ignores case and accepts a part of
// the login, so "gemini-code" fits "Gemini-Code-Assist[bot]". The built-in bot names are compared
// with case, the configured ones without, which is why the same capitalised login gives false and
// then true.
TEST(Posture, Logins) {
  EXPECT_TRUE(login_equals("Gemini", "gemini"));
  EXPECT_FALSE(login_equals("", ""));
  EXPECT_FALSE(login_equals("gemini", "gemini2"));
  EXPECT_TRUE(login_matches_bot("Gemini-Code-Assist[bot]", "gemini-code"));
  EXPECT_FALSE(login_matches_bot("anything", ""));
  EXPECT_TRUE(is_bot_reviewer("someone[bot]", {}));
  EXPECT_TRUE(is_bot_reviewer("my-chatgpt-codex-connector", {}));
  EXPECT_FALSE(is_bot_reviewer("Chatgpt-Codex-Connector", {}));
  EXPECT_TRUE(is_bot_reviewer("Chatgpt-Codex-Connector", {"chatgpt"}));
  EXPECT_FALSE(is_bot_reviewer("alice", {"bob"}));
  // The lengths are written by hand because the texts start with a NUL, where a plain C string
  // would end: 19 characters and two NULs make 21, and "-local" adds six.
  EXPECT_EQ(kSameModelPlaceholder.size(), 21u);
  EXPECT_EQ(kSameModelLocalPlaceholder.size(), 27u);
}

}  // namespace
}  // namespace jiv::loopcheck::coverage::posture
