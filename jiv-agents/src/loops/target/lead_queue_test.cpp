/*
 * Checks the lead walk at two depths: whole runs of the `jiv-agents` binary against a fake `jiv`,
 * and direct calls of the queue, the bill, the drain and the naming. The fake gets its replies
 * from files under `answers` and its calls are read back from `calls.jsonl`, so a test first sets
 * an answer, then acts, then looks at calls, manifest and journal. `Walk` holds the project that
 * the binary runs need. Direct calls need the fake's directory in the test's own environment,
 * since the child inherits it. All of this lives in the shared test tree, so tests that loop over
 * cases clear or rewrite what the case before left.
 */
#include "loops/target/lead_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/reads/read_bounds.h"
#include "loops/lead_goal/testing/goal_server.h"
#include "loops/runtime/journal.h"
#include "os/file_lock/file_lock.h"

namespace jiv::loop_lead {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using ojson = nlohmann::ordered_json;

std::string jiv_fake() { return t::fake_bin("jiv").string(); }
fs::path fake_dir() { return t::tree() / "fake"; }
// Sets the fake's reply for one verb, such as `org-drain` or `agents-name`. It has to be in place
// before the call that should see it.
void answer(const std::string& name, const std::string& text) { t::write_file(fake_dir() / "answers" / name, text); }

// Gives the argument lists the fake was called with, oldest first. Parsing is told not to throw,
// and what is not a JSON object is skipped; that matters to the tests that poll this file while a
// walk runs, since they may catch a half-written line.
std::vector<std::vector<std::string>> calls() {
  std::vector<std::vector<std::string>> out;
  const std::string text = t::read_file(fake_dir() / "calls.jsonl");
  for (size_t pos = 0; pos < text.size();) {
    // On a last line without a newline, `nl - pos` is a huge length, which `substr` cuts to what
    // is left; the loop then ends on the check below.
    const size_t nl = text.find('\n', pos);
    auto v = ojson::parse(text.substr(pos, nl - pos), nullptr, false);
    if (v.is_object()) out.push_back(v["argv"].get<std::vector<std::string>>());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// A drain call shows that a walk got through its gate, because `next` drains only after that. It
// is also the last call to `jiv` before the bill, which is what the kill test waits for.
bool drained(const std::vector<std::vector<std::string>>& all) {
  for (const auto& c : all)
    if (c.size() >= 3 && c[0] == "agents" && c[1] == "org" && c[2] == "drain") return true;
  return false;
}

// A git repository with the lead manifest of scope `api` in its space, and the
// fake `jiv` on every lookup.
struct Walk {
  fs::path dir = t::tree() / "P";
  fs::path lib = t::source_path("tests/fakes/driver-lib");
  fs::path projects = t::tree() / "claude-projects";
  fs::path acct = t::tree() / "acct";
  fs::path manifest;

  // The default front text has no counter, so a first bill writes 1, and no ceiling, so the
  // default of 4 holds. The drain answers 2, which gives the walk work to do.
  explicit Walk(const std::string& front = "jiv_id: team-api-1\nscope: api\n") {
    fs::create_directories(dir);
    t::run({"/usr/bin/git", "init", "-q", dir.string()});
    manifest = paths::space_dir(dir) / "leads" / "api.md";
    t::write_file(manifest, "---\n" + front + "---\n# Team api\n");
    answer("org-drain", R"({"undelivered":2})");
    answer("accounts-pick", "CLAUDE_CONFIG_DIR=" + acct.string() + "\n");
    // Written last because the knob file names the journal, whose path depends on the project
    // directory set up above.
    knob("terminate");
  }

  fs::path journal() const { return loop_runtime::project_journal_path(dir); }

  // Three lines: the mode, the project's journal and the projects directory. Calling it again
  // replaces the mode, as the test with two walks does.
  void knob(const std::string& mode) const {
    t::write_file(dir / "driver-knob", mode + "\n" + journal().string() + "\n" + projects.string() + "\n");
  }

  // One iteration at most, so a single run hands out no more than one unit and ends by itself. The
  // extra arguments come last, which lets a case leave out `--scope` altogether.
  std::vector<std::string> argv(std::vector<std::string> extra) const {
    std::vector<std::string> a{t::bin("jiv-agents").string(),
                               "loop",
                               "run",
                               "--driver",
                               "lead",
                               "--cwd",
                               dir.string(),
                               "--driver-lib-dir",
                               lib.string(),
                               "--max-iterations",
                               "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The fake's directory comes first on the path, ahead of the system's. An entry without a value
  // means the variable is removed, so that settings of the machine running the tests do not reach
  // the walk.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", t::fake_bin("jiv").parent_path().string() + ":/usr/bin:/bin"},
            {"JIV_BIN", jiv_fake()},
            {"JIV_LOOPCHECK_JIV_BIN", jiv_fake()},
            {"JIV_FAKE_DIR", fake_dir().string()},
            {"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
            {"CLAUDE_CONFIG_DIR", std::nullopt},
            {"CLAUDE_CLI", std::nullopt},
            {"CLI", std::nullopt}};
  }

  // Waits for the walk to end and returns its output and exit code. It changes nothing in `Walk`,
  // so two threads may call it on the same object.
  t::ProcResult run(std::vector<std::string> extra = {"--scope", "api"}) const {
    t::RunOptions o;
    o.env = env();
    o.cwd = dir;
    return t::run(argv(std::move(extra)), o);
  }

  // Starts a walk without waiting for it, its output thrown away.
  pid_t start() const {
    // The caller owns the child started here and has to reap it with `waitpid`.
    std::vector<std::string> args = argv({"--scope", "api"});
    // The test's own environment is loaded into a map first and the walk's entries are laid over
    // it, so each name occurs once in what the child gets and a removed one not at all.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    for (const auto& [k, v] : env())
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    // These pointers lead into the strings of `args` and `envs`, so neither vector may change
    // before the spawn returns. Both lists must end in a null pointer.
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
};

// Collects the journal's rows of one type in the order they were written. A row without a type
// compares as null and is left out.
std::vector<ojson> rows_of(const fs::path& journal, const std::string& type) {
  std::vector<ojson> out;
  const std::string text = event_store::journal_text(journal, {});
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    auto v = ojson::parse(text.substr(pos, nl - pos), nullptr, false);
    if (v.is_object() && v["type"] == type) out.push_back(v);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// One full respawn, followed from the naming of the session to the journal. It pins the order of
// the two calls, the place of the new counter line and what the driver is handed.
TEST(LeadWalk, RespawnsTheLeadBilledIntoItsManifest) {
  Walk w;
  auto r = w.run();
  ASSERT_NE(r.out.find("jiv-agents loop run\n  driver:     lead\n  dispatcher: claude-code (binary: claude)\n"
                       "  session:    lead-walk-name\n  input:      api\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.err.find("loop: iteration 1 account picked -> " + w.acct.string() + "\n"), std::string::npos) << r.err;
  auto all = calls();
  ASSERT_GE(all.size(), 2u);
  ASSERT_EQ(all[0].size(), 9u);
  // The last argument differs from run to run, so the first eight are compared word for word and
  // the ninth by its shape.
  EXPECT_EQ(std::vector<std::string>(all[0].begin(), all[0].end() - 1),
            (std::vector<std::string>{"agents", "name", "--source", "kl", "--verb", "th", "api", "--discriminator"}));
  // Twelve clock digits and eight random ones make the 20 hex digits after the `w`.
  EXPECT_TRUE(std::regex_match(all[0][8], std::regex("w[0-9a-f]{20}"))) << all[0][8];
  // The naming comes first because it belongs to building the queue; the drain follows when the
  // loop asks for work.
  EXPECT_EQ(all[1], (std::vector<std::string>{"agents", "org", "drain", "api"}));
  // The manifest had no counter, so the line is put in right below `jiv_id` with a count of 1, and
  // the rest of the text stays as it was.
  EXPECT_EQ(t::read_file(w.manifest), "---\njiv_id: team-api-1\nrespawn_count: 1\nscope: api\n---\n# Team api\n");
  const std::string handed = t::read_file(w.dir / "driver-env.txt");
  EXPECT_NE(handed.find("JIV_DRIVER_LIB=" + (w.lib / "driver-claude-code.sh").string() + "\n"), std::string::npos)
      << handed;
  EXPECT_NE(handed.find("CLAUDE_CONFIG_DIR=" + w.acct.string() + "\n"), std::string::npos) << handed;
  EXPECT_NE(handed.find("JIV_LEAD_WALK_SESSION_KEY=lead-walk-name\n"), std::string::npos) << handed;
  auto dispatched = rows_of(w.journal(), "loop_unit_dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  // The unit takes its id from the manifest's `jiv_id`, not from the scope, and its session from
  // the name the fake gave.
  EXPECT_EQ(dispatched[0]["data"]["unit_id"], "team-api-1");
  EXPECT_EQ(dispatched[0]["data"]["title"], "lead lead over api");
  EXPECT_EQ(dispatched[0]["data"]["session_id"], "lead-walk-name");
}

// Each refusal must leave the manifest as it was, start no driver and not drain. The error text is
// compared whole, so a changed wording in the queue has to be changed here too.
TEST(LeadWalk, RefusalsSpawnNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string front;
    int code;
    std::string err;
    // Whether the fake is called at all. Only the ceiling case expects it: the queue is built and
    // the session named before the gate is looked at, while the other cases fail earlier.
    bool asks_jiv;
  };
  // Built just for its paths, which two of the expected messages contain. The loop deletes this
  // project and sets it up again in the same place, so the paths stay right.
  Walk probe;
  const std::string missing = (paths::space_dir(probe.dir) / "leads" / "web.md").string();
  std::vector<Case> cases{
      {"unsafe scope",
       {"--scope", "../etc"},
       "jiv_id: team-api-1\n",
       1,
       "jiv-agents loop run: queue error: unsafe lead scope for the walk: \"../etc\"\n",
       false},
      {"no scope",
       {},
       "jiv_id: team-api-1\n",
       2,
       "jiv-agents loop run: --driver lead needs --scope <scope> (the teamed territory to respawn a lead over; the "
       "manifest is <space>/leads/<scope>.md)\n",
       false},
      {"unknown scope",
       {"--scope", "web"},
       "jiv_id: team-api-1\n",
       1,
       "jiv-agents loop run: queue error: no lead manifest at " + missing +
           " - grant the scope first (`jiv agents spawn --team <scope>` or `jiv agents team` arms it); the walk "
           "respawns a lead, it cannot mint one\n",
       false},
      {"no jiv_id",
       {"--scope", "api"},
       "scope: api\n",
       1,
       "jiv-agents loop run: queue error: lead manifest at " + probe.manifest.string() +
           " has no jiv_id - it is not parseable as a team manifest\n",
       false},
      {"at the ceiling",
       {"--scope", "api"},
       "jiv_id: team-api-1\nrespawn_count: 4\n",
       1,
       "jiv-agents loop run: lead scope api is at its respawn ceiling (4/4); terminating on Budget without another "
       "spawn. A scope that keeps needing a new lead needs an operator, not a respawn.\n",
       true},
  };
  for (const auto& c : cases) {
    // Removes the project and the fake's record, so that neither an old manifest nor an old call
    // can decide the next case.
    fs::remove_all(t::tree() / "P");
    fs::remove_all(fake_dir());
    Walk w(c.front);
    const std::string before = t::read_file(w.manifest);
    auto r = w.run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(!calls().empty(), c.asks_jiv) << c.what;
    // Holds at the ceiling as well: a closed gate makes the queue answer before it drains.
    EXPECT_FALSE(drained(calls())) << c.what;
    EXPECT_EQ(t::read_file(w.manifest), before) << c.what;
    EXPECT_FALSE(fs::exists(w.dir / "driver-env.txt")) << c.what;
  }
  // Setting up the project again does not touch its journal, so the row of the last case, the one
  // at the ceiling, can still be read. The dump is compared as text, which pins the order of the
  // keys too.
  auto ceiling = rows_of(Walk("jiv_id: team-api-1\nrespawn_count: 4\n").journal(), "loop_terminated");
  ASSERT_EQ(ceiling.size(), 1u);
  EXPECT_EQ(ceiling[0]["data"].dump(),
            R"({"reason":"Budget","driver":"lead","axis":"respawn","respawn_count":4,"respawn_ceiling":4,)"
            R"("scope":"api","iterations_used":0,"units_closed":0})");
}

// The same registry row is met three ways: by a plain walk, by a wake for another holder and by a
// wake for the row itself. Just the last one may go on.
TEST(LeadWalk, ALiveLeadOverTheScopeRefusesTheWalkUnlessTheWakeNamesIt) {
  Walk w;
  // The row is idle and carries no pid, so its status and scope alone make it block the walk.
  t::write_file(
      t::tree() / "home/.jiv/agents/registry.json",
      json_text::compact_dumps(json_text::Json{{"schema_version", 40},
                                               {"agents", json_text::Json::array({json_text::Json{
                                                              {"name", "lead-1"},
                                                              {"status", "idle"},
                                                              {"cwd", w.dir.string()},
                                                              {"log_path", nullptr},
                                                              {"harness", "claude"},
                                                              {"role_scope", "api"},
                                                              {"created_at", "2026-01-01T00:00:00Z"}}})}}));
  auto refused = w.run();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "jiv-agents loop run: queue error: a live lead (lead-1) already leads over \"api\": the walk respawns an "
            "orphaned scope, it never doubles a live one. Wake or reconcile the leading lead instead (`jiv agents "
            "top`, `jiv agents watchdog`)\n");
  // The rival is found before the session is named, so the refused walk has not called `jiv` once.
  EXPECT_TRUE(calls().empty());
  // The wake flag alone does not get past a live lead; the holder has to be the name in the row.
  auto other = w.run({"--scope", "api", "--wake", "--wake-holder", "lead-2"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("a live lead (lead-1)"), std::string::npos) << other.err;
  auto woken = w.run({"--scope", "api", "--wake", "--wake-holder", "lead-1", "--wake-reason", "board"});
  EXPECT_NE(woken.out.find("  session:    lead-walk-name\n"), std::string::npos) << woken.err;
  EXPECT_NE(t::read_file(w.dir / "driver-env.txt")
                .find("CONTINUE_PROMPT=You are the respawned lead over api. Read the board (jiv inbox board --json "
                      "--state <your leads manifest>), work every actionable row through the org duties in "
                      "skills/lead, and encode each ruling in the graph before your next read. This is a lead pass, "
                      "not a /target resume: do not implement nodes yourself, dispatch and rule. The board changed "
                      "while this scope had no lead: read it first.\n"),
            std::string::npos)
      << t::read_file(w.dir / "driver-env.txt");
  // A wake skips the bill but not the count: it still drains before it spawns.
  EXPECT_TRUE(drained(calls()));
  // A plain wake never bills.
  EXPECT_EQ(t::read_file(w.manifest), "---\njiv_id: team-api-1\nscope: api\n---\n# Team api\n");
}

// Both walks start from a manifest without a counter. If the count came from what each had loaded,
// both would write 1; reading it again under the lock makes it 2. The default ceiling of 4 leaves
// room for both.
TEST(LeadWalk, TwoWalksAtOnceBillTwice) {
  Walk w;
  w.knob("sleep");
  // The async policy forces two threads. The default policy may put a call off until `get`, and
  // the walks would then run one after the other.
  auto one = std::async(std::launch::async, [&] { return w.run(); });
  auto two = std::async(std::launch::async, [&] { return w.run(); });
  auto a = one.get(), b = two.get();
  EXPECT_NE(a.out.find("  input:      api\n"), std::string::npos) << a.err;
  EXPECT_NE(b.out.find("  input:      api\n"), std::string::npos) << b.err;
  EXPECT_EQ(t::read_file(w.manifest), "---\njiv_id: team-api-1\nrespawn_count: 2\nscope: api\n---\n# Team api\n");
}

// Kills the walk in two ways: once while it has to wait for the manifest's lock, where the file
// must be untouched, and then at a spread of moments around the write, where the old or the new
// text may stand but no mixture.
TEST(LeadWalk, AWalkKilledWhileBillingLeavesAWholeManifest) {
  Walk w;
  const std::string before = t::read_file(w.manifest);
  // What the manifest holds after exactly one bill. Together with `before` it is the full list of
  // texts allowed here.
  const std::string after = "---\njiv_id: team-api-1\nrespawn_count: 1\nscope: api\n---\n# Team api\n";
  {
    // Holding the manifest's lock keeps the walk inside its billing when it dies.
    auto held = file_lock::lock_exclusive(lead_state::manifest_lock_path(w.manifest), std::chrono::milliseconds(0));
    // The test holds the lock before the walk starts, so the walk cannot reach its write in this
    // block.
    ASSERT_TRUE(held);
    const pid_t pid = w.start();
    // A failed start answers -1, and killing -1 signals every process we may signal.
    ASSERT_GT(pid, 0);
    // Waits for the drain to show up in the record, for at least 20 seconds (4000 times 5 ms)
    // before giving up. The bill is the walk's next step after that.
    for (int i = 0; i < 4000 && !drained(calls()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Kept in a variable because a failed assert would return at once and leave the walk running.
    const bool reached = drained(calls());
    // The drain is recorded before the walk has its answer, so it gets a moment to read it and to
    // start waiting for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Killed and reaped before anything is asserted, so a failure leaves no walk behind.
    const int killed = ::kill(pid, SIGKILL);
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached);
    ASSERT_EQ(killed, 0);
    ASSERT_EQ(reaped, pid);
    // Death by signal shows that the walk was still running when the kill came. Had it given up on
    // the lock by itself, the unchanged manifest would prove nothing about a kill.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the walk ended before the kill: " << status;
    EXPECT_EQ(t::read_file(w.manifest), before);
  }
  // Killed at any moment around the write, the manifest is the old text or the new.
  for (int delay_ms = 0; delay_ms < 200; delay_ms += 10) {
    // Each round needs the uncounted text again, since an earlier round may have billed, and an
    // empty record, or `drained` would see the old call and stop waiting at once.
    t::write_file(w.manifest, before);
    fs::remove(fake_dir() / "calls.jsonl");
    const pid_t pid = w.start();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 4000 && !drained(calls()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The delays run from 0 to 190 ms in steps of 10, which makes 20 rounds, each cutting the walk
    // off at a different point.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    // The child is reaped before the manifest is read, so it can no longer write to it. How it
    // ended is not checked, as in a late round the walk may already be through.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = t::read_file(w.manifest);
    EXPECT_TRUE(now == before || now == after) << delay_ms << ": " << now;
  }
}

// A manifest that names a Codex session is woken by setting that session's goal active again. No
// unit is handed out: there is no drain, no driver and no bill in the way of it.
TEST(LeadWalk, AWakeResumesACodexLeadsGoalInsteadOfARespawn) {
  Walk w("jiv_id: team-api-1\nscope: api\nharness: codex\nharness_session_id: thr-1\n");
  lead_goal::testing::GoalServer server(t::tree() / "ch");
  // The goal starts out paused with an objective that names this lead and scope, which is the
  // state the wake has to turn to active.
  server.set_goal("thr-1", {{"objective", "$jiv:lead api"},
                            {"status", "paused"},
                            {"tokenBudget", nullptr},
                            {"tokensUsed", 4},
                            {"timeUsedSeconds", 2}});
  t::RunOptions o;
  o.env = w.env();
  o.env["CODEX_HOME"] = server.codex_home().string();
  // Points at no file, so a resume that had to start the binary could not succeed; the goal has to
  // be reached through the server.
  o.env["JIV_CODEX_BIN"] = "/nonexistent/codex";
  auto r = t::run(w.argv({"--scope", "api", "--wake", "--wake-reason", "board"}), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An ordinary walk prints its driver, dispatcher and session here, so an empty output shows that
  // the loop did not start.
  EXPECT_EQ(r.out, "");
  const auto goal = server.goal("thr-1");
  ASSERT_TRUE(goal);
  EXPECT_EQ((*goal)["status"], "active");
  auto resumed = rows_of(paths::events_path(w.dir), "lead_goal_resumed");
  ASSERT_EQ(resumed.size(), 1u);
  auto d = resumed[0]["data"];
  EXPECT_EQ(d["session_id"], "thr-1");
  EXPECT_EQ(d["scope"], "api");
  EXPECT_EQ(d["resumed"], true);
  EXPECT_EQ(d["reason"], "board");
  EXPECT_EQ(d["provider_receipt"]["thread_id"], "thr-1") << d.dump();
  EXPECT_EQ(d["provider_receipt"]["status"], "active") << d.dump();
  EXPECT_FALSE(drained(calls()));
  EXPECT_FALSE(fs::exists(w.dir / "driver-env.txt"));
  // A refused resume says so and spawns nothing either.
  server.set_goal("thr-1", {{"objective", "write the docs"},
                            {"status", "paused"},
                            {"tokenBudget", nullptr},
                            {"tokensUsed", 1},
                            {"timeUsedSeconds", 1}});
  // Same thread and again paused, but the objective now belongs to other work. The wake must
  // report the refusal and must not fall back to spawning a lead.
  auto refused = t::run(w.argv({"--scope", "api", "--wake"}), o);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("jiv-agents loop run: Codex goal wake resume refused: ", 0), 0u) << refused.err;
  EXPECT_FALSE(fs::exists(w.dir / "driver-env.txt"));
}

// The queue over a manifest of `front`, the registry holding `rows`.
Result<LeadQueue, LoopError> queue_over(const Walk& w, const std::string& front, json_text::Json rows,
                                        bool wake = false, std::optional<std::string> holder = std::nullopt,
                                        bool successor = false) {
  // Replaces the manifest `Walk` wrote, so `front` has to bring its own `jiv_id`.
  t::write_file(w.manifest, "---\n" + front + "---\n");
  const fs::path registry = t::tree() / "reg" / "registry.json";
  // Clears the whole directory, so nothing kept next to an earlier registry carries over into this
  // case.
  fs::remove_all(registry.parent_path());
  t::write_file(registry, json_text::compact_dumps(json_text::Json{{"schema_version", 40}, {"agents", rows}}));
  // The blanks around the scope are deliberate input: the queue has to trim them before it looks
  // for `api.md`.
  return LeadQueue::from_manifest_with_registry(w.dir, " api ", jiv_fake(), wake, holder, successor, registry);
}

// Without a pid the key is left out of the row altogether, not written as null.
json_text::Json row(const char* name, const char* status, const char* scope, std::optional<std::uint32_t> pid = {}) {
  json_text::Json r{{"name", name},
                    {"status", status},
                    {"cwd", "/w"},
                    {"log_path", nullptr},
                    {"harness", "claude"},
                    {"role_scope", scope},
                    {"created_at", "2026-01-01T00:00:00Z"}};
  if (pid) r["pid"] = *pid;
  return r;
}

// The walk is asked for `api`, but the manifest names two scopes. The wider text must reach the
// naming, the unit, the drain and the search for a rival.
TEST(LeadQueue, TheManifestsScopeNamesTheUnitAndTheLiveLeadCheck) {
  t::EnvScope env({{"JIV_FAKE_DIR", fake_dir().string()}});
  Walk w;
  auto q = queue_over(w, "jiv_id: team-x\nscope: web, api\n", json_text::Json::array());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->scope(), "web, api");
  // Index 6 is the scope in `agents name --source kl --verb th <scope>`; the naming is the last
  // call made while a queue is built.
  EXPECT_EQ(calls().back()[6], "web, api");
  auto unit = q->next();
  ASSERT_TRUE(unit && *unit);
  EXPECT_EQ((*unit)->id, "team-x");
  EXPECT_EQ((*unit)->title, "lead lead over web, api");
  EXPECT_EQ((*unit)->session_id, "lead-walk-name");
  // The two scopes go to the drain as one argument, with comma and blank, and are not split into
  // two calls.
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"agents", "org", "drain", "web, api"}));
  // A lead over only one of the members still covers the scope.
  auto refused = queue_over(w, "jiv_id: team-x\nscope: web, api\n", json_text::Json::array({row("l", "idle", "web")}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("a live lead (l) already leads over \"web, api\""), std::string::npos);
}

// Runs the rival check on one row at a time. Exited rows and rows for another territory do not
// block; an orphan is judged by its process.
TEST(LeadQueue, WhichRowsBlockTheWalk) {
  t::EnvScope env({{"JIV_FAKE_DIR", fake_dir().string()}});
  Walk w;
  // The dead orphan has pid 2147483646, far above the highest pid Linux hands out (4194304), so no
  // such process can exist. The live one has the pid of the test itself, which is certain to run.
  struct Case {
    const char* what;
    json_text::Json rows;
    bool wake;
    std::optional<std::string> holder;
    bool blocked;
  } cases[] = {
      {"an idle lead", json_text::Json::array({row("l", "idle", "api")}), false, std::nullopt, true},
      {"woken for that lead", json_text::Json::array({row("l", "idle", "api")}), true, "l", false},
      {"a holder without the wake flag", json_text::Json::array({row("l", "idle", "api")}), false, "l", true},
      {"exited", json_text::Json::array({row("l", "exited", "api")}), false, std::nullopt, false},
      {"orphaned and its pid gone", json_text::Json::array({row("l", "orphaned", "api", 2147483646U)}), false,
       std::nullopt, false},
      {"orphaned and its pid alive",
       json_text::Json::array({row("l", "orphaned", "api", static_cast<std::uint32_t>(::getpid()))}), false,
       std::nullopt, true},
      {"another territory", json_text::Json::array({row("l", "idle", "web")}), false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The manifest has no scope line here, so the trimmed `api` from the call is what the rows are
    // compared with.
    auto q = queue_over(w, "jiv_id: team-x\n", c.rows, c.wake, c.holder);
    EXPECT_EQ(!q, c.blocked) << c.what;
  }
}

// Takes each case from the gate through the drain to the bill and compares the manifest at the
// end. With the default ceiling of 4, a count of 4 stops a respawn but not a plain wake, which
// also leaves the count alone; a successor goes from 2 to 3 like a respawn.
TEST(LeadQueue, TheGateTheDrainAndTheBill) {
  t::EnvScope env({{"JIV_FAKE_DIR", fake_dir().string()}});
  Walk w;
  struct Case {
    const char* what;
    std::string front;
    const char* drain;
    bool wake, successor;
    // Two separate expectations because they can differ: for -1 `has_pending` says no, since it
    // wants more than 0, while `next` stops at exactly 0 and yields a unit.
    bool pending, unit;
    std::optional<std::string> count_line;  ///< the manifest's counter after `next`
  } cases[] = {
      {"work to do", "respawn_count: 1\n", R"({"undelivered":3})", false, false, true, true, "respawn_count: 2"},
      {"nothing left", "", R"({"undelivered":0})", false, false, false, false, std::nullopt},
      {"a negative count still yields", "", R"({"undelivered":-1})", false, false, false, true, "respawn_count: 1"},
      {"no ceiling", "respawn_count: 9\nrespawn_ceiling: 0\n", R"({"undelivered":1})", false, false, true, true,
       "respawn_count: 10"},
      {"at the ceiling", "respawn_count: 4\n", R"({"undelivered":1})", false, false, false, false, "respawn_count: 4"},
      {"a plain wake past the ceiling, never billed", "respawn_count: 4\n", R"({"undelivered":1})", true, false, true,
       true, "respawn_count: 4"},
      {"a successor is billed", "respawn_count: 2\n", R"({"undelivered":1})", true, true, true, true,
       "respawn_count: 3"},
  };
  for (const auto& c : cases) {
    answer("org-drain", c.drain);
    auto q = queue_over(w, "jiv_id: team-x\n" + c.front, json_text::Json::array(), c.wake,
                        c.wake ? std::optional<std::string>("l") : std::nullopt, c.successor);
    ASSERT_TRUE(q) << c.what << ": " << q.error().message();
    // Asked before `next` on the same queue. It drains but does not bill, so the counter checked
    // below rises by one and not by two.
    auto pending = q->has_pending();
    ASSERT_TRUE(pending) << c.what;
    EXPECT_EQ(*pending, c.pending) << c.what;
    auto unit = q->next();
    ASSERT_TRUE(unit) << c.what << ": " << unit.error().message();
    EXPECT_EQ(unit->has_value(), c.unit) << c.what;
    const std::string text = t::read_file(w.manifest);
    if (c.count_line) {
      EXPECT_NE(text.find(*c.count_line + "\n"), std::string::npos) << c.what << ": " << text;
    } else {
      // No counter is expected at all, which shows that finding nothing to do does not even write
      // a first `respawn_count` line.
      EXPECT_EQ(text.find("respawn_count"), std::string::npos) << c.what << ": " << text;
    }
    // One bill per queue: a second unit of the walk is not billed again.
    if (c.unit) {
      // The second answer may be a unit or none; what counts is that the manifest has not changed
      // by a byte.
      auto again = q->next();
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(t::read_file(w.manifest), text) << c.what;
    }
  }
  answer("org-drain", R"({"undelivered":1.5})");
  auto q = queue_over(w, "jiv_id: team-x\n", json_text::Json::array());
  ASSERT_TRUE(q);
  // A count that cannot be read is an error and not an empty queue, so a broken drain is not
  // mistaken for finished work.
  auto bad = q->next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "queue error: org drain payload for api carries no undelivered count");
}

// Covers the forms a hand-edited line may take. Blanks, quotes and one plus are tolerated, so
// `"+7"` reads as 7, while 18446744073709551616, one more than 64 bits can hold, is refused and
// not wrapped to 0.
TEST(FrontmatterField, ReadsOnlyARespawnCount) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"respawn_count: 3", 3},
      {"  respawn_count :\"+7\" ", 7},
      {"respawn_count:", std::nullopt},
      {"respawn_count: +", std::nullopt},
      {"respawn_count: -1", std::nullopt},
      {"respawn_count: 3x", std::nullopt},
      {"respawn_count: 18446744073709551616", std::nullopt},
      {"respawn_ceiling: 3", std::nullopt},
      {"respawn_count 3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_field(c.line), c.want) << c.line;
}

// Compares whole texts, so a line lost or moved by the rewrite would show. The last part checks
// that a held lock stops the bill.
TEST(BillRespawn, CountsUpUnderTheManifestsLock) {
  struct Case {
    const char* what;
    std::string before;
    // The manifest after one bill, or nothing where the bill must be refused and the text must
    // stay.
    std::optional<std::string> after;
  } cases[] = {
      {"first bill after the id", "---\nscope: a\n  jiv_id: t\n---\n",
       "---\nscope: a\n  jiv_id: t\nrespawn_count: 1\n---\n"},
      {"counted up in place", "---\njiv_id: t\nrespawn_count: 2\n---\n", "---\njiv_id: t\nrespawn_count: 3\n---\n"},
      {"a bad count stays, a new one goes after the id", "---\njiv_id: t\nrespawn_count: many\n---\n",
       "---\njiv_id: t\nrespawn_count: 1\nrespawn_count: many\n---\n"},
      {"windows line ends", "---\r\njiv_id: t\r\n---", "---\njiv_id: t\nrespawn_count: 1\n---\n"},
      {"no id to anchor on", "---\nscope: a\n---\n", std::nullopt},
  };
  const fs::path md = t::tree() / "space/leads/a.md";
  for (const auto& c : cases) {
    t::write_file(md, c.before);
    // A wait of 0 is enough here because nobody else holds the lock; it also shows that the call
    // before has let go of it.
    auto r = bill_respawn(md, std::chrono::milliseconds(0));
    if (!c.after) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(),
                "queue error: cannot bill a respawn on " + md.string() + ": no jiv_id line to anchor the counter");
      // The missing anchor is noticed before anything is written.
      EXPECT_EQ(t::read_file(md), c.before);
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(t::read_file(md), *c.after) << c.what;
  }
  // The lock file outlives the bills and is open to its owner alone.
  EXPECT_EQ(t::mode_of(lead_state::manifest_lock_path(md)), 0600u);
  // Holder and biller sit in the same process, so this part needs a lock that also shuts out a
  // second opening by its own process.
  auto held = file_lock::lock_exclusive(lead_state::manifest_lock_path(md), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // A plain write works while the lock is held: the lock binds only those who ask for it.
  t::write_file(md, "---\njiv_id: t\n---\n");
  // Gives up after 30 ms, so the test sees an error instead of hanging on a lock that it holds
  // itself.
  auto busy = bill_respawn(md, std::chrono::milliseconds(30));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, LoopError::Kind::Queue);
  EXPECT_NE(busy.error().text.find("still held"), std::string::npos) << busy.error().text;
  EXPECT_EQ(t::read_file(md), "---\njiv_id: t\n---\n");
}

// Walks through the replies a drain can give. Zero and negative numbers are counts like any other;
// the rest must each name what was wrong with the reply.
TEST(ScopeDrain, TheCountOrWhyThereIsNone) {
  // The hang switch is removed so that a value from outside cannot stall these cases.
  t::EnvScope env({{"JIV_FAKE_DIR", fake_dir().string()}, {"FAKE_JIV_DRAIN_HANG", std::nullopt}});
  struct Case {
    // No answer means that the fake finds no file for the verb and exits 1, which tests the failed
    // run. The value 9223372036854775808 is one more than an int64 can hold and must count as
    // missing, not wrap to a negative count.
    const char* answer;
    std::optional<std::int64_t> want;
    std::string error;
  } cases[] = {
      {R"({"undelivered":2})", 2, ""},
      {R"( {"undelivered":-1} )", -1, ""},
      {R"({"undelivered":0})", 0, ""},
      {R"({"undelivered":1.5})", std::nullopt, "org drain payload for api carries no undelivered count"},
      {R"({"undelivered":9223372036854775808})", std::nullopt,
       "org drain payload for api carries no undelivered count"},
      {R"({"pending":1})", std::nullopt, "org drain payload for api carries no undelivered count"},
      {"not json", std::nullopt, "org drain for api returned no JSON (exit status: 0): not json"},
      {nullptr, std::nullopt, "org drain for api failed (exit status: 1): jiv (stand-in): no drain for this scope"},
  };
  for (const auto& c : cases) {
    // Needed for the case without an answer: a reply left from the case before would make the
    // drain succeed.
    fs::remove_all(fake_dir() / "answers");
    if (c.answer) answer("org-drain", c.answer);
    auto n = scope_undelivered_count(jiv_fake(), t::tree(), "api");
    if (c.want) {
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, *c.want);
    } else {
      ASSERT_FALSE(n) << c.error;
      EXPECT_EQ(n.error().display(), c.error);
    }
  }
}

// The fake hangs, so the call can return only because the bound ends it. The result must be a
// time-out and not a plain failure, as the two are worded differently.
TEST(ScopeDrain, AHungDrainIsKilledAtItsBound) {
  t::EnvScope env({{"JIV_FAKE_DIR", fake_dir().string()}, {"FAKE_JIV_DRAIN_HANG", "1"}});
  loopcheck::read_bounds::arm(300);
  auto n = scope_undelivered_count(jiv_fake(), t::tree(), "api");
  // Comes before the asserts, since a failed one leaves the test at once and the budget would stay
  // armed for the tests that follow.
  loopcheck::read_bounds::disarm();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ScopeDrainError::Kind::TimedOut);
  // The elapsed time varies, so the text is matched by pattern. Its margin is read as the text is
  // made, which here is after the disarm.
  EXPECT_TRUE(std::regex_match(n.error().display(),
                               std::regex("org drain for api timed out after [0-9]+ms and was killed \\(drain floor "
                                          "5000ms; 0ms of harness margin left\\); wait for a quieter fire or rerun the "
                                          "drain")))
      << n.error().display();
}

// A clock that moves by `step` between its readings, so a drain seems to take that long.
DrainClock stepping(std::chrono::milliseconds step) {
  // The time point is shared because a `std::function` copies what it holds; copies with a time
  // point each would start over. The first reading gives the start and the second the start plus
  // `step`, so with 8000 ms the watch measures exactly 8000.
  auto at = std::make_shared<std::chrono::steady_clock::time_point>();
  return [at, step] {
    const auto now = *at;
    *at += step;
    return now;
  };
}

// Fixes the threshold from both sides with a fake clock, so no test has to wait eight seconds, and
// shows that a failed drain is reported as well.
TEST(ScopeDrainReserveWatch, EightWholeSecondsOfDrainAreJournaledInBothJournals) {
  t::EnvScope env({{"JIV_FAKE_DIR", fake_dir().string()}, {"FAKE_JIV_DRAIN_HANG", std::nullopt}});
  const fs::path project = t::tree() / "watch" / "project.jsonl", global = t::tree() / "watch" / "global.jsonl";
  struct Case {
    const char* what;
    std::chrono::milliseconds took;
    const char* answer;  // none: the drain fails
    // The journals are not cleared between cases, so the numbers add up: 0, then 1, then 2.
    std::size_t rows;    // in each journal, after this case
  } cases[] = {
      {"7.9 s: nothing", std::chrono::milliseconds(7900), R"({"undelivered":2})", 0},
      {"8.0 s: one row", std::chrono::milliseconds(8000), R"({"undelivered":2})", 1},
      {"8.0 s and a failed drain: still a row", std::chrono::milliseconds(8000), nullptr, 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(fake_dir() / "answers");
    if (c.answer) answer("org-drain", c.answer);
    loopcheck::read_bounds::arm(20000);
    // Read before the call, so it is the upper limit for what the row may say was left.
    const std::uint64_t budget = loopcheck::read_bounds::stopgate_fire_remaining_ms();
    const std::uint64_t bound = static_cast<std::uint64_t>(loopcheck::read_bounds::stopgate_drain_timeout().count());
    auto n = scope_undelivered_with_reserve_watch(jiv_fake(), t::tree(), "api", "lead-1", {project, global},
                                                  stepping(c.took));
    loopcheck::read_bounds::disarm();
    // The drain's own answer passes through untouched.
    if (c.answer) {
      ASSERT_TRUE(n) << c.what << ": " << n.error().display();
      EXPECT_EQ(*n, 2) << c.what;
    } else {
      ASSERT_FALSE(n) << c.what;
      EXPECT_EQ(n.error().kind, ScopeDrainError::Kind::Failed) << c.what;
    }
    for (const fs::path& journal : {project, global}) {
      const auto rows = rows_of(journal, "lead_drain_reserve");
      ASSERT_EQ(rows.size(), c.rows) << c.what << " " << journal;
      if (rows.empty()) continue;
      // The newest row is the one this case wrote.
      const ojson& d = rows.back()["data"];
      EXPECT_EQ(d["session_id"], "lead-1");
      EXPECT_EQ(d["scope"], "api");
      // Exact, because the time comes from the fake clock and not from how long the drain really
      // took.
      EXPECT_EQ(d["elapsed_ms"], 8000);
      EXPECT_EQ(d["bound_ms"], bound);
      // What the fire had left when the drain started (a read of the clock, so at most that).
      EXPECT_LE(d["remaining_budget_ms"].get<std::uint64_t>(), budget);
      // Checks the order of the keys, which the test's ordered JSON type keeps as written; a
      // sorting type would put `bound_ms` first.
      EXPECT_EQ(d.dump().rfind(R"({"session_id":"lead-1","scope":"api","bound_ms":)", 0), 0u) << d.dump();
    }
  }
}

// Goes through the four ways a naming can end: a name, blank output, a refusal by the verb and a
// binary that cannot be started.
TEST(MintWalkKey, TheFrontEndsNameOrWhyThereIsNone) {
  t::EnvScope env({{"JIV_FAKE_DIR", fake_dir().string()}});
  EXPECT_TRUE(std::regex_match(mint_walk_discriminator(), std::regex("w[0-9a-f]{20}")));
  // Blanks and the line end around the name must not become part of the session id.
  answer("agents-name", "  kl-ada-think \n");
  auto named = mint_walk_key(jiv_fake(), t::tree(), "api");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, "kl-ada-think");
  answer("agents-name", " \n\t");
  auto blank = mint_walk_key(jiv_fake(), t::tree(), "api");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "queue error: walk-name mint produced no name");
  // From here on the fake exits 3 and writes to stderr. The message must show that code and the
  // stderr text with its outer blanks trimmed.
  t::EnvScope failing({{"FAKE_JIV_EXIT", "3"}, {"FAKE_JIV_STDERR", "  no names left  "}});
  auto refused = mint_walk_key(jiv_fake(), t::tree(), "api");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "queue error: walk-name mint refused (exit status: 3): no names left");
  auto absent = mint_walk_key((t::tree() / "no-jiv").string(), t::tree(), "api");
  ASSERT_FALSE(absent);
  // Only the start is compared, because what follows is the system's own error text.
  EXPECT_EQ(absent.error().message().rfind("queue error: walk-name mint failed to spawn jiv: ", 0), 0u);
}

}  // namespace
}  // namespace jiv::loop_lead
