/*
 * Checks whole passes of `run_over` against a made-up world. `World` holds the rows, claims, child
 * answers and clock, builds the seams over them and records the child calls and accepted events,
 * while transcripts and episodes are real files in a test directory. A test adds rows, changes
 * fields, calls `pass` and compares the calls, events and saved episode. Passes on one `World`
 * share its episode files, so moving `now` forward between them climbs the ladder. Two tables
 * cover which rows are watched and when a worker counts as gone; the other tests follow nudges,
 * resumes, escalation and failures.
 */
#include "arms/codex_watch/quiet_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::codex_watch::quiet {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using C = claims::ClaimState;

// `add_row` dates the first transcript line at this time, so offsets from it are seconds of quiet:
// 900 is 15 minutes, 1800 is 30 and 2700 is 45.
constexpr std::int64_t kT0 = 1'800'000'000;  // 2027-01-15T08:00:00Z
// Must name the same instant as `kT0`, since transcripts carry this text while the expected
// markers carry the number.
const std::string kT0Text = "2027-01-15T08:00:00Z";

// The prefix has 35 characters, so a one-digit `i` completes the 36 of a UUID. With 10 the id
// would be one too long.
std::string sid(int i) { return "0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5" + std::to_string(i); }

// Binary mode gives the bytes as stored, which the check for an untouched bad episode relies on.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A pass's world: rows with their transcripts, claims and children, every
// child call and every event recorded.
struct World {
  fs::path root;
  Inputs in;
  // 15 minutes after the first transcript line, when the first nudge is due, so a first pass acts
  // without moving the clock.
  std::int64_t now = kT0 + 900;
  std::map<std::string, std::pair<C, std::optional<claims::ClaimRecord>>> claims;
  bool down = false;
  // Empty by default, so a codex row outside a pane counts as gone unless the test fills the set.
  Result<std::set<std::string>, std::string> loaded = std::set<std::string>{};
  std::set<std::int64_t> dead_pids;
  std::optional<std::string> owner = "team-a";
  Result<std::string, std::string> salvaged = std::string("salvaged refs/heads/recovery/x at abc; original index and worktree preserved");
  std::map<std::string, burn_watch::CommandResult> answers;  // by the third word
  std::optional<std::string> refuse_emit;                    // an event type whose emit fails
  std::vector<std::vector<std::string>> calls;
  std::vector<std::pair<std::string, Json>> events;
  // These counts show when a question was not asked at all, which the outcome of a pass could not
  // tell.
  int down_asks = 0, loaded_reads = 0, salvages = 0;

  explicit World(const std::string& name) : root(tree() / name) {
    in.episodes = root / "quiet-recovery";
    fs::create_directories(in.episodes);
    // The three fields are output, error text and exit status. This answer counts as handed over,
    // so nudges and help mails succeed unless a test replaces it.
    answers["mail"] = {"delivered (hosted)\n", "", 0};
    answers["resume"] = {"", "", 0};
  }

  // The reference points into `in.rows`, so the next `add_row` may leave it dangling; finish with
  // one row before adding another. The row starts as a busy claude worker with no pid and no pane,
  // so nothing marks it as gone.
  state::RegistryEntry& add_row(int i, const std::string& node = "n-1", bool transcript = true) {
    state::RegistryEntry r;
    r.name = "w" + std::to_string(i);
    r.cwd = (root / ("wt" + std::to_string(i))).string();
    // `restore` refuses a worktree that is not a directory, so the row gets a real one.
    fs::create_directories(r.cwd);
    r.harness = "claude";
    r.harness_session_id = sid(i);
    r.node = node;
    r.status = state::AgentStatus::Busy;
    if (transcript) {
      const fs::path t = root / ("t" + std::to_string(i) + ".jsonl");
      write_file(t, R"({"timestamp":")" + kT0Text + R"(","type":"assistant"})" "\n");
      r.transcript_path = t.string();
    }
    in.rows.push_back(r);
    // A live claim of the row's own is what makes it eligible for a nudge. A second row on the
    // same node would replace this claim.
    claims["node:" + node] = own_claim(sid(i));
    // Rows that share a node add it to the backlog only once.
    if (std::none_of(in.nodes.begin(), in.nodes.end(), [&](const Json& n) { return n["id"] == node; }))
      in.nodes.push_back({{"id", node}, {"status", "in_progress"}, {"merge_status", nullptr}});
    return in.rows.back();
  }
  // Sets only the holder, so ownership has to be recognised by the `target-session:` form and not
  // by the session id.
  static std::pair<C, std::optional<claims::ClaimRecord>> own_claim(const std::string& s, C state = C::Live) {
    claims::ClaimRecord rec;
    rec.holder = "target-session:" + s;
    return {state, rec};
  }
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // next pass reads the transcript.
  void append(const state::RegistryEntry& r, const std::string& line) {
    std::ofstream(*r.transcript_path, std::ios::app) << line << "\n";
  }

