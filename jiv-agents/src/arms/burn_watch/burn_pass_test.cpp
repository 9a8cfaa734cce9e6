/*
 * Runs whole burn watch passes against real stores in a test home, with only the commands, the
 * clock and the busy answer replaced. A test writes nodes and live registry rows, says what git
 * answers in each working directory, and calls the pass once or more at rising times. It then
 * reads back the state files, the journal rows, the open fleet tasks and the commands logged. The
 * first pass over a session without a state file only stores a baseline, so a test that expects a
 * wake either runs a second pass or writes the state file itself. The last two cases leave that
 * fixture aside and check the busy lookup and the switch that turns the arm off.
 */
#include "arms/burn_watch/burn_pass.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "feed/fleet_task/fleet_task.h"
#include "graph/db/graph_meta.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "home/state_layout/state_layout.h"
#include "registry/state/update.h"
#include "spawn/gate/provider_cap.h"
#include "store/store_conn/store_conn.h"

namespace jiv::burn_watch::arm {
namespace burn_pass_testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// This is 2027-01-15T08:00:00Z, which one test writes out as a touch time to make a node look just
// touched.
constexpr std::int64_t kNow = 1'800'000'000;
// Two hours, so passes 900 s apart do not make a freshly touched node idle.
constexpr std::int64_t kIdle = 7200;
const char* const kOld = "2026-01-01T00:00:00Z";  // far more than the idle threshold before kNow

// What a checkout answers: the last commit and the commit count.
struct Checkout {
  // The commit time lies 100,000,000 s before kNow, so by time alone every default checkout counts
  // as long without a commit.
  std::string log = "abc123 1700000000\n";
  std::string count = "5\n";
};

// An agents home with a backlog, a registry and a runner that answers git as
// each checkout says and jiv as the case chooses, logging every argv.
struct World {
  // The backlog is placed beside this directory, the registry, state files and journal inside it.
  fs::path home = paths::AgentsHome::from_env().path();
  std::map<std::string, Checkout> checkouts;  // by cwd
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;  // argv, cwd
  std::vector<std::string> busy_asked;
  bool busy = false;
  // What the mail command prints decides how the wake is judged: this text counts as delivered,
  // and "queued (durable)" as not.
  std::string mail_out = "delivered (hosted)\n";
  // The first-edit note's git answers, when set.
  bool fresh_checkout = false;
  // With all thresholds at zero no note is sent, so the tests of the watch itself can expect
  // "escalation notes 0".
  BurnThresholds thresholds{0, 0, 0, 0, 0, 0};
  double spend = 1.0;

  // The lambdas hold `this`, so the World must outlive the deps and each call lands in its logs.
  // Changing `busy`, `mail_out` or a checkout between passes takes effect at once.
  PassDeps deps() {
    PassDeps d;
    d.notes.run = [this](const std::vector<std::string>& argv, const fs::path& cwd) {
      calls.emplace_back(argv, cwd.string());
      CommandResult r;
      // Matches the leading words only, so a command with further arguments, such as the mail with
      // its text, is recognised by its first four.
      auto is = [&](std::initializer_list<const char*> words) {
        return argv.size() >= words.size() && std::equal(words.begin(), words.end(), argv.begin());
      };
      auto co = checkouts.find(cwd.string());
      // A directory that no test has listed gets the default result. In a listed one, a git
      // command that is not foreseen fails with 128, as git does outside a repository.
      if (argv[0] == "git" && co != checkouts.end()) {
        if (is({"git", "log", "-1", "--format=%H %ct"})) r = {co->second.log, "", 0};
        else if (is({"git", "rev-list", "--count", "HEAD"})) r = {co->second.count, "", 0};
        else if (fresh_checkout && is({"git", "rev-parse", "--abbrev-ref", "origin/HEAD"})) r = {"origin/main\n", "", 0};
        else if (fresh_checkout && is({"git", "rev-list", "--count", "origin/main..HEAD"})) r = {"0\n", "", 0};
        else if (fresh_checkout && is({"git", "status", "--porcelain"})) r = {"", "", 0};
        else r = {"", "fatal: not answered", 128};
      } else if (is({"jiv", "agents", "mail", "send"})) {
        r = {mail_out, "", 0};
      } else if (is({"jiv", "agents", "resume"})) {
        r = {"", "", 0};
      }
      return r;
    };
    // Both answers are fixed, so the notes do not depend on anything running on the machine.
    d.notes.gh_hold_s = [](std::int64_t) { return std::int64_t{0}; };
    d.notes.build_wait_since_ms = [](const fs::path&) { return std::optional<std::int64_t>(); };
    d.busy = [this](const std::string& s) {
      busy_asked.push_back(s);
      return busy;
    };
    return d;
  }

