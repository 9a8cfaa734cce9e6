// One retirement pass over a temporary agents home and claims root, with the
// process table left alone and the team, GC, roster and mux sweeps injected.
#include "daemon/reap/retirement_arm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "gc/sweep/entry.h"
#include "journal/event_store/append.h"
#include "journal/event_store/query.h"
#include "registry/cleanup/worktree_take.h"
#include "registry/state/update.h"

namespace jiv::gc {
namespace retirement_arm_test {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;
using agents_config::RosterScope;

// One journal line cut down to the two parts the tests compare.
struct Row {
  std::string type;
  Json data;
};

// A journal that cannot be queried gives an empty list, and a line that does not parse is passed
// over.
std::vector<Row> journal_rows(const fs::path& journal) {
  event_store::EventQuery q;
  auto rows = event_store::query_events(journal, q);
  std::vector<Row> out;
  if (rows)
    for (const auto& r : *rows)
      if (auto v = json_text::parse(r.line)) out.push_back({(*v)["type"].get<std::string>(), (*v)["data"]});
  return out;
}

// Keeps the order in which the query returned the rows; the ordering checks below depend on it.
std::vector<std::string> event_types(const fs::path& journal) {
  std::vector<std::string> out;
  for (const auto& r : journal_rows(journal)) out.push_back(r.type);
  return out;
}

// Reason and detail are fixed, so holds differ by id and age; an age of none must come out as null
// in the event.
gc_sweep::Hold hold(std::string id, std::optional<std::int64_t> age) {
  gc_sweep::Hold h;
  h.id = std::move(id);
  h.reason = "open pr";
  h.detail = "node n1";
  h.age_s = age;
  return h;
}

// Gives each test its own inputs and a `calls` log. A test replaces the sweeps it cares about and
// leaves the others idle, so what changes in the readout comes from its own replacement.
struct Pass : ::testing::Test {
  fs::path root = t::tree() / "repo";
  paths::AgentsHome home = paths::AgentsHome::at(t::tree() / "agents");
  // The interval and grace variables are unset so that the config.toml a test writes, or the
  // defaults, decide. The claims root points into the temporary tree, which keeps the state-file
  // sweep there.
  t::EnvScope env{{{"JIV_AGENTS_RETIRE_INTERVAL_SECS", std::nullopt},
                   {"JIV_AGENTS_RETIRE_GRACE_SECS", std::nullopt},
                   {"JIV_CLAIMS_ROOT", (t::tree() / "claims").string()},
                   {"JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "1000000000000"}}};
  std::vector<std::string> calls;

  // Every injected sweep notes its call and answers with nothing to do.
  RetirementArmInputs inputs(std::shared_ptr<RetireIntervalCell> cell = nullptr) {
    SweepHost host;
    host.ps = (t::tree() / "no-such-ps").string();  // a shared machine's processes are not the test's
    // Filled by position in the order the header declares. The four nulls are the team, roster, GC
    // and mux sweeps, assigned by name below.
    RetirementArmInputs in{home.events_jsonl(), root, home, std::chrono::seconds(300), nullptr, nullptr, nullptr,
                           nullptr, std::move(cell), host};
    // The lambdas capture the fixture, so the inputs must not outlive the test. A replacement
    // sweep appears in `calls` just when it adds itself.
    in.team_sweep = [this](const paths::AgentsHome&, const fs::path&, const RegistrySnapshot&) {
      calls.push_back("teams");
      return team_reap::TeamReap{};
    };
    in.gc_sweep = [this](const paths::AgentsHome&, const events::EventEmitter&, std::uint64_t, std::uint64_t, const RegistrySnapshot&) {
      calls.push_back("gc");
      return gc_sweep::GcSummary{};
    };
    // Takes the snapshot by const reference although RosterSweep hands it over by value;
    // std::function accepts both, and nothing here needs to own the rows.
    in.roster_sweep = [this](const paths::AgentsHome&, const fs::path&, std::uint64_t, RosterScope,
                             const RegistrySnapshot&) {
      calls.push_back("roster");
      return roster_reap::RosterReapSummary{};
    };
    in.mux_sweep = [this](const fs::path&) -> reap_render::MuxSweep {
      calls.push_back("mux");
      return reap_render::MuxSweepRan{};
    };
    return in;
  }

  // Each match overwrites the one before, so after two passes this is the second pass's row.
  // Without a match it is a JSON null.
  Json readout() {
    std::optional<Json> found;
    for (const auto& r : journal_rows(home.events_jsonl()))
      if (r.type == "control_plane_tick" && r.data["arm"] == "retire") found = r.data;
    return found ? *found : Json(nullptr);
  }
};

TEST_F(Pass, TheSubSweepsRunInOrderAndAFailureStopsNoneAfterIt) {
  // An interval of 120 lies under a third of the 1200 s grace, which is 400, so it is stored
  // unchanged.
  t::write_file(root / ".jiv" / "config.toml",
                "[agents]\nretire_grace_s = 1200\nretire_interval_s = 120\n[agents.reap]\nroster_scope = \"off\"\n");
  auto cell = std::make_shared<RetireIntervalCell>();
  // Starts at a value other than the configured 120, so the check at the end proves that this pass
  // stored it.
  cell->interval = std::chrono::seconds(300);
  auto in = inputs(cell);
  std::vector<std::string> seen_by_gc, seen_by_roster;
  std::optional<std::pair<std::uint64_t, RosterScope>> roster_args;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> gc_args;
  in.gc_sweep = [&](const paths::AgentsHome&, const events::EventEmitter&, std::uint64_t grace,
                    std::uint64_t days, const RegistrySnapshot&) -> gc_sweep::GcSummary {
    calls.push_back("gc");
    // The journal is read at the moment of the call, which shows what earlier steps had written by
    // then.
    seen_by_gc = event_types(home.events_jsonl());
    gc_args = {grace, days};
    // The throw leaves the pass's own summary in place, with its registry marked unreadable; the
    // skip reason below comes from there.
    throw std::runtime_error("registry vanished");
  };
  in.roster_sweep = [&](const paths::AgentsHome&, const fs::path&, std::uint64_t grace,
                        RosterScope scope, const RegistrySnapshot&) -> roster_reap::RosterReapSummary {
    calls.push_back("roster");
    seen_by_roster = event_types(home.events_jsonl());
    roster_args = {grace, scope};
    throw std::runtime_error("roster unreadable");
  };
  maybe_retirement_sweep(in);
  // Both throwing sweeps were reached, and so was the mux sweep after them.
  EXPECT_EQ(calls, (std::vector<std::string>{"teams", "gc", "roster", "mux"}));
  // The state-file reap journals before the teams and the GC sweep; the orphan
  // reaps of the unowned sweeps come between the GC sweep and the roster.
  EXPECT_EQ(seen_by_gc, (std::vector<std::string>{"state_reap"}));
  // Stops the test before front() is called on an empty vector.
  ASSERT_FALSE(seen_by_roster.empty());
  EXPECT_EQ(seen_by_roster.front(), "state_reap");
  EXPECT_EQ(std::count(seen_by_roster.begin(), seen_by_roster.end(), "orphan_reap_sweep"), 1);
  ASSERT_TRUE(gc_args && roster_args);
  EXPECT_EQ(gc_args->first, 1200u);
  EXPECT_EQ(gc_args->second, 7u) << "the receipt retention's default";
  // The roster sweep is called with the configured grace even when its scope is off.
  EXPECT_EQ(roster_args->first, 1200u);
  EXPECT_EQ(roster_args->second, RosterScope::off);
  // The failed sweeps did not keep the next interval from being stored, nor the readout.
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(120));
  const Json row = readout();
  // The row shows 300, the interval in the inputs, although the cell already holds 120. The roster
  // threw and has no summary, yet it reads "off" because the scope is tested first.
  EXPECT_EQ(row.dump(), R"({"arm":"retire","scheduler":"daemon","acted":0,"interval_s":300,)"
                        R"("skip_reason":"registry_unreadable",)"
                        R"("detail":"roster=off mux=ran closed=0 teams=vacated 0 kept 0 builds=reclaimed 0 bytes 0 held=0"})");
}

// The GC sweep succeeds while the team and mux sweeps throw. Its one retirement must still count,
// and each failed sweep must show in its own segment of the detail line.
TEST_F(Pass, OneRetiredSessionActsWhateverElseFailed) {
  auto in = inputs();
  in.gc_sweep = [](const paths::AgentsHome&, const events::EventEmitter&, std::uint64_t, std::uint64_t, const RegistrySnapshot&) {
    gc_sweep::GcSummary s;
    // The sole source of `acted` in this pass: the roster retires nothing and there are no build
    // trees, so the sum is 1.
    s.retired = {{"w1", "transcript quiet"}};
    return s;
  };
  in.team_sweep = [](const paths::AgentsHome&, const fs::path&, const RegistrySnapshot&) -> team_reap::TeamReap { throw std::runtime_error("x"); };
  in.mux_sweep = [](const fs::path&) -> reap_render::MuxSweep { throw std::runtime_error("x"); };
  maybe_retirement_sweep(in);
  const Json row = readout();
  EXPECT_EQ(row["acted"], 1);
  // With `acted` above zero there is no reason to give, and the field is null instead of being
  // left out.
  EXPECT_TRUE(row["skip_reason"].is_null());
  EXPECT_EQ(row["detail"],
            "roster=enumerated 0 retired 0 kept 0 refused 0 mux=unread teams=unreadable builds=reclaimed 0 bytes 0 held=0");
}

TEST_F(Pass, HoldsAreJournaledOnceAndOnlyWhenThereAreAny) {
  auto in = inputs();
  maybe_retirement_sweep(in);
  // The default summary has no rows and a readable registry, so the reason is "no_rows" and not
  // "registry_unreadable".
  EXPECT_EQ(readout()["skip_reason"], "no_rows");
  auto types = event_types(home.events_jsonl());
  EXPECT_EQ(std::count(types.begin(), types.end(), "retire_holds"), 0);

  in.gc_sweep = [](const paths::AgentsHome&, const events::EventEmitter&, std::uint64_t, std::uint64_t, const RegistrySnapshot&) {
    gc_sweep::GcSummary s;
    // These kept rows make no_rows() false, which moves the reason on to "held". The `holds` list
    // is separate and feeds the event and the held count.
    s.kept_open_pr = {{"w1", "n1"}, {"w2", "n2"}, {"w3", "n3"}};
    s.holds = {hold("w1", 4000), hold("w2", std::nullopt), hold("w3", 10)};
    // One escalated hold among three puts both values of the flag in the expected text.
    s.holds[0].escalated = true;
    return s;
  };
  maybe_retirement_sweep(in);
  // Two passes have run by now, and readout() returns the later one.
  EXPECT_EQ(readout()["skip_reason"], "held");
  EXPECT_TRUE(readout()["detail"].get<std::string>().ends_with(" held=3"));
  std::vector<Json> holds;
  for (const auto& r : journal_rows(home.events_jsonl()))
    if (r.type == "retire_holds") holds.push_back(r.data);
  // The count covers both passes: none from the first, which held nothing, and one event for the
  // three holds of the second.
  ASSERT_EQ(holds.size(), 1u);
  // Comparing the dumped text fixes the key order as well as the values, and shows that
  // `age_basis` is gone.
  EXPECT_EQ(holds[0].dump(),
            R"({"scheduler":"daemon","holds":[)"
            R"({"id":"w1","reason":"open pr","detail":"node n1","age_s":4000,"escalated":true},)"
            R"({"id":"w2","reason":"open pr","detail":"node n1","age_s":null,"escalated":false},)"
            R"({"id":"w3","reason":"open pr","detail":"node n1","age_s":10,"escalated":false}]})");
  // The holds event is copied to the journal above the agents home; the readout row is not.
  const auto above = event_types(t::tree() / "events.jsonl");
  // The agents home is the `agents` directory of the tree, so this journal lies one level above
  // it.
  EXPECT_EQ(std::count(above.begin(), above.end(), "retire_holds"), 1);
  EXPECT_EQ(std::count(above.begin(), above.end(), "control_plane_tick"), 0);
}

TEST_F(Pass, TheRealSweepOverAnUnreadableRegistryRemovesNothingAndSaysWhy) {
  fs::create_directories(home.path());
  // Text that is not JSON makes the pass's own read fail, so the snapshot carries no rows.
  t::write_file(home.registry_json(), "{not json");
  auto in = inputs();
  // Without rows this wrapper leaves the reading to the sweep itself, so the reason checked below
  // comes from the sweep's own summary.
  in.gc_sweep = production_gc_sweep;
  maybe_retirement_sweep(in);
  // The damaged file must stay byte for byte as it was, not be replaced by an empty registry.
  EXPECT_EQ(t::read_file(home.registry_json()), "{not json");
  const Json row = readout();
  EXPECT_EQ(row["acted"], 0);
  EXPECT_EQ(row["skip_reason"], "registry_unreadable");
}

TEST_F(Pass, TheProductionMuxPruneIsReadIntoTheDetailLine) {
  const fs::path fake = t::tree() / "fake";
  // The canned answer for the prune: `tabs_closed` of 4 is what must arrive as "closed=4".
  t::write_file(fake / "answers" / "mux-prune",
                R"({"tabs_closed":4,"tabs_would_close":0,"tabs_close_named":[],"sessions_unreachable":[]})");
  t::EnvScope jiv{{{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}}};
  fs::create_directories(root);  // the prune runs in the configuration directory
  auto in = inputs();
  in.mux_sweep = production_mux_sweep;
  maybe_retirement_sweep(in);
  EXPECT_EQ(readout()["detail"],
            "roster=enumerated 0 retired 0 kept 0 refused 0 mux=ran closed=4 teams=vacated 0 kept 0 "
            "builds=reclaimed 0 bytes 0 held=0");
  const auto call = json_text::parse(t::read_file(fake / "calls.jsonl"));
  ASSERT_TRUE(call);
  // Fixes the exact command line; `--tabs-only` is what confines the prune to tabs.
  EXPECT_EQ((*call)["argv"], Json::parse(R"(["mux","workspace","prune","--tabs-only","--json"])"));
}

TEST(RetireReadout, SkipReasonsAndDetailSegments) {
  gc_sweep::GcSummary unreadable, empty, held;
  unreadable.registry_unreadable = true;
  held.kept_operator = {"w1"};
  EXPECT_EQ(retire_skip_reason(0, unreadable), "registry_unreadable");
  EXPECT_EQ(retire_skip_reason(0, empty), "no_rows");
  EXPECT_EQ(retire_skip_reason(0, held), "held");
  // The same summary that gave "registry_unreadable" above gives no reason once two things acted.
  EXPECT_EQ(retire_skip_reason(2, unreadable), std::nullopt);

  roster_reap::RosterReapSummary counted;
  counted.enumerated = 4;
  counted.retired.resize(1);
  // Both kept judgements carry an id, so the summary counts as readable and its numbers are
  // printed.
  counted.kept = {{"w2", "fresh", std::nullopt, "fleet", false}, {"w3", "fresh", std::nullopt, "fleet", false}};
  counted.refused = {{"w4", "busy"}};
  roster_reap::RosterReapSummary unread_roster;
  // The empty id alone marks this summary as unreadable; the text beside it is not looked at by
  // the detail line.
  unread_roster.kept = {{"", "registry unreadable: gone", std::nullopt, "contested", false}};
  team_reap::TeamReap teams, teams_unread;
  teams.vacated.resize(2);
  teams.kept.resize(1);
  // Setting `unread` hides the counts, just as a missing result does.
  teams_unread.unread = "no registry";
  reap_render::MuxSweepRan closed;
  closed.closed = 3;
  // One call of retire_detail with the whole line it must give.
  struct Case {
    RosterScope scope;
    std::optional<roster_reap::RosterReapSummary> roster;
    std::optional<reap_render::MuxSweep> mux;
    std::optional<team_reap::TeamReap> teams;
    BuildsReclaim builds;
    std::string want;
  };
  // Between them the cases reach the mux as ran, skipped, unread and absent, and the roster as
  // counted, off, unreadable and absent. The last two of each list read alike.
  const std::vector<Case> cases = {
      {RosterScope::all, counted, closed, teams, {2, 4096, false},
       "roster=enumerated 4 retired 1 kept 2 refused 1 mux=ran closed=3 teams=vacated 2 kept 1 "
       "builds=reclaimed 2 bytes 4096 held=5"},
      // "off" is tested before the unreadable roster.
      {RosterScope::off, unread_roster, reap_render::MuxSweepSkipped{}, teams_unread, {0, 0, true},
       "roster=off mux=skipped teams=unreadable builds=unread held=5"},
      {RosterScope::default_scope, unread_roster, reap_render::MuxSweepUnread{1, "boom"}, std::nullopt, {},
       "roster=unreadable mux=unread teams=unreadable builds=reclaimed 0 bytes 0 held=5"},
      {RosterScope::default_scope, std::nullopt, std::nullopt, teams, {},
       "roster=unreadable mux=unread teams=vacated 2 kept 1 builds=reclaimed 0 bytes 0 held=5"},
  };
  // The count of holds is 5 in every case, hence the common "held=5".
  for (const auto& c : cases) EXPECT_EQ(retire_detail(c.scope, c.roster, c.mux, c.teams, c.builds, 5), c.want);
}

TEST_F(Pass, AChangedIntervalTakesEffectAfterThePass) {
  t::write_file(root / ".jiv" / "config.toml", "[agents]\nretire_interval_s = 600\n");
  // Seeding reads the configuration once; from here on the cell changes through the pass.
  auto cell = seed_retire_interval_cell(root);
  // 600 is held to a third of the default grace of 900.
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(300));
  t::write_file(root / ".jiv" / "config.toml", "[agents]\nretire_interval_s = 3\nretire_grace_s = 12\n");
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(300)) << "the tick never reads configuration";
  // The new setting comes into force in the pass's interval step, which reads the file again after
  // all the sweeps.
  maybe_retirement_sweep(inputs(cell));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "roster"), 1);
  // 3 is below 5, so 300, then held to a twelfth-second grace's floor of 5.
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(5));
}

