/*
 * Runs whole sweeps over a registry, graph, claims and receipts on disk, with the sweep's
 * capabilities replaced by a recording World, and checks the summary against what was asked,
 * stopped, written or removed. A test seeds rows and nodes, sets the answers of its World, passes
 * a decision to `sweep` and reads the GcSummary that comes back. The registry persists between the
 * sweeps of one test: seeding again adds rows to those still there, and a dry run leaves its rows
 * for the next sweep. The sweep's clock is fixed at kNow, so ages counted from timestamps come out
 * as exact numbers.
 */
#include "gc/sweep/sweep_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "drivers/claude/agents_listing.h"
#include "gc/sweep/hold_words.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "registry/receipt/receipt.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace jiv::gc_sweep::sweep_run_tests {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::tree;
using testing::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Ages = std::map<std::string, std::optional<std::int64_t>>;

constexpr std::int64_t kNow = 1'780'272'000;  // 2026-06-01T00:00:00Z
constexpr const char* kBorn = "2026-05-31T00:00:00Z";  // a day before kNow
// In seconds, and inclusive: without proof of death, a transcript written 900 seconds ago still
// keeps its row active, while one written 901 seconds ago lets it go on to retirement.
constexpr std::uint64_t kGrace = 900;

// Read from the environment on each call, so seeding, sweeping and checking agree only while the
// environment stays the same.
paths::AgentsHome home() { return paths::AgentsHome::from_env(); }
fs::path journal() { return tree() / "sweep" / "events.jsonl"; }

// A pid that provably names no process: a child that has been waited for.
std::uint32_t gone_pid() {
  // The child leaves through _exit so that it runs none of the parent's exit handlers and flushes
  // none of its buffered test output. The wait matters too: an unreaped child stays a zombie,
  // whose pid still names a process.
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// A retirable row by default: spawned, exited and without a pid. Exited status alone is no proof
// that the process stopped, so such a row still needs a confirmed stop unless a test gives it a
// gone pid. Its creation time gives a fallback age of 86'400 seconds at kNow.
state::RegistryEntry row(const std::string& name, std::optional<std::string> sid) {
  state::RegistryEntry r;
  r.name = name;
  r.cwd = (tree() / "work").string();
  r.harness = "codex";
  r.harness_session_id = std::move(sid);
  r.status = state::AgentStatus::Exited;
  r.origin = "spawn";
  r.created_at = kBorn;
  return r;
}

// Appends in the order given and replaces nothing. That order matters: sweeps ask the decision,
// probe and report in registry order, and several tests index into the results.
void seed_registry(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(home().registry_json(), [&](state::Registry& reg) {
    for (const auto& r : rows) reg.agents.push_back(r);
  }));
}

// Names in registry order. A registry that fails to load gives the same empty list as one without
// rows.
std::vector<std::string> registered() {
  auto reg = state::load_registry(home().registry_json());
  std::vector<std::string> out;
  if (reg)
    for (const auto& r : reg->agents) out.push_back(r.name);
  return out;
}

// A finished, merged node with one closed execute session. The session id is what ties it to a
// row: a row with that id has all its work done, and the retirement basis then reads "node <id>
// done; recorded merge_status merged".
Json done_node(const std::string& id, const std::string& sid) {
  return Json{{"id", id},
              {"status", "done"},
              {"merge_status", "merged"},
              {"sessions", Json::array({Json{{"phase", "execute"},
                                             {"harness", "codex"},
                                             {"session_id", sid},
                                             {"started_at", kBorn},
                                             {"ended_at", "2026-05-31T01:00:00Z"}}})}};
}

// A stand-in world that records what the sweep asked of it.
struct World {
  bool graph_fails = false;
  // Keyed by the row's session id exactly as the row spells it, blanks and case included. A
  // session left out of the map counts as unmeasured, not as quiet for zero seconds.
  Ages first;                        // the answer of the first probe
  std::optional<Ages> again;         // the answer of every later probe (else `first`)
  // One entry for each probe call, holding the names asked about, so a test can tell the batch
  // probe from the single-row probes before a retirement.
  std::vector<std::vector<std::string>> probed;
  std::vector<std::string> stopped;
  bool stop_confirms = true;
  std::vector<std::string> surfaces;
  claude_roster::ClaudeAgentsSnapshot roster;
  int roster_reads = 0;
  // The default lets a worktree be pruned. With reapable and a false second member the tree is
  // filed as unmerged instead.
  TreeProbe tree{TreeProbe::Kind::reapable, true};
  std::vector<std::string> taken;

  // The closures hold a pointer to this World, so it must outlive the returned capabilities.
  // Records add up over sweeps; a test that wants fresh counts makes a new World.
  SweepCapabilities caps() {
    SweepCapabilities c;
    // An empty answer is a graph that could not be read, which is different from a graph with no
    // nodes. Otherwise the real reader runs over what the test seeded.
    c.read_graph = [this](const paths::AgentsHome& h) -> std::optional<GraphRead> {
      if (graph_fails) return std::nullopt;
      return read_graph_entries(h);
    };
    // The store is unknown for every row, so no test here gets evidence from transcript files
    // found in a harness store.
    c.store_match = [](const state::RegistryEntry&) { return std::optional<std::vector<fs::path>>{}; };
    c.probe_ages = [this](const std::vector<state::RegistryEntry>& rows) {
      std::vector<std::string> names;
      for (const auto& r : rows) names.push_back(r.name);
      probed.push_back(names);
      // The call has already been recorded, so the size is 1 during the first probe and `again`
      // can apply from the second on. An `again` that is set but empty means the later probe
      // answered nothing; one left unset repeats `first`.
      return probed.size() > 1 && again ? *again : first;
    };
    c.stop = [this](const state::RegistryEntry& r) {
      // Recorded before the answer, so a refused stop still shows up as an attempt.
      stopped.push_back(r.name);
      return stop_confirms;
    };
    c.active_surface = [this](const state::RegistryEntry& r) {
      surfaces.push_back(r.name);
      // Not applicable is an outcome that lets the retirement proceed: the live runs below commit
      // with it.
      return receipt::CascadeOutcome{receipt::CascadeOutcome::Kind::NotApplicable, "not applicable here"};
    };
    c.mux_member = [](const state::RegistryEntry&) {
      return receipt::CascadeOutcome{receipt::CascadeOutcome::Kind::NotApplicable, "no mux"};
    };
    c.claude_roster = [this] {
      ++roster_reads;
      return roster;
    };
    c.tree_probe = [this](const state::RegistryEntry&) { return tree; };
    c.take_worktree = [this](const state::RegistryEntry& r) {
      taken.push_back(r.name);
      // Claims the removal without touching the disk; `taken` is the only trace that the sweep
      // asked for it.
      return worktree_take::WorktreeTake{worktree_take::WorktreeTake::Kind::Removed, r.cwd};
    };
    return c;
  }
};

