/*
 * Exercises the wake pass against an in-memory `World` whose defaults describe one worker that
 * should be woken, so that a test changes just the facts it is about. `World::pass` runs
 * `run_pass_over` with fake seams that record turns and child runs and append wakes to the same
 * `Inputs`, which lets a second pass see what the first one did. The tail, threshold, PR gate and
 * notice rules are also tested directly. The last tests use the live seams, the real journal
 * reader and the verb, with a fake `gh` answering for the PR status.
 */
#include "loops/wake/worker_wake.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::worker_wake {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// 2027-01-15T08:00:00.000Z in milliseconds; the fold test checks this pairing through `stamp`.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Writes times in the form that rollout lines carry, so tests can count in milliseconds before
// `kNow`.
std::string stamp(std::int64_t ms) {
  return time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(ms)));
}

// A rollout whose last turn ended at `last_ms` with a final answer `answer`.
std::string rollout_text(std::int64_t last_ms, const std::string& answer = "done for now", bool complete = true) {
  // The turn starts five seconds before its answer, so the answer's stamp is the latest in the
  // file and sets the quiet time.
  Json start = {{"timestamp", stamp(last_ms - 5000)},
                {"type", "event_msg"},
                {"payload", {{"type", "task_started"}}}};
  // With `complete` false the message goes out as commentary, not as a final answer, and the turn
  // reads as still running; a live session is then skipped with `turn_active`.
  Json reply = {{"timestamp", stamp(last_ms)},
                {"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", "assistant"},
                  {"phase", complete ? "final_answer" : "commentary"},
                  {"content", Json::array({{{"type", "output_text"}, {"text", answer}}})}}}};
  return start.dump() + "\n" + reply.dump() + "\n";
}

// The start time is the same for every session made here, so the place in the `sessions` array is
// what tells two of them apart in age.
Json open_execute(const std::string& sid) {
  return {{"phase", "execute"}, {"harness", "codex"}, {"session_id", sid}, {"started_at", "2027-01-01T00:00:00Z"}};
}

// The session id is the link between a row and its node: the pass finds the node because one of
// its `sessions` carries the row's id.
Json node_of(const std::string& id, const std::string& sid, const std::string& status = "in_progress") {
  return {{"id", id}, {"status", status}, {"sessions", Json::array({open_execute(sid)})}};
}

// Holds the inputs, the answers of the fake seams and a record of what the pass did. Left alone,
// the answers lead to a wake by `codex_turn_start`; a test overrides fields before it calls
// `pass`.
struct World {
  Inputs in;
  std::map<std::string, fs::path> rollouts;
  std::vector<std::string> held;
  // Empty means not configured, so the default threshold of 900 s applies.
  std::optional<std::int64_t> idle_secs;
  std::optional<ClaimView> claim;
  // Starts as an error, so a case that gives its node a PR without setting facts gets
  // `pr_status_unmeasured`.
  Result<Json, std::string> pr = Err(std::string("unread"));
  // A reachable session, which the pass wakes with a turn and not with a resume.
  std::optional<Liveness> probe = Liveness{"reachable", "pane"};
  // Stands for an app-server that does not answer; it matters when the probe leaves the liveness
  // open.
  Result<std::set<std::string>, std::string> loaded = Err(std::string("no-daemon"));
  Result<void, std::string> turn{};
  ChildRun resume{0, "", ""};
  // Text that `notice_delivered` accepts, so a lead counts as told unless a test changes it.
  ChildRun notice{0, "delivered (hosted)\n", ""};
  // What the pass did.
  std::vector<std::string> turns;
  std::vector<std::vector<std::string>> runs;
  int loaded_reads = 0;

  // Adds a spawned Codex row that passes the row tests and writes its rollout, whose last activity
  // is `last_ms`. The reference points into the `rows` vector, so the next row added may
  // invalidate it. The rollout is named after the session id; a second row with the same id
  // overwrites the first one's file.
  state::RegistryEntry& add_row(const std::string& name, const std::string& sid, std::int64_t last_ms) {
    state::RegistryEntry row;
    row.name = name;
    row.cwd = t::tree().string();
    row.harness = "codex";
    row.origin = "spawn";
    row.harness_session_id = sid;
    row.status = state::AgentStatus::Idle;
    row.spawned_by_session = "lead-1";
    const fs::path p = t::tree() / (sid + ".jsonl");
    t::write_file(p, rollout_text(last_ms));
    row.transcript_path = p.string();
    in.rows.push_back(row);
    return in.rows.back();
  }

