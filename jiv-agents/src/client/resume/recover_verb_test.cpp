// The recover verb: its words through the built program, and its run over a
// given re-entry plan in a forked child, where the exec replaces the child with
// the Claude stand-in first on PATH.
#include "client/resume/recover_verb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "claims/store/lease.h"
#include "client/verbs/py_text.h"
#include "client/verbs/trace_verb.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loops/reentry/reentry_plan.h"
#include "resume/routes/testing/registry_seed.h"

namespace jiv::client_verbs::recover {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const std::string kSession = "0b5f2c1e-aaaa-4bbb-8ccc-000000000001";

// Two ways of running the verb share this fixture. recover() starts the built program with its
// real planner and respawn path; run_child() forks and calls run_recover_with over a hand-made
// plan, so a test picks the mechanism, directory and environment itself. Both leave their traces
// in files and claims, which the helpers below read back from the parent.
class RecoverVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing::tree() / "W";
    fake_ = testing::tree() / "fake";
    fs::create_directories(work_);
    fs::create_directories(fake_);
  }

  std::string stand_ins() const { return testing::fake_bin("claude").parent_path().string(); }

  // ---- the built program ----

  testing::ProcResult recover(const Words& words) const {
    // The verb's name goes in as the first word, so callers list only what follows "recover".
    Words argv{testing::bin("jiv-agents").string(), "recover"};
    argv.insert(argv.end(), words.begin(), words.end());
    testing::RunOptions o;
    o.env["PATH"] = stand_ins() + ":/usr/bin:/bin";
    o.env["JIV_FAKE_DIR"] = fake_.string();
    // A `claude --bg` that no supervisor takes gives up at once.
    o.env["FAKE_CLAUDE_BG_ACK_MS"] = "0";
    return testing::run(argv, o);
  }

  // ---- the verb over a given plan, in a child of this test ----

  reentry::ReentryPlan plan(const std::string& mechanism) const {
    // A plan that passes the verb's fault check as it is; tests then change the one field they are
    // about.
    reentry::ReentryPlan p;
    p.transition = reentry::Transition::Recover;
    p.mechanism = mechanism;
    p.name = "c1";
    p.session_id = kSession;
    p.short_id = "0b5f2c1e";
    p.cwd = work_.string();
    // The program comes first because the verb takes argv.front() as what to look up and exec.
    p.argv = {"claude", "--resume", kSession};
    return p;
  }

  struct Run {
    int code = -1;
    std::string out, err;
  };

  // Runs the verb in a forked child with PATH (and the stand-in's knobs) set
  // there; the respawn path only leaves a line in `respawned` saying what it got.
  Run run_child(const Words& words, const reentry::ReentryPlan& given, const std::string& path) {
    // The counter rises once per run and names both files, so the first run writes out.1 and err.1
    // and a later run does not overwrite them.
    const fs::path out = testing::tree() / ("out." + std::to_string(++runs_));
    const fs::path err = testing::tree() / ("err." + std::to_string(runs_));
    const fs::path respawned = respawned_file();
    pid_t child = ::fork();
    if (child == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 99 here and 98 below mark a child that failed before reaching the verb, apart from the
      // verb's exit codes these tests expect.
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(99);
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("JIV_FAKE_DIR", fake_.c_str(), 1);
      ::setenv("JIV_FAKE_LOG_ENV", "CLAUDE_CONFIG_DIR,JIV_RECOVER_KEPT", 1);
      ::setenv("JIV_RECOVER_KEPT", "inherited", 1);
      ::setenv("FAKE_CLAUDE_RESUME_MS", "0", 1);
      // Applied after the defaults above, so a test's value replaces a default of the same name.
      for (const auto& [k, v] : child_env_) ::setenv(k.c_str(), v.c_str(), 1);
      if (!child_cwd_.empty() && ::chdir(child_cwd_.c_str()) != 0) ::_exit(98);
      RecoverSeams seams;
      // The seams run in the child, whose memory the parent cannot see, so what they were given is
      // left in files.
      seams.plan = [&](const fs::path& registry, const std::string& name, const std::optional<std::string>& session) {
        testing::write_file(testing::tree() / "asked", registry.filename().string() + " " + name + " " +
                                                           session.value_or("-"));
        return Result<reentry::ReentryPlan, std::string>(given);
      };
      seams.respawn = [&](const reentry::ReentryPlan& p, const std::string& name, const fs::path& home) {
        testing::write_file(respawned, p.mechanism + " " + name + " " + (home == agents_home() ? "home" : "?"));
        // A status the verb does not produce itself, so seeing 42 in the parent shows that the
        // seam's result was returned unchanged.
        return 42;
      };
      int code = run_recover_with(words, paths::AgentsHome::from_env(), seams);
      // _exit skips the stdio flush, so buffered output would be lost without this. Leaving
      // through _exit also keeps the child from running the exit handlers it inherited from the
      // test program.
      std::fflush(nullptr);
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    last_child_ = child;
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = testing::read_file(out);
    r.err = testing::read_file(err);
    return r;
  }
  Run run_child(const Words& words, const reentry::ReentryPlan& given) {
    return run_child(words, given, stand_ins() + ":/usr/bin:/bin");
  }

  static fs::path agents_home() { return paths::AgentsHome::from_env().path(); }
  static fs::path respawned_file() { return testing::tree() / "respawned"; }
  std::string claude_calls() const { return testing::read_file(fake_ / "calls.jsonl"); }
  // Only agent_recovered entries are read, so an empty string means the verb journaled no
  // recovery, whatever else was written.
  static std::string recovered_events() {
    return event_store::journal_text(trace_events_path(paths::AgentsHome::from_env()), {"agent_recovered"});
  }
  static std::optional<std::string> session_holder() {
    // The state is ignored on purpose of the checks below: the child has already been reaped when
    // they ask, and the record still names it as holder.
    auto [state, record] = claims::status("session:" + kSession, std::nullopt);
    if (!record) return std::nullopt;
    return record->holder;
  }

  fs::path work_, fake_;
  // Laid over the child's environment and its directory before the verb runs.
  std::vector<std::pair<std::string, std::string>> child_env_;
  fs::path child_cwd_;
  testing::ChildProcesses children_;
  pid_t last_child_ = -1;
  int runs_ = 0;
};

