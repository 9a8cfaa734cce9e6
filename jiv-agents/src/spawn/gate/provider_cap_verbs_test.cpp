#include "spawn/gate/provider_cap_verbs.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::provider_cap_verbs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kNow = 1768046400;  // 2026-01-10T12:00:00Z

t::ProcResult verb(std::vector<std::string> words) {
  words.insert(words.begin(), {t::bin("jiv-agents").string(), "provider-cap"});
  t::RunOptions o;
  o.cwd = t::tree();
  return t::run(words, o);
}

void persist_at(std::int64_t measured) {
  provider_cap::CapMember m{"w1", std::nullopt, "claude", "anthropic", "work", std::nullopt, std::nullopt,
                            std::nullopt, true, std::nullopt, std::nullopt, "compacting", "429"};
  provider_cap::CapLane lane{"anthropic:work", "anthropic", "work", kNow + 3600, std::nullopt, {}, "open", {m}};
  provider_cap::persist_snapshot(paths::AgentsHome::from_env().path(),
                                 {{lane}, provider_cap::epoch_to_rfc3339(measured), measured, std::nullopt});
}

struct Status {
  int code;
  std::string out;
};

Status status_at(std::vector<std::string> words, std::int64_t now) {
  ::testing::internal::CaptureStdout();
  const int code = run_status_at(words, now);
  return {code, ::testing::internal::GetCapturedStdout()};
}