  // The lambdas hold `this` and read the fields when called, so a test can change `now`, `answers`
  // or `owner` between passes. The `World` must outlive the seams and stay where it is.
  Seams seams() {
    Seams s;
    s.now_s = [this] { return now; };
    s.claim = [this](const std::string& key) {
      auto it = claims.find(key);
      // A key with no entry counts as a free claim, which is why clearing the map stands for a
      // node that nobody holds.
      return it == claims.end() ? std::pair<C, std::optional<claims::ClaimRecord>>{C::Free, std::nullopt} : it->second;
    };
    s.transcript = [](const state::RegistryEntry& r) -> std::optional<fs::path> {
      if (r.transcript_path) return fs::path(*r.transcript_path);
      return std::nullopt;
    };
    s.app_server_down = [this] {
      ++down_asks;
      return down;
    };
    s.loaded_ids = [this] {
      ++loaded_reads;
      return loaded;
    };
    s.pid_gone = [this](std::int64_t pid) { return dead_pids.contains(pid); };
    s.receipt = [](const state::RegistryEntry& r) -> Result<ResumeFacts, std::string> {
      return ResumeFacts{r.cwd, "claude --resume " + r.harness_session_id.value_or("")};
    };
    s.run = [this](const std::vector<std::string>& argv, const fs::path&) {
      calls.push_back(argv);
      // The third word tells `mail` from `resume`. The working directory is ignored, so these
      // tests do not check where a child was started.
      return answers[argv.size() > 2 ? argv[2] : ""];
    };
    s.salvage = [this](const fs::path&, const std::string&, std::int64_t) {
      ++salvages;
      return salvaged;
    };
    s.owner = [this](const state::RegistryEntry&, const std::string&) { return owner; };
    s.emit = [this](const std::string& type, const Json& data) -> Result<void, std::string> {
      // A refused event is not recorded, so `events` lists only what was accepted.
      if (refuse_emit == type) return Err(std::string("event data too large"));
      events.emplace_back(type, data);
      return {};
    };
    return s;
  }
  Result<void, std::string> pass() { return run_over(in, seams()); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& [t, d] : events) out.push_back(t);
    return out;
  }
  bool has_episode(int i) const { return fs::exists(in.episodes / (sid(i) + ".json")); }
  // Dereferences the decoded result unchecked, so it may be called only where a valid episode was
  // saved.
  Episode episode(int i) const { return *decode(read(in.episodes / (sid(i) + ".json"))); }
};