GcSummary sweep(World& w, bool dry_run, const DecideFn& decide, std::optional<Release> release = {},
                std::uint64_t retain_days = 7) {
  // Each sweep opens its own emitter on the same journal, so the events of several sweeps in one
  // test are found in one place.
  events::EventEmitter emitter(journal(), "daemon");
  return run_with_release_using(home(), emitter, kGrace, dry_run, retain_days, w.caps(), release, decide, kNow);
}

// An empty reason means nothing holds the row. That is only the decision's part: proof of death or
// a stop, the re-probe and the worktree checks still follow. `asked` must outlive the returned
// function.
DecideFn retire_all(std::vector<gc::GcRow>* asked = nullptr) {
  return [asked](const gc::GcRow& r, std::uint64_t) -> std::optional<gc::KeepReason> {
    if (asked) asked->push_back(r);
    return std::nullopt;
  };
}

// ---- Receipts and the registry header -------------------------------------------

receipt::ReapReceipt receipt_at(const std::string& sid, const std::string& reaped_at) {
  // Stored under the harness and session id, as in "codex-past.json" for the id "past". The single
  // effect is the detail that expiry strips, so its presence afterwards tells whether a receipt
  // was touched.
  receipt::ReapReceipt r;
  r.row_name = "old-" + sid;
  r.harness = "codex";
  r.harness_session_id = sid;
  r.cwd = "/w";
  r.created_at = kBorn;
  r.reaped_at = reaped_at;
  r.removed_by = "gc-sweep";
  r.removal_trigger = "unattended";
  r.effects.push_back(receipt::EffectRecord{"active-surface", "not-applicable", std::nullopt, reaped_at});
  return r;
}

// With an empty registry only the receipt expiry reports, and it keeps every
// receipt it cannot age with its note, leaving the file as it was.
TEST(SweepRun, ReceiptsPastRetentionAreStrippedAndTheRestKeptWithTheirNotes) {
  const fs::path dir = home().path() / "reap-receipts";
  // Seven days exactly is still within retention; a second more is past it.
  ASSERT_OK(receipt::write_reap_receipt(home().path(), receipt_at("at-edge", "2026-05-25T00:00:00Z")));
  // With seven days of retention the cutoff is 604'800 seconds before kNow, which is
  // 2026-05-25T00:00:00Z. This receipt is 604'801 seconds old.
  ASSERT_OK(receipt::write_reap_receipt(home().path(), receipt_at("past", "2026-05-24T23:59:59Z")));
  auto core = receipt_at("core", "2026-01-01T00:00:00Z");
  // Already stripped by an earlier expiry: no effects left and the expiry time set. It is far past
  // the window, yet there is nothing more to remove, so it is reported as kept and not as expired
  // again.
  core.effects.clear();
  core.details_expired_at = "2026-02-01T00:00:00Z";
  ASSERT_OK(receipt::write_reap_receipt(home().path(), core));
  ASSERT_OK(receipt::write_reap_receipt(home().path(), receipt_at("undated", "last week")));
  // Three entries that cannot be aged as receipts: bad JSON, a directory with a receipt's name,
  // and a file without the .json suffix. The first two are reported with different notes; the last
  // is passed over and appears in no list.
  write_file(dir / "codex-broken.json", "{not json");
  fs::create_directories(dir / "codex-dir.json");
  write_file(dir / "notes.txt", "not a receipt");
  const std::string broken_before = testing::read_file(dir / "codex-broken.json");

  // The dry run comes first so that the live one finds the receipts as they were written.
  World dry_world;
  GcSummary dry = sweep(dry_world, true, retire_all());
  EXPECT_TRUE(dry.expired_receipts.empty());
  EXPECT_TRUE(dry.kept_receipts.empty()) << "a dry run reads no receipt";

  World w;
  GcSummary s = sweep(w, false, retire_all());
  EXPECT_EQ(s.expired_receipts, (std::vector<std::string>{"codex-past.json"}));
  // The receipt exactly at the edge is in neither list: it is within its window, so there is
  // nothing to report. The kept entries come in file name order.
  ASSERT_EQ(s.kept_receipts.size(), 4u);
  EXPECT_EQ(s.kept_receipts[0].first, "codex-broken.json");
  EXPECT_TRUE(s.kept_receipts[0].second.starts_with("receipt malformed: ")) << s.kept_receipts[0].second;
  EXPECT_EQ(s.kept_receipts[1], (std::pair<std::string, std::string>{"codex-core.json",
                                                                      "past retention window; identity core kept"}));
  EXPECT_EQ(s.kept_receipts[2].first, "codex-dir.json");
  EXPECT_TRUE(s.kept_receipts[2].second.starts_with("receipt unreadable: ")) << s.kept_receipts[2].second;
  EXPECT_EQ(s.kept_receipts[3],
            (std::pair<std::string, std::string>{
                "codex-undated.json", "reaped_at missing or unparseable; a failed read is not evidence of age"}));

  auto past = receipt::read_reap_receipt(dir / "codex-past.json");
  ASSERT_OK(past);
  // Expiry drops the details but keeps the identity, so the receipt can still say which session
  // was reaped.
  EXPECT_TRUE(past->effects.empty());
  EXPECT_TRUE(past->details_expired_at.has_value());
  EXPECT_EQ(past->harness_session_id, "past");
  auto edge = receipt::read_reap_receipt(dir / "codex-at-edge.json");
  ASSERT_OK(edge);
  EXPECT_EQ(edge->effects.size(), 1u);
  EXPECT_FALSE(edge->details_expired_at);
  EXPECT_EQ(testing::read_file(dir / "codex-broken.json"), broken_before);

  // The registry is empty: nothing else was read or asked.
  EXPECT_TRUE(s.no_rows());
  EXPECT_FALSE(s.registry_unreadable);
  EXPECT_FALSE(s.schema_skew);
  // Receipt expiry does not depend on rows, but the probe and the Claude listing do, and with no
  // rows neither is consulted.
  EXPECT_TRUE(w.probed.empty());
  EXPECT_EQ(w.roster_reads, 0);
}

