#include "arms/team_alarm/team_alarm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "feed/operator_notice/notice_store.h"

namespace jiv::team_alarm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
namespace on = jiv::operator_notice;

TEST(TeamAlarm, TheOrgReadBoundScalesWithTheLoad) {
  // Half the load per processor is the factor: 4 over 2 processors gives 1, so 30 s. A load of 40
  // gives 10, which would be 300 s before the cap.
  EXPECT_EQ(org_deadline_s(4, 2), 30u);
  EXPECT_EQ(org_deadline_s(40, 2), 150u) << "capped, not 300";
  EXPECT_EQ(org_deadline_s(std::nullopt, 2), 30u);
}

// `unclaimed` and `extra` are pasted in as raw JSON: the first must be a whole array, the second
// must start with a comma because it follows the status member.
Json team(const std::string& scope, const std::string& status, const std::string& unclaimed,
          const std::string& extra = "") {
  return Json::parse(R"({"scope":")" + scope + R"(","status":")" + status + R"(")" + extra +
                     R"(,"scope_nodes":{"status":"ok","stuck":{"unclaimed":)" + unclaimed + "}}}");
}

// Starts with a readable registry and a finished sweep, so evaluate gets as far as the teams.
Json payload(std::vector<Json> teams) {
  Json p = Json::parse(R"({"registry_readable":true,"summary":{"sweep_ran":true}})");
  p["teams"] = Json::array();
  for (auto& tm : teams) p["teams"].push_back(std::move(tm));
  return p;
}

// Dereferences the parse result unchecked, so the stamp must be valid RFC 3339.
std::uint64_t secs(const char* stamp) { return *time_text::parse_rfc3339_unix(stamp); }

// The empty clock over passes: started on first sight, a finding from 1800 s
// on with a key that stays the same, forgotten when the team has a worker
// again or is no longer listed.
TEST(TeamAlarm, AnEmptyTeamsClockOverPasses) {
  // One mark of another kind and one clock of a team that is not in the payload, to tell what the
  // cleanup may remove from what it must leave.
  const fs::path store = t::tree() / "notify-signals.json";
  t::write_file(store, R"({"arm_failing":{"token":"x","ts":"2025-01-01T00:00:00Z"},)"
                       R"("team_empty:gone":{"token":"empty","ts":"2025-01-01T00:00:00Z"}})");
  // The number 3 among alpha's ids is dropped as not a string. Beta has no waiting nodes and gamma
  // is live, so neither may start a clock.
  const Json one = payload({team("alpha", "manifest-only", R"(["n-1","n-2",3])"),
                            team("beta", "manifest-only", "[]"), team("gamma", "live", R"(["n-9"])")});
  // evaluate hands its `now` to the age lookup but not to mark_once, so the first pass must run at
  // the real time for the later offsets to come out as ages.
  const std::uint64_t now = time_text::now_epoch_secs();
  auto first = evaluate(one, store, now);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->findings.empty());
  EXPECT_EQ(first->note, "team alpha empty 0s into a 1800s grace: 1800s more");
  EXPECT_EQ(on::keys_with_prefix(store, ""), (std::vector<std::string>{"arm_failing", "team_empty:alpha"}))
      << "a team no longer listed loses its clock; others' marks stay";
  EXPECT_EQ(on::stored_token(store, "team_empty:alpha"), "empty");

  // Time passes only through the argument: the stored start stays, so 600 s are used and 1200 s
  // remain.
  auto later = evaluate(one, store, now + 600);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->note, "team alpha empty 600s into a 1800s grace: 1200s more");

  // Exactly 1800 s is the first age that makes a finding, and the team then leaves the note.
  auto due = evaluate(one, store, now + 1800);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->note, "");
  ASSERT_EQ(due->findings.size(), 1u);
  const auto& f = due->findings[0];
  // The start is worked back as (now + 1800) - 1800, the second the clock was started.
  EXPECT_EQ(f.id, "team_empty:alpha@" + std::to_string(now));
  EXPECT_EQ(f.kind, "empty_team");
  EXPECT_EQ(f.holder, "unknown holder");
  EXPECT_FALSE(f.key);
  EXPECT_FALSE(f.repo_root);
  // At age 2400 the same sum gives the same start, hence the same id.
  auto again = evaluate(one, store, now + 2400);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->findings.size(), 1u);
  EXPECT_EQ(again->findings[0].id, f.id) << "the same key pass after pass";

  // A worker claimed the nodes: the clock goes, and the next spell starts anew.
  ASSERT_TRUE(evaluate(payload({team("alpha", "manifest-only", "[]")}), store, now + 2500));
  // An empty unclaimed list is enough to drop the clock, even though the team is still
  // manifest-only.
  EXPECT_EQ(on::stored_token(store, "team_empty:alpha"), std::nullopt);
}