// Covers the words end to end through the built program: usage errors with exit 2, planner
// refusals with exit 3, then the printed command.
TEST_F(RecoverVerb, Words) {
  resume_route::seed_testing::seed_rows({R"({"name":"c1","harness":"claude","harness_session_id":")" + kSession +
                                         R"(","requested_model":"opus","status":"exited","cwd":")" + work_.string() +
                                         "\"}"});
  // A fatal assertion in a helper ends only that helper, so the test has to stop itself when
  // seeding failed.
  if (HasFatalFailure()) return;
  const std::string need_name =
      "jiv agents recover: an agent name is required. With two recorded ids, pass --session <id> to choose.\n";
  struct Case {
    Words words;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, need_name},
      {{"--print-command"}, 2, need_name},
      {{"c1", "--session"}, 2, "jiv-agents: --session needs a value\n"},
      {{"c1", "--session", "--print-command"}, 2, "jiv-agents: --session needs a value\n"},
      {{"c1", "extra"}, 2, "jiv agents recover: unexpected argument \"extra\"\n"},
      {{"c1", "a\"b\\c\n"}, 2, "jiv agents recover: unexpected argument \"a\\\"b\\\\c\\n\"\n"},
      {{"-x"}, 2, "jiv agents recover: unexpected argument \"-x\"\n"},
      // A lone "-" after --session is the session, which the planner then refuses.
      {{"c1", "--session", "-", "--print-command"},
       3,
       "jiv agents recover: refused: session \"-\" is not one of the ids row \"c1\" records (primary " + kSession +
           ", related -)\n"},
      {{"nobody"}, 3, "jiv agents recover: refused: no registry row named \"nobody\"\n"},
  };
  for (const auto& c : cases) {
    auto r = recover(c.words);
    // The messages are compared whole, and stdout must stay empty, so a script reading the printed
    // command gets nothing on a refusal.
    EXPECT_EQ(r.exit_code, c.code) << c.err << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The planned command, with nothing checked, claimed, journaled or run.
  for (const Words& words : {Words{"c1", "--print-command"}, Words{"--print-command", "--session=" + kSession, "c1"}}) {
    // The flag may stand before or after the name, and --session may carry its value after "=";
    // both forms must print the same line.
    auto r = recover(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Here the real planner runs: the model in the seeded row comes out as "--model opus", and the
    // exited session re-enters with --bg.
    EXPECT_EQ(r.out, "cd " + shlex_quote(work_.string()) + " && exec claude --bg --resume " + kSession +
                         " --model opus\n");
  }
  EXPECT_EQ(recovered_events(), "");
  EXPECT_FALSE(session_holder());
}

// Uses the production seams from planner to respawn path, where the other background test uses a
// substitute.
TEST_F(RecoverVerb, TheProgramHandsABackgroundPlanToTheRespawnPath) {
  resume_route::seed_testing::seed_rows({R"({"name":"c1","harness":"claude","harness_session_id":")" + kSession +
                                         R"(","requested_model":"opus","status":"exited","cwd":")" + work_.string() +
                                         "\"}"});
  if (HasFatalFailure()) return;
  // No Claude supervisor serves the stand-in here, so its `--bg` fails, and the
  // respawn path says so in the recover verb's words.
  auto r = recover({"c1"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("jiv agents recover: claude --bg --resume " + kSession + " --model opus for c1 exited "),
            std::string::npos)
      << r.err;
  EXPECT_NE(claude_calls().find(R"("argv":["--bg","--resume",")" + kSession + R"(","--model","opus"])"),
            std::string::npos)
      << claude_calls();
  // The claim was taken before the respawn was tried, and its record is still there after the
  // failure.
  auto holder = session_holder();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->rfind("resume:", 0), 0u) << *holder;
  // A failed respawn must not be journaled as a recovery.
  EXPECT_EQ(recovered_events(), "");
}