// A version above this build's must stop the sweep from judging rows, and it is reported apart
// from a read failure: the header was readable, only newer.
TEST(SweepRun, TheRegistryHeaderAloneWhenTheRowsCannotBeHad) {
  {
    // A registry this build reads only as newer fills the schema skew.
    auto wr = registry_store::begin(home().registry_json());
    ASSERT_OK(wr);
    Json doc = wr->document();
    // Set on the raw document, which is committed as it stands, so the registry carries a version
    // one above the 40 this build knows.
    doc["schema_version"] = 41;
    ASSERT_OK(std::move(*wr).commit(doc));
    World w;
    GcSummary s = sweep(w, false, retire_all());
    // The registry's version comes first, then the build's.
    EXPECT_EQ(s.schema_skew, (SchemaSkew{41, 40}));
    EXPECT_FALSE(s.registry_unreadable);
    EXPECT_TRUE(s.no_rows());
  }
  {
    auto wr = registry_store::begin(home().registry_json());
    ASSERT_OK(wr);
    Json doc = wr->document();
    // The same registry brought back to the build's own version; an equal version is no skew.
    doc["schema_version"] = 40;
    ASSERT_OK(std::move(*wr).commit(doc));
    World w;
    EXPECT_FALSE(sweep(w, false, retire_all()).schema_skew);
  }
}

// The registry is kept in graph.db, so plain text there makes it unreadable. No version can be had
// from it either, which is why the skew stays empty: the flag and the skew never stand for the
// same failure.
TEST(SweepRun, AnUnreadableRegistrySetsTheFlagWithNoRows) {
  // A store that is not a database.
  write_file(fs::path(std::getenv("JIV_STATE_DIR")) / "graph.db", "this is not a database\n");
  World w;
  GcSummary s = sweep(w, false, retire_all());
  EXPECT_TRUE(s.registry_unreadable);
  EXPECT_FALSE(s.schema_skew);
  EXPECT_TRUE(s.no_rows());
  EXPECT_TRUE(w.probed.empty());
}

// ---- Filing -------------------------------------------------------------------------

// Rows that are not candidates are filed before the decision is asked, and
// only candidates are probed: spawn rows, rows whose pid is gone, Claude rows
// and finished adopted rows.
TEST(SweepRun, RowsThatAreNotCandidatesAreFiledBeforeTheDecision) {
  // A promoted row is kept for its role even though its origin is "spawn". Among the adopted rows,
  // what counts is whether the adoption is over: a live status with no pid, or with a running one,
  // keeps the row out of the decision, while a gone pid or an exited status lets it in.
  auto op = row("op", "s-op");
  op.origin = "operator";
  auto lead = row("lead", "s-lead");
  lead.role_level = 2;
  auto adopted = row("adopted", "s-adopted");
  adopted.origin = "adopted";
  adopted.status = state::AgentStatus::Live;
  auto bare = row("bare", "s-bare");
  // With no origin at all the row is still filed as not spawned, under an empty origin text.
  bare.origin.reset();
  auto dead_adopted = row("dead-adopted", "s-da");
  dead_adopted.origin = "adopted";
  dead_adopted.status = state::AgentStatus::Live;
  dead_adopted.pid = gone_pid();
  auto live_adopted = row("live-adopted", "s-la");
  live_adopted.origin = "adopted";
  live_adopted.status = state::AgentStatus::Live;
  live_adopted.pid = static_cast<std::uint32_t>(getpid());
  auto finished = row("finished", "s-fin");
  finished.origin = "adopted";  // exited, and not a Claude row: finished
  seed_registry({op, lead, adopted, bare, dead_adopted, live_adopted, finished});
  // The operator row's work is done and merged, so it is kept for its origin alone and not for
  // want of a finished node.
  graph_test::seed({done_node("ab-1111", "s-op")});

  World w;
  std::vector<gc::GcRow> asked;
  DecideFn keep_all = [&](const gc::GcRow& r, std::uint64_t) -> std::optional<gc::KeepReason> {
    asked.push_back(r);
    return gc::KeepReason{gc::keep::Active{0}};
  };
  GcSummary s = sweep(w, true, keep_all);
  EXPECT_EQ(s.kept_operator, (std::vector<std::string>{"op"}));
  EXPECT_EQ(s.kept_promoted, (std::vector<std::string>{"lead"}));
  EXPECT_EQ(s.kept_not_spawn, (Pairs{{"adopted", "adopted"}, {"bare", ""}, {"live-adopted", "adopted"}}));
  // The operator row is kept whatever the decision would say: it is never asked.
  ASSERT_EQ(asked.size(), 2u);
  // The two rows asked differ in their evidence. A gone pid makes a corpse with death evidence
  // even though the status still says live; an exited status only makes the status terminal.
  EXPECT_TRUE(asked[0].corpse) << "its pid is gone";
  EXPECT_TRUE(asked[0].death_evidence);
  EXPECT_FALSE(asked[1].corpse) << "finished, not a corpse";
  EXPECT_TRUE(asked[1].status_terminal);
  // The zero is the one carried by the Active reason: no probe age was set for these rows, and
  // their creation age of 86'400 is not used in its place.
  EXPECT_EQ(s.kept_active, (std::vector<std::pair<std::string, std::int64_t>>{{"dead-adopted", 0}, {"finished", 0}}));
  // Only the rows whose pid is gone or whose adoption finished are probed, whatever their harness.
  ASSERT_EQ(w.probed.size(), 1u);
  EXPECT_EQ(w.probed[0], (std::vector<std::string>{"dead-adopted", "finished"}));
  EXPECT_EQ(w.roster_reads, 0) << "no Claude row asked for the listing";

  // Without a graph nothing is probed and every candidate is kept for it.
  auto spawn = row("spawned", "s-sp");
  // Added to the seven rows already there, which the dry run left alone, so the next sweep has
  // three candidates.
  seed_registry({spawn});
  World blind;
  blind.graph_fails = true;
  asked.clear();
  GcSummary g = sweep(blind, true, keep_all);
  // Only candidates are listed here. Since no work state can be known for them, neither the probe
  // nor the decision is reached.
  EXPECT_EQ(g.kept_graph_unreadable, (std::vector<std::string>{"dead-adopted", "finished", "spawned"}));
  EXPECT_TRUE(blind.probed.empty());
  EXPECT_TRUE(asked.empty());
}

