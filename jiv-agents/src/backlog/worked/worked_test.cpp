/*
 * Checks how workers are tied to backlog nodes and judged alive, from single notes, states and
 * transcript lines up to the worked list. The tests write registries, transcripts, worktree files
 * and a ledger into the test tree, point the environment at a fake claude program and call the
 * public functions on them. Transcript stamps are set relative to one fixed instant that is also
 * passed as now, so ages do not depend on the clock. Files and environment must be in place before
 * the call that reads them.
 */
#include "backlog/worked/worked.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using jiv::json_text::Json;
using namespace jiv::backlog::worked;

namespace {

// Being a whole number, kNow minus a few seconds survives its text form without rounding, so
// boundary cases such as 1200 against 1201 seconds stay exact.
constexpr double kNow = 1'800'000'000.0;

// The claude stand-in as the roster, Claude's projects and the registry inside the test tree.
struct Fleetside {
  t::EnvScope env;
  // The default is a valid but empty listing, for tests that need just the directories. A test
  // that wants another listing passes it here.
  explicit Fleetside(std::optional<std::string> listing = std::string(R"({"agents":[]})"))
      : env({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
             {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
             {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
             {"CLAUDE_DIR_OVERRIDE", (t::tree() / "claude").string()},
             {"CODEX_HOME", (t::tree() / "codex").string()},
             {"FAKE_CLAUDE_AGENTS_JSON", listing},
             {"FAKE_CLAUDE_EXIT", std::nullopt}}) {}
};

void write_registry(const Json& agents) {
  t::write_file(t::tree() / "home/.jiv/agents/registry.json",
                jiv::json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
}

// Extras are merged last, so they can replace a default such as cwd. An empty harness leaves the
// key out, and the default extra is null, which the object check skips.
Json agent_row(const std::string& name, const std::string& harness, const std::string& status, Json extra = {}) {
  Json row{{"name", name},    {"status", status},       {"cwd", "/w"},
           {"log_path", nullptr}, {"created_at", "2026-01-01T00:00:00Z"}};
  if (!harness.empty()) row["harness"] = harness;
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

std::string stamp(double secs) {
  auto tp = jiv::time_text::Clock::time_point(
      std::chrono::duration_cast<jiv::time_text::Clock::duration>(std::chrono::duration<double>(secs)));
  return jiv::time_text::rfc3339_ms(tp);
}

// A Claude transcript of the session whose last line is stamped `at`.
fs::path claude_transcript(const std::string& session, double at, const std::string& text = "working on it",
                           const std::string& role = "assistant") {
  fs::path p = t::tree() / "claude/projects/-w" / (session + ".jsonl");
  Json line{{"type", role},
            {"timestamp", stamp(at)},
            {"message", {{"role", role}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}};
  t::write_file(p, line.dump() + "\n");
  return p;
}

// Pid, pane, stop time and node stay unset, so the row carries no death evidence until a test adds
// some. The cwd is filled because a claude row without one is never matched to a transcript.
FleetRow claude_row(const std::string& session, const std::string& state = "idle") {
  FleetRow r;
  r.session = session;
  r.name = "w-" + session;
  r.state = state;
  r.cwd = "/w";
  r.harness = "claude";
  return r;
}

// Forks a child that exits at once, then reaps it so its pid names no process. Without the wait it
// would linger as a zombie and still hold the pid.
std::int32_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

Json node(const std::string& id, const std::string& status, Json sessions = Json::array()) {
  return Json{{"id", id}, {"status", status}, {"sessions", std::move(sessions)}};
}

// with_ended tells a missing ended_at from a null one, as both must read as open; ended is ignored
// while it is false.
Json session(const std::string& sid, const std::string& phase, Json ended = nullptr, bool with_ended = false) {
  Json s{{"session_id", sid}, {"phase", phase}, {"harness", "claude"}, {"started_at", "2026-01-01T00:00:00Z"}};
  if (with_ended) s["ended_at"] = ended;
  return s;
}

}  // namespace

// The cases pin trimming and lower-casing, aliases such as "busy" for "working", and the step from
// a blank state to status. An unmapped word is kept in lower case with a note; a state that is not
// a string, with no status beside it, gives an empty state and another note.
TEST(RowState, NormalisesByTheStateTable) {
  struct Case {
    Json object;
    std::string state;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {Json{{"state", "  Needs Input "}}, "blocked", std::nullopt},
      {Json{{"state", "Working"}}, "working", std::nullopt},
      {Json{{"status", "busy"}}, "working", std::nullopt},
      {Json{{"state", "  "}, {"status", "ready"}}, "idle", std::nullopt},
      {Json{{"state", "Stopped"}}, "done", std::nullopt},
      {Json{{"state", "killed"}}, "killed", std::nullopt},
      {Json{{"state", "Dreaming"}}, "dreaming",
       "roster advisory: unmapped row state 'dreaming', classified by name only"},
      {Json{{"state", 3}}, "", "roster advisory: row carried no state under either alias, unmeasurable"},
  };
  for (const auto& c : cases) {
    auto [state, note] = row_state(c.object);
    EXPECT_EQ(state, c.state) << c.object.dump();
    EXPECT_EQ(note, c.note) << c.object.dump();
  }
}

// The words for no id are rejected whatever their case and inside quotes, while a real id keeps
// its capitals. Nested quotes all come off: single quotes within double ones still give x.
TEST(NodeIds, HandWrittenForms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  jiv-1a2b ", "jiv-1a2b"}, {"\"None\"", std::nullopt}, {"'Jiv-AB'", "Jiv-AB"}, {"null", std::nullopt},
      {"NIL", std::nullopt},       {"\"\"", std::nullopt},     {"\"'x'\"", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_node_id(in), want) << in;

  const fs::path wt = t::tree() / "wt";
  EXPECT_EQ(node_id_from_worktree(wt.string()), std::nullopt);  // no target state
  // Indentation, blanks after the colon, quotes and CRLF are accepted. The second file has two
  // matching lines and the first wins, so "later" is not returned.
  const std::vector<std::pair<std::string, std::optional<std::string>>> files = {
      {"# target\n   graph_node_id:   \"None\"\nother\n", std::nullopt},
      {"title: x\r\n  graph_node_id: 'Jiv-7f'\r\ngraph_node_id: later\n", "Jiv-7f"},
      {"no line here\n", std::nullopt},
  };
  for (const auto& [body, want] : files) {
    t::write_file(wt / ".jiv/target-state.md", body);
    EXPECT_EQ(node_id_from_worktree(wt.string()), want) << body;
  }
}

// Runs `body` with the current directory inside the test tree.
template <class F>
void in_dir(const fs::path& dir, F&& body) {
  fs::create_directories(dir);
  // The current directory belongs to the whole process, so it is put back for the tests that
  // follow.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

// Sessions come from the list first and from session_id when the list is empty or absent:
// "ignored" is dropped, s3 is taken, and n-3 gives nothing. s1 stands under n-1 and again under
// n-4, where the later entry wins. Blank ids, the number 7, a quoted null node and an entry that
// is no object are passed over.
TEST(LedgerNodes, SessionsThenSessionIdFallback) {
  in_dir(t::tree() / "repo", [] {
    t::write_file(jiv::paths::ledger_path(fs::current_path()), R"({"entries":[
      {"graph_node_id":"n-1","sessions":["s1","","s2"],"session_id":"ignored"},
      {"graph_node_id":"n-2","sessions":[],"session_id":"s3"},
      {"graph_node_id":"n-3","sessions":[]},
      {"graph_node_id":" 'null' ","session_id":"s4"},
      {"graph_node_id":"n-4","session_id":["s5",7,"s1"]},
      "not an object"]})");
    auto map = ledger_nodes_map();
    const std::map<std::string, std::string> want = {{"s1", "n-4"}, {"s2", "n-1"}, {"s3", "n-2"}, {"s5", "n-4"}};
    EXPECT_EQ(map, want);
    t::write_file(jiv::paths::ledger_path(fs::current_path()), "{broken");
    EXPECT_TRUE(ledger_nodes_map().empty());
  });
}

// Registry and roster overlap in c1, so the test sees a merged row, rows known to one side and
// rows that cannot be measured. A null sessionId is not rescued by the session_id beside it; with
// the agent that has neither it makes the "2 row(s)" note.
TEST(FleetRows, MergesRegistryAndRosterWithTheirNotes) {
  Fleetside side(R"({"agents":[
    {"sessionId":"c1","state":"Busy","cwd":"/roster-cwd","name":"from-roster"},
    {"sessionId":"v1","state":"idle","name":"vendor"},
    {"sessionId":null,"session_id":"x","state":"idle","name":"nullid"},
    {"state":"working"}]})");
  // A linked worktree (".git" a file) gives its target state's node.
  const fs::path wt = t::tree() / "linked";
  t::write_file(wt / ".git", "gitdir: /elsewhere\n");
  t::write_file(wt / ".jiv/target-state.md", "graph_node_id: n-wt\n");
  write_registry(Json::array({
      agent_row("alpha", "claude", "busy", {{"harness_session_id", "c1"}, {"node", "n-reg"},
                                             {"stop", {{"by", "stop-verb"}, {"at", "2026-01-01T00:00:00Z"}}}}),
      agent_row("beta", "claude", "idle", {{"cc_session_id", "c0"}, {"cwd", wt.string()}}),
      agent_row("nosid", "claude", "idle"),
      agent_row("cx", "codex", "busy",
                {{"session_id", "k1"}, {"node", "n-k"}, {"pid", 77}, {"pid_start_time", 5},
                 {"mux", {{"session", "m"}, {"pane_id", 3}}}}),
      agent_row("gone", "codex", "exited", {{"session_id", "k9"}, {"node", "n-x"}}),
      agent_row("bare", "", "live", {{"harness_session_id", "h1"}}),
      agent_row("nosid2", "opencode", "busy", {{"node", "n-o"}}),
  }));
  auto fleet = fleet_rows();
  std::vector<std::string> sessions;
  for (const auto& r : fleet.rows) sessions.push_back(r.session);
  // c0 is absent from the listing and comes first, c1 and v1 follow in listing order, then k1 and
  // h1. The exited k9 yields neither row nor note, and the checks below index rows by this order.
  EXPECT_EQ(sessions, (std::vector<std::string>{"c0", "c1", "v1", "k1", "h1"}));
  const auto& beta = fleet.rows[0];
  EXPECT_EQ(beta.node, "n-wt");
  EXPECT_EQ(beta.state, "idle");
  const auto& alpha = fleet.rows[1];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.node, "n-reg");
  EXPECT_EQ(alpha.state, "working");  // the roster's state and cwd
  EXPECT_EQ(alpha.cwd, "/roster-cwd");
  EXPECT_EQ(alpha.stopped_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(fleet.rows[2].name, "vendor");
  EXPECT_EQ(fleet.rows[2].node, std::nullopt);
  const auto& cx = fleet.rows[3];
  EXPECT_EQ(cx.name, "cx");
  EXPECT_EQ(cx.harness, "codex");
  EXPECT_EQ(cx.pid, 77);
  EXPECT_EQ(cx.pid_start_time, 5u);
  ASSERT_TRUE(cx.mux);
  EXPECT_EQ(*cx.mux, (std::pair<std::string, std::uint64_t>{"m", 3}));
  EXPECT_EQ(fleet.rows[4].harness, "claude");  // a row without a harness
  const std::vector<std::string> notes = {
      "roster advisory: unmeasurable-row: harness=claude name=nosid (no session id)",
      "roster advisory: vendor-only row: session v1 is listed by claude agents but absent from the jiv registry",
      "roster advisory: unmeasurable-row: harness=opencode node=n-o name=nosid2",
      "2 row(s) carried no session id, unmeasurable, skipped",
  };
  // The comparison covers order too. The note for nosid names no node, the one for nosid2 names
  // n-o, which lets read_roster attach that name to a node.
  EXPECT_EQ(fleet.notes, notes);
}

// The two listings fail in different ways. An object without agents leaves the registry rows
// usable, while a list holding a non-object entry makes the whole roster unmeasurable.
TEST(FleetRows, AFailingListingFallsBackToTheRegistry) {
  for (std::optional<std::string> listing : {std::optional<std::string>("{\"nope\":1}"), std::optional<std::string>("[3]")}) {
    Fleetside side(listing);
    write_registry(Json::array({agent_row("alpha", "claude", "busy", {{"harness_session_id", "c1"}, {"node", "n-1"}})}));
    auto reading = read_roster();
    if (*listing == "[3]") {
      // A row that is not an object is out of sight: the reading fails whole.
      EXPECT_FALSE(reading.measurable);
      EXPECT_EQ(reading.error, "claude agents --json row 0 is not an object; skipped");
      EXPECT_TRUE(reading.by_session.empty());
    } else {
      EXPECT_TRUE(reading.measurable) << reading.error;
      ASSERT_EQ(reading.by_node.count("n-1"), 1u);
      EXPECT_EQ(reading.by_node.at("n-1")[0].name, "alpha");
    }
  }
}

TEST(RosterReading, NoteClasses) {
  // Two rows share session s1 on different nodes: by_session ends with the later one, by_node
  // keeps each under its own node.
  FleetRow a = claude_row("s1"), b = claude_row("s1"), c = claude_row("s2");
  a.node = "n-1";
  b.node = "n-2";
  b.name = "later";
  // Among the notes, one has no node and leaves no entry, "two words" is cut to "two", and an
  // empty name turns into "unknown". The fallback and vendor-only notes do not count as errors.
  Fleet ok{{a, b, c},
           {"roster advisory: unmeasurable-row: harness=claude name=x (no session id)",
            "roster advisory: unmeasurable-row: harness=claude node=n-1 name=two words",
            "roster advisory: unmeasurable-row: harness=codex node=n-3 name=",
            "claude agents --json failed to start (no); live_status unavailable, falling back to registry-only view",
            "claude agents --json exited non-zero; stderr: ''; falling back to registry-only view",
            "roster advisory: vendor-only row: session v"}};
  auto reading = read_roster(ok);
  EXPECT_TRUE(reading.measurable);
  EXPECT_EQ(reading.error, "");
  const std::map<std::string, std::vector<std::string>> unmeasurable = {{"n-1", {"two"}}, {"n-3", {"unknown"}}};
  EXPECT_EQ(reading.unmeasurable, unmeasurable);
  EXPECT_EQ(reading.by_session.at("s1").name, "later");
  EXPECT_EQ(reading.by_node.at("n-1").size(), 1u);
  EXPECT_EQ(reading.by_node.at("n-2").size(), 1u);
  EXPECT_EQ(reading.by_node.count("n-3"), 0u);

  Fleet bad = ok;
  // Either of these two notes would make the roster unmeasurable; the first is reported. The maps
  // must be empty although the same rows were given.
  bad.notes.push_back("1 row(s) carried no session id, unmeasurable, skipped");
  bad.notes.push_back("2 non-claude row(s) carried no session id, unmeasurable, skipped");
  auto failed = read_roster(bad);
  EXPECT_FALSE(failed.measurable);
  EXPECT_EQ(failed.error, "1 row(s) carried no session id, unmeasurable, skipped");
  EXPECT_TRUE(failed.by_node.empty());
  EXPECT_TRUE(failed.by_session.empty());
  EXPECT_TRUE(failed.unmeasurable.empty());
}

TEST(TailFacts, ReadsTheLastWindowOnly) {
  const fs::path p = t::tree() / "t.jsonl";
  // 300,000 bytes whose last 256 KiB hold no line feed: no timestamp survives.
  std::string head = Json{{"timestamp", "2026-01-01T00:00:00Z"}, {"message", {{"role", "user"}, {"content", "hi"}}}}.dump();
  // The filler brings the file to 300,000 bytes, so the window starts at byte 37,856, past the
  // stamped line and inside a run of x with no line feed.
  t::write_file(p, head + "\n" + std::string(300'000 - head.size() - 1, 'x'));
  auto facts = tail_facts(p.string());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->last_timestamp, std::nullopt);
  EXPECT_EQ(facts->last_role, std::nullopt);

  // The rollout form, text lists, a line's own text, unparsable lines and stamps.
  std::string body;
  body += std::string(270'000, 'y') + "\n";  // the partial first line of the window
  body += R"({"type":"response_item","timestamp":"2026-01-02T00:00:00.500Z","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"  a \n b "},{"type":"image","text":"no"},{"type":"input_text","text":"c"}]}})" "\r\n";
  body += "not json\n";
  // A later line with an unparsable stamp, an empty content list and its own text: it takes over
  // role and text but leaves the time of the rollout line in place.
  body += R"({"timestamp":"garbage","message":{"role":"user","content":[]},"text":" own  text "})" "\n";
  t::write_file(p, body);
  facts = tail_facts(p.string());
  ASSERT_TRUE(facts);
  ASSERT_TRUE(facts->last_timestamp);
  EXPECT_DOUBLE_EQ(*facts->last_timestamp, 1767312000.5);
  EXPECT_EQ(facts->last_role, "user");
  EXPECT_EQ(facts->last_text, "own text");

  // A single unstamped line without a final line feed, small enough to be read from byte 0. Its
  // two texts, "a b" once collapsed and "c", are joined by a blank.
  body = R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"  a \n b "},{"type":"input_text","text":"c"}]}})";
  t::write_file(p, body);
  EXPECT_EQ(tail_facts(p.string())->last_text, "a b c");
  EXPECT_EQ(tail_facts((t::tree() / "missing").string()), std::nullopt);
}

