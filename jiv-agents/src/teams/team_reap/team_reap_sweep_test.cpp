// The team reap sweep over scratch spaces, a scratch registry and a counted
// roster: what is skipped, kept and vacated, the inheritor, the window, and the
// vacate's registry step, lock and journal.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/agents_listing.h"
#include "home/paths/paths.h"
#include "journal/event_store/testing/journal_events.h"
#include "journal/events/events.h"
#include "registry/state/update.h"
#include "teams/lead_state/lead_state.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_store.h"
#include "teams/team_reap/team_reap.h"
#include "teams/territory/territory.h"

namespace jiv::team_reap {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using claude_roster::ClaudeAgentRow;
using claude_roster::ClaudeAgentsSnapshot;
using json_text::Json;
using state::AgentStatus;

// Fixed clock handed to each direct `sweep` call, so ages are exact: a manifest created at
// 09:15:00 is 9900 seconds old, which is precisely the default window.
const auto kSweepNow = *time_text::parse_rfc3339("2026-03-01T12:00:00Z");
// 48 hours, or 172800 seconds, before `kSweepNow`: far past the 9900 second window, so a manifest
// dated this way is never kept for its age.
constexpr const char* kLongAgo = "2026-02-27T12:00:00Z";
// The roster is matched on the first 8 bytes of a session id, here "dddddddd". Session ids in
// these tests must therefore differ in that prefix to count as different holders.
const std::string kDead = "dddddddd-0000-0000-0000-000000000001";   // stopped in the roster
const std::string kQuiet = "qqqqqqqq-0000-0000-0000-000000000002";  // absent from the roster

// Resolved from the environment at each call, so it names the same registry as the `AgentsHome`
// that the production tests build.
fs::path reg_path() { return paths::AgentsHome::from_env().registry_json(); }
fs::path spaces() { return t::tree() / "spaces"; }
fs::path journal() { return t::tree() / "events.jsonl"; }

fs::path write_manifest(const std::string& space, const std::string& file,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "---\njiv_id: t\n";
  for (const auto& [k, v] : fields) text += k + ": " + v + "\n";
  text += "---\nbody\n";
  const fs::path path = spaces() / space / "leads" / file;
  t::write_file(path, text);
  return path;
}

// The three fields that carry a manifest to a verdict: scope, holder session and creation time.
// Tests append `harness`, `role_level` or `role_grantor` to the returned vector when they need
// them.
std::vector<std::pair<std::string, std::string>> team(const std::string& scope, const std::string& session,
                                                      const std::string& created = kLongAgo) {
  return {{"role_scope", scope}, {"harness_session_id", session}, {"created_at", created}};
}

// Builds a registry row whose session is "s-" plus its name, so it never equals the session in a
// manifest made with `kDead`. A row and a manifest are thus tied only by their scope, and that is
// how a vacate has to find the rows it clears.
state::RegistryEntry reg_row(const std::string& name, AgentStatus status, std::optional<std::string> scope,
                             std::optional<std::uint32_t> level = std::nullopt) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = "id-" + name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = "s-" + name;
  r.status = status;
  r.role_scope = std::move(scope);
  r.role_level = level;
  // A grantor goes with a role, so a row without a scope gets none. The value also differs from
  // the "boss" in the vacate test's manifest, which shows where the journaled grantor comes from.
  if (r.role_scope) r.role_grantor = "operator";
  return r;
}