// Every keep the decision can give, filed in its list with its hold words.
TEST(SweepRun, EachKeepOfTheDecisionIsFiledInItsListWithItsHold) {
  using namespace gc::keep;
  // The order is the contract: the decision below answers by position, so the first row gets the
  // first keep and so on. The row names are the keys the assertions look for.
  const std::vector<std::pair<std::string, gc::KeepReason>> keeps = {
      {"no-prov", NoProvenance{}},
      {"conflict", NodeConflict{"sessions: ab-1111", "name: cd-2222"}},
      {"contra", PrStateContradicts{"ab-1111", "merged but open"}},
      {"planning", PlanningUnclosed{"ab-1111", "planned"}},
      {"open", OpenWork{"ab-1111", "in_progress"}},
      {"stale", OpenWorkStale{"ab-1111", "in_progress"}},
      {"active", Active{42}},
      {"unresolved", TranscriptUnresolved{}},
      {"graphless", GraphUnreadable{}},
      {"do-row", OpenDoRow{"ab-1111"}},
      {"pr", OpenPr{"ab-1111", 4}},
      {"dead", DeadOpenWork{"ab-1111"}},
      {"claim", LiveClaim{"node:ab-1111 (holder w)"}},
  };
  std::vector<state::RegistryEntry> rows;
  for (const auto& [name, keep] : keeps) {
    auto r = row(name, "s-" + name);
    r.status = state::AgentStatus::Live;
    rows.push_back(r);
  }
  rows[10].short_id = "pr1";  // the open-PR row is known by its short id
  seed_registry(rows);
  graph_test::seed({done_node("ab-1111", "s-no-prov")});

  World w;
  // Two rows are measured; the others have no transcript age, so their holds are aged from
  // creation instead.
  w.first = {{"s-active", 42}, {"s-pr", 30}};
  std::size_t at = 0;
  DecideFn decide = [&](const gc::GcRow&, std::uint64_t) -> std::optional<gc::KeepReason> {
    // Relies on being asked once per row in registry order. The dry run makes that hold, as it
    // never asks about a row a second time; an extra call would throw from at().
    return keeps.at(at++).second;
  };
  GcSummary s = sweep(w, true, decide);
  // Checked before the lists, because a skipped row would shift the later keeps onto the wrong
  // names.
  ASSERT_EQ(at, keeps.size());
  EXPECT_EQ(s.kept_no_provenance, (std::vector<std::string>{"no-prov"}));
  ASSERT_EQ(s.kept_node_conflict.size(), 1u);
  EXPECT_EQ(s.kept_node_conflict[0], (Text3{"conflict", "sessions: ab-1111", "name: cd-2222"}));
  ASSERT_EQ(s.kept_pr_contradicts.size(), 1u);
  EXPECT_EQ(s.kept_pr_contradicts[0], (Text3{"contra", "ab-1111", "merged but open"}));
  EXPECT_EQ(s.kept_planning_unclosed, (Pairs{{"planning", "ab-1111"}}));
  ASSERT_EQ(s.kept_open_work.size(), 2u);
  // The verdict of these rows found no source: the list names the sessions reader.
  EXPECT_EQ(s.kept_open_work[0], (Text4{"open", "ab-1111", "in_progress", "sessions"}));
  // A dead-work keep is filed twice: here with its node and status like other open work, and again
  // in dead_work_rows below.
  EXPECT_EQ(s.kept_open_work[1], (Text4{"dead", "ab-1111", "in_progress", "sessions"}));
  ASSERT_EQ(s.kept_open_work_stale.size(), 1u);
  EXPECT_EQ(s.kept_open_work_stale[0], (Text4{"stale", "ab-1111", "in_progress", "sessions"}));
  EXPECT_EQ(s.kept_active, (std::vector<std::pair<std::string, std::int64_t>>{{"active", 42}}));
  ASSERT_EQ(s.kept_transcript_unresolved.size(), 1u);
  EXPECT_EQ(s.kept_transcript_unresolved[0].id, "unresolved");
  EXPECT_EQ(s.kept_transcript_unresolved[0].held_s, 86'400) << "held since the row was created";
  // This row's session is on no node, so nothing says that its work is done.
  EXPECT_FALSE(s.kept_transcript_unresolved[0].nodes_done);
  EXPECT_TRUE(s.kept_graph_unreadable.empty()) << "a graph-unreadable decision adds no second entry";
  // An open do row adds nothing to this list and, as the words below show, no hold either.
  EXPECT_TRUE(s.kept_open_do_row.empty());
  // The short id wins over the name "pr" wherever the row is reported: in this list, in
  // open_pr_rows and in the holds.
  EXPECT_EQ(s.kept_open_pr, (Pairs{{"pr1", "ab-1111"}}));
  EXPECT_EQ(s.kept_live_claim, (Pairs{{"claim", "node:ab-1111 (holder w)"}}));

  ASSERT_EQ(s.open_pr_rows.size(), 1u);
  const OpenPrRow& pr = s.open_pr_rows[0];
  EXPECT_EQ(pr.id, "pr1");
  EXPECT_EQ(pr.session_id, "s-pr");
  EXPECT_EQ(pr.harness, "codex");
  EXPECT_EQ(pr.node, "ab-1111");
  EXPECT_EQ(pr.cwd, (tree() / "work").string());
  EXPECT_EQ(pr.transcript_age_s, 30);
  EXPECT_EQ(pr.pr, 4u);
  EXPECT_TRUE(pr.live) << "no pid proven gone and the row has not exited";
  EXPECT_FALSE(pr.busy);
  ASSERT_EQ(s.dead_work_rows.size(), 1u);
  EXPECT_EQ(s.dead_work_rows[0].id, "dead");
  EXPECT_FALSE(s.dead_work_rows[0].pr);
  // False although the row's status is live: the dead-work keep means that the process is gone.
  // The age on the next line falls back to the day since creation, as no transcript was measured.
  EXPECT_FALSE(s.dead_work_rows[0].live);
  EXPECT_EQ(s.dead_work_rows[0].transcript_age_s, 86'400);

  // Seven of the thirteen keeps become holds, in row order. The contradicting PR, open work, stale
  // open work, active, unreadable graph and open do row keeps add none.
  std::vector<std::string> words;
  for (const auto& h : s.holds) {
    words.push_back(h.id + ": " + h.reason + " (" + h.detail + ")");
    EXPECT_FALSE(h.escalated);
  }
  EXPECT_EQ(words, (std::vector<std::string>{
                       "no-prov: no provenance: no source resolved a node (sessions, registry, name, transcript) "
                       "(no source resolved a node: sessions, registry, name, transcript)",
                       "conflict: sources disagree (sessions: ab-1111 vs name: cd-2222)",
                       "planning: planning assignment not finished by this session (ab-1111 planned: no close and "
                       "no plan written by this session)",
                       "unresolved: transcript unresolved (absence is not quiet)",
                       "pr1: open pr (ab-1111 #4)",
                       "dead: dead open work (ab-1111 in_progress, process gone)",
                       "claim: live claim held (node:ab-1111 (holder w))",
                   }));
  // The hold age: the probe's seconds where it answered, else since the row was created.
  EXPECT_EQ(s.holds[4].age_s, 30);
  // Index 4 is the open-PR row, measured at 30 seconds. Index 0 was never measured, so its age is
  // kNow less the creation time, 86'400 seconds, and the basis names which clock was used.
  EXPECT_EQ(s.holds[4].age_basis, "transcript quiet");
  EXPECT_EQ(s.holds[0].age_s, 86'400);
  EXPECT_EQ(s.holds[0].age_basis, "row created");
  EXPECT_TRUE(s.retired.empty());
}

// What the decision is told about a row.
TEST(SweepRun, TheDecisionIsGivenTheRowsFacts) {
  // The blanks and capitals test two rules at once: the graph's "s-a" must still match this row,
  // while the probe's answer is looked up under the id exactly as the row has it.
  auto a = row("a", " S-A ");
  a.pid = gone_pid();
  a.inside_leg = state::InsideLegReport{};
  a.inside_leg->state = state::InsideLegState::Done;
  auto b = row("b", "s-b");
  b.status = state::AgentStatus::Live;
  // The unreadable creation time must not stop the sweep or keep the row from reaching the
  // decision.
  b.created_at = "not a time";
  seed_registry({a, b});
  graph_test::seed({done_node("ab-1111", "s-a")});

  World w;
  w.first = {{" S-A ", 1200}};
  std::vector<gc::GcRow> asked;
  DecideFn keep_all = [&](const gc::GcRow& r, std::uint64_t grace) -> std::optional<gc::KeepReason> {
    EXPECT_EQ(grace, kGrace);
    asked.push_back(r);
    return gc::KeepReason{gc::keep::Active{0}};
  };
  GcSummary s = sweep(w, true, keep_all);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].quiet_age_s, 1200);
  EXPECT_EQ(asked[0].work.kind, graph_store::WorkState::Kind::AllDone);
  EXPECT_EQ(asked[0].work.done_ids, (std::vector<std::string>{"ab-1111"}));
  EXPECT_TRUE(asked[0].death_evidence) << "its pid is gone";
  EXPECT_TRUE(asked[0].status_terminal);
  EXPECT_TRUE(asked[0].inside_leg_done);
  EXPECT_TRUE(asked[0].route_direct);
  EXPECT_EQ(asked[0].origin, "spawn");
  EXPECT_EQ(asked[0].open_work_retire_s, 86'400);
  // An unmeasured row has no quiet age. Giving it 0 would make it look busy, and giving it the
  // creation age would make it look quiet.
  EXPECT_FALSE(asked[1].quiet_age_s);
  // No node names this session, and that reads as unknown work, not as finished work.
  EXPECT_EQ(asked[1].work.kind, graph_store::WorkState::Kind::Unknown);
  EXPECT_FALSE(asked[1].death_evidence);
  EXPECT_FALSE(asked[1].status_terminal);
  EXPECT_FALSE(asked[1].route_direct);
  // One probe for both candidates, and none again in a dry run.
  ASSERT_EQ(w.probed.size(), 1u);
  EXPECT_EQ(w.probed[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.kept_active, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 0}, {"b", 0}}));
}