  // Built from the parent of the home just as the pass does it; the two have to agree or the pass
  // would read another backlog.
  fs::path graph() const { return state_layout::place(home.parent_path(), "graph.json"); }

  // Replaces the whole backlog through the store's own write path, with defaults filled in first
  // because the rows built below carry only a few fields. A failed ASSERT ends this helper, not
  // the test that called it.
  void nodes(graph_store::Rows fresh) {
    graph_store::apply_defaults(fresh, false);
    graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      rows = fresh;
      return graph_store::StepAnswer::write;
    };
    auto out = graph_store::mutate_rows(graph(), std::chrono::seconds(10), std::nullopt, nullptr, step);
    ASSERT_TRUE(out) << out.error().message();
  }

  // Live rows (this test's own pid) as (session, cwd), in registry order; a
  // session named again is keyed by its `session_id` alone the second time.
  void agents(const std::vector<std::pair<std::string, std::string>>& rows) {
    auto w = state::update_registry(home / "registry.json", [&](state::Registry& r) {
      // Each call sets the full list, so a test that passes no rows gets an empty registry.
      r.agents.clear();
      int i = 0;
      for (const auto& [session, cwd] : rows) {
        state::RegistryEntry e;
        e.name = "w" + std::to_string(i++);
        e.cwd = cwd;
        e.harness = "claude";
        e.status = state::AgentStatus::Busy;
        // The rows count as live only if their process exists, and the test's own pid is sure to.
        e.pid = static_cast<std::uint32_t>(::getpid());
        // Looked up before the row is added, so the first row of a session is keyed by
        // `harness_session_id` and a second one falls back to `session_id`. Both then yield the
        // same key in the pass.
        const bool again = std::any_of(r.agents.begin(), r.agents.end(),
                                       [&](const state::RegistryEntry& o) { return o.harness_session_id == session; });
        (again ? e.session_id : e.harness_session_id) = session;
        if (again) e.log_path = "/w/" + e.name + ".log";
        r.agents.push_back(e);
      }
    });
    ASSERT_TRUE(w) << w.error().message();
  }

  // The deps are built afresh for each pass, while the logs and stores stay, so passes follow one
  // another as they would in the daemon.
  void pass(std::int64_t now = kNow) {
    const daemon::Emitter emitter{home / "events.jsonl", "daemon"};
    run_pass(home, emitter, deps(), spend, now, kIdle, t::tree() / "config", thresholds);
  }

  std::vector<Json> rows_of(const std::string& type) const {
    std::vector<Json> out;
    std::istringstream in(event_store::journal_text(home / "events.jsonl", {type}));
    for (std::string line; std::getline(in, line);) {
      // With exceptions switched off a line that is not JSON comes back as a discarded value,
      // which is no object and is skipped. Only the `data` part is returned.
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j["data"]);
    }
    return out;
  }
  // Other arms write rows of the same type, so they are told apart by the arm's name.
  std::vector<Json> ticks() const {
    std::vector<Json> out;
    for (auto& d : rows_of("control_plane_tick"))
      if (d.value("arm", "") == "burn_watch") out.push_back(d);
    return out;
  }
  // A missing file reads as empty text, so nullopt here means that there is no state file or that
  // it does not decode.
  std::optional<BurnState> state(const std::string& session) const {
    auto text = t::read_file(home / "burn-watch" / (session + ".json"));
    if (text.empty()) return std::nullopt;
    return decode_state(text);
  }
  void put_state(const std::string& name, const std::string& text) const {
    t::write_file(home / "burn-watch" / name, text);
  }
  std::vector<fleet_task::Task> open() const {
    auto tasks = fleet_task::open_tasks(provider_cap::questions_path(home));
    return tasks ? *tasks : std::vector<fleet_task::Task>{};
  }
  // The reading's own commands run in `cwd`.
  std::size_t readings_in(const std::string& cwd) const {
    // Compares the full argv, so the first-edit note's own rev-list on origin/main..HEAD is not
    // taken for a reading.
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
      return c.second == cwd && (c.first == std::vector<std::string>{"git", "log", "-1", "--format=%H %ct"} ||
                                 c.first == std::vector<std::string>{"git", "rev-list", "--count", "HEAD"});
    });
  }
};

