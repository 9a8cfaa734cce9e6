/*
 * Checks how planned changes and measurements reach registry rows. The earlier tests call the
 * single-row rule, apply_reconcile_changes and apply_worker_readings on registries held in memory.
 * The later ones store rows under a temporary home, load them, run persist_reconcile_changes and
 * load the registry again, so they also cover the order of transcript reads and the registry lock.
 * The snapshot passed in matters throughout: a change names a row as it was when planned, and the
 * row is found again by its identity in the registry being written.
 */
#include "daemon/reconcile/persist.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/reconcile/testing/reconcile_fixture.h"

namespace jiv::reconcile {
namespace {

using state::AgentStatus;
using state::RegistryEntry;
using namespace jiv::reconcile::test;

// One fixed time is passed to the calls, so a stamped field can be compared exactly instead of
// against the clock.
const std::string kNow = "2024-05-01T09:30:00Z";

// The session id is derived from the name: keyed("a") gets "a-0000-4000-8000-000000000000".
// Different names therefore give different identities, while two calls with one name give rows of
// the same session, which the duplicate-key test relies on.
RegistryEntry keyed(const std::string& name, AgentStatus status = AgentStatus::Busy) {
  RegistryEntry r;
  r.name = name;
  r.harness = "grok";
  r.cwd = "/w";
  r.status = status;
  r.harness_session_id = name + "-0000-4000-8000-000000000000";
  return r;
}

// Liveness is "dead" whatever the status, so a test can tell that a row was stamped even when its
// status was held back. The revival flag has to be set by the caller.
ReconcileChange change(const std::string& name, std::optional<AgentStatus> status, bool pid_proven = false) {
  ReconcileChange c;
  c.name = name;
  c.status = status;
  c.pid_proven = pid_proven;
  c.liveness = "dead";
  return c;
}

TEST(Persist, SingleRowRuleClearsWhatAnExitEnds) {
  // The row is first filled with a pid, its start time and both reports; otherwise the checks that
  // an exit clears them would pass on a row that never had them.
  RegistryEntry r = keyed("a");
  r.pid = 42;
  r.pid_start_time = 7;
  r.inside_leg = state::InsideLegReport{};
  r.screen_state = state::ScreenStateReport{};
  apply_reconcile_change(r, AgentStatus::Exited, "dead", kNow);
  EXPECT_FALSE(r.pid);
  EXPECT_FALSE(r.pid_start_time);
  EXPECT_FALSE(r.inside_leg);
  EXPECT_FALSE(r.screen_state);
  EXPECT_EQ(r.exited_at, kNow);
  EXPECT_EQ(r.liveness_measured_at, kNow);
  // Leaving Exited for another status must drop exited_at. The time is one minute later, so the
  // new last_reconciled_at can be told apart from the first stamp.
  apply_reconcile_change(r, AgentStatus::Orphaned, std::nullopt, "2024-05-01T09:31:00Z");
  EXPECT_FALSE(r.exited_at);
  EXPECT_EQ(r.liveness, "dead");  // no word given: the old one stays
  EXPECT_EQ(r.last_reconciled_at, "2024-05-01T09:31:00Z");
}

TEST(Persist, ChangesApplyByIdentityAndRecordOnlyRealTransitions) {
  state::Registry reg;
  reg.agents = {keyed("same"), keyed("orph"), keyed("team", AgentStatus::Exited), keyed("moved")};
  auto snapshot = reg.agents;
  // The snapshot was copied one line earlier, so it still says "moved" while the registry says
  // "renamed". Looking the change up by name in the registry would miss this row.
  reg.agents[3].name = "renamed";  // renamed since the snapshot; found again by its session
  auto revival = change("team", AgentStatus::Live);
  revival.revival = true;
  // Five changes give two transitions: "same" is already Busy, "team" is a refused revival, and
  // "vanished" is in neither the snapshot nor the registry. That leaves the orphan and the renamed
  // row.
  std::vector<ReconcileChange> changes{change("same", AgentStatus::Busy), change("orph", AgentStatus::Orphaned),
                                       revival, change("moved", AgentStatus::Exited, true),
                                       change("vanished", AgentStatus::Exited)};
  auto applied = apply_reconcile_changes(reg, snapshot, changes, {}, false, kNow);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].row, "orph");
  EXPECT_EQ(applied[0].cause, "probe_inferred");
  // The transition carries the row's present name, not the one the plan used.
  EXPECT_EQ(applied[1].row, "renamed");
  EXPECT_EQ(applied[1].cause, "pid_proven");
  // The revival lacked a role: not even stamped.
  EXPECT_FALSE(reg.agents[2].last_reconciled_at);
  EXPECT_EQ(reg.agents[2].status, AgentStatus::Exited);