// Which rows the pass watches: a skipped row leaves no episode behind; a
// watched one is saved, and nudged only when it holds its claim live.
TEST(QuietPass, RowFiltersAsOneTable) {
  // Both the holder and the session id name someone else, so neither way of owning the claim
  // matches.
  claims::ClaimRecord other;
  other.holder = "target-session:someone-else";
  other.session_id = "someone-else";
  // Here only the session id matches, which shows that one of the two marks is enough.
  claims::ClaimRecord by_session;
  by_session.holder = "lead";
  by_session.session_id = sid(1);
  struct Case {
    const char* name;
    std::function<void(World&, state::RegistryEntry&)> set;
    bool watched;
    bool nudged;
  } cases[] = {
      {"own live claim (target-session holder): nudged at 15 min", [](World&, state::RegistryEntry&) {}, true, true},
      {"own live claim by session id: nudged", [&](World& w, state::RegistryEntry&) { w.claims["node:n-1"] = {C::Live, by_session}; },
       true, true},
      {"a live claim of another session: skipped", [&](World& w, state::RegistryEntry&) { w.claims["node:n-1"] = {C::Live, other}; },
       false, false},
      {"a suspect claim of another session: skipped",
       [&](World& w, state::RegistryEntry&) { w.claims["node:n-1"] = {C::Suspect, other}; }, false, false},
      {"a corrupted claim: skipped", [](World& w, state::RegistryEntry&) { w.claims["node:n-1"] = {C::Corrupted, std::nullopt}; },
       false, false},
      {"no claim: watched, never nudged", [](World& w, state::RegistryEntry&) { w.claims.clear(); }, true, false},
      {"a stale claim: watched, never nudged",
       [](World& w, state::RegistryEntry&) { w.claims["node:n-1"] = World::own_claim(sid(1), C::Stale); }, true, false},
      {"own suspect claim: watched, never nudged",
       [](World& w, state::RegistryEntry&) { w.claims["node:n-1"] = World::own_claim(sid(1), C::Suspect); }, true, false},
      {"node done: skipped", [](World& w, state::RegistryEntry&) { w.in.nodes[0]["status"] = "done"; }, false, false},
      {"node deferred: skipped", [](World& w, state::RegistryEntry&) { w.in.nodes[0]["status"] = "deferred"; }, false, false},
      {"node superseded: skipped", [](World& w, state::RegistryEntry&) { w.in.nodes[0]["status"] = "superseded"; }, false,
       false},
      {"node merged: skipped", [](World& w, state::RegistryEntry&) { w.in.nodes[0]["merge_status"] = "merged"; }, false, false},
      {"node unknown to the backlog: skipped", [](World& w, state::RegistryEntry&) { w.in.nodes[0]["id"] = "n-other"; }, false,
       false},
      {"no node on the row: skipped", [](World&, state::RegistryEntry& r) { r.node.reset(); }, false, false},
      {"a session id that is not UUID-shaped: skipped",
       [](World&, state::RegistryEntry& r) { r.harness_session_id = "0190A1B2-C3D4-4E5F-8A9B-0C1D2E3F4A51"; }, false, false},
      {"a current settle watch: skipped",
       [](World& w, state::RegistryEntry&) {
         watch_expiry::Evidence e;
         e.type = "loop_check_watch_idle";
         e.session_id = sid(1);
         e.time_ms = (kT0 + 100) * 1000;
         e.index = 0;
         e.event_id = "sha256:w";
         // The watch runs until `kT0` + 5000 and the pass is at `kT0` + 900, so it still holds the
         // row back.
         e.data = {{"session_id", sid(1)}, {"harness", "claude"}, {"blocker", "ci"}, {"expires_at_ms", (kT0 + 5000) * 1000}};
         w.in.evidence.push_back(e);
       },
       false, false},
      {"an expired settle watch does not hold it",
       [](World& w, state::RegistryEntry&) {
         watch_expiry::Evidence e;
         e.type = "loop_check_watch_idle";
         e.session_id = sid(1);
         e.time_ms = (kT0 + 100) * 1000;
         e.event_id = "sha256:w";
         // Expires at `kT0` + 900, which is exactly the time of the pass, so this pins the
         // boundary: a watch no longer counts at the moment it expires.
         e.data = {{"session_id", sid(1)}, {"harness", "claude"}, {"blocker", "ci"}, {"expires_at_ms", (kT0 + 900) * 1000}};
         w.in.evidence.push_back(e);
       },
       true, true},
  };
  for (const auto& c : cases) {
    // The case name becomes the directory, so no transcript or episode carries over from one case
    // to another.
    World w(c.name);
    // `set` runs on the finished default row, so a case states only how it differs from a quiet
    // worker with a live claim.
    c.set(w, w.add_row(1));
    ASSERT_TRUE(w.pass()) << c.name;
    // An episode without a nudge means that the row passed the filters but was not eligible. No
    // episode means that it was dropped before the save.
    EXPECT_EQ(w.has_episode(1), c.watched) << c.name;
    EXPECT_EQ(w.types() == std::vector<std::string>{"quiet_worker_nudge"}, c.nudged) << c.name;
    EXPECT_EQ(w.calls.size(), c.nudged ? 1u : 0u) << c.name;
  }
}

