/*
 * Runs the heal against a registry stored under the test home, with canned callables standing in
 * for the pane probe and the app-server's thread list. Each test seeds the rows, calls the heal,
 * then checks both the verdict and the rows as loaded back from the registry. The last test also
 * uses the thread list callable as a hook, changing the registry between the probe and the write.
 */
#include "resume/keeper/lane_heal.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "client/verbs/trace_verb.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/registry_read.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace state = jiv::state;
using namespace jiv::lane_heal;

namespace {

const std::string kCodex = "019a0000-0000-7000-8000-00000000c0de";
const std::string kClaude = "3f2a9c1e-0b4d-4c6f-8e2a-1234567890ab";

jiv::paths::AgentsHome home() { return jiv::paths::AgentsHome::from_env(); }

// The row starts live with a mux, a pid and a start time, so a rebind has something to clear and a
// refused one has something to keep.
state::RegistryEntry pane_row(std::string name, std::string harness, std::string sid, uint64_t pane) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.harness = std::move(harness);
  r.harness_session_id = std::move(sid);
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  r.mux = state::MuxRef{"s1", pane};
  r.pid = 4242;
  r.pid_start_time = 1'700'000'000'000'000;
  return r;
}

// Assigning the whole vector drops the rows that were there before, so a test sees only what it
// seeded. A failed ASSERT leaves this helper but not the test that called it.
void seed(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(home().registry_json(), [&](state::Registry& r) { r.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// The reference points into reg, so the registry must outlive it. A missing row throws, which
// fails the test instead of handing back a row that is not there.
const state::RegistryEntry& row_named(const state::Registry& reg, const std::string& name) {
  for (const auto& r : reg.agents)
    if (r.name == name) return r;
  throw std::runtime_error("no row " + name);
}

// The probe also checks its session argument, which works because pane_row puts every row in s1.
PaneProbe says(PaneLiveness answer) {
  return [answer](const std::string& session, uint64_t) {
    EXPECT_EQ(session, "s1");
    return answer;
  };
}

std::function<LoadedThreads()> threads(LoadedThreads answer) {
  return [answer] { return answer; };
}

}  // namespace

TEST(LaneHeal, VerdictsOfTheChecks) {
  seed({pane_row("cl", "claude", kClaude, 3), pane_row("cx", "codex", kCodex, 7)});
  const PaneRef p3{"s1", 3}, p7{"s1", 7};
  // The wanted id comes second, so the lookup has to go past an id that does not match.
  const std::vector<std::string> loaded = {"other", kCodex};
  struct Case {
    std::string name, sid;
    PaneLiveness pane;
    LoadedThreads threads;
    LaneVerdict want;
  } cases[] = {
      {"no such row", "nobody", PaneLiveness::dead, loaded, {"no-mux-ref", std::nullopt, std::nullopt}},
      {"live pane", kCodex, PaneLiveness::live, loaded, {"live-pane", std::nullopt, p7}},
      {"undecided probe", kCodex, PaneLiveness::unknown, loaded, {"unmeasurable", "mux-probe-unknown", p7}},
      {"dead claude pane", kClaude, PaneLiveness::dead, loaded, {"dead-pane", "not-codex", p3}},
      {"thread list unreadable", kCodex, PaneLiveness::dead, std::string("app-server: connection refused"),
       {"unmeasurable", "app-server: connection refused", p7}},
      {"thread not loaded", kCodex, PaneLiveness::dead, std::vector<std::string>{"other"},
       {"dead-pane", "thread-not-loaded", p7}},
      {"report only", kCodex, PaneLiveness::dead, loaded, {"dead-pane-loaded", std::nullopt, p7}},
  };
  for (const auto& c : cases) {
    // With rewrite false no case changes the registry, so one seeding serves the whole table. Even
    // the loaded thread of the last case only yields dead-pane-loaded.
    auto got = heal_dead_pane_binding(home(), c.sid, false, says(c.pane), threads(c.threads));
    EXPECT_EQ(got, c.want) << c.name << ": " << verdict_json(got);
  }
  // A Claude row with a dead pane is never rewritten, even when asked.
  EXPECT_EQ(heal_dead_pane_binding(home(), kClaude, true, says(PaneLiveness::dead), threads(loaded)).verdict,
            "dead-pane");
  // Loaded afresh after all the calls, to show that neither the report-only cases nor the refused
  // Claude rewrite took a mux away.
  auto reg = jiv::registry_read::load(home().registry_json());
  EXPECT_TRUE(row_named(*reg, "cl").mux);
  EXPECT_TRUE(row_named(*reg, "cx").mux);
  EXPECT_EQ(verdict_json({"dead-pane", "not-codex", p3}),
            R"({"verdict":"dead-pane","reason":"not-codex","pane":{"session":"s1","pane_id":3}})");
}

TEST(LaneHeal, RebindsALoadedThreadOnceAndJournalsIt) {
  seed({pane_row("cx", "codex", kCodex, 7)});
  const std::vector<std::string> loaded = {kCodex};
  auto got = heal_dead_pane_binding(home(), kCodex, true, says(PaneLiveness::dead), threads(loaded));
  EXPECT_EQ(verdict_json(got), R"({"verdict":"rebound-thread","reason":null,"pane":null})");
  auto reg = jiv::registry_read::load(home().registry_json());
  const auto& row = row_named(*reg, "cx");
  EXPECT_FALSE(row.mux);
  EXPECT_FALSE(row.pid);
  EXPECT_FALSE(row.pid_start_time);
  EXPECT_EQ(row.substrate, "thread");
  EXPECT_EQ(row.host_mode, "interactive");
  const std::string journal =
      jiv::event_store::journal_text(jiv::client_verbs::trace_events_path(home()), {"agent_lane_rebound"});
  // Only the text up to the first newline is parsed, so the comparison below covers a single
  // event.
  auto line = jiv::json_text::parse(journal.substr(0, journal.find('\n')));
  ASSERT_TRUE(line) << journal;
  EXPECT_EQ((*line)["data"], (jiv::json_text::Json{{"name", "cx"},
                                                     {"session_id", kCodex},
                                                     {"from_session", "s1"},
                                                     {"from_pane_id", 7},
                                                     {"to", "codex-app-server-thread"}}));
  // The probe still says dead and the thread is still loaded, but the mux is gone, so the repeat
  // stops at the row check and rebinds nothing.
  EXPECT_EQ(heal_dead_pane_binding(home(), kCodex, true, says(PaneLiveness::dead), threads(loaded)).verdict,
            "no-mux-ref");
}

TEST(LaneHeal, ARowRepointedSinceTheProbeKeepsItsNewPane) {
  seed({pane_row("cx", "codex", kCodex, 7)});
  // Another writer moves the row to pane 9 after the probe, while the thread list is read.
  auto repoint = [] {
    // The heal reads the thread list after the probe and before its update, so a write made here
    // lands in that gap: pane 7 was probed, pane 9 is found.
    EXPECT_TRUE(state::update_registry(home().registry_json(),
                                       [](state::Registry& r) { r.agents[0].mux = state::MuxRef{"s1", 9}; }));
    return LoadedThreads(std::vector<std::string>{kCodex});
  };
  auto got = heal_dead_pane_binding(home(), kCodex, true, says(PaneLiveness::dead), repoint);
  EXPECT_EQ(got, (LaneVerdict{"unmeasurable", "row-changed", std::nullopt}));
  auto reg = jiv::registry_read::load(home().registry_json());
  EXPECT_EQ(row_named(*reg, "cx").mux, (state::MuxRef{"s1", 9}));
  // An unchanged pid shows that the update gave up before clearing fields, not halfway through.
  EXPECT_EQ(row_named(*reg, "cx").pid, 4242u);

  auto db = jiv::registry_read::database_path(home().registry_json());
  ASSERT_TRUE(db);
  // These few bytes are too short to be a database, so the load fails and the heal returns before
  // it calls the probe or repoint.
  t::write_file(*db, "SQLite format 3");
  EXPECT_EQ(heal_dead_pane_binding(home(), kCodex, true, says(PaneLiveness::dead), repoint),
            (LaneVerdict{"unmeasurable", "registry-unreadable", std::nullopt}));
}