  // On the timer the probe-inferred orphan stamps but keeps its status.
  state::Registry again;
  // The registry restarts from the snapshot, before the first run's changes, so the timer run
  // meets the same statuses and "moved" keeps its old name.
  again.agents = snapshot;
  // Same plan, but with liveness_timer set. The exit of "moved" is pid-proven and still goes
  // through, which leaves one transition instead of two.
  auto timer = apply_reconcile_changes(again, snapshot, changes, {}, true, kNow);
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0].row, "moved");
  EXPECT_EQ(again.agents[1].status, AgentStatus::Busy);
  EXPECT_EQ(again.agents[1].last_reconciled_at, kNow);
  EXPECT_EQ(again.agents[1].liveness, "dead");
}

// Where several rows answer to one key, a change and a reading land on the
// first of them, as a walk of the rows in order finds it; a key of another
// harness, or a session where the row has none, finds no row.
TEST(Persist, ChangesAndReadingsLandOnTheFirstRowOfTheirKey) {
  state::Registry reg;
  RegistryEntry plain = keyed("plain");
  // Without a session id the two plain rows share one key and differ in nothing, so their position
  // alone shows which of them took a reading.
  plain.harness_session_id.reset();
  RegistryEntry plain_again = plain;
  RegistryEntry twin = keyed("first");
  twin.name = "twin-late";  // a later row of the same session
  RegistryEntry other_harness = keyed("first");
  other_harness.name = "first-codex";  // the same session, of another harness
  other_harness.harness = "codex";
  // Order is the point here. The codex row stands first, so a lookup by session alone would stop
  // at index 0; the right match is index 1, and the twin at index 2 must stay untouched.
  reg.agents = {other_harness, keyed("first"), twin, plain, plain_again};
  auto snapshot = reg.agents;

  auto applied = apply_reconcile_changes(reg, snapshot, {change("first", AgentStatus::Exited)}, {}, false, kNow);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(reg.agents[0].status, AgentStatus::Busy) << "a row of another harness took the change";
  EXPECT_EQ(reg.agents[1].status, AgentStatus::Exited);
  EXPECT_EQ(reg.agents[2].status, AgentStatus::Busy) << "the later row of the session took the change";

  state::Registry readings;
  readings.agents = {other_harness, keyed("first"), twin, plain, plain_again};
  auto grok_key = state::registry_write_key(readings.agents[1]);
  auto plain_key = state::registry_write_key(readings.agents[3]);
  // The session exists in the registry but no row runs it under "opencode". Its count of 9 must
  // therefore show up nowhere, even though the reading's name is "first".
  auto stray_key = grok_key;
  stray_key.harness = "opencode";
  apply_worker_readings(readings,
                        {{"first", grok_key, std::nullopt, 1}, {"plain", plain_key, std::nullopt, 2},
                         {"first", stray_key, std::nullopt, 9}},
                        kNow);
  // Expected counts by row index: 1 lands on the first grok row, 2 on the first plain row, and the
  // remaining three rows stay unset.
  const std::vector<std::optional<uint32_t>> unread = {std::nullopt, 1u, std::nullopt, 2u, std::nullopt};
  for (size_t i = 0; i < unread.size(); ++i) EXPECT_EQ(readings.agents[i].mail_unread, unread[i]) << i;
}