// An entry without `ended_at` is an open phase; `open = false` adds the field and so takes the
// session out of scope.
Json session_entry(const std::string& id, const char* started = kOld, bool open = true) {
  Json s{{"phase", "execute"}, {"harness", "claude"}, {"session_id", id}, {"started_at", started}};
  if (!open) s["ended_at"] = "2026-01-02T00:00:00Z";
  return s;
}

// The default touch time is old, so a node built without one is idle from the start.
Json node(const std::string& id, Json sessions, const char* status = "in_progress", const char* touched = kOld) {
  Json n{{"id", id}, {"title", "t"}, {"status", status}, {"touched_at", touched}, {"sessions", std::move(sessions)}};
  if (std::string_view(status) == "done") n["completed_at"] = "2026-01-03T00:00:00Z";
  return n;
}

// The streak: a baseline, three wakes, one escalation to a fleet task, then
// holds; progress clears the streak and closes the task.
TEST(BurnPass, WakesThreeTimesEscalatesOnceHoldsAndProgressClosesTheTask) {
  // Nothing in the checkout changes until the last pass, so the whole streak comes from the same
  // unchanged reading.
  World w;
  w.checkouts["/w/a"] = {};
  w.nodes({node("n-1", Json::array({session_entry("aa01-7")}))});
  w.agents({{"aa01-7", "/w/a"}});

  std::vector<Json> per_pass_ticks;
  // With no state file yet there is nothing to compare with, so this pass only stores what it
  // read.
  w.pass();
  per_pass_ticks.push_back(w.ticks().back());
  ASSERT_TRUE(w.state("aa01-7"));
  EXPECT_EQ(w.state("aa01-7")->head, "abc123");
  EXPECT_EQ(w.state("aa01-7")->commits, 5u);
  EXPECT_EQ(w.state("aa01-7")->last_commit_at, 1'700'000'000);
  EXPECT_EQ(w.state("aa01-7")->cost_usd, 0.0) << "no telemetry and no ledger: the ledger's 0";
  EXPECT_TRUE(w.rows_of("burn_watch_wake").empty()) << "a baseline wakes nobody";

  // Passes 1 to 3 each send a wake, pass 4 escalates and pass 5 holds.
  for (int i = 1; i <= 5; ++i) {
    w.pass(kNow + 900 * i);
    per_pass_ticks.push_back(w.ticks().back());
  }
  const auto wakes = w.rows_of("burn_watch_wake");
  ASSERT_EQ(wakes.size(), 3u);
  // The first wake falls at kNow + 900. The node's touch lies 32,775,300 s back, which is 9104
  // whole hours, and the commit 100,000,900 s, which is 27778; the remainders are dropped.
  const std::string reason = "node untouched " + std::to_string((kNow + 900 - 1767225600) / 3600) +
                             "h with no new commit in " + std::to_string((kNow + 900 - 1'700'000'000) / 3600) + "h";
  // Comparing the dumps also pins the order of the keys, which the ordered JSON type keeps.
  EXPECT_EQ(wakes[0].dump(), Json({{"session_id", "aa01-7"}, {"node", "n-1"}, {"attempts", 1}, {"delivered", true},
                                   {"via", "mail"}, {"reason", reason}})
                                 .dump());
  EXPECT_EQ(wakes[2]["attempts"], 3);
  // The first jiv command logged is the mail of the first wake, so the reason worked out above
  // must appear in it word for word.
  const auto mail = std::find_if(w.calls.begin(), w.calls.end(), [](const auto& c) { return c.first[0] == "jiv"; });
  ASSERT_NE(mail, w.calls.end());
  EXPECT_EQ(mail->first, (std::vector<std::string>{"jiv", "agents", "mail", "send", "--from-name", "jiv/burn-watch",
                                                    "--origin", "scheduler", "--", "aa01-7",
                                                    std::string(kNotice) + " node n-1: " + reason +
                                                        ". Commit what the work produced, or move the node (jiv "
                                                        "backlog note) so progress is visible; a flat branch while "
                                                        "spend climbs escalates to your operator."}));
  EXPECT_EQ(w.busy_asked, (std::vector<std::string>(3, "aa01-7"))) << "asked once per wake";

  const auto escalated = w.rows_of("burn_watch_escalated");
  ASSERT_EQ(escalated.size(), 1u);
  EXPECT_EQ(escalated[0]["node"], "n-1");
  const auto tasks = w.open();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].lane, "jiv/burn-watch");
  EXPECT_EQ(tasks[0].key, "burning worker on n-1");
  EXPECT_EQ(tasks[0].cwd, "/w/a");
  EXPECT_EQ(tasks[0].run, "jiv agents resume aa01-7");
  EXPECT_EQ(tasks[0].node, "n-1");
  EXPECT_TRUE(tasks[0].text.starts_with("burn-watch: burning worker on n-1, session aa01-7: node untouched "))
      << tasks[0].text;
  EXPECT_NE(tasks[0].text.find(" across 3 wakes. Resume it with `jiv agents resume aa01-7`, stop it, or requeue the "
                               "node; the fleet task closes itself when progress lands."),
            std::string::npos)
      << tasks[0].text;

  auto st = w.state("aa01-7");
  EXPECT_EQ(st->attempts, 3u);
  EXPECT_TRUE(st->escalated);
  // The time of the third wake. The escalation one pass later does not count as a wake and leaves
  // it as it was.
  EXPECT_EQ(st->last_wake_at, kNow + 900 * 3);
  EXPECT_EQ(st->task_key, "burning worker on n-1");
  EXPECT_EQ(st->task_cwd, "/w/a");

  // The escalating pass counts as acted like a wake, the holding one as nothing done but with a
  // reason. A nullptr here is JSON null, the way a missing skip reason is written.
  std::vector<std::pair<std::uint64_t, Json>> want = {{0, nullptr}, {1, nullptr}, {1, nullptr},
                                                      {1, nullptr}, {1, nullptr}, {0, "holding"}};
  // The journal keeps one of identical rows, so the passes' rows are read
  // pass by pass.
  const auto ticks = per_pass_ticks;
  ASSERT_EQ(ticks.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ticks[i]["acted"], want[i].first) << i;
    EXPECT_EQ(ticks[i]["skip_reason"], want[i].second) << i;
    EXPECT_EQ(ticks[i]["detail"], "scope 1 sessions, escalation notes 0") << i;
    EXPECT_EQ(ticks[i]["interval_s"], 900) << i;
  }

  // A new head is progress, even for a session already escalated: the pass takes the Clear branch,
  // which resets the streak and closes the task by its stored key and cwd.
  w.checkouts["/w/a"].log = "def456 1800000100\n";
  w.pass(kNow + 900 * 6);
  EXPECT_TRUE(w.open().empty()) << "progress closes the escalation's task";
  st = w.state("aa01-7");
  EXPECT_EQ(st->attempts, 0u);
  EXPECT_FALSE(st->escalated);
  EXPECT_FALSE(st->task_key);
  EXPECT_FALSE(st->task_cwd);
  EXPECT_EQ(st->head, "def456");
}