TEST(TeamAlarm, TheFindingLine) {
  const Json with = team("proj-a", "manifest-only", "[]", R"(,"holder":"lead-7","manifest_path":"/m/leads.toml")");
  // Six ids against a list that names five, so the last one shows up as "+1 more".
  const std::vector<std::string> ids = {"n1", "n2", "n3", "n4", "n5", "n6"};
  // 1859 s is 30 whole minutes and 59 s, which shows that the age is rounded down.
  const auto f = empty_team_finding(with, "proj-a", 1859, 45, 1000, ids);
  EXPECT_EQ(f.id, "team_empty:proj-a@1000");
  EXPECT_EQ(f.holder, "lead-7");
  EXPECT_EQ(f.detail,
            "no lead on scope proj-a: team on manifest /m/leads.toml, holder lead-7, 0 live rows; empty 30m against a "
            "30m grace; 6 ready over 45m with no worker (n1, n2, n3, n4, n5, +1 more); respawn: jiv agents spawn "
            "--promote proj-a --hand-off; this notifies only, it gates no dispatch and takes no team");
  // Without a manifest path and a holder the line falls back to its general words for both.
  const auto bare = empty_team_finding(team("b", "manifest-only", "[]"), "b", 1800, 60, 0, {"x"});
  EXPECT_NE(bare.detail.find(": team on the manifest, holder unknown holder, 0 live rows; empty 30m"), std::string::npos)
      << bare.detail;
}

TEST(TeamAlarm, TheThresholdAndTheScopesThatLeaveNoKey) {
  const fs::path store = t::tree() / "notify-signals.json";
  // An hour after the three stored stamps, so each team is 3600 s old and past its grace in a
  // single pass.
  const std::uint64_t now = secs("2025-06-01T01:00:00Z");
  t::write_file(store, R"({"team_empty:neg":{"token":"empty","ts":"2025-06-01T00:00:00Z"},)"
                       R"("team_empty:frac":{"token":"empty","ts":"2025-06-01T00:00:00Z"},)"
                       R"("team_empty:given":{"token":"empty","ts":"2025-06-01T00:00:00Z"}})");
  // Writes the threshold into the fold as parsed JSON, so a case can choose the number's type as
  // well as its value.
  auto with_threshold = [](const std::string& scope, const std::string& threshold) {
    Json tm = team(scope, "manifest-only", R"(["n"])");
    tm["scope_nodes"]["stuck"]["threshold_minutes"] = Json::parse(threshold);
    return tm;
  };
  // -5 is signed and 2.5 is a float, so both fall back to 60 minutes; 15 is unsigned and is used
  // as given.
  Json p = payload({with_threshold("neg", "-5"), with_threshold("frac", "2.5"), with_threshold("given", "15")});
  // This scope is a number, and the next team has neither scope nor fold. Both must be skipped
  // before the fold check, or the pass would end in an error.
  p["teams"].push_back(Json::parse(R"({"scope":7,"status":"manifest-only","scope_nodes":{"status":"ok","stuck":{"unclaimed":["n"]}}})"));
  p["teams"].push_back(Json::parse(R"({"status":"manifest-only"})"));
  auto out = evaluate(p, store, now);
  ASSERT_TRUE(out) << out.error();
  // Findings come in payload order, which the indexes below rely on.
  ASSERT_EQ(out->findings.size(), 3u);
  EXPECT_NE(out->findings[0].detail.find("1 ready over 60m"), std::string::npos) << out->findings[0].detail;
  EXPECT_NE(out->findings[1].detail.find("1 ready over 60m"), std::string::npos) << out->findings[1].detail;
  EXPECT_NE(out->findings[2].detail.find("1 ready over 15m"), std::string::npos) << out->findings[2].detail;
  // The three keys are those of the due teams: becoming a finding does not clear a clock.
  EXPECT_EQ(on::keys_with_prefix(store, "team_empty:").size(), 3u) << "a scope that is not a string leaves no key";
}