TEST(Persist, ContextReadingsKeepOnlyNonNegativeIntegers) {
  struct Case {
    const char* reading;
    std::optional<uint8_t> pct;
    std::optional<uint64_t> used;
  };
  // The percentage is stored in eight bits, so 312 is capped at 255 rather than wrapping to 56.
  // Negative numbers, fractions and numbers in quotes leave their field empty, and a missing token
  // count does not spoil a good percentage.
  const Case cases[] = {
      {R"({"used_pct":312,"used_tokens":9,"window_tokens":10})", 255, 9},
      {R"({"used_pct":-3,"used_tokens":-1})", std::nullopt, std::nullopt},
      {R"({"used_pct":12.5,"used_tokens":"9"})", std::nullopt, std::nullopt},
      {R"({"used_pct":40})", 40, std::nullopt},
  };
  for (const auto& c : cases) {
    state::Registry reg;
    reg.agents = {keyed("a")};
    WorkerReading rd{"a", state::registry_write_key(reg.agents[0]), json_text::parse(c.reading), 3};
    apply_worker_readings(reg, {rd}, kNow);
    EXPECT_EQ(reg.agents[0].context_used_pct, c.pct) << c.reading;
    EXPECT_EQ(reg.agents[0].context_used_tokens, c.used) << c.reading;
    // The measuring time is stamped even when no value in the reading was usable; the unread count
    // is likewise independent of the context values.
    EXPECT_EQ(reg.agents[0].context_measured_at, kNow) << c.reading;
    EXPECT_EQ(reg.agents[0].mail_unread, 3u) << c.reading;
  }
  // A row that exited (here, inside the same transaction) gets no reading.
  state::Registry reg;
  reg.agents = {keyed("a", AgentStatus::Exited)};
  apply_worker_readings(reg, {{"a", state::registry_write_key(reg.agents[0]), std::nullopt, 3}}, kNow);
  EXPECT_FALSE(reg.agents[0].mail_unread);
}

TEST(Persist, OneTornBusLineLeavesEveryOtherRowsCount) {
  store_rows({keyed("ann"), keyed("bob"), keyed("cy", AgentStatus::Exited)});
  // The bus directory is a sibling of the agents home, not a child of it.
  auto bus = home().path().parent_path() / "bus";
  testing::write_file(
      bus / "messages.jsonl",
      "{\"id\":\"m1\",\"from\":\"x\",\"to\":\"ann\",\"body\":\"hi\"}\n"
      "{\"id\":\"m2\",\"from\":\"x\",\"to\":\"ann\",\"bo\n"  // torn mid-append
      "{\"id\":\"m3\",\"from\":\"x\",\"to\":\"ann\",\"body\":\"again\"}\n"
      "{\"id\":\"m4\",\"from\":\"x\",\"to\":\"bob\",\"body\":\"yo\"}\n"
      "{\"id\":\"w1\",\"from\":\"x\",\"to\":\"bob\",\"kind\":\"withdraw\",\"meta\":{\"withdraws\":\"m4\"}}\n"
      "{\"id\":\"m5\",\"from\":\"x\",\"to\":\"cy\",\"body\":\"late\"}\n");
  // The cursor marks m1 as read for ann. Bob has no cursor file, so his count starts from the
  // beginning of the bus.
  testing::write_file(bus / "cursors" / "ann.json", R"({"last_seen_id":"m1","ts":"t"})");
  auto reg = daemon::load_registry_asserted(home().registry_json());
  ASSERT_TRUE(reg);
  // The list of changes is empty, so the counts checked below come from the measuring step alone.
  auto r = persist_reconcile_changes(home().path(), reg->agents, {}, {}, false, kNow, default_measure());
  ASSERT_TRUE(r) << r.error().message();
  auto after = daemon::load_registry_asserted(home().registry_json());
  EXPECT_EQ(after->agents[0].mail_unread, 1u);  // m3: after the cursor, and m2 was torn
  EXPECT_EQ(after->agents[1].mail_unread, 0u);  // m4 withdrawn
  EXPECT_FALSE(after->agents[2].mail_unread);   // exited rows are not measured
}