// Guards the refresh after the GC sweep: without it the roster would judge the rows read at the
// start of the pass.
TEST_F(Pass, TheRosterIsHandedTheRegistryAsTheGcSweepLeftIt) {
  auto in = inputs();
  // Nothing was written to the registry before the pass, so the two names can reach the roster
  // just through this write.
  in.gc_sweep = [&](const paths::AgentsHome& h, const events::EventEmitter&, std::uint64_t,
                    std::uint64_t, const RegistrySnapshot&) -> gc_sweep::GcSummary {
    // What the GC sweep writes is what the later sweeps must see.
    std::vector<state::RegistryEntry> rows(2);
    rows[0].name = "kept-a";
    rows[1].name = "kept-b";
    rows[0].harness_session_id = "10000000-0000-4000-8000-000000000000";
    rows[1].harness_session_id = "10000001-0000-4000-8000-000000000000";
    for (auto& r : rows) {
      r.cwd = root.string();
      r.harness = "grok";
      r.origin = "operator";
    }
    // Going through update_registry moves the store's revision, which is what the next refresh
    // compares.
    auto put = state::update_registry(h.registry_json(), [&](state::Registry& r) { r.agents = rows; });
    EXPECT_TRUE(put.has_value()) << (put ? "" : put.error().message());
    return {};
  };
  std::optional<RegistrySnapshot> handed;
  in.roster_sweep = [&](const paths::AgentsHome&, const fs::path&, std::uint64_t, RosterScope,
                        const RegistrySnapshot& registry) {
    // Copied, because the snapshot the roster is handed does not outlive the sweep.
    handed = registry;
    return roster_reap::RosterReapSummary{};
  };
  maybe_retirement_sweep(in);
  // On failure the snapshot's own error is printed, which tells a sweep that was not called from a
  // registry that could not be read.
  ASSERT_TRUE(handed && handed->rows) << (handed ? handed->error : "not called");
  std::vector<std::string> names;
  for (const auto& r : *handed->rows) names.push_back(r.name);
  // Sorted because the order of the rows in the registry is not what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept-a", "kept-b"}));
}