// The claims of the claims root and of every row's directory: a live claim of
// the row's session reaches the decision as its claim text, whatever the case
// and blanks of the session id, even when the row works in the root itself.
TEST(SweepRun, ALiveClaimOfTheSessionReachesTheDecision) {
  // The claim is real: it names this running process as its holder and lasts 600'000 ms, ten
  // minutes, so it is live throughout the sweep.
  const auto root = claims_root::global_claims_root();
  ASSERT_TRUE(root);
  claims::AcquireOpts opts;
  opts.root = root;
  opts.ttl_ms = 600'000;
  opts.pid = static_cast<std::int32_t>(getpid());
  opts.identity = claims::Identity{"S-Claim", "codex"};
  ASSERT_TRUE(claims::acquire("node:ab-1111", "claimer", opts).acquired());
  auto holder = row("holder", " s-claim ");
  // The claims root is now also a row's directory, so the sweep reaches the same claims by two
  // ways.
  holder.cwd = root->string();
  auto other = row("other", "s-other");
  seed_registry({holder, other});
  graph_test::seed({done_node("ab-1111", "s-claim")});

  World w;
  std::vector<gc::GcRow> asked;
  GcSummary s = sweep(w, true, [&](const gc::GcRow& r, std::uint64_t) -> std::optional<gc::KeepReason> {
    asked.push_back(r);
    // Handing the text back as the keep shows that it passes unchanged from the claim store
    // through the decision into the summary.
    if (r.live_claim) return gc::KeepReason{gc::keep::LiveClaim{*r.live_claim}};
    return gc::KeepReason{gc::keep::Active{0}};
  });
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].live_claim, "node:ab-1111 (holder claimer)");
  // The claim belongs to a session, not to a directory or to the registry at large, so the second
  // row sees none.
  EXPECT_FALSE(asked[1].live_claim);
  EXPECT_EQ(s.kept_live_claim, (Pairs{{"holder", "node:ab-1111 (holder claimer)"}}));
}

// ---- Retiring -----------------------------------------------------------------------