TEST(WorkerReachability, EvidenceAndTheFreshWindow) {
  Fleetside side;
  const auto self = static_cast<std::int32_t>(::getpid());
  // This process serves as a worker that is surely alive, and its real start time tells an
  // untouched pid from a reused one.
  const auto self_start = *jiv::process_proof::process_start_time(static_cast<std::uint32_t>(self));
  struct Case {
    const char* name;
    std::optional<double> age;  ///< transcript's last line, seconds before now; none: no transcript
    std::string text;
    std::string state;
    std::optional<std::int32_t> pid;
    std::optional<std::uint64_t> start;
    std::optional<std::string> stopped_at;
    bool empty_cwd;
    Reachability want;
  };
  const std::int32_t dead = dead_pid();
  // Several cases come in pairs around a rule: 1200 against 1201 seconds for the fresh window, a
  // stop at the last stamp against one ten seconds before it, the true start time against one 60
  // seconds later. A dead pid without a start time proves nothing, while pid 1 counts as dead with
  // no lookup.
  const std::vector<Case> cases = {
      {"fresh", 10, "on it", "idle", {}, {}, {}, false, Reachability::Reachable},
      {"dead pid, 1200 s", 1200, "on it", "idle", dead, 1, {}, false, Reachability::Reachable},
      {"dead pid, 1201 s", 1201, "on it", "idle", dead, 1, {}, false, Reachability::Unreachable},
      {"old, no evidence", 5000, "on it", "idle", {}, {}, {}, false, Reachability::Unknown},
      {"old and finished", 5000, "on it", "exited", {}, {}, {}, false, Reachability::Unreachable},
      {"promise", 10, "all set <promise>DONE</promise>", "working", {}, {}, {}, false, Reachability::Unknown},
      {"stop at last stamp", 10, "on it", "working", {}, {}, stamp(kNow - 10), false, Reachability::Unreachable},
      {"stop before last stamp", 10, "on it", "working", {}, {}, stamp(kNow - 20), false, Reachability::Reachable},
      {"live pid, own start, old", 5000, "on it", "idle", self, self_start, {}, false, Reachability::Unknown},
      {"reused pid, old", 5000, "on it", "idle", self, self_start + 60'000'000, {}, false,
       Reachability::Unreachable},
      {"pid 1", 5000, "on it", "idle", 1, 1, {}, false, Reachability::Unreachable},
      {"pid without start time", 5000, "on it", "idle", dead, {}, {}, false, Reachability::Unknown},
      {"no transcript, working", {}, "", "working", {}, {}, {}, false, Reachability::Reachable},
      {"no transcript, done", {}, "", "done", {}, {}, {}, false, Reachability::Unreachable},
      {"no transcript, blocked", {}, "", "blocked", {}, {}, {}, false, Reachability::Unknown},
      {"no transcript, dead", {}, "", "working", dead, 1, {}, false, Reachability::Unreachable},
      {"empty cwd: by state alone", 10, "on it", "blocked", {}, {}, {}, true, Reachability::Unknown},
  };
  int n = 0;
  for (const auto& c : cases) {
    FleetRow row = claude_row("sess-" + std::to_string(n++), c.state);
    if (c.age) claude_transcript(row.session, kNow - *c.age, c.text);
    row.pid = c.pid;
    row.pid_start_time = c.start;
    row.stopped_at = c.stopped_at;
    // The transcript written above is ten seconds old, yet without a cwd it is not looked up and
    // the state "blocked" decides.
    if (c.empty_cwd) row.cwd.clear();
    auto listing = jiv::claude_transcript_paths::store_listing(t::tree() / "claude/projects");
    EXPECT_EQ(reachability_word(worker_reachability(row, listing, kNow)), reachability_word(c.want)) << c.name;
  }
  // A transcript written after the listing was taken is found by a fresh listing.
  FleetRow late = claude_row("late", "idle");
  // Order matters: listing first, transcript second, so the lookup misses and has to list again.
  auto listing = jiv::claude_transcript_paths::store_listing(t::tree() / "claude/projects");
  claude_transcript("late", kNow - 5);
  EXPECT_EQ(worker_reachability(late, listing, kNow), Reachability::Reachable);
}