// Which sessions are in scope, and which of them are watched.
TEST(BurnPass, ScopeTakesTheLaterNodeAndTheFirstRegistryRowAndSkipsEmptyCwds) {
  World w;
  w.checkouts["/w/first"] = {};
  w.checkouts["/w/second"] = {};
  w.checkouts["/w/c"] = {};
  // One row for each way in or out of scope: bb01 on two nodes, cc01 alone, dd01 on a done node,
  // ee01 in a closed phase, and ff01, which the registry does not list.
  w.nodes({
      node("n-a", Json::array({session_entry("bb01")})),
      node("n-b", Json::array({session_entry("bb01")})),
      node("n-c", Json::array({session_entry("cc01")})),
      node("n-done", Json::array({session_entry("dd01")}), "done"),
      node("n-ended", Json::array({session_entry("ee01", kOld, false)})),
      node("n-unlisted", Json::array({session_entry("ff01")})),
  });
  // bb01 is live twice with different directories, so the directory in which git ran shows which
  // row was used. The empty cwd of cc01 is what keeps it from being watched.
  w.agents({{"bb01", "/w/first"}, {"bb01", "/w/second"}, {"cc01", ""}, {"dd01", "/w/c"}, {"ee01", "/w/c"}});
  // A state file is put there beforehand, so its absence afterwards proves the prune and not
  // merely that none was written.
  w.put_state("cc01.json", encode_state(BurnState{}));

  w.pass();
  w.pass(kNow + 900);
  EXPECT_EQ(w.readings_in("/w/first"), 4u) << "two reading commands a pass, in the first row's cwd";
  EXPECT_EQ(w.readings_in("/w/second"), 0u);
  EXPECT_EQ(w.readings_in("/w/c"), 0u) << "a done node's and a closed phase's sessions are not in scope";
  EXPECT_EQ(w.readings_in(""), 0u) << "an empty cwd is never measured";
  const auto wakes = w.rows_of("burn_watch_wake");
  // One wake from two passes, since the first is the baseline of bb01 and no other session gets as
  // far as a decision.
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0]["node"], "n-b") << "the later row's node";
  EXPECT_FALSE(w.state("cc01")) << "not seen, so pruned on the same pass";
  EXPECT_FALSE(w.state("ff01")) << "no live row, no state";
  // The three are bb01, counted once although two nodes name it, cc01 and ff01; the last two are
  // in scope without being watched.
  EXPECT_EQ(w.ticks().back()["detail"], "scope 3 sessions, escalation notes 0")
      << "the scope counts before the registry and node checks";
}

