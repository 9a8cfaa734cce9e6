// The team a lead command speaks for: a given scope made canonical, else the
// role scope of the caller's own registry row, each refusal in its own words.
#include "lead/verdict/caller_team.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/state/update.h"

namespace jiv::lead_verdict_inputs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// One path under the test tree, shared by the update that writes the rows and the lookups that
// read them.
fs::path registry() { return t::tree() / "caller/registry.json"; }

// Every row is stamped with harness "codex", which has to agree with the `JIV_HARNESS_NAME` the
// tests set, because the lookup takes the harness along with the session.
state::RegistryEntry row(const std::string& name, const std::string& session, state::AgentStatus status,
                         std::optional<std::string> scope) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = "id-" + name;
  r.cwd = "/w";
  r.harness = "codex";
  r.harness_session_id = session;
  r.status = status;
  r.role_scope = std::move(scope);
  return r;
}

// Puts the value and the refusal into one string, with a prefix that keeps a refusal from passing
// as a scope.
std::string shown(const Result<std::string, std::string>& r) { return r ? *r : "failure: " + r.error(); }

TEST(CallerTeam, GivenScopeIsMadeCanonical) {
  // Commas and blanks alone are a usage error just like an empty text, while " b, a,, a " loses
  // its empty and repeated parts and comes out sorted as "a,b".
  const struct {
    std::optional<std::string> scope;
    const char* shown;
  } cases[] = {
      {" b, a,, a ", "a,b"},
      {" , ,", "failure: --scope names no team territory."},
      {"", "failure: --scope names no team territory."},
  };
  // The failure message dereferences the scope, so each case in this table must carry one.
  for (const auto& c : cases) EXPECT_EQ(shown(resolve_scope(c.scope, registry())), c.shown) << *c.scope;
}

TEST(CallerTeam, ScopeOfTheCallersRow) {
  using S = state::AgentStatus;
  // Writes all rows in one update before any lookup; the cases below differ only in the session
  // they claim to be.
  auto written = state::update_registry(registry(), [](state::Registry& reg) {
    // One row for each way out: a usable scope, a failed row, an exited row, no scope, an empty
    // scope, and a scope that holds nothing but a comma.
    reg.agents = {row("lead", "s-lead", S::Live, " p2, p1 "), row("dead", "s-dead", S::Failed, "p3"),
                  row("gone", "s-gone", S::Exited, "p4"), row("plain", "s-plain", S::Live, std::nullopt),
                  row("blank", "s-blank", S::Live, ""), row("commas", "s-commas", S::Live, " , ")};
  });
  ASSERT_TRUE(written) << written.error().message();
  const struct {
    std::optional<std::string> session;
    fs::path registry;
    const char* shown;
  } cases[] = {
      {"s-lead", registry(), "p1,p2"},
      {std::nullopt, registry(), "failure: cannot resolve the caller's team: no teamed registry row. Pass --scope "
                                 "explicitly."},
      {"s-none", registry(), "failure: cannot resolve the caller's team: no registry row names session s-none"},
      {"s-dead", registry(), "failure: the registry row for s-dead is failed, a terminal state"},
      {"s-gone", registry(),
       "failure: the registry row for s-gone is finished (registry status Exited), a terminal state"},
      {"s-plain", registry(),
       "failure: the registry row for s-plain carries no role_scope: the row is unstamped, so no team proves this "
       "session's authority"},
      {"s-blank", registry(),
       "failure: the registry row for s-blank carries no role_scope: the row is unstamped, so no team proves this "
       "session's authority"},
      {"s-commas", registry(), "failure: this session holds no team. Pass --scope <territory>."},
  };
  for (const auto& c : cases) {
    // Set anew for each case and scoped to the loop body, so one case's session does not reach the
    // next. The case without a session passes no value for either variable.
    t::EnvScope env({{"JIV_HARNESS_NAME", c.session ? std::optional<std::string>("codex") : std::nullopt},
                     {"JIV_HARNESS_SESSION_ID", c.session}});
    EXPECT_EQ(shown(resolve_scope(std::nullopt, c.registry)), c.shown) << c.session.value_or("no session");
  }
  // A registry that cannot be read is named with its error.
  t::write_file(t::tree() / "caller/a-file", "");
  // The session must be present here, or the call would stop at the missing identity before it
  // reached the registry.
  t::EnvScope env({{"JIV_HARNESS_NAME", "codex"}, {"JIV_HARNESS_SESSION_ID", "s-lead"}});
  auto broken = resolve_scope(std::nullopt, t::tree() / "caller/a-file/registry.json");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, since the rest is the text of the underlying read error.
  EXPECT_TRUE(broken.error().starts_with("cannot resolve the caller's team: the agent registry could not be read: "))
      << broken.error();
}

}  // namespace
}  // namespace jiv::lead_verdict_inputs