  // The lambdas hold `this`, so the `World` must outlive the seams, and fields changed after this
  // call still take effect.
  Seams seams() {
    Seams s;
    s.now_ms = [] { return kNow; };
    s.held_keys = [this](const fs::path&) { return held; };
    s.idle_setting_secs = [this](const fs::path&) { return idle_secs; };
    s.claim = [this](const std::string&) -> Result<std::optional<ClaimView>, std::string> { return claim; };
    // Finds nothing, which leaves the row's own `transcript_path` as the one way to a rollout;
    // without it the row is skipped with `transcript_missing`.
    s.find_transcript = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
    s.pr_facts = [this](std::int64_t, const fs::path&) { return pr; };
    s.probe = [this](const std::string&) { return probe; };
    // Counted so that a test can tell how often a pass asks for the loaded ids.
    s.loaded_ids = [this] {
      ++loaded_reads;
      return loaded;
    };
    s.turn_start = [this](const std::string& sid, const std::string& message) {
      turns.push_back(sid + ": " + message);
      return turn;
    };
    s.run = [this](const std::vector<std::string>& argv, std::uint64_t) -> Result<ChildRun, std::string> {
      runs.push_back(argv);
      // Tells the two children apart by their third word: "jiv agents resume ..." gets the resume
      // answer, and "jiv agents mail send ..." gets the notice answer.
      return argv.size() > 2 && argv[2] == "resume" ? resume : notice;
    };
    s.append_event = [this](const Json& data) -> Result<void, std::string> {
      // Goes into the inputs in the shape of a journal line, so the next `pass` on this `World`
      // reads the wake back.
      in.journal += Json{{"type", "worker_wake"}, {"data", data}}.dump() + "\n";
      return {};
    };
    return s;
  }

  struct Run {
    Result<std::uint64_t, std::string> count;
    std::string out, err;
  };
  // Collects the count and both streams, so a test can compare the pass's lines exactly.
  Run pass(bool dry) {
    std::ostringstream out, err;
    auto r = run_pass_over(in, dry, seams(), out, err);
    return {std::move(r), out.str(), err.str()};
  }
};