TEST(TeamAlarm, APayloadThatCannotBeJudgedIsOneError) {
  const fs::path store = t::tree() / "notify-signals.json";
  struct Case {
    const char* payload;
    const char* error;
  };
  // The rows follow the order of evaluate's checks: registry, sweep, teams list, then a team's
  // fold. An array as the whole payload fails the first one without a throw, the string "yes" does
  // not count as a finished sweep, and a reason that is not a string gives the fallback text.
  const Case cases[] = {
      {R"({"registry_readable":false,"summary":{"reason":"locked"}})", "registry unreadable: locked"},
      {R"({"summary":{"sweep_ran":true},"teams":[]})", "registry unreadable: the registry could not be read"},
      {R"([1,2])", "registry unreadable: the registry could not be read"},
      {R"({"registry_readable":true,"summary":{"sweep_ran":"yes"},"teams":[]})",
       "the manifest-only sweep did not run, so a zero answer is an absence"},
      {R"({"registry_readable":true,"summary":{"sweep_ran":true},"teams":{}})", "the org payload carries no teams list"},
      {R"({"registry_readable":true,"summary":{"sweep_ran":true},"teams":[{"scope":"a","status":"live"}]})",
       "scope a carries no fold"},
      {R"({"registry_readable":true,"summary":{"sweep_ran":true},"teams":[{"scope":"a","scope_nodes":{"status":"error","reason":"graph locked"}}]})",
       "scope a fold unread: graph locked"},
      {R"({"registry_readable":true,"summary":{"sweep_ran":true},"teams":[{"scope":"a","scope_nodes":{"reason":5}}]})",
       "scope a fold unread: the fold did not run"},
  };
  for (const auto& c : cases) {
    // No row gets as far as reading or starting a clock, so the time is arbitrary and the rows can
    // share one store path.
    auto out = evaluate(Json::parse(c.payload), store, 1000);
    ASSERT_FALSE(out) << c.payload;
    EXPECT_EQ(out.error(), c.error);
  }
  // A later team's missing fold ends the pass; the earlier team's clock stays.
  auto out = evaluate(payload({team("first", "manifest-only", R"(["n"])"), Json::parse(R"({"scope":"second"})")}),
                      store, time_text::now_epoch_secs());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "scope second carries no fold");
  // "first" was handled before the error, so its clock is already stored and goes on counting in
  // the next pass that succeeds.
  EXPECT_EQ(on::stored_token(store, "team_empty:first"), "empty");
}

// The org read through the `jiv` stand-in, each end the bounded run can have.
TEST(TeamAlarm, TheOrgReadOverTheStandIn) {
  using Knobs = std::map<std::string, std::optional<std::string>>;
  const fs::path root = t::tree() / "repo";
  fs::create_directories(root);
  {
    t::write_file(t::tree() / "fake" / "answers" / "org-nodes", R"({"registry_readable":true,"teams":[]})");
    t::JivStandIn jiv;
    auto p = read_org_payload_within(root, 10);
    ASSERT_TRUE(p) << p.error();
    // dump writes compact text, and the keys are already in alphabetical order, so the result
    // matches the input byte for byte.
    EXPECT_EQ(p->dump(), R"({"registry_readable":true,"teams":[]})");
    // Pins the working directory along with the arguments: the read must run in `root`, not where
    // the test was started.
    EXPECT_NE(t::read_file(t::tree() / "fake" / "calls.jsonl").find(R"("argv":["agents","org","--nodes"],"cwd":")" +
                                                                     root.string() + "\""),
              std::string::npos);
  }
  struct Case {
    Knobs knobs;
    std::uint64_t bound;
    std::string error;
  };
  // One row for each way to fail: an exit code with and without stderr, output that is not JSON,
  // death by a signal, and a hang, whose bound is 1 s to keep the test short.
  const Case cases[] = {
      {Knobs{{"FAKE_JIV_ORG_NODES_EXIT", "2"}, {"FAKE_JIV_ORG_NODES_STDERR", "first\nregistry locked\n\n"}}, 10,
       "the org read failed: registry locked"},
      {Knobs{{"FAKE_JIV_ORG_NODES_EXIT", "2"}}, 10, "the org read failed: no stderr"},
      {Knobs{{"FAKE_JIV_ORG_NODES_GARBAGE", "{not json"}}, 10, "the org payload did not parse: "},
      {Knobs{{"FAKE_JIV_ORG_NODES_CRASH", "1"}}, 10, "the org read was killed at its 10s load-scaled bound"},
      {Knobs{{"FAKE_JIV_ORG_NODES_HANG", "1"}}, 1, "the org read timed out after 1s"},
  };
  for (const auto& c : cases) {
    t::JivStandIn jiv(c.knobs);
    auto p = read_org_payload_within(root, c.bound);
    ASSERT_FALSE(p) << c.error;
    // Compares only the start, because the parser adds its own text after "did not parse: ".
    EXPECT_EQ(p.error().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace jiv::team_alarm