TEST(Persist, TranscriptsAreReadBeforeTheRegistryLock) {
  store_rows({keyed("a")});
  auto reg = daemon::load_registry_asserted(home().registry_json());
  ASSERT_TRUE(reg);
  auto seams = default_measure();
  std::vector<std::string> order;
  // The update runs inside the seam itself. If the registry lock were already held at this point,
  // the writer could not get through and the order list would show "write-blocked".
  seams.find_transcript = [&](const std::string&, const std::string&) {
    // The registry is free while transcripts are read: a writer gets through at once.
    auto w = state::update_registry(home().registry_json(), [](state::Registry&) {});
    order.push_back(w ? "write-ok" : "write-blocked");
    return std::optional<std::filesystem::path>("/t.jsonl");
  };
  seams.transcript_reading = [&](const std::filesystem::path&, const std::string&, const std::string&) {
    order.push_back("read");
    return json_text::parse(R"({"used_pct":5})");
  };
  std::vector<std::string> costed;
  seams.cost_meter = [&](const RegistryEntry& row, const std::optional<std::filesystem::path>& t, const std::string&) {
    costed.push_back(row.name + (t ? ":found" : ":none"));
  };
  ASSERT_TRUE(persist_reconcile_changes(home().path(), reg->agents, {}, {}, false, kNow, seams));
  // Comparing the whole list also proves that the transcript is looked up once and read once, in
  // that order.
  EXPECT_EQ(order, (std::vector<std::string>{"write-ok", "read"}));
  EXPECT_EQ(costed, std::vector<std::string>{"a:found"});
  EXPECT_EQ(daemon::load_registry_asserted(home().registry_json())->agents[0].context_used_pct, 5);
}

TEST(Persist, ContextUseIsReadFromEachLiveRowsTranscript) {
  const std::filesystem::path projects = testing::tree() / "claude-projects";
  // Transcript lookup is pointed at the test's own tree, and the setting must outlive the persist
  // call below.
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}});
  RegistryEntry used = keyed("0b5c2a44");
  used.harness = "claude";
  RegistryEntry quiet = keyed("1b5c2a44");
  quiet.harness = "claude";
  // Old values are planted so that the checks can tell "kept" from "never written".
  quiet.context_used_pct = 9;
  quiet.context_used_tokens = 99;
  store_rows({used, quiet});
  // The folder "-w" stands for the row's cwd "/w", and the file is named after the full session
  // id.
  testing::write_file(projects / "-w" / (*used.harness_session_id + ".jsonl"),
                      R"({"type":"assistant","message":{"model":"claude-x","usage":{"input_tokens":100000,)"
                      R"("cache_creation_input_tokens":30000,"cache_read_input_tokens":20000}}})"
                      "\n");
  testing::write_file(projects / "-w" / (*quiet.harness_session_id + ".jsonl"), "{\"type\":\"user\"}\n");
  auto reg = daemon::load_registry_asserted(home().registry_json());
  ASSERT_TRUE(reg);
  ASSERT_TRUE(persist_reconcile_changes(home().path(), reg->agents, {}, {}, false, kNow, default_measure()));
  auto after = daemon::load_registry_asserted(home().registry_json());
  // The three input counts add up: 100000 + 30000 + 20000 = 150000 tokens, and 150000 of a 200000
  // window is 75 percent.
  EXPECT_EQ(after->agents[0].context_used_pct, 75);
  EXPECT_EQ(after->agents[0].context_used_tokens, 150000u);
  EXPECT_EQ(after->agents[0].context_window_tokens, 200000u);
  EXPECT_EQ(after->agents[0].context_measured_at, kNow);
  // No usage record yet: what the row held stays.
  EXPECT_EQ(after->agents[1].context_used_pct, 9);
  EXPECT_EQ(after->agents[1].context_used_tokens, 99u);
  EXPECT_FALSE(after->agents[1].context_measured_at);
}

}  // namespace
}  // namespace jiv::reconcile