// Replaces the whole agent list, so rows of an earlier loop pass do not leak into the next. The
// order given here is the order `registry_rows` returns, and the tests index by it.
void put_registry(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(reg_path(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// Reads through `update_registry` with a callback that changes nothing and returns a copy of the
// rows. A failed read is recorded as a test failure and gives an empty list.
std::vector<state::RegistryEntry> registry_rows() {
  auto rows = state::update_registry(reg_path(), [](state::Registry& reg) { return reg.agents; });
  EXPECT_TRUE(rows.has_value());
  return rows ? *rows : std::vector<state::RegistryEntry>{};
}

// A roster that counts how often it is loaded. The loader captures `this`, so the object must stay
// in place while the loader is in use; rows added before the load runs are still seen, because the
// snapshot is copied at the call.
struct CountedRoster {
  ClaudeAgentsSnapshot snap;
  int reads = 0;
  RosterLoader loader() {
    return [this] {
      ++reads;
      return snap;
    };
  }
};

// One stopped row for `kDead`, which makes that session's holder a death witness. `kQuiet` has no
// row and can only be judged by its transcript.
CountedRoster dead_roster() {
  CountedRoster r;
  r.snap.rows.push_back(ClaudeAgentRow::make(kDead.substr(0, 8), "stopped"));
  return r;
}

// Gives `kQuiet` a transcript of the chosen age and every other session none. Sessions with a dead
// roster row need no transcript for their verdict.
TranscriptAge quiet_for(std::uint64_t secs) {
  return [secs](const std::string& s) { return s == kQuiet ? std::optional(secs) : std::nullopt; };
}

std::vector<std::string> kept_texts(const TeamReap& r) {
  std::vector<std::string> out;
  for (const auto& k : r.kept) out.push_back(k.scope + ": " + k.reason);
  return out;
}

// Runs one manifest per case through a dry sweep. The expected roster count tells how far the
// manifest got: 0 when scope, holder or harness settled it, 1 when it reached the holder verdict.
// The cases inside the window or without a usable `created_at` read the roster too, so the age
// check does not spare that load.
TEST(TeamReapSweep, EachManifestEndsSkippedKeptOrACandidate) {
  const std::string dead_evidence = "row dddddddd present, state stopped";
  const struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> kept;
    // The outer optional says whether a candidate is expected and the inner one is its level.
    // `std::nullopt` means no candidate, while an empty `std::optional<std::uint32_t>` means a
    // candidate whose manifest gave no level.
    std::optional<std::optional<std::uint32_t>> vacated_level;  // set: a candidate with that level
    int roster_reads;
    std::uint64_t quiet = 0;
  } cases[] = {
      {"no role_scope", {{"harness_session_id", kDead}, {"created_at", kLongAgo}}, {}, std::nullopt, 0},
      {"the territory of a live team", team("b, a", kDead), {}, std::nullopt, 0},
      {"no holder", {{"role_scope", "x"}, {"created_at", kLongAgo}}, {"x: manifest names no holder session"},
       std::nullopt, 0},
      {"codex", [] { auto f = team("x", kDead); f.emplace_back("harness", "codex"); return f; }(),
       {"x: no death witness for harness codex"}, std::nullopt, 0},
      {"quiet past the window", team("x", kQuiet),
       {"x: absent from the roster; transcript quiet 9901s > window 9900s; silence is not death"}, std::nullopt, 1,
       9901},
      {"quiet for the window", team("x", kQuiet), {"x: transcript quiet 9900s <= 9900s"}, std::nullopt, 1, 9900},
      {"teamed one window ago", team("x", kDead, "2026-03-01T09:15:00Z"), {"x: teamed inside the window"},
       std::nullopt, 1},
      {"no created_at", {{"role_scope", "x"}, {"harness_session_id", kDead}},
       {"x: manifest has no parsable created_at"}, std::nullopt, 1},
      {"bad created_at", team("x", kDead, "last week"), {"x: manifest has no parsable created_at"}, std::nullopt, 1},
      {"dead past the window, empty harness", [] { auto f = team("x", kDead); f.emplace_back("harness", "\"\""); return f; }(),
       {}, std::optional<std::uint32_t>(), 1},
  };
  // The live team holds "a,b" and the manifest says "b, a". Territories compare without regard to
  // order or spaces, so that case is skipped and shows up in neither list.
  for (const auto& c : cases) {
    // The sweep looks at every space under the root, so a manifest left by the previous case would
    // add its own result to this one.
    fs::remove_all(spaces());
    put_registry({reg_row("lead-ab", AgentStatus::Live, "a,b", 0)});
    write_manifest("sp", "m.md", c.fields);
    auto roster = dead_roster();
    const events::EventEmitter emitter(journal(), "daemon");
    const TeamReap got =
        sweep(spaces(), reg_path(), t::tree(), emitter, false, roster.loader(), quiet_for(c.quiet), kSweepNow);
    EXPECT_EQ(kept_texts(got), c.kept) << c.what;
    EXPECT_EQ(roster.reads, c.roster_reads) << c.what;
    ASSERT_EQ(got.vacated.size(), c.vacated_level ? 1u : 0u) << c.what;
    // The manifest has no level, so no live team can inherit and the operator does. The rows stay
    // empty because a dry run clears nothing.
    if (c.vacated_level) {
      EXPECT_EQ(got.vacated[0].level, *c.vacated_level) << c.what;
      EXPECT_EQ(got.vacated[0].evidence, dead_evidence) << c.what;
      EXPECT_EQ(got.vacated[0].holder_session, kDead) << c.what;
      EXPECT_EQ(got.vacated[0].inheritor, "operator") << c.what;
      EXPECT_TRUE(got.vacated[0].cleared_rows.empty()) << c.what;
    }
    EXPECT_FALSE(got.unread) << c.what;
  }
}

// `old.md` and `new.md` sit in one space and name the same holder session; only the one with the
// later `created_at` is reported, and the earlier is not even listed as kept. The third manifest
// needs a verdict on a second session, yet the roster loaded for the first is reused.
TEST(TeamReapSweep, ASupersededManifestAppearsNowhereAndTheRosterIsReadOnce) {
  put_registry({});
  write_manifest("sp", "old.md", team("old", kDead, "2026-02-01T00:00:00Z"));
  write_manifest("sp", "new.md", team("new", kDead, "2026-02-02T00:00:00Z"));
  const std::string second = "eeeeeeee-0000-0000-0000-000000000003";
  write_manifest("sp2", "other.md", team("other", second));
  auto roster = dead_roster();
  // A row in state "done" is as much a death witness as a "stopped" one.
  roster.snap.rows.push_back(ClaudeAgentRow::make(second.substr(0, 8), "done"));
  const events::EventEmitter emitter(journal(), "daemon");
  const TeamReap got = sweep(spaces(), reg_path(), t::tree(), emitter, false, roster.loader(), quiet_for(0), kSweepNow);
  ASSERT_EQ(got.vacated.size(), 2u);
  EXPECT_EQ(got.vacated[0].scope, "new");
  EXPECT_EQ(got.vacated[1].scope, "other");
  EXPECT_TRUE(got.kept.empty());
  EXPECT_EQ(roster.reads, 1);
}

// A level that does not parse is no reason to keep the manifest: the role is still vacated, with
// no level and the operator as inheritor. 4294967295 is the largest unsigned 32-bit value and is
// accepted, while 4294967296 would overflow and reads as none. Level 3 parses, but has no
// inheritance rule and also ends with the operator.
TEST(TeamReapSweep, RoleLevelsAndTheirInheritors) {
  const struct {
    const char* level;
    std::optional<std::uint32_t> want;
  } cases[] = {{"+1", 1u}, {"-1", std::nullopt}, {"1.0", std::nullopt}, {"+", std::nullopt},
               {"4294967296", std::nullopt}, {"4294967295", 4294967295u}, {"3", 3u}, {"1", 1u}};
  for (const auto& c : cases) {
    fs::remove_all(spaces());
    // The scope "w, x" splits into the pieces "w" and "x", so a level 1 role over "x" falls to
    // `lead-wx`. "xy" has no piece equal to "x". Neither team's whole territory equals "x", so the
    // manifest is not skipped as held by a live team.
    put_registry({reg_row("lead-wx", AgentStatus::Live, "w, x", 0), reg_row("lead-xy", AgentStatus::Live, "xy", 0)});
    auto fields = team("x", kDead);
    fields.emplace_back("role_level", c.level);
    write_manifest("sp", "x.md", fields);
    auto roster = dead_roster();
    const events::EventEmitter emitter(journal(), "daemon");
    const TeamReap got =
        sweep(spaces(), reg_path(), t::tree(), emitter, false, roster.loader(), quiet_for(0), kSweepNow);
    ASSERT_EQ(got.vacated.size(), 1u) << c.level;
    EXPECT_EQ(got.vacated[0].level, c.want) << c.level;
    EXPECT_EQ(got.vacated[0].inheritor, c.want == 1u ? "lead-wx" : "operator") << c.level;
  }
}

// Calls `inheritor_for` directly with hand-made teams and graph entries. For level 2 the node ids
// lead to projects, and a single project leads to the level 1 team over it: n1 and n2 both belong
// to p1, which gives `lead-p1`.
TEST(TeamReapInheritor, LevelTwoNeedsExactlyOneProjectAndItsLevelOneTeam) {
  const std::vector<territory::Team> live = {{"p1", "lead-p1", std::nullopt, 1}, {"p2", "lead-p2", std::nullopt, 0},
                                             {"w,x", "lead-wx", std::nullopt, 0}};
  // n4 has an empty project and n9 appears in no entry, so the scope "n4,n9" offers no project to
  // inherit through. The last entry has a number for its id, and the lookup must cope with it.
  const territory::GraphEntries entries = {
      Json{{"id", "n1"}, {"project", "p1"}}, Json{{"id", "n2"}, {"project", "p1"}},
      Json{{"id", "n3"}, {"project", "p2"}}, Json{{"id", "n4"}, {"project", ""}},
      Json{{"id", 5}, {"project", "p2"}}};
  int reads = 0;
  const GraphReader graph = [&]() -> std::optional<territory::GraphEntries> {
    ++reads;
    return entries;
  };
  const GraphReader unreadable = [] { return std::optional<territory::GraphEntries>(); };
  EXPECT_EQ(inheritor_for("n1, n2", 2u, live, graph), "lead-p1");
  EXPECT_EQ(inheritor_for("n1,n3", 2u, live, graph), "operator") << "two projects";
  EXPECT_EQ(inheritor_for("n3", 2u, live, graph), "operator") << "p2's team is level 0";
  EXPECT_EQ(inheritor_for("n4,n9", 2u, live, graph), "operator") << "no project";
  EXPECT_EQ(inheritor_for("n1", 2u, live, unreadable), "operator");
  // Four level 2 calls used the counting reader, one read each. The call with `unreadable` does
  // not touch the counter.
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(inheritor_for("x", 1u, live, graph), "lead-wx");
  // The pieces of `lead-wx` are "w" and "x"; neither equals the string "w,x".
  EXPECT_EQ(inheritor_for("w,x", 1u, live, graph), "operator") << "a piece, not the whole scope";
  EXPECT_EQ(inheritor_for("x", std::nullopt, live, graph), "operator");
  EXPECT_EQ(reads, 4) << "only level 2 reads the graph";
}

// A valid interval is tripled: "30m" is 1800 seconds and gives 5400, and a bare 60 is taken as
// seconds and gives 180. Zero, negative and unparsable values fall back to the default instead of
// giving a window of no length.
TEST(TeamReapWindow, ThreeCheckInIntervalsOrTheDefault) {
  const fs::path dir = t::tree() / "project";
  t::EnvScope env({{"JIV_CONFIG_SEARCH_ROOT", dir.string()}});
  const struct {
    const char* toml;
    std::uint64_t want;
  } cases[] = {{"", 9900},
               {"[lead]\ncheckin_interval = \"30m\"\n", 5400},
               {"[lead]\ncheckin_interval = 60\n", 180},
               {"[lead]\ncheckin_interval = \"0\"\n", 9900},
               {"[lead]\ncheckin_interval = \"-5m\"\n", 9900},
               {"[lead]\ncheckin_interval = \"abc\"\n", 9900}};
  // The same path is rewritten for each case, so the test also relies on the configuration being
  // read afresh at each call.
  for (const auto& c : cases) {
    t::write_file(dir / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(team_window_secs(dir), c.want) << c.toml;
  }
}

// Without the live teams the sweep cannot tell a held scope from an abandoned one, so it must stop
// before judging any manifest. The manifest used here has a dead holder and an old date, and would
// be vacated if the sweep went on.
TEST(TeamReapSweep, AnUnreadableRegistryReadsNoManifest) {
  put_registry({});
  const fs::path db = paths::AgentsHome::from_env().path().parent_path() / "db/graph.db";
  t::write_file(db, "not a database\n");
  // SQLite serves committed pages from the write-ahead log in preference to the main file. With
  // these side files left behind, the registry could still be readable despite the overwritten
  // database.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  const fs::path m = write_manifest("sp", "x.md", team("x", kDead));
  auto roster = dead_roster();
  const events::EventEmitter emitter(journal(), "daemon");
  // `apply` is on, so the surviving manifest shows that the early stop holds for a real run and
  // not just for a dry one.
  const TeamReap got = sweep(spaces(), reg_path(), t::tree(), emitter, true, roster.loader(), quiet_for(0), kSweepNow);
  ASSERT_TRUE(got.unread);
  EXPECT_FALSE(got.unread->empty());
  EXPECT_TRUE(got.vacated.empty());
  EXPECT_TRUE(got.kept.empty());
  EXPECT_EQ(roster.reads, 0);
  EXPECT_TRUE(fs::exists(m));
}


// Runs the same setup dry and then for real. The dry run must leave manifest, marker, registry and
// journal untouched, otherwise the real run would not start from the state the test set up.
TEST(TeamReapVacate, ClearsTheDeadRowsRemovesTheManifestAndJournals) {
  // `old-lead` is dead and its " b,a" is the same territory as the manifest's "a,b", so it is
  // cleared. `other` is dead as well but holds "c", which shows that death alone does not cost a
  // row its role. `plain` is live without a scope and so backs no team.
  put_registry({reg_row("old-lead", AgentStatus::Exited, " b,a"), reg_row("other", AgentStatus::Failed, "c"),
                reg_row("plain", AgentStatus::Live, std::nullopt)});
  auto fields = team("a,b", kDead);
  fields.emplace_back("role_level", "+1");
  fields.emplace_back("role_grantor", "boss");
  const fs::path m = write_manifest("sp", "a,b.md", fields);
  // The cancelled marker shares the manifest's stem, with `.cancelled` in place of `.md`.
  const fs::path cancelled = m.parent_path() / "a,b.cancelled";
  t::write_file(cancelled, "x");
  auto roster = dead_roster();
  const events::EventEmitter emitter(journal(), "daemon");

  const auto before = t::read_file(m);
  const TeamReap dry = sweep(spaces(), reg_path(), t::tree(), emitter, false, roster.loader(), quiet_for(0), kSweepNow);
  ASSERT_EQ(dry.vacated.size(), 1u);
  EXPECT_TRUE(dry.vacated[0].cleared_rows.empty());
  EXPECT_EQ(t::read_file(m), before);
  EXPECT_TRUE(fs::exists(cancelled));
  // Only a vacate takes the manifest's lock, so a dry run does not even create the lock file.
  EXPECT_FALSE(fs::exists(lead_state::manifest_lock_path(m)));
  EXPECT_EQ(registry_rows()[0].role_scope, " b,a");
  EXPECT_TRUE(event_store::testing::journal_events(journal(), {"agent_team_vacated"}).empty());

  const TeamReap real = sweep(spaces(), reg_path(), t::tree(), emitter, true, roster.loader(), quiet_for(0), kSweepNow);
  ASSERT_EQ(real.vacated.size(), 1u);
  EXPECT_EQ(real.vacated[0].cleared_rows, std::vector<std::string>{"old-lead"});
  EXPECT_FALSE(fs::exists(m));
  EXPECT_FALSE(fs::exists(cancelled));
  EXPECT_TRUE(fs::exists(lead_state::manifest_lock_path(m))) << "the lock file stays";
  const auto rows = registry_rows();
  EXPECT_EQ(rows[0].role_scope, std::nullopt);
  EXPECT_EQ(rows[0].role_level, std::nullopt);
  EXPECT_EQ(rows[0].role_grantor, std::nullopt);
  EXPECT_EQ(rows[1].role_scope, "c") << "another territory";
  const auto events = event_store::testing::journal_events(journal(), {"agent_team_vacated"});
  ASSERT_EQ(events.size(), 1u);
  // The level is the parsed number 1, not the text "+1", and the grantor "boss" comes from the
  // manifest, since the row said "operator". No live team leads a territory here, so a level 1
  // role goes to the operator.
  EXPECT_EQ(events[0].second.dump(), Json({{"scope", "a,b"},
                                           {"level", 1},
                                           {"holder_session", kDead},
                                           {"grantor", "boss"},
                                           {"cause", "holder_dead"},
                                           {"evidence", "row dddddddd present, state stopped"},
                                           {"inheritor", "operator"}})
                                         .dump());
}

// The manifest passes the check against live teams, because an orphaned row makes no team, and
// only the check inside the registry transaction stops it. That check covers all rows of the
// territory before the clearing counts, so `old-lead` keeps its role although it is dead.
TEST(TeamReapVacate, AnOrphanThatIsNotDeadStopsTheVacate) {
  // An orphaned row whose recorded process is this test's own is judged live: no team, yet not dead.
  auto orphan = reg_row("orphan", AgentStatus::Orphaned, "a,b");
  orphan.pid = static_cast<std::uint32_t>(::getpid());
  put_registry({reg_row("old-lead", AgentStatus::Exited, "a,b"), orphan});
  const fs::path m = write_manifest("sp", "ab.md", team("a,b", kDead));
  auto roster = dead_roster();
  const events::EventEmitter emitter(journal(), "daemon");
  const TeamReap got = sweep(spaces(), reg_path(), t::tree(), emitter, true, roster.loader(), quiet_for(0), kSweepNow);
  EXPECT_TRUE(got.vacated.empty());
  // A vacate that fails moves the candidate to the kept list, with the error of `vacate` as the
  // reason.
  EXPECT_EQ(kept_texts(got), std::vector<std::string>{"a,b: row orphan took the scope mid-sweep"});
  EXPECT_EQ(registry_rows()[0].role_scope, "a,b") << "no row cleared";
  EXPECT_TRUE(fs::exists(m));
  EXPECT_TRUE(event_store::testing::journal_events(journal(), {"agent_team_vacated"}).empty());
}

// Calls `vacate` directly, because a sweep would take the holder from the manifest as it stands.
// The candidate still carries `kDead` while the file already names `s-new-holder`, as when a
// manifest is reissued between judgement and removal. The quote in the scope checks that the error
// message escapes it.
TEST(TeamReapVacate, AManifestReissuedToAnotherSessionIsRefusedAfterTheRowsWereCleared) {
  put_registry({reg_row("old-lead", AgentStatus::Exited, "a\"b")});
  const fs::path m = write_manifest("sp", "ab.md", team("a\"b", "s-new-holder"));
  VacatedRole candidate;
  candidate.scope = "a\"b";
  candidate.manifest_path = m.string();
  candidate.holder_session = kDead;
  candidate.evidence = "e";
  candidate.inheritor = "operator";
  const events::EventEmitter emitter(journal(), "daemon");
  auto got = vacate(candidate, m, reg_path(), emitter);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "refusing to vacate \"a\\\"b\": the manifest now names session s-new-holder, not " + kDead);
  EXPECT_TRUE(fs::exists(m));
  // The registry step is not rolled back when the manifest step refuses. After such an error the
  // rows may have changed, so rows read earlier cannot be relied on.
  EXPECT_EQ(registry_rows()[0].role_scope, std::nullopt) << "the registry step committed first";
  EXPECT_TRUE(event_store::testing::journal_events(journal(), {"agent_team_vacated"}).empty());

  // The row was cleared by the first call, so this one finds nothing to clear and still goes on to
  // the manifest. A missing manifest is an error, not a vacate already done.
  fs::remove(m);
  auto gone = vacate(candidate, m, reg_path(), emitter);
  ASSERT_FALSE(gone);
  // Only the start is compared, since the text after the colon is the reason for the failed read.
  EXPECT_EQ(gone.error().rfind("cannot read " + m.string() + ": ", 0), 0u) << gone.error();
}


// Covers the two steps that follow the sweep. The spaces directory is empty, so the vacated and
// kept lists stay empty and what is reported comes from the name store alone. The dry run must
// find the same things as the real one while leaving the store byte for byte as it was.
TEST(TeamReapProduction, RevertsStaleSuccessionsAndPrunesDeadNamesAndADryRunOnlyReports) {
  const auto home = paths::AgentsHome::from_env();
  fs::create_directories(spaces());
  t::EnvScope env({{"JIV_SPACES_DIR", spaces().string()}});
  put_registry({reg_row("pred", AgentStatus::Live, "p1", 1)});  // the predecessor still leads p1
  team_names::Store doc;
  team_names::TeamNameRecord dead;
  dead.name = "Ghost";
  dead.generation = 1;
  dead.updated_at = "t";
  // No live team holds "dead-scope", so its name is pruned. "p1" is backed by the live row `pred`
  // and keeps its record.
  doc.teams["dead-scope"] = dead;
  team_names::TeamNameRecord pending = dead;
  pending.name = "Nox";
  // The timestamp must lie more than one team window in the past for the succession to count as
  // stale. `production_sweep` takes no time argument, so `kSweepNow` plays no part here.
  pending.pending_succession =
      team_names::PendingSuccession{"Nox", std::string("s-nox"), "Pred", std::string("s-pred"), "2026-01-01T00:00:00Z"};
  doc.teams["p1"] = pending;
  const fs::path store = home.path() / "team_names.json";
  ASSERT_TRUE(team_names::write_store(store, doc));
  const std::string before = t::read_file(store);
  const std::vector<std::string> types = {"team_succession_reverted", "team_succession_announced",
                                          "team_succession_announce_failed", "agent_team_vacated"};

  const TeamReap dry = production_sweep(home, t::tree(), false);
  EXPECT_EQ(dry.names_pruned, std::vector<std::string>{"dead-scope"});
  ASSERT_EQ(dry.successions_reverted.size(), 1u);
  EXPECT_EQ(dry.successions_reverted[0].scope, "p1");
  EXPECT_EQ(dry.successions_reverted[0].successor_name, "Nox");
  EXPECT_TRUE(dry.vacated.empty());
  EXPECT_TRUE(dry.kept.empty());
  EXPECT_EQ(t::read_file(store), before) << "a dry run writes nothing";
  EXPECT_TRUE(event_store::testing::journal_events(paths::AgentsHome::from_env().events_jsonl(), types).empty()) << "a dry run journals nothing";

  const TeamReap real = production_sweep(home, t::tree(), true);
  EXPECT_EQ(real.names_pruned, std::vector<std::string>{"dead-scope"});
  ASSERT_EQ(real.successions_reverted.size(), 1u);
  EXPECT_EQ(real.successions_reverted[0].evidence, dry.successions_reverted[0].evidence);
  const auto events = event_store::testing::journal_events(paths::AgentsHome::from_env().events_jsonl(), types);
  // The filter names four event types, so a count of two also rules out a failed announcement and
  // a vacate.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "team_succession_reverted");
  EXPECT_EQ(events[0].second.dump(), Json({{"scope", "p1"},
                                           {"successor_name", "Nox"},
                                           {"predecessor_name", "Pred"},
                                           {"predecessor_session", "s-pred"},
                                           {"evidence", dry.successions_reverted[0].evidence}})
                                         .dump());
  EXPECT_EQ(events[1].first, "team_succession_announced") << "the live lead is told";
  auto after = team_names::read(store);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->teams.contains("dead-scope"));
  // The revert drops the pending succession but not the record that held it.
  ASSERT_TRUE(after->teams.contains("p1"));
  EXPECT_FALSE(after->teams.at("p1").pending_succession) << "the succession was reverted";
}

// The listing runs the stand-in logged: one line per `claude agents` call.
int claude_listings() {
  const fs::path log = t::tree() / "fake" / "calls.jsonl";
  if (!fs::exists(log)) return 0;
  int n = 0;
  const std::string text = t::read_file(log);
  // Counts the quoted argument in the log, which gives the number of calls as long as each call
  // logs it once. The count runs over the whole test and is not reset between sweeps.
  for (std::size_t at = text.find("\"agents\""); at != std::string::npos; at = text.find("\"agents\"", at + 1)) ++n;
  return n;
}

// The first sweep has only manifests that are settled without a verdict: one over the live team's
// territory and one for another harness. The second adds two with dead holders in different
// spaces, which must share a single listing.
TEST(TeamReapProduction, TheClaudeRosterIsListedOnceAndOnlyForAVerdict) {
  const auto home = paths::AgentsHome::from_env();
  fs::create_directories(spaces());
  const std::string listing = R"({"agents":[{"kind":"bg","short_id":"dddddddd","state":"stopped"},)"
                              R"({"kind":"bg","short_id":"eeeeeeee","state":"done"}]})";
  // Binary, log and Claude directories all point into the test's own fixtures, so no real
  // installation is run or read. The listing's short ids are the 8-byte prefixes of the two holder
  // sessions.
  t::EnvScope env({{"JIV_SPACES_DIR", spaces().string()},
                   {"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
                   {"CLAUDE_DIR_OVERRIDE", (t::tree() / "claude").string()},
                   {"FAKE_CLAUDE_AGENTS_JSON", listing}});
  put_registry({reg_row("lead-ab", AgentStatus::Live, "a,b", 0)});
  write_manifest("sp", "skip.md", team("b,a", kDead));
  write_manifest("sp", "codex.md", [] { auto f = team("c", kDead); f.emplace_back("harness", "codex"); return f; }());
  const TeamReap quiet = production_sweep(home, t::tree(), false);
  EXPECT_EQ(claude_listings(), 0) << "no manifest needed a verdict";
  EXPECT_EQ(kept_texts(quiet), std::vector<std::string>{"c: no death witness for harness codex"});

  const fs::path x = write_manifest("sp", "x.md", team("x", kDead));
  const fs::path y = write_manifest("sp2", "y.md", team("y", "eeeeeeee-0000-0000-0000-000000000003"));
  const TeamReap real = production_sweep(home, t::tree(), true);
  // The first sweep added nothing to the log, so the one call belongs to the second.
  EXPECT_EQ(claude_listings(), 1) << "one listing for both verdicts";
  ASSERT_EQ(real.vacated.size(), 2u);
  EXPECT_EQ(real.vacated[0].evidence, "row dddddddd present, state stopped");
  EXPECT_EQ(real.vacated[1].evidence, "row eeeeeeee present, state done");
  EXPECT_FALSE(fs::exists(x));
  EXPECT_FALSE(fs::exists(y));
  // Production runs journal to the home's own event file, not to the scratch file that `journal()`
  // names.
  const auto vacated = event_store::testing::journal_events(home.events_jsonl(), {"agent_team_vacated"});
  ASSERT_EQ(vacated.size(), 2u);
}

}  // namespace
}  // namespace jiv::team_reap
