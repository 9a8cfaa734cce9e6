/*
 * Checks how tokens pick registry rows and how a policy is written and tidied. Matching is tested
 * on rows built in memory; the rest seeds the shared registry and reads it back through
 * lookup_gate_row or policy_of, so writing and reading are both exercised. The lapse of a hold is
 * tested under a fixed clock that the test moves by hand.
 */
#include "mail/inject/hold_rows.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "home/paths/paths.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_store.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace state = jiv::state;
using namespace jiv::mail_hold;

namespace {

state::RegistryEntry row(std::string name, std::optional<std::string> session, std::string short_id = "") {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.short_id = std::move(short_id);
  r.harness = "claude";
  r.harness_session_id = std::move(session);
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  return r;
}

void seed(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(jiv::paths::AgentsHome::shared_registry_json(),
                                     [&](state::Registry& r) { r.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// None means either that no row has this name or that its policy is unset, so a check for none
// proves something only when the row is known to exist.
std::optional<std::string> policy_of(const std::string& name) {
  auto reg = jiv::registry_read::load(jiv::paths::AgentsHome::shared_registry_json());
  for (const auto& r : reg->agents)
    if (r.name == name) return r.delivery_policy;
  return std::nullopt;
}

}  // namespace

TEST(HoldRows, TokensFindTheirRow) {
  const auto a = row("Alpha", "3F2A9C1E-0b4d-4c6f-8e2a-1234567890ab", "a1b2");
  // The first eight bytes match in either case, while seven or nine bytes fail as a prefix. Short
  // id and name must match exactly, so "A1B2" and "alpha" fail.
  struct Case {
    std::string token;
    bool match;
  } cases[] = {
      {"3f2a9c1e-0b4d-4c6f-8e2a-1234567890AB", true},
      {"3F2A9C1E", true},
      {"3f2a9c1e", true},
      {"3f2a9c1", false},
      {"3f2a9c1e-", false},
      {"a1b2", true},
      {"A1B2", false},
      {"Alpha", true},
      {"alpha", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(row_matches_token(a, c.token), c.match) << c.token;
  const auto ses = row("S", "ses_AbCdEfGh123");
  EXPECT_TRUE(row_matches_token(ses, "ses_AbCdEfGh123"));
  // Keys that begin "ses_" keep their case, so a lower-cased copy names another session. The
  // prefix rule still applies, as "ses_AbCd" is exactly eight bytes.
  EXPECT_FALSE(row_matches_token(ses, "ses_abcdefgh123"));
  EXPECT_TRUE(row_matches_token(ses, "ses_AbCd"));
}

TEST(HoldRows, TheFirstMatchingRowDecidesEvenWithoutASession) {
  // The registry keeps identities apart; rows read from elsewhere need not.
  const std::vector<state::RegistryEntry> rows = {row("w1", std::nullopt), row("worker2", "sid-2", "w1")};
  // "w1" is the name of the first row and the short id of the second. The first has no session id,
  // and the search stops there instead of going on to "sid-2".
  EXPECT_FALSE(gate_row_among(rows, "w1"));
  EXPECT_EQ(gate_row_among(rows, "sid-2")->name, "worker2");

  auto bare = row("bare", std::nullopt);
  bare.log_path = "/w/bare.log";
  seed({bare, row("other", "sid-3")});
  EXPECT_FALSE(lookup_gate_row("bare"));
  auto found = lookup_gate_row("sid-3");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "other");
  EXPECT_EQ(found->harness_session_id, "sid-3");
  EXPECT_FALSE(lookup_gate_row("nobody"));
}

TEST(HoldRows, PolicyIsWrittenAndTheLapsedHoldTidied) {
  seed({row("worker", "sid-1")});
  EXPECT_EQ(set_policy("worker", kBusOnly), "sid-1");
  EXPECT_EQ(policy_of("worker"), "bus-only");
  EXPECT_EQ(set_policy("nobody", kBusOnly), std::nullopt);

  jiv::time_text::testing::FixedClock clock(*jiv::time_text::parse_rfc3339("2027-03-01T10:00:00Z"));
  const Instant now = jiv::time_text::now();
  ASSERT_TRUE(write_clock("sid-1", now + std::chrono::seconds(1), 60, "wall", std::nullopt, std::nullopt));
  tidy_lapsed("sid-1");
  EXPECT_TRUE(read_clock("sid-1"));
  EXPECT_EQ(policy_of("worker"), "bus-only");
  // Time now equals until exactly, which already counts as lapsed, so both the clock and the
  // policy must go.
  clock.advance(std::chrono::seconds(1));
  tidy_lapsed("sid-1");
  EXPECT_FALSE(read_clock("sid-1"));
  EXPECT_EQ(policy_of("worker"), std::nullopt);
}