// With nobody in scope every state file goes, an escalation's open task is
// closed, an unreadable file is removed too, other names stay.
TEST(BurnPass, ThePruneClosesTasksAndRemovesEveryStateFileOfSessionsNoLongerWatched) {
  World w;
  // The node has no sessions, so nothing is in scope while the backlog itself is readable. That is
  // what lets the pass go on to the prune.
  w.nodes({node("n-1", Json::array())});
  w.agents({});
  // Lane, key and cwd are the same as in the state file below, for the prune finds the task by
  // them.
  ASSERT_TRUE(fleet_task::file_once(provider_cap::questions_path(w.home), "jiv/burn-watch", "burning worker on n-1",
                                    "/w/a", "x", std::nullopt, std::nullopt));
  BurnState escalated;
  escalated.task_key = "burning worker on n-1";
  escalated.task_cwd = "/w/a";
  escalated.escalated = true;
  w.put_state("aa01.json", encode_state(escalated));
  w.put_state("bb01.json", "{not json");
  w.put_state("notes.txt", "kept");
  w.put_state(".json", "short");

  w.pass();
  EXPECT_TRUE(w.open().empty());
  // The closing reason tells this route from the one taken on progress, which closes with
  // "progress".
  const std::string journal =
      event_store::journal_text(provider_cap::questions_path(w.home), {"fleet_task_closed"});
  EXPECT_NE(journal.find("\"row left the open execute scope\""), std::string::npos) << journal;
  EXPECT_FALSE(fs::exists(w.home / "burn-watch" / "aa01.json"));
  EXPECT_FALSE(fs::exists(w.home / "burn-watch" / "bb01.json"));
  EXPECT_TRUE(fs::exists(w.home / "burn-watch" / "notes.txt"));
  EXPECT_FALSE(fs::exists(w.home / "burn-watch" / ".json")) << "five bytes ending in .json is a state file name";
  // Closing tasks and removing files is not counted as acting, so the row reads 0 with no skip
  // reason.
  const auto ticks = w.ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]["acted"], 0);
  EXPECT_EQ(ticks[0]["skip_reason"], nullptr);
  EXPECT_EQ(ticks[0]["detail"], "scope 0 sessions, escalation notes 0");
}