TEST(QuietPass, AtMostFourRowsAreActedOnInAPass) {
  World w("five");
  // Each row gets its own node, because on a shared one the last claim would replace the others
  // and those rows would be skipped.
  for (int i = 1; i <= 5; ++i) w.add_row(i, "n-" + std::to_string(i));
  ASSERT_TRUE(w.pass());
  // The call count shows the limit itself. The missing fifth episode shows that the loop ended
  // there, rather than going on and saving rows without acting.
  EXPECT_EQ(w.calls.size(), 4u);
  EXPECT_TRUE(w.has_episode(4));
  EXPECT_FALSE(w.has_episode(5)) << "the fifth row waits for the next pass";
}

// Whether a worker is gone, with no transcript at all: a gone worker is
// resumed, one that is not is left alone.
TEST(QuietPass, GoneDetectionAsOneTable) {
  // The two numbers are the expected app-server questions. A claude row asks none; a codex row
  // outside a pane asks whether the server is down, and reads the loaded threads only when it is
  // up.
  struct Case {
    const char* name;
    std::function<void(World&, state::RegistryEntry&)> set;
    bool gone;
    int down_asks, loaded_reads;
  } cases[] = {
      {"a live claude row", [](World&, state::RegistryEntry&) {}, false, 0, 0},
      {"status exited", [](World&, state::RegistryEntry& r) { r.status = state::AgentStatus::Exited; }, true, 0, 0},
      {"status failed", [](World&, state::RegistryEntry& r) { r.status = state::AgentStatus::Failed; }, true, 0, 0},
      {"a stopped session",
       [](World& w, state::RegistryEntry&) {
         watch_expiry::Evidence e;
         e.type = "agent_stopped";
         e.session_id = sid(1);
         w.in.evidence.push_back(e);
       },
       true, 0, 0},
      {"a dead pid",
       [](World& w, state::RegistryEntry& r) {
         r.pid = 4242;
         w.dead_pids.insert(4242);
       },
       true, 0, 0},
      {"a live pid", [](World&, state::RegistryEntry& r) { r.pid = 4243; }, false, 0, 0},
      {"a thread-lane codex row, app-server down",
       [](World& w, state::RegistryEntry& r) {
         r.harness = "codex";
         w.down = true;
       },
       true, 1, 0},
      {"a thread-lane codex row missing from the loaded threads",
       [](World&, state::RegistryEntry& r) { r.harness = "codex"; }, true, 1, 1},
      {"a thread-lane codex row still loaded",
       [](World& w, state::RegistryEntry& r) {
         r.harness = "codex";
         w.loaded = std::set<std::string>{sid(1)};
       },
       false, 1, 1},
      {"a failed loaded-thread read marks none",
       [](World& w, state::RegistryEntry& r) {
         r.harness = "codex";
         // Unlike the empty default set, which makes the thread count as missing, an error leaves
         // the question open and the row is not gone.
         w.loaded = Err(std::string("no-daemon"));
       },
       false, 1, 1},
      {"a codex row in a pane asks no app-server",
       [](World& w, state::RegistryEntry& r) {
         r.harness = "codex";
         r.mux = state::MuxRef{"main", 3};
         // Set to prove that the pane row ignores it: if the server were asked, the worker would
         // count as gone.
         w.down = true;
       },
       false, 0, 0},
      {"the legacy provider name counts when harness is empty",
       [](World& w, state::RegistryEntry& r) {
         r.harness = "";
         r.legacy_provider = "codex";
         w.down = true;
       },
       true, 1, 0},
  };
  for (const auto& c : cases) {
    World w(c.name);
    // With no transcript only the gone check can let the row through, so a resume proves that the
    // worker was judged gone.
    c.set(w, w.add_row(1, "n-1", false));
    ASSERT_TRUE(w.pass()) << c.name;
    EXPECT_EQ(w.down_asks, c.down_asks) << c.name;
    EXPECT_EQ(w.loaded_reads, c.loaded_reads) << c.name;
    if (!c.gone) {
      EXPECT_TRUE(w.calls.empty()) << c.name;
      // A worker that is not gone leaves `run_row` before the save, so not even an empty episode
      // is written.
      EXPECT_FALSE(w.has_episode(1)) << c.name;
      continue;
    }
    // The default `resume` answer has exit status 0, so the recovery event is the only one: no
    // salvage text, no help mail and no row error.
    ASSERT_EQ(w.types(), std::vector<std::string>{"quiet_worker_recovery"}) << c.name;
    EXPECT_TRUE(w.episode(1).recovered) << c.name;
    ASSERT_FALSE(w.events[0].second["reason"].get<std::string>().empty());
  }
}