TEST(SweepRun, ADryRunReportsWhatWouldRetireAndChangesNothing) {
  // Three degrees of evidence: a gone pid proves death, an exited status without a pid does not,
  // and a Claude row with an empty listing has no proof either. Only the first may be reported as
  // retiring.
  auto dead = row("dead", "s-dead");
  dead.pid = gone_pid();
  dead.short_id = "d1";
  dead.cwd = (tree() / "own").string();
  auto quiet = row("quiet", "s-quiet");  // no pid and no roster: no proof that it stopped
  auto claude = row("claude", "5b1f0c2e-0000-4000-8000-000000000000");
  claude.harness = "claude";
  claude.status = state::AgentStatus::Live;
  seed_registry({dead, quiet, claude});
  graph_test::seed({done_node("ab-1111", "s-dead"), done_node("cd-2222", "s-quiet")});
  // Git marks a linked worktree by a .git file with a gitdir line, where a main checkout has a
  // .git directory. This makes the row's directory a candidate for pruning.
  write_file(fs::path(dead.cwd) / ".git", "gitdir: /elsewhere\n");

  World w;
  GcSummary s = sweep(w, true, retire_all());
  EXPECT_EQ(s.retired, (Pairs{{"d1", "node ab-1111 done; recorded merge_status merged"}}));
  // In a dry run this names what would be pruned; the check on `taken` below shows that no tree
  // was handed over for removal.
  EXPECT_EQ(s.pruned, (Pairs{{"d1", dead.cwd}}));
  // The surface step is not run in a dry run, so its outcome is reported as unverified instead of
  // being assumed to succeed.
  EXPECT_EQ(s.dry_run_unverified, (Pairs{{"d1", "active-surface removal was not evaluated"}}));
  // The decision raised no objection to these two, but a dry run may not stop them to get proof,
  // so they are held and not counted as retired.
  ASSERT_EQ(s.needs_live_stop.size(), 2u);
  EXPECT_EQ(s.needs_live_stop[0].first, "quiet");
  EXPECT_EQ(s.needs_live_stop[1], (std::pair<std::string, std::string>{"claude", std::string(hold_detail::kNoDeathEvidenceDryRun)}));
  ASSERT_EQ(s.holds.size(), 2u);
  EXPECT_EQ(s.holds[0].reason, "needs live stop");
  EXPECT_EQ(s.holds[1].reason, "needs live stop");

  EXPECT_TRUE(w.stopped.empty());
  EXPECT_TRUE(w.surfaces.empty());
  EXPECT_TRUE(w.taken.empty());
  EXPECT_EQ(w.probed.size(), 1u) << "a dry run does not probe again";
  EXPECT_FALSE(fs::exists(home().path() / "reap-receipts"));
  EXPECT_EQ(registered(), (std::vector<std::string>{"dead", "quiet", "claude"}));
}

TEST(SweepRun, ALiveRunRetiresOnProofAndCommits) {
  auto dead = row("dead", "s-dead");
  dead.pid = gone_pid();
  auto quiet = row("quiet", "s-quiet");
  auto kept = row("kept", "s-kept");
  kept.origin = "operator";
  seed_registry({dead, quiet, kept});
  graph_test::seed({done_node("ab-1111", "s-dead"), done_node("cd-2222", "s-quiet")});

  World w;
  // Both ages are well past the grace of 900. With `again` unset, the re-probe before each
  // retirement gives the same 5000 and lets it go on.
  w.first = {{"s-dead", 5000}, {"s-quiet", 5000}};
  GcSummary s = sweep(w, false, retire_all());
  EXPECT_EQ(s.retired, (Pairs{{"dead", "node ab-1111 done; recorded merge_status merged"},
                              {"quiet", "node cd-2222 done; recorded merge_status merged"}}));
  EXPECT_EQ(registered(), (std::vector<std::string>{"kept"}));
  // The dead row's pid is proof; only the quiet row had to be stopped.
  EXPECT_EQ(w.stopped, (std::vector<std::string>{"quiet"}));
  EXPECT_EQ(w.surfaces, (std::vector<std::string>{"dead", "quiet"}));
  // The batch, then one re-probe of each retiring row.
  EXPECT_EQ(w.probed, (std::vector<std::vector<std::string>>{{"dead", "quiet"}, {"dead"}, {"quiet"}}));
  // The receipts outlive the rows: the registry no longer has either name, but each session can
  // still be looked up by harness and id.
  EXPECT_TRUE(fs::exists(receipt::reap_receipt_path_for(home().path(), "codex", "s-dead")));
  EXPECT_TRUE(fs::exists(receipt::reap_receipt_path_for(home().path(), "codex", "s-quiet")));
  const std::string reaped = event_store::journal_text(journal(), {"agent_row_reaped"});
  EXPECT_NE(reaped.find("\"name\":\"dead\""), std::string::npos) << reaped;
  EXPECT_NE(reaped.find("\"name\":\"quiet\""), std::string::npos) << reaped;

  // A stop that does not confirm keeps the row for the next run.
  auto again = row("again", "s-again");
  seed_registry({again});
  graph_test::seed({done_node("ef-3333", "s-again")});
  World refusing;
  refusing.first = {{"s-again", 5000}};
  // The age is quiet and the node is done, so the refused stop is the only thing that can keep
  // this row.
  refusing.stop_confirms = false;
  GcSummary r = sweep(refusing, false, retire_all());
  EXPECT_TRUE(r.retired.empty());
  ASSERT_EQ(r.stop_refused.size(), 1u);
  EXPECT_EQ(r.stop_refused[0].first, "again");
  ASSERT_EQ(r.holds.size(), 1u);
  EXPECT_EQ(r.holds[0].reason, "stop refused");
  EXPECT_EQ(r.holds[0].detail, r.stop_refused[0].second);
  // The refused row is still registered beside the operator row, so a later sweep can try it
  // again.
  EXPECT_EQ(registered(), (std::vector<std::string>{"kept", "again"}));
}