// Two operator rows, as a sweep that writes the registry leaves it.
std::vector<state::RegistryEntry> arm_test_rows(const fs::path& cwd, const std::vector<std::string>& names) {
  // Makes one row per name, so callers may pass one name or several.
  std::vector<state::RegistryEntry> rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    state::RegistryEntry r;
    r.name = names[i];
    // The index goes into the first group, so ids stay distinct: the second row gets
    // 20000001-0000-4000-8000-000000000000.
    r.harness_session_id = fmt::format("{:08x}-0000-4000-8000-000000000000", 0x20000000u + i);
    r.cwd = cwd.string();
    r.harness = "grok";
    r.origin = "operator";
    rows.push_back(std::move(r));
  }
  return rows;
}

// Sorted names let a plain vector comparison ignore row order. A snapshot without rows gives an
// empty list, the same as an empty registry.
std::vector<std::string> snapshot_names(const RegistrySnapshot& s) {
  std::vector<std::string> names;
  if (s.rows)
    for (const auto& r : *s.rows) names.push_back(r.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Pass, TheGcSweepIsHandedTheRegistryAsTheTeamSweepLeftIt) {
  // Seeds the registry so that the first read of the pass has a row the team sweep will then
  // replace.
  auto put = state::update_registry(home.registry_json(),
                                    [&](state::Registry& r) { r.agents = arm_test_rows(root, {"before"}); });
  ASSERT_TRUE(put.has_value()) << put.error().message();
  auto in = inputs();
  std::vector<std::string> seen_by_teams, seen_by_gc, seen_by_roster;
  in.team_sweep = [&](const paths::AgentsHome& h, const fs::path&, const RegistrySnapshot& registry) {
    // Taken before the write below, so it records the rows as the pass first read them.
    seen_by_teams = snapshot_names(registry);
    // A vacate's write: the GC sweep after it must not be handed the rows read before.
    auto wrote = state::update_registry(h.registry_json(),
                                        [&](state::Registry& r) { r.agents = arm_test_rows(root, {"after-a", "after-b"}); });
    EXPECT_TRUE(wrote.has_value());
    return team_reap::TeamReap{};
  };
  in.gc_sweep = [&](const paths::AgentsHome&, const events::EventEmitter&, std::uint64_t, std::uint64_t,
                    const RegistrySnapshot& registry) {
    seen_by_gc = snapshot_names(registry);
    return gc_sweep::GcSummary{};
  };
  in.roster_sweep = [&](const paths::AgentsHome&, const fs::path&, std::uint64_t, RosterScope,
                        const RegistrySnapshot& registry) {
    seen_by_roster = snapshot_names(registry);
    return roster_reap::RosterReapSummary{};
  };
  maybe_retirement_sweep(in);
  EXPECT_EQ(seen_by_teams, std::vector<std::string>{"before"});
  EXPECT_EQ(seen_by_gc, (std::vector<std::string>{"after-a", "after-b"}));
  // The GC sweep wrote nothing here, so the roster gets the same rows at the same revision.
  EXPECT_EQ(seen_by_roster, (std::vector<std::string>{"after-a", "after-b"}));
}

TEST_F(Pass, ASnapshotIsReadAgainOnlyWhenTheStoreMoved) {
  auto put = state::update_registry(home.registry_json(),
                                    [&](state::Registry& r) { r.agents = arm_test_rows(root, {"one"}); });
  ASSERT_TRUE(put.has_value()) << put.error().message();
  RegistrySnapshot snap = read_registry_snapshot(home);
  // The revision is needed too: without one a refresh reads again, and the marked copy below would
  // be lost.
  ASSERT_TRUE(snap.rows && snap.revision) << snap.error;
  // A mark only this copy carries tells a kept copy from a fresh read.
  snap.rows->front().name = "marked";
  // The revisions match, so the refresh returns before reading and the mark survives.
  refresh_registry_snapshot(home, snap);
  EXPECT_EQ(snapshot_names(snap), std::vector<std::string>{"marked"}) << "the store did not move";

  // Any write moves the revision; the refresh after it must replace the marked copy as a whole.
  put = state::update_registry(home.registry_json(), [&](state::Registry& r) { r.agents = arm_test_rows(root, {"two"}); });
  ASSERT_TRUE(put.has_value());
  refresh_registry_snapshot(home, snap);
  EXPECT_EQ(snapshot_names(snap), std::vector<std::string>{"two"});

  // A snapshot that could not be read is always read again.
  RegistrySnapshot failed{std::nullopt, "registry not read", 0, std::nullopt};
  // Nothing was written since the last read, so it is the missing rows and revision that force
  // this one.
  refresh_registry_snapshot(home, failed);
  EXPECT_EQ(snapshot_names(failed), std::vector<std::string>{"two"});
}

TEST_F(Pass, TheProductionSweepsOverAnEmptyHomeRetireNothing) {
  // Scope `all` is the widest one named in these tests, and it still finds nothing to retire or
  // refuse.
  auto summary = production_roster_sweep(home, root, 900, RosterScope::all, read_registry_snapshot(home));
  EXPECT_TRUE(summary.retired.empty());
  EXPECT_TRUE(summary.refused.empty());
  const auto teams = production_team_sweep(home, root);
  EXPECT_TRUE(teams.vacated.empty());
}

TEST_F(Pass, EveryStepJournalsThroughTheOneConnectionThePassKeepsForTheStore) {
  auto in = inputs();
  // Collects how many connections are kept at three moments: before and after the GC sweep's own
  // line, and in the roster sweep.
  std::vector<std::size_t> kept_during;
  in.gc_sweep = [&](const paths::AgentsHome&, const events::EventEmitter& emitter, std::uint64_t, std::uint64_t,
                    const RegistrySnapshot&) {
    // The state-file sweep journaled before: its connection is the one kept.
    kept_during.push_back(event_store::SharedAppendConnections::kept());
    // Writes through the emitter the pass hands over, so the line takes the same path as those of
    // the real sweeps.
    EXPECT_TRUE(emitter.emit("retire_holds", Json::object()).has_value());
    kept_during.push_back(event_store::SharedAppendConnections::kept());
    return gc_sweep::GcSummary{};
  };
  in.roster_sweep = [&](const paths::AgentsHome&, const fs::path&, std::uint64_t, RosterScope,
                        const RegistrySnapshot&) {
    kept_during.push_back(event_store::SharedAppendConnections::kept());
    return roster_reap::RosterReapSummary{};
  };
  maybe_retirement_sweep(in);
  // A second 1 after the emit shows that the line reused the connection instead of opening
  // another.
  EXPECT_EQ(kept_during, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(event_store::SharedAppendConnections::kept(), 0u) << "closed when the pass ends";
  // Every line is still its own commit, in the order written.
  auto types = event_types(home.events_jsonl());
  // Gives the index of the first event of a type, or the number of events when there is none.
  auto at = [&](const char* type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  // An index equal to the size would mean the event is missing, so its presence is settled before
  // the order is compared.
  ASSERT_LT(at("retire_holds"), static_cast<std::ptrdiff_t>(types.size()));
  EXPECT_LT(at("state_reap"), at("retire_holds"));
  EXPECT_LT(at("retire_holds"), at("control_plane_tick"));
}

TEST(BuildTreeRows, FindTheRepositoryRootsTheRowsThemselvesGive) {
  const fs::path base = t::tree() / "build-tree-rows";
  for (const char* d : {"a", "b/sub", "plain"}) fs::create_directories(base / d);
  // Real repositories are needed because the roots are looked up from the directories; `plain`
  // stays outside both.
  for (const char* repo : {"a", "b"})
    ASSERT_EQ(std::system(fmt::format("git init -q '{}'", (base / repo).string()).c_str()), 0);
  // An empty argument leaves its field empty instead of naming the base directory. Name and
  // harness are filled so the test can see them dropped.
  auto row = [&](const char* project_root, const char* cwd) {
    state::RegistryEntry e;
    e.name = "n";
    e.harness = "grok";
    if (*project_root) e.project_root = (base / project_root).string();
    if (*cwd) e.cwd = (base / cwd).string();
    return e;
  };
  struct Case {
    const char* name;
    std::vector<state::RegistryEntry> rows;
    std::size_t kept;
  };
  // `kept` counts distinct directories, not repositories. In the second case all four rows have
  // the key `a`, so one stays. In the third the row without a directory goes, while `plain` and
  // `gone` stay although neither gives a root, since existence is not checked.
  const std::vector<Case> cases = {
      {"the project root wins over the working directory", {row("a", "b"), row("", "b/sub")}, 2},
      {"one row per directory", {row("", "a"), row("a", ""), row("", "a"), row("a", "b/sub")}, 1},
      {"rows without a directory, or outside a repository", {row("", ""), row("", "plain"), row("", "gone")}, 2},
      {"no rows", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = build_tree_rows(c.rows);
    EXPECT_EQ(kept.size(), c.kept);
    for (const auto& k : kept) EXPECT_TRUE(k.name.empty() && !k.harness) << "only the directories are kept";
    // The property the build trees rely on: the thinned rows lead to the same roots, in the same
    // order, as the full ones.
    EXPECT_EQ(worktree_take::repo_roots_of(kept), worktree_take::repo_roots_of(c.rows));
  }
  // Rules out that the comparisons above held merely because no root was found on either side.
  EXPECT_EQ(worktree_take::repo_roots_of(cases[0].rows).size(), 2u) << "the fixture names two repositories";
}

}  // namespace retirement_arm_test
}  // namespace jiv::gc