TEST(QuietPass, TheHealthProbeAndLoadedReadAreAskedOncePerPass) {
  World w("once");
  // The reference is used before the next row is added. As codex rows outside a pane, all three
  // need both app-server answers.
  for (int i = 1; i <= 3; ++i) w.add_row(i, "n-" + std::to_string(i), false).harness = "codex";
  // All three threads are loaded, so no row acts and the counts below come from the checks alone.
  w.loaded = std::set<std::string>{sid(1), sid(2), sid(3)};
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.down_asks, 1);
  EXPECT_EQ(w.loaded_reads, 1);
}

// The whole ladder over passes: a first nudge, read; the second at 30 min with
// the exact resume command, read; help from the lead at 45 min.
TEST(QuietPass, TheLadderClimbsOnReadNudgesToTheLead) {
  World w("ladder");
  auto& row = w.add_row(1);
  const std::string s = sid(1);
  ASSERT_TRUE(w.pass());
  ASSERT_EQ(w.calls.size(), 1u);
  // The marker joins a fixed prefix, the session, the time of the last activity and the stage, so
  // the test can spell it out in full.
  const std::string m1 = "quiet-recovery:" + s + ":" + std::to_string(kT0) + ":1";
  EXPECT_EQ(w.calls[0], (std::vector<std::string>{"jiv", "agents", "mail", "send", "--from-name", "jiv/quiet-recovery",
                                                  "--origin", "scheduler", s,
                                                  "control: quiet 15 min on n-1, what blocks you? continue or emit "
                                                  "<help>. [" + m1 + "]"}));
  ASSERT_EQ(w.events.size(), 1u);
  // `Json` keeps insertion order, so comparing the dumps also fixes the order of the keys.
  EXPECT_EQ(w.events[0].second.dump(),
            Json({{"session_id", s}, {"node", "n-1"}, {"stage", 1}, {"marker", m1}, {"delivery", "handed"},
                  {"exit", 0}, {"receipt", "delivered (hosted)\n"}, {"error", ""}})
                .dump());
  // The worker's transcript shows the delivered text: a read receipt, no
  // resume. (A message line of a kind that is not activity, so once nothing is
  // pending it does not start a new spell either.)
  w.append(row, R"({"timestamp":"2027-01-15T08:16:00Z","type":"event_msg","payload":{"type":"user_message","message":"[)" +
                    m1 + "]\"}}");
  // `kT0` + 960 is 08:16:00, the time of the line just appended.
  w.now = kT0 + 960;
  ASSERT_TRUE(w.pass());
  ASSERT_EQ(w.events.size(), 2u);
  EXPECT_EQ(w.events[1].second.dump(),
            Json({{"session_id", s}, {"node", "n-1"}, {"stage", 1}, {"marker", m1}, {"delivery", "read"}}).dump());
  // The read is noted at 16 minutes, but nothing new is sent, as the second nudge is not due until
  // 30.
  EXPECT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.episode(1).read_stage, 1);
  w.now = kT0 + 1800;
  ASSERT_TRUE(w.pass());
  ASSERT_EQ(w.calls.size(), 2u);
  const std::string m2 = "quiet-recovery:" + s + ":" + std::to_string(kT0) + ":2";
  EXPECT_EQ(w.calls[1].back(), "control: quiet 30 min on n-1. Continue or emit <help>. Exact harness resume: claude "
                               "--resume " + s + " [" + m2 + "]");
  w.append(row, R"({"timestamp":"2027-01-15T08:31:00Z","type":"event_msg","payload":{"type":"user_message","message":"[)" +
                    m2 + "]\"}}");
  w.now = kT0 + 1860;
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.episode(1).read_stage, 2);
  w.now = kT0 + 2700;
  ASSERT_TRUE(w.pass());
  ASSERT_EQ(w.calls.size(), 3u);
  // No resume was tried on the way, so the episode holds no recovery reason and the lead gets the
  // default wording.
  EXPECT_EQ(w.calls[2], (std::vector<std::string>{
                            "jiv", "agents", "mail", "send", "--from-name", "jiv/quiet-recovery", "--origin",
                            "scheduler", "--to-lead", "team-a",
                            "control: <help class=\"stuck\" reason=\"unfinished-worker\">n-1: w1 in " + row.cwd +
                                ": worker stayed quiet after read-confirmed nudges. Review the unfinished work and take "
                                "ownership of this node.</help>"}));
  EXPECT_TRUE(w.episode(1).escalated);
  // An escalated spell rests; new activity starts it over.
  w.now = kT0 + 9000;
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.calls.size(), 3u);
  // 10:30:00 is `kT0` + 9000, equal to `now`, so the new spell starts with no quiet time and no
  // rung is due.
  w.append(row, R"({"timestamp":"2027-01-15T10:30:00Z","type":"assistant"})");
  ASSERT_TRUE(w.pass());
  // Only the activity is set, so the comparison shows that the escalation, the read stage and the
  // rest went back to their defaults.
  Episode fresh;
  fresh.activity = kT0 + 9000;
  EXPECT_EQ(w.episode(1), fresh);
}