TEST_F(RecoverVerb, ThePrintedCommandQuotesEveryWord) {
  auto spaced = plan("bg-resume");
  spaced.cwd = "/w/my dir";
  // The variables come out sorted by name, so B_KEY is printed before CLAUDE_CONFIG_DIR although
  // it is listed second here.
  spaced.env = {{"CLAUDE_CONFIG_DIR", "/cfg/a b"}, {"B_KEY", "plain"}};
  // The apostrophe is the hard case for single quotes: the quoted part closes, the apostrophe
  // stands in double quotes, and a new quoted part opens, giving '/r/it'"'"'s.json'.
  spaced.argv = {"claude", "--bg", "--resume", kSession, "--settings", "/r/it's.json"};
  struct Case {
    reentry::ReentryPlan plan;
    std::string out;
  } cases[] = {
      {plan("bg-resume"), "cd " + shlex_quote(work_.string()) + " && exec claude --resume " + kSession + "\n"},
      {spaced, "cd '/w/my dir' && exec B_KEY=plain CLAUDE_CONFIG_DIR='/cfg/a b' claude --bg --resume " + kSession +
                   " --settings '/r/it'\"'\"'s.json'\n"},
  };
  for (const auto& c : cases) {
    // A PATH without any claude, and a spaced directory that the test does not create, show that
    // printing checks neither.
    auto r = run_child({"c1", "--print-command", "--session", "S9"}, c.plan, "/nonexistent");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The planner was asked for the name and the --session value just as typed; S9 need not look
  // like a session id at this point.
  EXPECT_EQ(testing::read_file(testing::tree() / "asked"), "registry.json c1 S9");
  EXPECT_EQ(claude_calls(), "");
  EXPECT_FALSE(session_holder());
}

TEST_F(RecoverVerb, RefusalsBeforeTheClaim) {
  auto other_program = plan("resume");
  // The word claude appears in the arguments, but the check goes by the program that would be
  // started, which is sh.
  other_program.argv = {"sh", "-c", "claude --resume x"};
  auto no_program = plan("resume");
  no_program.argv.clear();
  auto bad_key = plan("resume");
  // Joined as key=value, this key would become LD_PRELOAD with the value "/x.so
  // CLAUDE_CONFIG_DIR=/cfg", a different variable from the one the plan seems to set.
  bad_key.env = {{"LD_PRELOAD=/x.so CLAUDE_CONFIG_DIR", "/cfg"}};
  auto gone = plan("bg-resume");
  // A path under the work directory that is never created.
  gone.cwd = (work_ / "removed").string();
  auto file = plan("bg-resume");
  // Something exists at this path but it is not a directory, so mere existence must not pass the
  // check.
  file.cwd = "/etc/hostname";
  struct Case {
    reentry::ReentryPlan plan;
    std::string path;
    int code;
    std::string err;
  } cases[] = {
      {other_program, stand_ins(), 3,
       "jiv agents recover: refused: the re-entry plan for 'c1' runs 'sh', not claude\n"},
      {no_program, stand_ins(), 3, "jiv agents recover: refused: the re-entry plan for 'c1' runs nothing, not claude\n"},
      {bad_key, stand_ins(), 3,
       "jiv agents recover: refused: the re-entry plan for 'c1' sets 'LD_PRELOAD=/x.so CLAUDE_CONFIG_DIR', which is "
       "not an environment variable name\n"},
      // The program is looked for first, then the directory; a bg-resume plan too.
      {gone, "/usr/bin:/bin", 14, "jiv agents recover: claude CLI not on PATH\n"},
      {gone, stand_ins(), 13,
       "jiv agents recover: cwd '" + gone.cwd +
           "' for 'c1' is no longer reachable; the row keeps the binding, recover the path (or rebind via rm + "
           "adopt) instead.\n"},
      {file, stand_ins(), 13,
       "jiv agents recover: cwd '/etc/hostname' for 'c1' is no longer reachable; the row keeps the binding, recover "
       "the path (or rebind via rm + adopt) instead.\n"},
  };
  for (const auto& c : cases) {
    auto r = run_child({"c1"}, c.plan, c.path);
    EXPECT_EQ(r.code, c.code) << c.err << r.err;
    EXPECT_EQ(r.err, c.err);
    // A plan the verb refuses is not printed either.
    if (c.code == 3) {
      // Limited to code 3, because the 13 and 14 cases fail checks that printing skips; their
      // plans would be printed.
      EXPECT_EQ(run_child({"c1", "--print-command"}, c.plan, c.path).out, "");
    }
  }
  EXPECT_EQ(claude_calls(), "");
  EXPECT_FALSE(session_holder());
  EXPECT_FALSE(fs::exists(respawned_file()));
  EXPECT_EQ(recovered_events(), "");
}

// Both background mechanisms must take the claim first and then return the seam's status.
TEST_F(RecoverVerb, ABackgroundPlanGoesToTheRespawnPathHoldingTheSession) {
  for (const char* mechanism : {"bg-resume", "respawn"}) {
    auto r = run_child({"c1"}, plan(mechanism));
    EXPECT_EQ(r.code, 42) << r.err;
    EXPECT_EQ(testing::read_file(respawned_file()), std::string(mechanism) + " c1 home");
    // The second round also shows that the claim left by the first child, by then ended, does not
    // block a new one.
    EXPECT_EQ(session_holder(), "resume:" + std::to_string(last_child_));
  }
  // The respawn path journals for itself; the verb wrote nothing and exec'd nothing.
  EXPECT_EQ(recovered_events(), "");
  EXPECT_EQ(claude_calls(), "");
}

TEST_F(RecoverVerb, ASessionHeldByALiveWriterIsRefusedBeforeAnythingIsJournaled) {
  // The holder has to be a running process, since the refusal is about a live writer.
  const pid_t other = children_.sleeper();
  claims::AcquireOpts opts;
  // The claim is recorded for the sleeper's pid instead of the test's own.
  opts.pid = other;
  ASSERT_TRUE(
      claims::acquire_with_session_witness("session:" + kSession, "resume:" + std::to_string(other), opts, nullptr)
          .acquired());
  // One mechanism would exec and the other would respawn; the claim stands in front of both.
  for (const char* mechanism : {"resume", "bg-resume"}) {
    auto r = run_child({"c1"}, plan(mechanism));
    EXPECT_EQ(r.code, 11) << r.err;
    EXPECT_NE(r.err.find("session " + kSession + " is held live by another writer (resume:" + std::to_string(other)),
              std::string::npos)
        << r.err;
  }
  // The refused attempts must leave the first holder's record as it was.
  EXPECT_EQ(session_holder(), "resume:" + std::to_string(other));
  EXPECT_EQ(recovered_events(), "");
  EXPECT_EQ(claude_calls(), "");
  EXPECT_FALSE(fs::exists(respawned_file()));
}

TEST_F(RecoverVerb, TheExecJournalsThenBecomesTheHarnessInTheSessionDirectory) {
  auto p = plan("resume");
  // The space checks that the value arrives whole, as one environment entry and without shell
  // quoting.
  p.env = {{"CLAUDE_CONFIG_DIR", "/cfg/work dir"}};
  auto r = run_child({"c1"}, p);
  EXPECT_EQ(r.code, 0) << r.err;
  // The stand-in ran in the verb's own process, where the verb had left it (the
  // supervisor guard's own calls of the stand-in come before).
  std::optional<json_text::Json> calls;
  const std::string all = claude_calls();
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    auto line = json_text::parse(all.substr(at, end - at));
    // Lines from other processes are passed over; only the one logged under the child's pid comes
    // from the exec itself.
    if (line && (*line)["pid"] == last_child_) calls = std::move(*line);
    // A last line without a newline gives npos, which ends the loop instead of wrapping round to
    // the start.
    at = end == std::string::npos ? all.size() : end + 1;
  }
  ASSERT_TRUE(calls) << all;
  EXPECT_EQ((*calls)["program"], "claude");
  EXPECT_EQ((*calls)["argv"], json_text::Json::array({"--resume", kSession}));
  EXPECT_EQ((*calls)["cwd"], work_.string());
  EXPECT_EQ((*calls)["pid"], last_child_);
  // One variable comes from the plan and the other from the child's environment, so both halves of
  // the merged environment are checked.
  EXPECT_EQ((*calls)["env"], json_text::parse(R"({"CLAUDE_CONFIG_DIR":"/cfg/work dir","JIV_RECOVER_KEPT":"inherited"})").value());
  EXPECT_NE(recovered_events().find(R"("data":{"name":"c1","provider":"claude","session_id":")" + kSession +
                                    R"(","cwd":")" + work_.string() + "\"}"),
            std::string::npos)
      << recovered_events();
  EXPECT_EQ(session_holder(), "resume:" + std::to_string(last_child_));
}