// An unreadable graph ends the pass before anything is written or pruned.
TEST(BurnPass, AnUnreadableGraphEndsThePassAtOnce) {
  World w;
  // Plain text where the database should be makes the read fail, which is different from a backlog
  // that has no nodes.
  t::write_file(backlog::database_path(w.graph()), "this is not a database, it is text of some length\n");
  w.put_state("aa01.json", encode_state(BurnState{}));
  w.pass();
  // The file of a session that nobody watches is still there, so the pass ended before the prune
  // and did not take the failure for an empty scope.
  EXPECT_TRUE(fs::exists(w.home / "burn-watch" / "aa01.json"));
  EXPECT_TRUE(w.ticks().empty());
}

// A Clear with only one task field set closes nothing and keeps that field;
// an escalated session that still burns holds, and the row says so even
// when another session was woken in the same pass.
TEST(BurnPass, HalfATaskClosesNothingAndAHoldMarksTheRowWhateverElseActed) {
  World w;
  w.checkouts["/w/a"] = {};
  w.checkouts["/w/b"] = {};
  w.checkouts["/w/c"] = {};
  w.nodes({node("n-1", Json::array({session_entry("aa01"), session_entry("bb01"), session_entry("cc01")}))});
  w.agents({{"aa01", "/w/a"}, {"bb01", "/w/b"}, {"cc01", "/w/c"}});
  // A matching open task has to exist, or its staying open would prove nothing.
  ASSERT_TRUE(fleet_task::file_once(provider_cap::questions_path(w.home), "jiv/burn-watch", "burning worker on n-1",
                                    "/w/a", "x", std::nullopt, std::nullopt));
  // Each field equals what the fake checkout and the node yield, the touch being 2026-01-01 as a
  // Unix time. With this as the prior state a single pass is already a second look.
  BurnState same;  // what every checkout reads, so nothing moved
  same.head = "abc123";
  same.commits = 5;
  same.last_commit_at = 1'700'000'000;
  same.touched_at = 1767225600;
  same.cost_usd = 0.0;
  BurnState half = same;
  // A head other than abc123 makes the reading count as progress, so aa01 takes the Clear branch
  // with a task key but no cwd.
  half.head = "older";
  half.attempts = 2;
  half.task_key = "burning worker on n-1";
  BurnState done = same;
  // Three wakes spent and already escalated, so the unchanged reading of bb01 can only hold.
  done.attempts = 3;
  done.escalated = true;
  w.put_state("aa01.json", encode_state(half));
  w.put_state("bb01.json", encode_state(done));
  // No attempts yet and nothing moved, so cc01 is the one session due for a wake.
  w.put_state("cc01.json", encode_state(same));

  w.pass();
  EXPECT_EQ(w.open().size(), 1u) << "half a task closes nothing";
  EXPECT_EQ(w.state("aa01")->task_key, "burning worker on n-1");
  EXPECT_EQ(w.state("aa01")->attempts, 0u);
  EXPECT_EQ(w.state("bb01")->attempts, 3u);
  EXPECT_TRUE(w.rows_of("burn_watch_escalated").empty());
  ASSERT_EQ(w.rows_of("burn_watch_wake").size(), 1u);
  EXPECT_EQ(w.rows_of("burn_watch_wake")[0]["session_id"], "cc01");
  EXPECT_EQ(w.ticks().back()["acted"], 1);
  // One row carries both facts: acted 1 comes from cc01 and the holding from bb01.
  EXPECT_EQ(w.ticks().back()["skip_reason"], "holding");
}