TEST(QuietPass, AnUnreadNudgeIsAnsweredByAResumeWhoseReadIsReceipted) {
  World w("unread");
  auto& row = w.add_row(1);
  const std::string s = sid(1);
  // The word `durable` in the output makes the delivery `queued`, in spite of exit status 3 and
  // the error text.
  w.answers["mail"] = {"notice\nqueued (durable)\n", "bus slow", 3};
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.events[0].second["delivery"], "queued");
  EXPECT_EQ(w.events[0].second["exit"], 3);
  EXPECT_EQ(w.events[0].second["error"], "bus slow");
  // A minute after the nudge its marker is still missing from the transcript, so the ladder turns
  // to a resume instead of waiting for the second nudge at 30 minutes.
  w.now = kT0 + 960;
  ASSERT_TRUE(w.pass());
  ASSERT_EQ(w.calls.size(), 2u);
  const std::string mr = "quiet-recovery:" + s + ":" + std::to_string(kT0) + ":resume";
  EXPECT_EQ(w.calls[1], (std::vector<std::string>{"jiv", "agents", "resume", s, "--message",
                                                  "control: The previous worker stopped with unfinished work. "
                                                  "Continue the assigned work in this same worktree from the last "
                                                  "completed step, preserving all changes. [" + mr + "]"}));
  EXPECT_EQ(w.events[1].second.dump(),
            Json({{"session_id", s}, {"node", "n-1"}, {"reason", "resume sent; transcript read pending [" + mr + "]"}})
                .dump());
  EXPECT_EQ(w.salvages, 0);
  // The marker is found here too, although this line has another type and shape than the ones in
  // the ladder test.
  w.append(row, R"({"timestamp":"2027-01-15T08:17:00Z","type":"user","text":"[)" + mr + "]\"}");
  w.now = kT0 + 1020;
  ASSERT_TRUE(w.pass());
  // The read of a resume is journaled as a recovery event with a reason, whereas the read of a
  // nudge carries its stage and marker.
  EXPECT_EQ(w.events[2].second.dump(),
            Json({{"session_id", s},
                  {"node", "n-1"},
                  {"reason", "recipient transcript confirms recovery read [" + mr + "]"},
                  {"delivery", "read"}})
                .dump());
  EXPECT_EQ(w.episode(1).read_stage, 3);
}

