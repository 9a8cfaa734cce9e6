// Binding records to live teams, the live views and pruning vacated records.
#include "teams/names/team_binding.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "registry/state/update.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_naming.h"

namespace jiv::team_names {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Each path hangs off the test's own tree, and the registry lies beside the store. The history and
// the pruning code find their files from these two paths, so they must stay in one directory.
fs::path binding_store() { return t::tree() / "home/.jiv/agents/team_names.json"; }
fs::path binding_registry() { return binding_store().parent_path() / "registry.json"; }

// A row that leads `scope`, live unless told otherwise. Leaving the session out gives a lead that
// is running but whose session is not known, a state the binding has to cope with.
state::RegistryEntry lead_row(const std::string& name, const std::string& scope, std::optional<std::string> session,
                              state::AgentStatus status = state::AgentStatus::Live) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = "id-" + name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = std::move(session);
  r.status = status;
  r.role_scope = scope;
  r.role_level = 2;
  if (!r.harness_session_id) r.log_path = "/w/" + name + ".log";
  return r;
}

// Replaces the whole registry with `rows` instead of adding to it, so each call sets the scene
// afresh. The ASSERT leaves only this helper when it fails; the calling test goes on.
void put_rows(std::vector<state::RegistryEntry> rows) {
  auto done = state::update_registry(binding_registry(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// `holder` decides whether the record counts as held: none is free to bind, another session's id
// makes it foreign to the live lead.
TeamNameRecord record(const std::string& name, std::optional<std::string> holder) {
  TeamNameRecord r;
  r.name = name;
  r.generation = 1;
  r.holder_session = std::move(holder);
  r.updated_at = "2026-01-01T00:00:00Z";
  return r;
}

// Three scopes cover the outcomes: pa is unheld and its lead has a session, so s-a is bound; pb is
// unheld but its lead has no session, so the holder stays empty; pc is already held by s-other,
// and the live s-c does not displace it.
TEST(TeamBinding, BindsAnUnheldRecordAndTakesThePendingSuccessionOutOnce) {
  put_rows({lead_row("l-a", "pa", "s-a"), lead_row("l-b", "pb", std::nullopt), lead_row("l-c", "pc", "s-c")});
  Store doc;
  const PendingSuccession pending{"Nova", "s-new", "Old", "s-old", "t"};
  for (const char* key : {"pa", "pb"}) {
    doc.teams[key] = record(std::string("N") + key, std::nullopt);
    doc.teams[key].pending_succession = pending;
  }
  doc.teams["pc"] = record("Kept", std::string("s-other"));
  ASSERT_TRUE(write_store(binding_store(), doc));
  struct Case {
    std::string scope;
    std::optional<std::string> holder;
    bool had_pending;
  } cases[] = {{"pa", "s-a", true}, {"pb", std::nullopt, true}, {"pc", "s-other", false}};
  for (const auto& c : cases) {
    auto first = bind_and_refresh(binding_store(), binding_registry(), c.scope, {"n1", "n2"});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->has_value(), c.had_pending) << c.scope;
    // The second call passes other nodes on purpose: a result of just n3 shows that nodes are
    // replaced and not appended, and the empty return shows that the first call cleared the
    // succession in the store.
    auto second = bind_and_refresh(binding_store(), binding_registry(), c.scope, {"n3"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value()) << c.scope;
    const TeamNameRecord r = read(binding_store())->teams.at(c.scope);
    EXPECT_EQ(r.holder_session, c.holder) << c.scope;
    EXPECT_EQ(r.nodes, std::vector<std::string>{"n3"});
  }
  // A scope with no record is not an error; it succeeds with nothing to hand over.
  auto none = bind_and_refresh(binding_store(), binding_registry(), "zz", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A live row over the scope is not enough for a record to be live. pa is unheld and has a lead, so
// it counts; pb has a lead with session s-b but is held by s-elsewhere, so it is vacated, just
// like gone, which has no row at all.
TEST(TeamBinding, LiveViewsAndPruneAgreeOnWhichRecordsAreLive) {
  put_rows({lead_row("l-a", "pa", "s-a"), lead_row("l-b", "pb", "s-b")});
  Store doc;
  doc.teams["pa"] = record("ada", std::nullopt);
  doc.teams["pa"].title = "Lead of pa";
  doc.teams["pb"] = record("bea", std::string("s-elsewhere"));
  doc.teams["gone"] = record("cal", std::nullopt);
  doc.teams["gone"].theme = "old times";
  ASSERT_TRUE(write_store(binding_store(), doc));
  // The stored name is "ada"; the view gives it in its displayed form, with a capital.
  EXPECT_EQ(*live_names(binding_store(), binding_registry()), (std::map<std::string, std::string>{{"pa", "Ada"}}));
  EXPECT_EQ(*live_titles(binding_store(), binding_registry()),
            (std::map<std::string, std::string>{{"pa", "Lead of pa"}}));
  // The theme map takes only the store and knows nothing of the registry, so the vacated record
  // still shows its theme.
  EXPECT_EQ(theme_map(*read(binding_store())), (std::map<std::string, std::string>{{"gone", "old times"}}));
  EXPECT_EQ(*prune_dry(binding_store(), binding_registry()), (std::vector<std::string>{"gone", "pb"}));
  EXPECT_EQ(*prune(binding_store(), binding_registry()), (std::vector<std::string>{"gone", "pb"}));
  const Store after = *read(binding_store());
  EXPECT_EQ(after.teams.size(), 1u);
  EXPECT_TRUE(after.teams.count("pa"));
  // With nothing left to remove, a second prune must leave the file's bytes as they are.
  const std::string bytes = t::read_file(binding_store());
  EXPECT_TRUE(prune(binding_store(), binding_registry())->empty());
  EXPECT_EQ(t::read_file(binding_store()), bytes);
}

// The listing and the delete may see different registries. The listing trusts the teams it is
// handed, while the delete checks again, so a stale listing cannot cost a team its record.
TEST(TeamBinding, APruneOverTeamsReadEarlierStillKeepsARecordTheRegistryNowBacks) {
  put_rows({lead_row("l-a", "pa", "s-a")});
  Store doc;
  doc.teams["pa"] = record("ada", std::nullopt);
  doc.teams["gone"] = record("cal", std::nullopt);
  ASSERT_TRUE(write_store(binding_store(), doc));
  const std::string before = t::read_file(binding_store());

  // Teams read before pa's lead appeared: the listing goes by them alone.
  const LiveTeams earlier = std::vector<territory::Team>{};
  EXPECT_EQ(*prune_dry_over(binding_store(), earlier), (std::vector<std::string>{"gone", "pa"}));
  EXPECT_EQ(t::read_file(binding_store()), before) << "a dry prune writes nothing";

  // An unreadable registry must not be taken for one without teams, which would make every record
  // look vacated. The error comes back word for word and the store stays as it was.
  const LiveTeams unreadable = Err(std::string("territory: registry unreadable (x)"));
  auto refused = prune_over(binding_store(), binding_registry(), unreadable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "territory: registry unreadable (x)");
  EXPECT_EQ(t::read_file(binding_store()), before);

  // The delete reads the registry again, so the record it now backs stays.
  EXPECT_EQ(*prune_over(binding_store(), binding_registry(), earlier), (std::vector<std::string>{"gone", "pa"}));
  // The returned list still names pa, since it is the list as drawn up, but only gone has left the
  // store.
  const Store after = *read(binding_store());
  EXPECT_EQ(after.teams.size(), 1u);
  EXPECT_TRUE(after.teams.count("pa"));
}

// "a,b" and "b, a" are the same scope once canonical, so s-2 comes second and does not hold it. A
// blank scope and an orphaned row do not count, and s-9 has no row.
TEST(TeamBinding, HoldsLiveTeamOnlyForTheFirstLiveRowOverAScope) {
  const std::vector<state::RegistryEntry> rows = {
      lead_row("first", "a,b", "s-1"), lead_row("second", "b, a", "s-2"), lead_row("blank", "  ", "s-3"),
      lead_row("orphan", "c", "s-4", state::AgentStatus::Orphaned), lead_row("solo", "d", "s-5")};
  struct Case {
    std::string session;
    bool want;
  } cases[] = {{"s-1", true}, {"s-2", false}, {"s-3", false}, {"s-4", false}, {"s-5", true}, {"s-9", false}};
  for (const auto& c : cases) EXPECT_EQ(holds_live_team(rows, c.session), c.want) << c.session;
}

// Runs the naming and the prune at once, in two threads or in two processes.
void race(bool processes) {
  // The results are dropped because either step may run first; the caller judges only the store
  // that is left.
  auto name = [] { (void)name_team(binding_store(), binding_registry(), "pr", "Remy"); };
  auto sweep = [] { (void)prune(binding_store(), binding_registry()); };
  if (!processes) {
    std::thread namer(name);
    std::thread pruner(sweep);
    namer.join();
    pruner.join();
    return;
  }
  // Each child ends by itself once its step is done, so both are always waited for.
  std::vector<pid_t> pids;
  // The unary plus turns each lambda into a plain function pointer, giving the two different
  // closure types one common type for the list. It works only while they capture nothing.
  for (void (*step)() : {+name, +sweep}) {
    pid_t p = ::fork();
    if (p == 0) {
      // The child leaves through _exit so that it runs neither the exit handlers nor the
      // destructors of the test process it was copied from.
      step();
      ::_exit(0);
    }
    ASSERT_GT(p, 0);
    pids.push_back(p);
  }
  for (pid_t p : pids) {
    int status = 0;
    // EXPECT and not ASSERT, so a bad first child does not keep the second from being waited for.
    EXPECT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The ghost record is held by s-ghost while the live lead is s-r, so the prune may remove it. If
// the prune goes first, the naming has to create the record again; if the naming goes first, the
// prune must notice the change and pass over it. Both orders have to end with Remy.
TEST(TeamBinding, ANamingRacingAPruneNeverLosesTheNamedRecord) {
  for (bool processes : {false, true}) {
    put_rows({lead_row("racer", "pr", "s-r")});
    for (int round = 0; round < 20; ++round) {
      Store doc;
      doc.teams["pr"] = record("ghost", std::string("s-ghost"));
      ASSERT_TRUE(write_store(binding_store(), doc));
      // Names in the history count as used, so what an earlier round left there must not affect
      // this one.
      fs::remove(history_path(binding_store()));
      race(processes);
      const Store after = *read(binding_store());
      ASSERT_TRUE(after.teams.count("pr")) << "round " << round << (processes ? " in processes" : " in threads");
      EXPECT_EQ(after.teams.at("pr").name, "Remy");
      // Restores the row for the next round, whatever the naming did to the registry.
      put_rows({lead_row("racer", "pr", "s-r")});
    }
  }
}

}  // namespace
}  // namespace jiv::team_names
