/*
 * Checks posture at its three stages: the value built from one row, the choice of the caller's
 * row, and the page line. One builder makes a teamed row from the few fields that matter to drift,
 * and the other tests reuse or alter its result. The choice is tested both through a stored
 * registry and on rows passed in directly.
 */
#include "checkin/readers/posture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::lead_checkin::posture {
namespace {

using jiv::testing::EnvScope;

// Empty fields stand for what a registry row does not record, so Row{} describes a teamed row with
// nothing known about its sandbox.
struct Row {
  std::optional<std::string> mode, sandbox, resolved;
  std::optional<std::pair<std::string, std::string>> observed;  // sandbox, approval
};

state::RegistryEntry entry(const Row& r) {
  state::RegistryEntry e;
  e.name = "lead";
  e.short_id = "id-lead";
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = "s1";
  e.status = state::AgentStatus::Live;
  // The level is what makes the row teamed for the reading; the tests reset it to get an unteamed
  // one.
  e.role_level = 1;
  e.role_scope = "a";
  e.requested_permission_mode = r.mode;
  e.sandbox_posture = r.sandbox;
  e.resolved_sandbox = r.resolved;
  // Without an observation the whole report stays unset, which is how the value comes to hold null
  // for both observed keys.
  if (r.observed) {
    state::InsideLegReport leg;
    leg.received_at = "2026-01-01T00:00:00Z";
    leg.posture = state::ObservedPosture{"observed", r.observed->first, r.observed->second};
    e.inside_leg = leg;
  }
  return e;
}

TEST(PostureDrift, TheBaselineAgainstTheObservedSandbox) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string name;
    Row row;
    std::string want;
  };
  // The dangerFullAccess case sets the two sources against each other: the row's own sandbox
  // equals the observed read-only, yet the resolved one becomes the baseline, so it counts as
  // drift. "ReadOnly" with a capital R matches no known spelling and falls back to the row's
  // sandbox. With neither source there is no baseline, and so no drift whatever was observed.
  std::vector<Case> cases = {
      {"readOnly seen read-only", {"auto", "read-only", "readOnly", P{"read-only", "never"}},
       R"({"mode":"auto","sandbox":"read-only","resolved_sandbox":"readOnly","baseline_sandbox":"read-only","observed":"read-only:never","observed_sandbox":"read-only","drifted":false})"},
      {"readOnly seen workspace-write", {"auto", "read-only", "readOnly", P{"workspace-write", "on-request"}},
       R"({"mode":"auto","sandbox":"read-only","resolved_sandbox":"readOnly","baseline_sandbox":"read-only","observed":"workspace-write:on-request","observed_sandbox":"workspace-write","drifted":true})"},
      {"workspaceWrite maps", {std::nullopt, std::nullopt, "workspaceWrite", P{"workspace-write", "never"}},
       R"({"mode":null,"sandbox":null,"resolved_sandbox":"workspaceWrite","baseline_sandbox":"workspace-write","observed":"workspace-write:never","observed_sandbox":"workspace-write","drifted":false})"},
      {"dangerFullAccess maps", {std::nullopt, "read-only", "dangerFullAccess", P{"read-only", "never"}},
       R"({"mode":null,"sandbox":"read-only","resolved_sandbox":"dangerFullAccess","baseline_sandbox":"danger-full-access","observed":"read-only:never","observed_sandbox":"read-only","drifted":true})"},
      {"unknown spelling falls back", {std::nullopt, "read-only", "ReadOnly", P{"read-only", "never"}},
       R"({"mode":null,"sandbox":"read-only","resolved_sandbox":"ReadOnly","baseline_sandbox":"read-only","observed":"read-only:never","observed_sandbox":"read-only","drifted":false})"},
      {"no baseline never drifts", {std::nullopt, std::nullopt, std::nullopt, P{"workspace-write", "never"}},
       R"({"mode":null,"sandbox":null,"resolved_sandbox":null,"baseline_sandbox":null,"observed":"workspace-write:never","observed_sandbox":"workspace-write","drifted":false})"},
      {"no observation", {"plan", "read-only", std::nullopt, std::nullopt},
       R"({"mode":"plan","sandbox":"read-only","resolved_sandbox":null,"baseline_sandbox":"read-only","observed":null,"observed_sandbox":null,"drifted":false})"},
  };
  // Comparing dumped text also holds the key order and tells null apart from a missing key.
  for (const auto& c : cases) EXPECT_EQ(posture_of(entry(c.row)).dump(), c.want) << c.name;
}