// The re-probe right before a retirement decides once more whether the row is quiet.
TEST(SweepRun, TheReprobeKeepsARowThatWokeOrCannotBeMeasured) {
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  // `first` is the batch probe's age and `again` the one taken right before retiring. An empty
  // value is left out of the probe's map, which means no answer.
  struct Case {
    const char* name;
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> again;
    bool pid_alive;
    bool pid_gone;
    std::optional<state::InsideLegState> leg;
    const char* received_at;
    const char* want;  // "active", "unread: {detail}" or "retired"
  };
  // Measured again, a row must be past the grace unless its pid is gone: 900 keeps it, 901 does
  // not. Unmeasured, it goes on only with a finished report whose seq has not moved and an age
  // from the batch probe. The last case lacks that age, so it is kept even though its seq is 3
  // both times. The reports were received ten seconds before kNow.
  const Case cases[] = {
      {"written exactly the grace ago is active", 5000, 900, true, false, {}, "", "active 900"},
      {"within the grace is active", 5000, 10, false, false, {}, "", "active 10"},
      {"past the grace with no pid goes on", 5000, 901, false, false, {}, "", "retired"},
      {"a gone pid goes on even when just written", 5000, 10, false, true, {}, "", "retired"},
      {"no answer and no report", 5000, std::nullopt, false, false, {}, "", "unread no inside-leg report on the row"},
      {"no answer and a live working report", 5000, std::nullopt, false, false, state::InsideLegState::Working,
       "2026-05-31T23:59:50Z", "unread a live working report is on the row"},
      {"no answer, a finished report, unchanged", 5000, std::nullopt, false, false, state::InsideLegState::Done,
       "2026-05-31T23:59:50Z", "retired"},
      {"no answer and never measured", std::nullopt, std::nullopt, false, false, state::InsideLegState::Done,
       "2026-05-31T23:59:50Z", "unread inside-leg seq moved 3 -> 3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Names and sessions are numbered because rows kept by earlier cases are still registered; a
    // shared name would mix their outcomes with this case's.
    const std::string name = "row" + std::to_string(n);
    const std::string sid = "s-" + name;
    auto r = row(name, sid);
    if (c.pid_alive) r.pid = self;
    if (c.pid_gone) r.pid = gone_pid();
    if (c.leg) {
      r.inside_leg = state::InsideLegReport{};
      r.inside_leg->state = *c.leg;
      r.inside_leg->seq = 3;
      r.inside_leg->received_at = c.received_at;
    }
    seed_registry({r});
    graph_test::seed({done_node("ab-" + std::to_string(1000 + n), sid)});
    World w;
    if (c.first) w.first = {{sid, *c.first}};
    // Set in every case, even when left empty, so that the re-probe never falls back to the 5000
    // of the batch.
    w.again = Ages{};
    if (c.again) (*w.again)[sid] = *c.again;
    GcSummary s = sweep(w, false, retire_all());
    // The rows of earlier cases are swept again; only this case's row is read.
    std::string got;
    for (const auto& [id, secs] : s.kept_active)
      if (id == name) got = "active " + std::to_string(secs);
    // The common opening is cut off so that a case states only its own cause. A detail shorter
    // than that opening would make substr throw.
    for (const auto& [id, detail] : s.kept_probe_unread)
      if (id == name) got = "unread " + detail.substr(std::string("truth probe answered nothing within its bound; ").size());
    // A row kept active by the re-probe gets no hold. The only hold that this case's row may have
    // is the one for an unread probe.
    for (const auto& h : s.holds) {
      if (h.id == name) {
        EXPECT_EQ(h.reason, "probe unread") << c.name;
      }
    }
    for (const auto& [id, basis] : s.retired)
      if (id == name) got = "retired";
    // An empty `got` means that the row was in none of the three lists, which matches no case.
    EXPECT_EQ(got, c.want) << c.name;
    ++n;
  }
}

// A quiet row whose process lives is kept active while a build it waits on is
// recorded for its directory; without the wait it goes on to its stop.
TEST(SweepRun, ABuildWaitKeepsAQuietLiveRow) {
  const fs::path checkout = tree() / "checkout";
  fs::create_directories(checkout);
  auto r = row("waiting", "s-waiting");
  // The marker's file name is encoded from this exact string, so the path is resolved first: a
  // symlink in the temporary directory could otherwise give one directory two names.
  r.cwd = fs::canonical(checkout).string();
  // The row is held by this test's own process, which is certainly alive; a gone pid would be
  // proof of death and would go past the active check.
  r.pid = static_cast<std::uint32_t>(getpid());
  seed_registry({r});
  graph_test::seed({done_node("ab-1111", "s-waiting")});

  const fs::path marker =
      *claims::build_waiters_dir() / (claims::encode_key(r.cwd) + ".json");
  // The wait is dated 5000 ms after the start of the process it names, since a process cannot have
  // been waiting before it began.
  const std::int64_t started = claims::probe_pid(getpid()).start_ms;
  write_file(marker, Json{{"pid", getpid()}, {"holder", "h"}, {"since_ms", started + 5000}}.dump());
  World w;
  w.first = {{"s-waiting", 5000}};
  GcSummary s = sweep(w, false, retire_all());
  // The row has been quiet for 5000 seconds, far past the grace, so only the recorded wait can
  // explain the keep. The age filed is still the transcript's own.
  EXPECT_EQ(s.kept_active, (std::vector<std::pair<std::string, std::int64_t>>{{"waiting", 5000}}));
  EXPECT_TRUE(w.stopped.empty());

  // The first sweep kept the row, so it can be swept again with the same age, and the marker is
  // the only difference between the two runs.
  fs::remove(marker);
  World free_world;
  free_world.first = {{"s-waiting", 5000}};
  GcSummary gone = sweep(free_world, false, retire_all());
  EXPECT_TRUE(gone.kept_active.empty());
  // The pid is alive and proves nothing, so the row must be stopped before it may retire.
  EXPECT_EQ(free_world.stopped, (std::vector<std::string>{"waiting"}));
  EXPECT_EQ(gone.retired.size(), 1u);
}

// Worktrees: pruned, kept for what the probe found, or handed to a survivor.
TEST(SweepRun, LinkedWorktreesFollowTheTreeProbeAndSurvivors) {
  const fs::path common = tree() / "common";
  const fs::path own = tree() / "own";
  write_file(common / ".git", "gitdir: /x\n");
  write_file(own / ".git", "gitdir: /y\n");
  auto leaving = row("leaving", "s-leaving");
  leaving.short_id = "l1";
  leaving.pid = gone_pid();
  leaving.cwd = common.string();
  // An operator row is never retired, so it is sure to survive the sweep and keep using the
  // directory it shares with the leaving row.
  auto staying = row("staying", "s-staying");
  staying.origin = "operator";
  staying.cwd = common.string();
  auto alone = row("alone", "s-alone");
  alone.short_id = "a1";
  alone.pid = gone_pid();
  alone.cwd = own.string();
  seed_registry({leaving, staying, alone});
  graph_test::seed({done_node("ab-1111", "s-leaving"), done_node("cd-2222", "s-alone")});

  World w;
  GcSummary s = sweep(w, true, retire_all());
  // The pair is the retiring row and the survivor that keeps the tree, here by name because it has
  // no short id. The row still retires; only its directory is left in place.
  EXPECT_EQ(s.kept_shared_tree, (Pairs{{"l1", "staying"}}));
  EXPECT_EQ(s.pruned, (Pairs{{"a1", own.string()}}));

  struct Case {
    TreeProbe probe;
    const char* list;
  };
  // Dry runs leave the rows and both trees alone, so the three answers can be tried on one
  // registry.
  for (const Case& c : {Case{{TreeProbe::Kind::not_reapable, false}, "dirty"},
                        Case{{TreeProbe::Kind::reapable, false}, "unmerged"},
                        Case{{TreeProbe::Kind::unknown, false}, "unprobed"}}) {
    World kw;
    kw.tree = c.probe;
    GcSummary k = sweep(kw, true, retire_all());
    // The leaving row's tree is probed and listed like any other before it is found shared.
    const std::string list = c.list;
    const Pairs filed{{"l1", common.string()}, {"a1", own.string()}};
    // The other lists are compared with an empty one, so a probe answer that filed a tree in two
    // places would fail here.
    EXPECT_EQ(k.kept_dirty, (list == "dirty" ? filed : Pairs{})) << c.list;
    EXPECT_EQ(k.kept_unmerged, (list == "unmerged" ? filed : Pairs{})) << c.list;
    EXPECT_EQ(k.kept_unprobed, (list == "unprobed" ? filed : Pairs{})) << c.list;
    EXPECT_TRUE(k.pruned.empty()) << c.list;
  }
}

// ---- Release ------------------------------------------------------------------------

TEST(SweepRun, AReleasedStopHoldIsStoppedByTheRunAndRetiredEvenUnconfirmed) {
  // No pid and no confirmed stop: without a release this row would be held as "stop refused", as
  // in the live run above.
  auto r = row("w1", "s-w1");
  seed_registry({r});
  graph_test::seed({done_node("ab-1111", "s-w1")});
  World w;
  w.first = {{"s-w1", 5000}};
  w.stop_confirms = false;
  // The dry run showed "needs live stop"; the row now refuses its stop: one class.
  GcSummary s = sweep(w, false, retire_all(), Release{"w1", "needs live stop", "an older detail"});
  EXPECT_TRUE(s.release_refused.empty());
  // The basis records the hold that was overridden, the quiet age of 5000 seconds and the detail
  // as the caller gave it, then the ordinary basis, and last that the stop was never confirmed.
  // The caller's detail need not match what the run finds, as long as the class of hold is the
  // same.
  EXPECT_EQ(s.retired,
            (Pairs{{"w1", release_basis_prefix("needs live stop", 5000, "an older detail") +
                              "node ab-1111 done; recorded merge_status merged; stop issued, unconfirmed"}}));
  EXPECT_EQ(w.stopped, (std::vector<std::string>{"w1"})) << "stopped once, by the run, not again by staging";
  EXPECT_TRUE(registered().empty());
  // The journal tells a released row apart from an unattended retirement by its remover.
  const std::string reaped = event_store::journal_text(journal(), {"agent_row_reaped"});
  EXPECT_NE(reaped.find("\"remover\":\"reap --release\""), std::string::npos) << reaped;
}

// A release covers certain holds only. An open PR is not among them, so the request is refused and
// the row stays filed like its neighbour, even though the caller named the right hold.
TEST(SweepRun, AReleaseOfAHoldItCannotOverrideIsRefusedAndOneOfAnotherRowChangesNothing) {
  auto r = row("w1", "s-w1");
  r.status = state::AgentStatus::Live;
  auto other = row("w2", "s-w2");
  other.status = state::AgentStatus::Live;
  seed_registry({r, other});
  graph_test::seed({done_node("ab-1111", "s-w1")});
  DecideFn open_pr = [](const gc::GcRow&, std::uint64_t) -> std::optional<gc::KeepReason> {
    return gc::KeepReason{gc::keep::OpenPr{"ab-1111", 4}};
  };
  World w;
  GcSummary s = sweep(w, false, open_pr, Release{"w1", "open pr", "ab-1111 #4"});
  EXPECT_EQ(s.release_refused,
            (std::vector<std::string>{
                "w1: release refused: hold changed from open pr (ab-1111 #4) to Some(OpenPr { node: \"ab-1111\", pr: 4 })"}));
  EXPECT_EQ(s.kept_open_pr, (Pairs{{"w1", "ab-1111"}, {"w2", "ab-1111"}}));

  // Two Worlds, so that neither sweep sees the other's records; the plain one gives the lists that
  // the sweep with a release for an unknown row must reproduce.
  World plain_world, other_world;
  GcSummary plain = sweep(plain_world, false, open_pr);
  GcSummary elsewhere = sweep(other_world, false, open_pr, Release{"nobody", "open pr", "ab-1111 #4"});
  // A release whose id matches no row is not reported as a refusal.
  EXPECT_TRUE(elsewhere.release_refused.empty());
  EXPECT_EQ(elsewhere.kept_open_pr, plain.kept_open_pr);
  EXPECT_EQ(elsewhere.holds, plain.holds);
  EXPECT_EQ(registered(), (std::vector<std::string>{"w1", "w2"}));
}

TEST(SweepRun, AnAcceptedPlanningReleaseIsDecidedAgainWithTheOverride) {
  auto r = row("w1", "s-w1");
  // A gone pid takes the stop out of the question, which leaves the planning hold as the only
  // thing to release.
  r.pid = gone_pid();
  seed_registry({r});
  // A planning session: its think row on the node is its lane.
  graph_test::seed({Json{{"id", "ab-1111"},
                         {"status", "ready"},
                         {"sessions", Json::array({Json{{"phase", "think"},
                                                        {"harness", "codex"},
                                                        {"session_id", "s-w1"},
                                                        {"started_at", kBorn}}})}}});
  std::vector<bool> overrides;
  DecideFn planning = [&](const gc::GcRow& facts, std::uint64_t) -> std::optional<gc::KeepReason> {
    // Recorded before answering, so the list shows both how often the decision was asked and with
    // which override.
    overrides.push_back(facts.planning_released);
    if (facts.planning_released) return std::nullopt;
    return gc::KeepReason{gc::keep::PlanningUnclosed{"ab-1111", "planned"}};
  };
  World w;
  w.first = {{"s-w1", 5000}};
  // Built by the same function that words the hold, so the release names it exactly as a dry run
  // would have shown it.
  const std::string detail = planning_hold_detail("ab-1111", "planned");
  GcSummary s = sweep(w, false, planning, Release{"w1", std::string(hold_reason::kPlanningUnfinished), detail});
  // The first question is put without the override, so the hold must really exist before it can be
  // released. Only then is the row decided again with planning_released set, and that answer
  // counts.
  EXPECT_EQ(overrides, (std::vector<bool>{false, true}));
  EXPECT_TRUE(s.release_refused.empty());
  EXPECT_EQ(s.retired, (Pairs{{"w1", release_basis_prefix(hold_reason::kPlanningUnfinished, 5000, detail) +
                                          "planning finished on ab-1111: released"}}));
  // The hold found by the first decision must not stay in the summary once the row has retired.
  EXPECT_TRUE(s.holds.empty());
}

}  // namespace
}  // namespace jiv::gc_sweep::sweep_run_tests