// The busy answer is the wake's hold flag: a busy worker's queued mail stands.
TEST(BurnPass, ABusyWorkersQueuedMailStandsWithoutAResume) {
  World w;
  w.checkouts["/w/a"] = {};
  w.nodes({node("n-1", Json::array({session_entry("aa01")}))});
  w.agents({{"aa01", "/w/a"}});
  w.busy = true;
  // Queued and not delivered is the answer after which the busy flag matters.
  w.mail_out = "queued (durable)\n";
  w.pass();
  w.pass(kNow + 900);
  const auto wakes = w.rows_of("burn_watch_wake");
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0]["delivered"], false);
  EXPECT_EQ(wakes[0]["via"], "durable");
  // The third word of a jiv command tells a resume from a mail, so a count of 0 means that the
  // busy worker was left to read its queue.
  EXPECT_EQ(std::count_if(w.calls.begin(), w.calls.end(), [](const auto& c) { return c.first[0] == "jiv" && c.first[2] == "resume"; }), 0);
  EXPECT_EQ(w.state("aa01")->attempts, 1u) << "a wake counts whatever it delivered";
}

// The telemetry store's cost comes first: spend past the threshold burns.
TEST(BurnPass, TheTelemetryCostIsTheSpend) {
  World w;
  w.checkouts["/w/a"] = {};
  // The touch time equals kNow, so 900 s later the node is still well inside the idle limit of
  // 7200 s and only the spend can cause a wake.
  w.nodes({node("n-1", Json::array({session_entry("aa01")}), "in_progress", "2027-01-15T08:00:00Z")});
  w.agents({{"aa01", "/w/a"}});
  const fs::path db = w.home / "otel" / "otel.db";
  fs::create_directories(db.parent_path());
  auto c = store_conn::open_write(db);
  ASSERT_TRUE(c);
  // A table with just these two columns is enough for the cost to be read.
  ASSERT_TRUE(c->exec("CREATE TABLE api_requests(session_id TEXT, cost_usd_micros INTEGER)"));
  ASSERT_TRUE(c->exec("INSERT INTO api_requests VALUES('aa01', 1000000)"));
  w.pass();
  // The million micros stored for the session are 1.00 dollar, which becomes the baseline that the
  // next pass compares with.
  EXPECT_EQ(w.state("aa01")->cost_usd, 1.0);
  // The rows of a session add up: 1,000,000 and 2,456,000 micros make $3.456, shown as $3.46. The
  // growth of $2.456 is over the threshold of 1.0, yet the reason quotes the new total.
  ASSERT_TRUE(c->exec("INSERT INTO api_requests VALUES('aa01', 2456000)"));
  w.pass(kNow + 900);
  const auto wakes = w.rows_of("burn_watch_wake");
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0]["reason"], "spend grew to $3.46 with no new commit and no node touch");
}

// A note goes once per state file; a session id that names no file is
// watched without memory, so its note goes every pass, and the fleet task
// journal keeps one open task of it.
TEST(BurnPass, NotesAreSentOncePerStateFileAndAgainWithoutOne) {
  World w;
  w.checkouts["/w/a"] = {};
  w.checkouts["/w/b"] = {};
  // Git now answers that the branch has no commits beyond origin/main and a clean tree, which is a
  // checkout without a first edit.
  w.fresh_checkout = true;
  // Both sessions started more than a year before kNow, far past 20 minutes, so the note is due on
  // the first pass.
  w.thresholds.first_edit_minutes = 20;
  w.nodes({node("n-1", Json::array({session_entry("aa01"), session_entry("S_1")}))});
  // S_1 is an id for which no state file is kept, as the check further down shows, while aa01 gets
  // one. That is the only difference that matters here.
  w.agents({{"aa01", "/w/a"}, {"S_1", "/w/b"}});
  w.pass();
  w.pass(kNow + 900);
  const auto ticks = w.ticks();
  ASSERT_EQ(ticks.size(), 2u);
  // The notes don't wait for a second look as wakes do; both go out on the baseline pass.
  EXPECT_EQ(ticks[0]["detail"], "scope 2 sessions, escalation notes 2");
  EXPECT_EQ(ticks[1]["detail"], "scope 2 sessions, escalation notes 1") << "only the one without memory again";
  EXPECT_TRUE(w.state("aa01")->first_edit_noted);
  EXPECT_FALSE(fs::exists(w.home / "burn-watch" / "S_1.json"));
  for (const auto& wake : w.rows_of("burn_watch_wake"))
    EXPECT_EQ(wake["session_id"], "aa01") << "a session without memory is never woken";
  std::vector<std::string> keys;
  for (const auto& task : w.open()) keys.push_back(task.key + " @ " + task.cwd);
  // Upper case sorts before lower case, so S_1 in /w/b is handled before aa01. Its second note,
  // one pass later, files no second task.
  EXPECT_EQ(keys, (std::vector<std::string>{"no first edit on n-1 @ /w/b", "no first edit on n-1 @ /w/a"}))
      << "no owner: each note is filed, once, in session-id order";
}