// Replaces the whole list, so rows from an earlier call do not linger. ASSERT needs a function
// returning void, and on failure it leaves this helper, not the calling test.
void put_rows(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

TEST(PostureReading, ReadsTheCallersOneTeamedRow) {
  // Three rows from one base: the plain one shares session s1 but has no team, and the other is
  // teamed under s2. Between them they separate a wrong session from a missing team.
  auto teamed = entry({"auto", "read-only", std::nullopt, std::nullopt});
  auto plain = teamed;
  plain.name = "side";
  plain.short_id = "id-side";
  plain.role_level.reset();
  plain.role_scope.reset();
  auto other = teamed;
  other.name = "other";
  other.short_id = "id-other";
  other.harness_session_id = "s2";

  {
    // The inner block ends this environment before the next one names a session.
    EnvScope none({{"JIV_HARNESS_SESSION_ID", std::nullopt}, {"JIV_HARNESS_NAME", std::nullopt}});
    EXPECT_EQ(std::get<std::string>(reading()), "no session id resolved from the ambient environment");
  }
  EnvScope me({{"JIV_HARNESS_SESSION_ID", "s1"}, {"JIV_HARNESS_NAME", "codex"}});
  // The one stored row belongs to s2, so s1 has no row at all, which is a different failure from a
  // row without a team.
  put_rows({other});
  EXPECT_EQ(std::get<std::string>(reading()), "no registry row for session s1");
  put_rows({teamed, other});
  auto v = reading();
  ASSERT_TRUE(std::holds_alternative<Json>(v)) << std::get<std::string>(v);
  EXPECT_EQ(std::get<Json>(v)["mode"], "auto");

  // The store keeps one row per session id; rows read from elsewhere may carry more.
  EXPECT_EQ(std::get<std::string>(reading_of({plain, other}, "s1")), "this session's registry row holds no team");
  // The unteamed row comes first and shares the id, so this shows that it is passed over and does
  // not count as a second match.
  auto one = reading_of({plain, teamed, other}, "s1");
  ASSERT_TRUE(std::holds_alternative<Json>(one));
  EXPECT_EQ(std::get<Json>(one)["sandbox"], "read-only");
  // Two teamed rows with one id fail even though their postures are equal.
  auto twin = teamed;
  twin.name = "twin";
  EXPECT_EQ(std::get<std::string>(reading_of({teamed, twin}, "s1")), "multiple teamed rows carry this session id");
}

TEST(PostureLines, ThePostureADriftOrTheFailure) {
  struct Case {
    std::string name;
    std::vector<Reading> readings;
    std::vector<std::string> want;
  };
  // The drift line names the bare sandboxes, while the steady line shows the observation with its
  // approval, as in read-only:never. A row with nothing known and a value that is just the number
  // 3 both print dashes. An absent reading gives no line, unlike a failed one.
  std::vector<Case> cases = {
      {"absent", {}, {}},
      {"failed", {Reading::failed("posture", "no registry row for session s1")},
       {"READER FAILED posture: no registry row for session s1"}},
      {"drift",
       {Reading::of_value("posture", posture_of(entry({"auto", "read-only", "readOnly", std::pair<std::string, std::string>{"workspace-write", "never"}})))},
       {"POSTURE DRIFT: teamed sandbox read-only, observed workspace-write - a lead's posture is fixed for its lead, "
        "and only the user can re-pin or restore it"}},
      {"steady", {Reading::of_value("posture", posture_of(entry({"auto", "read-only", std::nullopt, std::pair<std::string, std::string>{"read-only", "never"}})))},
       {"posture: mode auto, sandbox read-only, observed read-only:never"}},
      {"nothing known", {Reading::of_value("posture", posture_of(entry({})))}, {"posture: mode -, sandbox -, observed -"}},
      {"not an object", {Reading::of_value("posture", Json(3))}, {"posture: mode -, sandbox -, observed -"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.readings), c.want) << c.name;
}

}  // namespace
}  // namespace jiv::lead_checkin::posture