// Codex rows are looked up by session id in the rollout store, not in the Claude listing, so the
// listing argument can be empty.
TEST(WorkerReachability, CodexRolloutIsTheTranscript) {
  Fleetside side;
  FleetRow row = claude_row("019a0000-0000-7000-8000-00000000abcd", "idle");
  row.harness = "codex";
  EXPECT_EQ(worker_reachability(row, {}, kNow), Reachability::Unknown);  // no rollout: by state
  Json line{{"timestamp", stamp(kNow - 30)},
            {"type", "response_item"},
            {"payload", {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", "ok"}}})}}}};
  t::write_file(t::tree() / ("codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + row.session + ".jsonl"),
                line.dump() + "\n");
  EXPECT_EQ(worker_reachability(row, {}, kNow), Reachability::Reachable);
}

TEST(Admit, LabelsOnceAndNeverEmpty) {
  std::vector<std::string> labels;
  admit(labels, "ada", Reachability::Reachable);
  admit(labels, "ada", Reachability::Reachable);
  admit(labels, "bo", Reachability::Unknown);
  admit(labels, "", Reachability::Reachable);
  EXPECT_EQ(labels, (std::vector<std::string>{"ada", "bo (unmeasurable: no positive liveness evidence)"}));
}

TEST(OpenPhaseRow, Rules) {
  struct Case {
    Json row;
    bool open;
  };
  // The base row has no ended_at and is open; the other cases change one key of a copy, so a
  // failure points to one rule.
  Json base = session("s", "implement");
  auto with = [&](const char* k, Json v) {
    Json r = base;
    r[k] = std::move(v);
    return r;
  };
  Json no_harness = base;
  no_harness.erase("harness");
  // An empty ended_at closes the row as a date does; "Implement" fails because the phase is
  // compared with its case; the number 5 fails as a start because a string is required.
  const std::vector<Case> cases = {
      {base, true},
      {with("ended_at", nullptr), true},
      {with("ended_at", ""), false},
      {with("ended_at", "2026-01-01T00:00:00Z"), false},
      {with("harness", "  "), false},
      {with("started_at", 5), false},
      {no_harness, false},
      {with("phase", "Implement"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_open_phase_row(c.row, "implement"), c.open) << c.row.dump();
}

// Runs the whole path at once: the roster's one agent has no session id and is tied to n-3 through
// the node id in its worktree, while four registry workers have transcripts that are 30 seconds
// old.
TEST(LiveWorked, SessionAttributionAndUnmeasuredPasses) {
  Fleetside side(R"({"agents":[{"state":"working","cwd":")" + (t::tree() / "linked").string() +
                 R"(","name":"anon"}]})");
  t::write_file(t::tree() / "linked/.git", "gitdir: x\n");
  t::write_file(t::tree() / "linked/.jiv/target-state.md", "graph_node_id: n-3\n");
  write_registry(Json::array({
      agent_row("ada", "claude", "busy", {{"harness_session_id", "s-ada"}, {"node", "n-1"}}),
      agent_row("bo", "claude", "idle", {{"harness_session_id", "s-bo"}, {"node", "n-1"}}),
      agent_row("cy", "claude", "idle", {{"harness_session_id", "s-cy"}, {"node", "n-2"}}),
      agent_row("dee", "claude", "idle", {{"harness_session_id", "s-dee"}}),
  }));
  for (const char* s : {"s-ada", "s-cy", "s-dee"}) claude_transcript(s, kNow - 30);
  // bo is just as fresh as the others but ends on a promise, so it is Unknown and gets the note.
  claude_transcript("s-bo", kNow - 30, "done <promise>DONE</promise>");
  const std::vector<Json> rows = {
      node("n-0", "done", Json::array({session("s-ada", "implement")})),
      // ada through both passes is listed once; bo only with the unknown note.
      node("n-1", "in_progress", Json::array({session("s-ada", "implement"), session("s-ada", "ship")})),
      // cy's only session row here ended: its attribution to n-2 is skipped.
      node("n-2", "ready", Json::array({session("s-cy", "review", "2026-01-01T01:00:00Z", true),
                                        session("s-cy", "ship")})),
      // dee is tied only by the open session row; the roster agent without a session by its worktree.
      node("n-3", "ready", Json::array({session("s-dee", "implement", nullptr, true)})),
      node("n-4", "ready"),
      Json{{"id", 5}, {"status", "ready"}},
  };
  auto worked = live_worked_node_ids(rows, kNow);
  ASSERT_TRUE(worked) << worked.error();
  // n-0 is closed, n-2's worker has ended there, n-4 has none, and the row with a numeric id is
  // skipped, which leaves n-1 and n-3 in input order.
  ASSERT_EQ(worked->size(), 2u);
  EXPECT_EQ((*worked)[0], (WorkedNode{"n-1", {"ada", "bo (unmeasurable: no positive liveness evidence)"}}));
  EXPECT_EQ((*worked)[1].id, "n-3");
  EXPECT_EQ((*worked)[1].labels, (std::vector<std::string>{"dee", "anon (unmeasurable: no harness session id)"}));

  // An open row of another phase keeps a session open on the node.
  const std::vector<Json> reopened = {
      node("n-2", "ready", Json::array({session("s-cy", "review", "2026-01-01T01:00:00Z", true),
                                        session("s-cy", "implement")}))};
  auto again = live_worked_node_ids(reopened, kNow);
  ASSERT_TRUE(again);
  // cy's open implement row outweighs the ended review row, and the session and attribution passes
  // yield the same label once.
  EXPECT_EQ(*again, (WorkedList{{"n-2", {"cy"}}}));

  // Attribution alone counts here: cy appears whatever its session rows on n-2 say, bo is left out
  // as Unknown, and dee has no node.
  auto reachable = reachable_workers_by_node(kNow);
  ASSERT_TRUE(reachable) << reachable.error();
  const std::map<std::string, std::vector<std::string>> by_node = {{"n-1", {"ada"}}, {"n-2", {"cy"}}};
  EXPECT_EQ(*reachable, by_node);
}

// Closed rows return an empty list without reading the roster, so a roster that would fail goes
// unnoticed until one open row is given.
TEST(LiveWorked, ARosterOutOfSightFailsButClosedRowsNeverReadIt) {
  Fleetside side(R"({"agents":[7]})");
  const std::vector<Json> closed = {node("n-1", "done"), node("n-2", "superseded")};
  auto none = live_worked_node_ids(closed, kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The absent call log shows that the fake claude was not run.
  EXPECT_FALSE(fs::exists(t::tree() / "fake/calls.jsonl"));
  EXPECT_TRUE(live_worked_node_ids({}, kNow).has_value());

  auto failed = live_worked_node_ids({node("n-1", "ready")}, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "claude agents --json row 0 is not an object; skipped");
  auto by_node = reachable_workers_by_node(kNow);
  ASSERT_FALSE(by_node);
  EXPECT_EQ(by_node.error(), failed.error());
}

// The pane list answered by the fake jiv holds pane 3 alone, so pane 3 is alive and pane 9 is
// gone. With a transcript 5000 seconds old the first is Unknown and the second Unreachable.
TEST(WorkerReachability, AGonePaneIsDeathEvidence) {
  Fleetside side;
  t::EnvScope jiv({{"JIV_BIN", t::fake_bin("jiv").string()}});
  t::write_file(t::tree() / "fake/answers/mux-pane-ls-m", R"([{"pane_id":3,"session":"m"}])");
  for (auto [pane, want] : {std::pair{std::uint64_t{3}, Reachability::Unknown}, std::pair{std::uint64_t{9}, Reachability::Unreachable}}) {
    FleetRow row = claude_row("pane-" + std::to_string(pane), "idle");
    row.mux = std::make_pair(std::string("m"), pane);
    claude_transcript(row.session, kNow - 5000);
    auto listing = jiv::claude_transcript_paths::store_listing(t::tree() / "claude/projects");
    EXPECT_EQ(worker_reachability(row, listing, kNow), want) << pane;
    // Fresh activity outweighs the gone pane.
    claude_transcript(row.session, kNow - 60);
    // The rewritten transcript keeps its path, so the earlier listing still finds it.
    EXPECT_EQ(worker_reachability(row, listing, kNow), Reachability::Reachable) << pane;
  }
}