// Each case spoils or alters one wakeable worker and names the single line the dry run must print.
// As the whole output is compared, a second reason or an extra line fails the case too.
TEST(WorkerWake, RowsSkippedForTheirFirstFailingTest) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::string want;  // the dry run's line for the row
  } cases[] = {
      {"no identity", [](World& w) { w.in.rows[0].harness_session_id.reset(); }, "skip identity_missing"},
      {"no node", [](World& w) { w.in.nodes.clear(); }, "skip node_missing_terminal_or_ambiguous"},
      {"done node", [](World& w) { w.in.nodes[0]["status"] = "done"; }, "skip node_missing_terminal_or_ambiguous"},
      {"two nodes name the session",
       [](World& w) { w.in.nodes.push_back(node_of("n2", "s1", "ready")); },
       "skip node_missing_terminal_or_ambiguous"},
      {"no lead", [](World& w) { w.in.rows[0].spawned_by_session.reset(); }, "skip lead_unresolved"},
      {"lead from the node",
       [](World& w) {
         // With no spawner on the row, the node's `source_session_id` serves as the lead.
         w.in.rows[0].spawned_by_session.reset();
         w.in.nodes[0]["source_session_id"] = "lead-2";
       },
       "recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)"},
      {"claim held by another",
       [](World& w) { w.claim = ClaimView{claims::ClaimState::Live, "someone", std::string("s9")}; },
       "skip claim_held_unreadable_or_worker_superseded"},
      {"claim held by the worker as target",
       [](World& w) { w.claim = ClaimView{claims::ClaimState::Suspect, "target-session:s1", std::nullopt}; },
       "recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)"},
      {"stale claim, still the newest worker",
       [](World& w) { w.claim = ClaimView{claims::ClaimState::Stale, "old", std::string("s0")}; },
       "recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)"},
      {"superseded by a newer execute row",
       [](World& w) {
         // No claim is held here, so the choice falls to the newest execute session. Both entries
         // have the same start time; "s2" counts as newer by standing later in the array.
         w.in.rows[0].node = "n1";
         w.in.nodes[0]["sessions"].push_back(open_execute("s2"));
       },
       "skip claim_held_unreadable_or_worker_superseded"},
      {"corrupted claim",
       [](World& w) { w.claim = ClaimView{claims::ClaimState::Corrupted, "", std::nullopt}; },
       "skip claim_held_unreadable_or_worker_superseded"},
      {"no transcript", [](World& w) { w.in.rows[0].transcript_path.reset(); }, "skip transcript_missing"},
      {"declared hold",
       [](World& w) { t::write_file(*w.in.rows[0].transcript_path, rollout_text(kNow - 1'000'000, "<help>stuck</help>")); },
       "skip declared_help"},
      {"hold cleared by a later user message",
       [](World& w) {
         Json user = {{"timestamp", stamp(kNow - 1'000'000)},
                      {"type", "event_msg"},
                      {"payload", {{"type", "user_message"}}}};
         t::write_file(*w.in.rows[0].transcript_path,
                       rollout_text(kNow - 1'200'000, "<help>stuck</help>") + user.dump() + "\n");
         w.probe = Liveness{"unreachable", "pane-gone"};
       },
       "recover node=n1 quiet=1000s via=resume execution=ready (dry-run)"},
      {"unparsable stamp",
       [](World& w) {
         // The line is valid JSON, so the tail is read without an error, but its stamp gives no
         // time to measure from.
         t::write_file(*w.in.rows[0].transcript_path,
                       Json{{"timestamp", "yesterday"}, {"type", "event_msg"}, {"payload", {{"type", "x"}}}}.dump() +
                           "\n");
       },
       "skip timestamp_unmeasured"},
      {"899 s under the default",
       [](World& w) { t::write_file(*w.in.rows[0].transcript_path, rollout_text(kNow - 899'000)); },
       "skip not_overdue"},
      {"900 s under the default",
       [](World& w) { t::write_file(*w.in.rows[0].transcript_path, rollout_text(kNow - 900'000)); },
       "recover node=n1 quiet=900s via=codex_turn_start execution=ready (dry-run)"},
      {"configured threshold", [](World& w) { w.idle_secs = 2000; }, "skip not_overdue"},
      {"open red settled PR",
       [](World& w) {
         // A settled red PR has failed checks to work on, so it does not hold the wake back.
         w.in.nodes[0]["status"] = "in_review";
         w.in.nodes[0]["pr_number"] = 7;
         w.pr = Json{{"pr_state", "OPEN"}, {"verdict", "red"}, {"settled", true}};
       },
       "recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)"},
      {"open green PR",
       [](World& w) {
         // A green PR holds the wake back although its node is unfinished.
         w.in.nodes[0]["status"] = "in_review";
         w.in.nodes[0]["pr_number"] = 7;
         w.pr = Json{{"pr_state", "OPEN"}, {"verdict", "green"}, {"settled", true}};
       },
       "skip green_pr_or_grant_hold pr=7"},
      {"unread PR status",
       [](World& w) {
         // The facts stay at the default error; a PR whose status is not known blocks the wake.
         w.in.nodes[0]["status"] = "in_review";
         w.in.nodes[0]["pr_number"] = 7;
       },
       "skip pr_status_unmeasured pr=7"},
      {"PR 0 is no PR",
       [](World& w) {
         // The facts are still the default error here, so the recovery shows that the gate is
         // passed over for number 0.
         w.in.nodes[0]["status"] = "in_review";
         w.in.nodes[0]["pr_number"] = 0;
       },
       "recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)"},
      {"probe unknown, not loaded",
       [](World& w) { w.probe.reset(); },
       "skip session_liveness_unmeasured"},
      {"probe unknown, loaded in the app-server",
       [](World& w) {
         // An unknown probe is not the end: a session listed among the app-server's loaded ids
         // counts as live and gets a turn.
         w.probe = Liveness{"unknown", std::nullopt};
         w.loaded = std::set<std::string>{"s1"};
       },
       "recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)"},
      {"live but mid-turn",
       [](World& w) { t::write_file(*w.in.rows[0].transcript_path, rollout_text(kNow - 1'000'000, "x", false)); },
       "skip turn_active"},
      {"live but busy", [](World& w) { w.in.rows[0].status = state::AgentStatus::Busy; }, "skip turn_active"},
      {"held keys in a dry run",
       [](World& w) { w.held = {"recovery.enabled", "autonomy.enabled"}; },
       "recover node=n1 quiet=1000s via=codex_turn_start execution=held:recovery.enabled,autonomy.enabled=false "
       "(dry-run)"},
  };
  for (const auto& c : cases) {
    // A fresh `World` per case keeps one case's change out of the next.
    World w;
    // Quiet for 1,000,000 ms, which is 1000 s and past the default of 900 s.
    w.add_row("w1", "s1", kNow - 1'000'000);
    w.in.nodes.push_back(node_of("n1", "s1"));
    c.setup(w);
    auto r = w.pass(true);
    ASSERT_TRUE(r.count) << c.name;
    EXPECT_EQ(r.out, "worker-wake w1: " + c.want + "\n") << c.name;
    // A dry run counts the rows it would wake, so a "recover" line goes with a count of 1.
    EXPECT_EQ(*r.count, c.want.starts_with("recover") ? 1u : 0u) << c.name;
    // A dry run neither starts a turn nor runs a child.
    EXPECT_TRUE(w.turns.empty() && w.runs.empty()) << c.name;
  }
}

// Rows that are not candidates leave no line at all, unlike candidates, which are reported even
// when skipped.
TEST(WorkerWake, OnlySpawnedCodexWorkersAreCandidates) {
  World w;
  // An empty harness falls back to the legacy provider, so this row is a candidate.
  w.add_row("legacy", "s1", kNow - 1'000'000).harness = "";
  w.in.rows.back().legacy_provider = "codex";
  // A harness that is set wins over the legacy provider, so "codex" below does not make this row a
  // candidate.
  w.add_row("claude", "s2", kNow - 1'000'000).harness = "claude";
  w.in.rows.back().legacy_provider = "codex";
  // A row with role level 1 is left out although it is spawned and runs Codex.
  w.add_row("lead", "s3", kNow - 1'000'000).role_level = 1;
  w.add_row("adopted", "s4", kNow - 1'000'000).origin = "adopt";
  // A missing session id does not stop the row from being a candidate; it is the first test the
  // row then fails.
  w.add_row("quiet-miss", "s5", kNow - 1'000'000).harness_session_id.reset();
  w.in.nodes.push_back(node_of("n1", "s1"));
  auto r = w.pass(true);
  EXPECT_EQ(r.out,
            "worker-wake legacy: recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)\n"
            "worker-wake quiet-miss: skip identity_missing\n");
}

// The same hold that a dry run reports as `execution=held:...` stops a real pass silently: no
// line, no turn, no child and no journal entry.
TEST(WorkerWake, HeldRowIsSkippedWithoutOutputOutsideADryRun) {
  World w;
  w.add_row("w1", "s1", kNow - 1'000'000);
  w.in.nodes.push_back(node_of("n1", "s1"));
  w.held = {"recovery.enabled"};
  auto r = w.pass(false);
  EXPECT_EQ(*r.count, 0u);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(w.turns.empty() && w.runs.empty() && w.in.journal.empty());
}

// Follows one episode to its end: the turn, the lead's notice, the journal line, and then a second
// pass that finds the line and holds back.
TEST(WorkerWake, LiveSessionGetsATurnThenTheLeadIsToldAndASecondPassWakesNothing) {
  World w;
  w.add_row("w1", "s1", kNow - 1'000'000);
  w.in.nodes.push_back(node_of("n1", "s1"));
  auto first = w.pass(false);
  ASSERT_TRUE(first.count);
  EXPECT_EQ(*first.count, 1u);
  EXPECT_EQ(w.turns, (std::vector<std::string>{
                         "s1: Automatic worker recovery: unfinished node n1 has been quiet for 1000s. Continue the "
                         "target from current evidence."}));
  // The one child is the lead's notice; a turn goes through its own seam and not through the
  // runner.
  ASSERT_EQ(w.runs.size(), 1u);
  EXPECT_EQ(w.runs[0], (std::vector<std::string>{"jiv", "agents", "mail", "send", "--from-name", "jiv-worker-wake",
                                                 "--origin", "scheduler", "lead-1",
                                                 "Worker recovery: codex_turn_start sent to w1 on n1 after 1000s idle."}));
  // Parsing the whole journal as one value works just because a single line was written.
  const Json event = Json::parse(w.in.journal);
  // These fields identify the episode for later passes. The epoch is empty because the row has no
  // pid.
  EXPECT_EQ(event["data"], (Json{{"session_id", "s1"},
                                 {"node", "n1"},
                                 {"last_activity_ms", kNow - 1'000'000},
                                 {"via", "codex_turn_start"},
                                 {"process_epoch", ""}}));
  // The rollout has not moved, so the session, its last activity and its epoch match the journal
  // line.
  auto second = w.pass(true);
  EXPECT_EQ(second.out, "worker-wake w1: skip already_woken\n");
  EXPECT_EQ(w.turns.size(), 1u);
}

// Runs with and without a pid, as the epoch comes from the row: pid 4242 with start time 77 gives
// "4242:77", and no pid gives an empty text.
TEST(WorkerWake, GoneSessionIsResumedUnderItsProcessEpoch) {
  for (bool with_pid : {true, false}) {
    World w;
    auto& row = w.add_row("w1", "s1", kNow - 1'000'000);
    if (with_pid) {
      row.pid = 4242;
      row.pid_start_time = 77;
    }
    w.in.nodes.push_back(node_of("n1", "s1"));
    w.probe = Liveness{"unreachable", "process-gone"};
    auto r = w.pass(false);
    EXPECT_EQ(*r.count, 1u);
    EXPECT_TRUE(w.turns.empty());
    // The first child is the resume itself and the second the lead's notice.
    ASSERT_EQ(w.runs.size(), 2u);
    EXPECT_EQ(w.runs[0], (std::vector<std::string>{"jiv", "agents", "resume", "s1", "--message",
                                                   "Automatic worker recovery: unfinished node n1 has been quiet for "
                                                   "1000s. Continue the target from current evidence."}));
    EXPECT_EQ(Json::parse(w.in.journal)["data"]["process_epoch"], with_pid ? "4242:77" : "");
    // A new process is a new episode of the same quiet time.
    if (with_pid) {
      // The epoch becomes "4243:77", which the journaled "4242:77" does not match, so the row is
      // woken again at the same last activity.
      w.in.rows[0].pid = 4243;
      EXPECT_EQ(*w.pass(false).count, 1u);
    }
  }
}

// Draws the line at the delivery: a worker that was not reached is neither counted nor journaled,
// while one that was reached is both, whatever becomes of the notice.
TEST(WorkerWake, FailedDeliveryIsNotCountedAndAFailedNoticeStillIs) {
  World refused;
  refused.add_row("w1", "s1", kNow - 1'000'000);
  refused.in.nodes.push_back(node_of("n1", "s1"));
  refused.probe = Liveness{"unreachable", "pane-gone"};
  // A non-zero exit is a refusal; the error line carries the status and both outputs.
  refused.resume = ChildRun{3, "out", "err"};
  auto r = refused.pass(false);
  EXPECT_EQ(*r.count, 0u);
  EXPECT_EQ(r.err, "worker-wake: w1: resume refused (3): out err\n");
  // With nothing journaled the episode stays open, and a later pass can try again.
  EXPECT_TRUE(refused.in.journal.empty());

  World noticed;
  noticed.add_row("w1", "s1", kNow - 1'000'000);
  noticed.in.nodes.push_back(node_of("n1", "s1"));
  // An exit status of 0 is not enough: "queued" does not say that the lead was told.
  noticed.notice = ChildRun{0, "queued\n", ""};
  auto n = noticed.pass(false);
  EXPECT_EQ(*n.count, 1u);
  EXPECT_EQ(n.err, "worker-wake: lead notice failed for lead-1\n");
  EXPECT_FALSE(noticed.in.journal.empty());
}

// Without a journal line nothing would stop a repeated wake, so the pass ends at once instead of
// going on to the next row.
TEST(WorkerWake, AFailedAppendEndsThePass) {
  World w;
  w.add_row("w1", "s1", kNow - 1'000'000);
  w.add_row("w2", "s2", kNow - 1'000'000);
  w.in.nodes.push_back(node_of("n1", "s1"));
  w.in.nodes.push_back(node_of("n2", "s2"));
  Seams s = w.seams();
  // Replaces one seam and keeps the recording ones, which is why the test calls `run_pass_over`
  // itself.
  s.append_event = [](const Json&) -> Result<void, std::string> { return Err(std::string("journal full")); };
  std::ostringstream out, err;
  auto r = run_pass_over(w.in, false, s, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "journal full");
  // The turn for "w1" went out before the append failed; "w2" was not reached.
  EXPECT_EQ(w.turns.size(), 1u);
}

// A dry run writes no journal, so the second row must be caught by what the pass itself remembers.
TEST(WorkerWake, TheSameEpisodeTwiceInOnePassIsADuplicate) {
  World w;
  w.add_row("w1", "s1", kNow - 1'000'000);
  // The copy keeps the session id and the transcript, so both rows describe one episode under two
  // names.
  w.in.rows.push_back(w.in.rows[0]);
  w.in.rows.back().name = "w1-again";
  w.in.nodes.push_back(node_of("n1", "s1"));
  w.probe.reset();
  w.loaded = std::set<std::string>{"s1"};
  auto r = w.pass(true);
  EXPECT_EQ(r.out,
            "worker-wake w1: recover node=n1 quiet=1000s via=codex_turn_start execution=ready (dry-run)\n"
            "worker-wake w1-again: skip duplicate_episode\n");
  // One read of the loaded ids does for the whole pass, with two rows in it.
  EXPECT_EQ(w.loaded_reads, 1);
}

// The cases show what a later line changes. An aborted turn undoes the completion but, having no
// stamp, leaves the time alone; an unreadable stamp clears `measured` and keeps the last good
// time; a help mark in the last message becomes the hold.
TEST(WorkerWakeTail, FoldsTheRolloutLines) {
  const std::string ts = "\"timestamp\":\"2027-01-15T08:00:00.000Z\"";
  struct Case {
    std::vector<std::string> lines;
    // For an error the test compares just the fact that there is one, so its text here is
    // arbitrary.
    Result<Tail, std::string> want;
  } cases[] = {
      {{"{" + ts + ",\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\",\"last_agent_message\":\"ok\"}}"},
       Tail{true, 1'800'000'000'000 - 0, std::nullopt, true}},
      {{"{" + ts + ",\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\"}}",
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"turn_aborted\"}}"},
       Tail{true, 1'800'000'000'000, std::nullopt, false}},
      {{"{" + ts + ",\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\",\"last_agent_message\":\"<help>\"}}"},
       Tail{true, 1'800'000'000'000, std::string("declared_help"), true}},
      {{"{" + ts + "}", "{\"timestamp\":\"later\"}"}, Tail{false, 1'800'000'000'000, std::nullopt, false}},
      {{"{" + ts + "}", "not json"}, Err(std::string("x"))},
  };
  for (const auto& c : cases) {
    // The views borrow from `c.lines`, which lives through the loop.
    std::vector<std::string_view> views(c.lines.begin(), c.lines.end());
    auto got = tail_of_lines(views);
    ASSERT_EQ(bool(got), bool(c.want)) << c.lines.back();
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.lines.back();
    }
  }
  EXPECT_EQ(stamp(1'800'000'000'000), "2027-01-15T08:00:00.000Z");
}

TEST(WorkerWakeTail, ReadsOnlyTheWindowAndRefusesBadBytes) {
  const fs::path p = t::tree() / "r.jsonl";
  // A first line cut by the window is dropped, not parsed.
  std::string big = "{\"pad\":\"" + std::string(kTailBytes, 'x') + "\"}\n" + rollout_text(kNow - 1000);
  // The padding alone is as long as the window, so the window begins inside the first line. That
  // broken piece would fail as JSON if it were parsed.
  t::write_file(p, big);
  auto got = tail(p);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->last_ms, kNow - 1000);
  EXPECT_TRUE(got->complete);
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the tail must be refused although the lines
  // before them are sound.
  t::write_file(p, rollout_text(kNow - 1000) + "\xff\xfe\n");
  auto bad = tail(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid rollout encoding");
  // A file that does not exist is an error, not an empty tail.
  EXPECT_FALSE(tail(t::tree() / "absent.jsonl"));
}

TEST(WorkerWakeRules, ThresholdGateAndNotice) {
  EXPECT_EQ(idle_threshold_ms(std::nullopt), 900'000);
  // Zero and negative settings count as not configured; otherwise 0 would make every row overdue.
  EXPECT_EQ(idle_threshold_ms(0), 900'000);
  EXPECT_EQ(idle_threshold_ms(-5), 900'000);
  EXPECT_EQ(idle_threshold_ms(60), 60'000);
  // About 9.2e17 seconds is 9.2e20 milliseconds, past the 64-bit limit of about 9.2e18, so there
  // is no threshold.
  EXPECT_EQ(idle_threshold_ms(std::numeric_limits<std::int64_t>::max() / 10), std::nullopt);

  struct Case {
    // The state is judged first: a closed PR is terminal even when red and settled. For an open
    // one, green holds whether or not it is settled, and red passes when settled. Red with
    // `settled` false is still pending, while red without the field is unmeasured.
    Json facts;
    std::optional<std::string> want;
  } cases[] = {
      {Json::object(), "pr_status_unmeasured"},
      {{{"pr_state", "MERGED"}}, "pr_terminal"},
      {{{"pr_state", "CLOSED"}, {"verdict", "red"}, {"settled", true}}, "pr_terminal"},
      {{{"pr_state", "OPEN"}, {"verdict", "red"}, {"settled", true}}, std::nullopt},
      {{{"pr_state", "OPEN"}, {"verdict", "green"}, {"settled", false}}, "green_pr_or_grant_hold"},
      {{{"pr_state", "OPEN"}, {"verdict", "red"}, {"settled", false}}, "ci_pending"},
      {{{"pr_state", "OPEN"}, {"verdict", "pending"}}, "ci_pending"},
      {{{"pr_state", "OPEN"}, {"verdict", "red"}}, "pr_status_unmeasured"},
      {{{"pr_state", "DRAFT"}}, "pr_status_unmeasured"},
  };
  for (const auto& c : cases) EXPECT_EQ(pr_gate(c.facts), c.want) << c.facts.dump();

  // The last line with text decides, so trailing spaces and blank lines do not matter.
  EXPECT_TRUE(notice_delivered(0, "sending\ndelivered (hosted) to lead  \n\n"));
  // "delivered" needs exit status 0 as well, while "durable" below is accepted with status 1.
  EXPECT_FALSE(notice_delivered(1, "delivered (hosted)\n"));
  EXPECT_TRUE(notice_delivered(1, "stored durable\n"));
  // "durable" on an earlier line does not count once the last line says something else.
  EXPECT_FALSE(notice_delivered(0, "durable\nqueued\n"));
}

// Takes the real append and the real reader through the same file, which the fake seams cannot
// show to agree.
TEST(WorkerWakeJournal, ALiveWakeIsReadBackAsAlreadyWoken) {
  // Two levels deep, because `read_inputs` looks for the graph from the parent of the agents home.
  // No registry or graph is written, and the read must still succeed.
  const fs::path home = t::tree() / "state" / "agents";
  fs::create_directories(home);
  const Json data = {{"session_id", "s1"},
                     {"node", "n1"},
                     {"last_activity_ms", kNow - 1'000'000},
                     {"via", "resume"},
                     {"process_epoch", "7:0"}};
  auto appended = live_seams(home).append_event(data);
  ASSERT_TRUE(appended) << appended.error();
  auto in = read_inputs(home, kNow);
  ASSERT_TRUE(in) << in.error();
  // Cuts at the first newline, since the journal text is made of lines and not one JSON value.
  const Json row = Json::parse(in->journal.substr(0, in->journal.find('\n')));
  EXPECT_EQ(row["type"], "worker_wake");
  EXPECT_EQ(row["source"], "daemon");
  EXPECT_EQ(row["data"], data);
  // Sorted keys would put `last_activity_ms` first, so this shows that the order of writing is
  // kept.
  EXPECT_EQ(row["data"].begin().key(), "session_id");
}

TEST(WorkerWakeVerb, AnythingButTheOneWordIsUsage) {
  // No word, a word too many and a wrong word: each must end with 2 before a pass starts.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--dry-run", "x"}, {"--now"}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_dry_run(args, t::tree() / "agents"), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "usage: jiv-agents worker-wake --dry-run\n");
  }
}


// The live gate reads the PR's facts through the status cache: a merged PR is
// terminal, and a checkout whose status cannot be read lets no wake through.
TEST(WorkerWakeLive, ThePrGateReadsTheStatusCache) {
  const fs::path fake = t::tree() / "fake";
  const fs::path repo = t::tree() / "repo";
  const fs::path plain = t::tree() / "plain";
  fs::create_directories(repo);
  fs::create_directories(plain);
  // The fake `gh` comes first on the path, and the status cache lies in the test's own tree, so
  // earlier answers cannot leak in.
  t::EnvScope env(std::map<std::string, std::optional<std::string>>{
      {"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"},
      {"JIV_FAKE_DIR", fake.string()},
      {"JIV_PR_STATUS_CACHE_DIR", (t::tree() / "cache").string()}});
  // The origin names the repository "o/r", which the faked API paths below must match.
  for (auto args : std::vector<std::vector<std::string>>{{"init", "-q"},
                                                         {"remote", "add", "origin", "https://github.com/o/r.git"}}) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
    ASSERT_EQ(t::run(args).exit_code, 0);
  }
  // GitHub reports a merged PR as "closed" with `merged` true; the facts must turn this into
  // "MERGED".
  t::gh_answer(fake, "api repos/o/r/pulls/5",
               R"({"number":5,"state":"closed","merged":true,"merged_at":"2026-01-01T00:00:00Z",)"
               R"("head":{"sha":"abc","ref":"feat"},"base":{"ref":"main"},"mergeable":null,)"
               R"("mergeable_state":"unknown","html_url":"u","body":"b"})");
  // The check has succeeded, yet the gate must answer `pr_terminal` and not the green hold,
  // because the state comes before the verdict.
  t::gh_answer(fake, "api repos/o/r/commits/abc/check-runs?per_page=100&page=1",
               R"({"total_count":1,"check_runs":[{"name":"test","status":"completed","conclusion":"success"}]})");
  t::gh_answer(fake, "api repos/o/r/commits/abc/status", R"({"statuses":[]})");
  t::gh_answer(fake, "api repos/o/r/actions/runs?head_sha=abc&per_page=100 --paginate --slurp", "[]");

  const Seams s = live_seams(t::tree() / "home");
  const auto merged = s.pr_facts(5, repo);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->value("pr_state", ""), "MERGED") << merged->dump();
  EXPECT_EQ(pr_gate(merged), std::optional<std::string>("pr_terminal"));
  // The directory "plain" was given no repository and no origin, so PR 5 cannot be looked up from
  // it, and the gate turns the error into a skip.
  EXPECT_EQ(pr_gate(s.pr_facts(5, plain)), std::optional<std::string>("pr_status_unmeasured"));
}

}  // namespace
}  // namespace jiv::worker_wake