TEST(QuietPass, AFailedResumeSalvagesAndAsksTheLeadInTheSamePass) {
  World w("failed-resume");
  auto& row = w.add_row(1, "n-1", false);
  row.status = state::AgentStatus::Exited;
  w.answers["resume"] = {"out", "no such session", 1};
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.salvages, 1);
  // The error from `restore` comes first, made of the output `out`, the error text and the resume
  // command. The salvage text follows after a semicolon.
  const std::string outcome = "thread resume refused: out no such session; resume: claude --resume " + sid(1) +
                              "; salvaged refs/heads/recovery/x at abc; original index and worktree preserved";
  ASSERT_EQ(w.types(), std::vector<std::string>{"quiet_worker_recovery"});
  EXPECT_EQ(w.events[0].second["reason"], outcome);
  // The two calls are the refused resume and the help mail, both made in one pass.
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_NE(w.calls[1].back().find(": " + outcome + ". Review the unfinished work"), std::string::npos);
  EXPECT_TRUE(w.episode(1).escalated);

  // A salvage refused, and no live owner: the row's error names the node.
  World v("no-owner");
  auto& r2 = v.add_row(1, "n-9", false);
  r2.status = state::AgentStatus::Exited;
  v.answers["resume"] = {"", "", 1};
  v.salvaged = Err(std::string("fatal: not a git repository"));
  v.owner = std::nullopt;
  // The pass succeeds although its only row failed, because the row's error could be journaled.
  ASSERT_TRUE(v.pass());
  ASSERT_EQ(v.types(), (std::vector<std::string>{"quiet_worker_recovery", "quiet_worker_error"}));
  EXPECT_NE(v.events[0].second["reason"].get<std::string>().find(
                "; salvage refused: fatal: not a git repository; preserve worktree " + r2.cwd),
            std::string::npos);
  EXPECT_EQ(v.events[1].second.dump(),
            Json({{"name", "w1"}, {"reason", "no live team owner resolved for node n-9"}}).dump());
  // The episode was saved before the owner was looked up, so the resume attempt is on record while
  // the escalation is not.
  EXPECT_FALSE(v.episode(1).escalated);
  EXPECT_TRUE(v.episode(1).recovered);
  // The next pass asks the lead again rather than resuming again.
  v.owner = "team-b";
  v.answers["mail"] = {"queued (durable)\n", "", 0};
  ASSERT_TRUE(v.pass());
  // Searching backwards from position 0 tests for a prefix. The space after the line break is the
  // one that `help` puts between the output and the empty error text.
  EXPECT_EQ(v.events.back().second["reason"].get<std::string>().rfind("lead delivery refused: queued (durable)\n ", 0), 0u)
      << "a help mail merely queued is refused";
  // Still 1, so the second pass went straight to the lead without another resume or salvage.
  EXPECT_EQ(v.salvages, 1);
}

TEST(QuietPass, ABadEpisodeIsAnErrorOnEveryPassAndNeverOverwritten) {
  World w("bad-episode");
  w.add_row(1);
  write_file(w.in.episodes / (sid(1) + ".json"), "{not json");
  // Loading fails before a step is decided, so each pass reports the row's error and leaves the
  // file as it is.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.types(), (std::vector<std::string>{"quiet_worker_error", "quiet_worker_error"}));
  EXPECT_EQ(w.events[0].second["name"], "w1");
  EXPECT_EQ(read(w.in.episodes / (sid(1) + ".json")), "{not json");
  EXPECT_TRUE(w.calls.empty());
  // An error event that cannot be journaled ends the pass.
  w.refuse_emit = "quiet_worker_error";
  EXPECT_FALSE(w.pass());
}

TEST(QuietPass, ARefusedNudgeEventLeavesTheEpisodeUnsavedSoTheRungIsDecidedAgain) {
  World w("refused-emit");
  w.add_row(1);
  w.refuse_emit = "quiet_worker_nudge";
  // The nudge has already gone out when its event is refused, so this pass makes one call. The
  // row's error event is of another type and gets through.
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.types(), std::vector<std::string>{"quiet_worker_error"});
  EXPECT_EQ(w.events[0].second["reason"], "event data too large");
  EXPECT_FALSE(w.has_episode(1));
  w.refuse_emit.reset();
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.calls.size(), 2u) << "the nudge is sent again";
  // With the event accepted the episode is saved, and the nudge now waits to be read.
  EXPECT_TRUE(w.episode(1).pending);
}

}  // namespace
}  // namespace jiv::codex_watch::quiet