TEST_F(RecoverVerb, ARelativeHomeJournalsWhereItNamedBeforeTheSessionDirectory) {
  const fs::path home = agents_home();
  fs::create_directories(home);
  // The child starts in the parent of the home and knows the home only by its last component, so
  // the name resolves correctly before the chdir and differently after it.
  child_cwd_ = home.parent_path();
  child_env_ = {{"JIV_AGENTS_HOME", home.filename().string()}};
  auto r = run_child({"c1"}, plan("resume"));
  EXPECT_EQ(r.code, 0) << r.err;
  // Read through the parent's own setting of the home, which the child's environment did not
  // touch.
  EXPECT_NE(recovered_events().find(R"("name":"c1")"), std::string::npos) << recovered_events();
  EXPECT_FALSE(fs::exists(work_ / home.filename())) << "journaled inside the session's directory";
}

TEST_F(RecoverVerb, AProgramTheKernelCannotStartIsNeverHandedToAShell) {
  // A `claude` without an interpreter line: a shell would run it as a script.
  const fs::path bin = testing::tree() / "badbin";
  // The script would leave a marker file, so a fallback to a shell would show even if the exit
  // code looked right.
  testing::write_file(bin / "claude", "touch " + (testing::tree() / "ran-by-a-shell").string() + "\n");
  // It must be executable, or the PATH search could pass it over and the exec would not be tried.
  fs::permissions(bin / "claude", fs::perms::owner_all);
  auto r = run_child({"c1"}, plan("resume"), bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("jiv agents recover: failed to exec claude: Exec format error\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(testing::tree() / "ran-by-a-shell"));
  // The entry is written before the exec and stays.
  EXPECT_NE(recovered_events().find(R"("name":"c1")"), std::string::npos);
}

}  // namespace
}  // namespace jiv::client_verbs::recover