TEST(ProviderCapVerb, UsageErrorsExitTwoWithTheUsageLine) {
  const std::string usage =
      "usage: provider-cap status [--json] [--max-age-s N] | decide <lane> --answer all|some:<id,id>|wait | vault "
      "sync|refresh|login\n";
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"Status"}, {"--json"}}) {
    const auto r = verb(words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProviderCapVerb, PersistedSnapshotIsUsedUpToTheMaximumAge) {
  persist_at(kNow - 100);
  struct Case {
    std::vector<std::string> words;
    std::int64_t now;
    std::string source;
  };
  const std::vector<Case> cases = {
      {{"--json", "--max-age-s", "100"}, kNow, "daemon-tick"},
      {{"--json", "--max-age-s", "100"}, kNow + 1, "on-demand"},
      {{"--json", "--max-age-s", "abc"}, kNow - 100 + 1800, "daemon-tick"},
      {{"--json", "--max-age-s", "abc"}, kNow - 100 + 1801, "on-demand"},
      {{"--json", "--max-age-s"}, kNow - 100 + 1800, "daemon-tick"},
      {{"--json", "--max-age-s", "-1"}, kNow - 100, "on-demand"},
  };
  for (const auto& c : cases) {
    const auto r = status_at(c.words, c.now);
    EXPECT_EQ(r.code, 0);
    auto j = json_text::parse(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ((*j)["source"], c.source) << c.now - kNow;
    EXPECT_EQ((*j)["fresh"], true);
    if (c.source == "daemon-tick") {
      EXPECT_EQ((*j)["lanes"][0]["lane"], "anthropic:work");
    }
  }
}

TEST(ProviderCapVerb, TextFormShowsLanesAndMembers) {
  persist_at(kNow);
  // The JSON switch is not looked for past "--".
  const auto r = status_at({"--", "--json"}, kNow);
  EXPECT_EQ(r.out,
            "measured_at=2026-01-10T12:00:00Z fresh=true source=daemon-tick\n"
            "anthropic:work [open] reset=2026-01-10T13:00:00Z missing_tz=0\n"
            "  w1 capped=true held=compacting tail_unknown=-\n");
}

TEST(ProviderCapVerb, EmitStatusToleratesOddValues) {
  Json status = {{"measured_at", 5},
                 {"lanes", Json::array({{{"lane", "a:b"},
                                         {"reset_epoch", 1700000000.5},
                                         {"reset_passed_epoch", 0},
                                         {"members", Json::array({Json::object()})}}})}};
  ::testing::internal::CaptureStdout();
  emit_status(status, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "measured_at=? fresh=false source=?\n"
            "a:b [?] reset=unknown reset_passed=1970-01-01T00:00:00Z missing_tz=0\n"
            "  ? capped=false held=- tail_unknown=-\n");
}

TEST(ProviderCapVerb, DecideWritesTheDecisionAndClosesTheQuestion) {
  const fs::path home = paths::AgentsHome::from_env().path();
  const fs::path question = provider_cap::question_path(home, "claude:work");
  t::write_file(question, "{}");
  const auto r = verb({"decide", " claude:work ", "--answer", "some:"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path decision = home / "provider-cap" / "decision-claude_work.json";
  EXPECT_EQ(r.out, "recorded: " + decision.string() + " -> some:\n");
  auto j = json_text::parse(t::read_file(decision));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["lane"], "claude:work");
  EXPECT_EQ((*j)["answer"], "some:");
  EXPECT_TRUE((*j)["decided_at"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(fs::exists(question));

  // No open question is no error; a later decision replaces the file.
  const auto again = verb({"decide", "claude:work", "--answer", "wait"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ((*json_text::parse(t::read_file(decision)))["answer"], "wait");
}

TEST(ProviderCapVerb, DecideRefusals) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string bad_answer = "provider-cap decide: --answer all|some:<id,id>|wait is required\n";
  const std::vector<Case> cases = {
      {{"decide"}, "provider-cap decide: a lane token is required\n"},
      {{"decide", "claude:work", "--answer", "ALL"}, bad_answer},
      {{"decide", "claude:work", "--answer"}, bad_answer},
      {{"decide", "claude:work", "--answer=all"}, bad_answer},
      {{"decide", "claude:work", "--answer", "some"}, bad_answer},
  };
  for (const auto& c : cases) {
    const auto r = verb(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.words.back();
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(paths::AgentsHome::from_env().path() / "provider-cap"));
}

TEST(ProviderCapVerb, VaultHandsItsWordsToTheAccountVault) {
  const auto usage = verb({"vault"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: provider-cap vault sync|refresh|login --json [options]\n");
  // A live login whose account cannot be proven: the verdict names the failure, never the token.
  const std::string token = "at-SECRET-5d2e";
  t::write_file(t::tree() / "slot" / ".credentials.json",
                R"({"claudeAiOauth":{"accessToken":")" + token + R"(","refreshToken":"rt-SECRET-77"}})");
  t::RunOptions o;
  o.cwd = t::tree();
  o.env = {{"JIV_CLAUDE_OAUTH_PROFILE_URL", "http://127.0.0.1:9/api/oauth/profile"},
           {"JIV_AGENT_SELF", std::nullopt},
           {"CLAUDE_CONFIG_DIR", (t::tree() / "slot").string()}};
  const auto r = t::run({t::bin("jiv-agents").string(), "provider-cap", "vault", "sync", "--json", "--store",
                         (t::tree() / "vault").string()},
                        o);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, R"({"action":"sync","verdict":"profile-unavailable","record":null})"
                   "\n");
  for (const std::string& secret : {token, std::string("rt-SECRET-77")}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    for (const auto& file : t::files_under(t::tree())) {
      if (file == t::tree() / "slot" / ".credentials.json") continue;
      EXPECT_EQ(t::read_file(file).find(secret), std::string::npos) << file;
    }
  }
}

TEST(FlagValue, NextWordTrimmedAndOnlyTheFirstOccurrence) {
  using W = std::vector<std::string>;
  EXPECT_EQ(flag_value(W{"--a", " x "}, "--a"), "x");
  EXPECT_EQ(flag_value(W{"--a", "  ", "--a", "y"}, "--a"), std::nullopt);
  EXPECT_EQ(flag_value(W{"--a=x"}, "--a"), std::nullopt);
  EXPECT_EQ(flag_value(W{"--a"}, "--a"), std::nullopt);
}

}  // namespace
}  // namespace jiv::provider_cap_verbs

namespace jiv::provider_cap_verbs {
namespace {

TEST(ProviderCapVerb, JsonAnswerIsTheStatusObjectsCompactText) {
  provider_cap::CapMember m{"w\"1", "sid", "claude", "anthropic", "wörk", "n", "/c", "/t", false, "transcript-not-found",
                            std::nullopt, std::nullopt, std::nullopt};
  provider_cap::CapLane lane{"anthropic:wörk", "anthropic", "wörk", std::nullopt, kNow - 5, {"wörk", "x"}, "closed", {m, m}};
  provider_cap::CapLane empty{"b:c", "b", "c", std::nullopt, std::nullopt, {}, "unmeasured", {}};
  provider_cap::persist_snapshot(paths::AgentsHome::from_env().path(),
                                 {{lane, empty}, "2026-01-10T12:00:00Z", kNow, "resolver \\ down"});
  const auto r = status_at({"-J"}, kNow);
  Json lanes = Json::array({provider_cap::lane_to_json(lane), provider_cap::lane_to_json(empty)});
  Json want = {{"lanes", lanes}, {"measured_at", "2026-01-10T12:00:00Z"}, {"fresh", true},
               {"source", "daemon-tick"}, {"resolver_unavailable", "resolver \\ down"}};
  EXPECT_EQ(r.out, json_text::compact_dumps(want, false) + "\n");
}

}  // namespace
}  // namespace jiv::provider_cap_verbs