// The busy check reads the Claude listing by the id's part before its first "-".
TEST(BurnPass, BusyMeansAWorkingRowOfTheShortId) {
  t::EnvScope env({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"CLAUDE_CONFIG_DIR", std::nullopt},
                   {"FAKE_CLAUDE_AGENTS_JSON",
                    R"({"agents":[{"short_id":"ab12","state":"working"},{"short_id":"cd34","state":"idle"}]})"}});
  // The short id must match as a whole: "ab1" is not taken for "ab12", and in "ef56-ab12" only the
  // part before the dash counts. cd34 is listed but idle.
  const std::pair<const char*, bool> cases[] = {
      {"ab12-9f", true}, {"ab12", true}, {"cd34-1", false}, {"ab1", false}, {"ef56-ab12", false},
  };
  for (const auto& [session, want] : cases) EXPECT_EQ(claude_busy(session), want) << session;
  t::EnvScope broken("FAKE_CLAUDE_AGENTS_JSON", std::string("not a listing"));
  EXPECT_FALSE(claude_busy("ab12-9f")) << "an unknown listing is not busy";
}

// The settings are the daemon's directory's: off there, no pass, no prune and
// no row; on, the same home is pruned and its row journaled.
TEST(BurnPass, ADisabledArmWritesNothing) {
  const fs::path dir = t::tree() / "daemon-dir";
  const fs::path home = paths::AgentsHome::from_env().path();
  // The file belongs to no session in scope, so it shows whether a pass ran: the prune removes it,
  // and a switched-off arm leaves it.
  t::write_file(home / "burn-watch" / "aa01.json", encode_state(BurnState{}));
  daemon::Ctx ctx{std::nullopt, paths::AgentsHome::at(home), daemon::Emitter{home / "events.jsonl", "daemon"}, {}, std::nullopt, {}, {}};
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, so the destructor puts it back even when
  // an assertion ends the test early.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  fs::create_directories(dir);
  // `run_arm` looks for its settings from the current directory, so the test has to stand in the
  // one whose config it writes.
  fs::current_path(dir);

  t::write_file(dir / ".jiv" / "config.toml", "[burn_watch]\nenabled = false\n");
  run_arm(ctx);
  EXPECT_TRUE(fs::exists(home / "burn-watch" / "aa01.json"));
  EXPECT_EQ(event_store::journal_text(home / "events.jsonl", {"control_plane_tick"}), "");

  // Same home and same directory, with only the setting changed, so the prune and the journal row
  // that follow are owed to the switch alone.
  t::write_file(dir / ".jiv" / "config.toml", "[burn_watch]\nenabled = true\n");
  run_arm(ctx);
  EXPECT_FALSE(fs::exists(home / "burn-watch" / "aa01.json"));
  EXPECT_NE(event_store::journal_text(home / "events.jsonl", {"control_plane_tick"}).find("\"burn_watch\""),
            std::string::npos);
}

}  // namespace burn_pass_testing
}  // namespace jiv::burn_watch::arm
