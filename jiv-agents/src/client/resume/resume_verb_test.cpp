// The resume verb as a user runs it: the built program, the pi stand-in first on
// PATH, and a terminal from script(1) where the route needs one.
#include "client/resume/resume_verb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "claims/store/lease.h"
#include "client/verbs/py_text.h"
#include "client/verbs/trace_verb.h"
#include "fakes/frame_server.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "resume/routes/resume_gate.h"
#include "resume/routes/testing/registry_seed.h"

namespace jiv::client_verbs::resume {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using resume_route::seed_testing::seed_rows;

class ResumeVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing::tree() / "W";
    fake_ = testing::tree() / "fake";
    fs::create_directories(work_);
    fs::create_directories(fake_);
  }

  // `extra` is spliced in after the closing quote of cwd and before the closing brace, so it must
  // be empty or begin with a comma, as in `,"substrate":"headless"`. The row names session S and
  // node n1, which the node tests depend on.
  std::string pi_row(const std::string& extra = "") const {
    return R"({"name":"p1","harness":"pi","harness_session_id":"S","node":"n1","cwd":")" + work_.string() + "\"" +
           extra + "}";
  }

  testing::RunOptions options() const {
    testing::RunOptions o;
    o.env["PATH"] = testing::fake_bin("pi").parent_path().string() + ":/usr/bin:/bin";
    o.env["JIV_FAKE_DIR"] = fake_.string();
    return o;
  }

  // The verb with stdin not a terminal.
  testing::ProcResult resume(const Words& words) const {
    // Each word travels as its own argument, so nothing is quoted here, unlike in
    // resume_in_terminal().
    Words argv{testing::bin("jiv-agents").string(), "resume"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::run(argv, options());
  }

  // The verb under a terminal; script(1) folds both streams into its output.
  testing::ProcResult resume_in_terminal(const Words& words) const {
    // script(1) takes one command string and passes it to a shell, so the program path and the
    // words are quoted to come out as the same arguments.
    std::string line = client_verbs::shlex_quote(testing::bin("jiv-agents").string()) + " resume";
    for (const auto& w : words) line += " " + client_verbs::shlex_quote(w);
    // The -e flag makes script return the command's own exit code, which the tests compare; -q
    // drops its start and end messages, and /dev/null discards the transcript file.
    return testing::run({"/usr/bin/script", "-qec", line, "/dev/null"}, options());
  }

  // The calls the pi stand-in logged (the Claude stand-in on the same PATH logs beside it).
  std::string pi_calls() const {
    std::string all = testing::read_file(fake_ / "calls.jsonl"), out;
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      // The count end + 1 - at keeps the newline: with at = 10 and end = 14 it takes five
      // characters, 10 to 14. A last line without a newline is taken to the end of the text and
      // finishes the loop.
      std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      // This matches text and does not parse JSON, so it relies on the log having no space after
      // the colon.
      if (line.find(R"("program":"pi")") != std::string::npos) out += line;
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

  fs::path work_, fake_;
};

// No row is seeded, so these refusals depend on the words alone. Even the replacement directory is
// refused before anything is said about the unregistered name "a"; that case exits 13 where the
// malformed command lines exit 2.
TEST_F(ResumeVerb, ArgumentRefusals) {
  struct Case {
    Words words;
    int code;
    std::string err_part;
  } cases[] = {
      {{}, 2, "jiv-agents: resume needs a <name>\n"},
      {{"a", "b"}, 2, "jiv-agents: resume takes one NAME and no prompt (got extra: \"b\").\nresume reattaches"},
      {{"a", "--substrate=pane"}, 2, "jiv-agents: resume --substrate takes only 'thread' (got \"pane\")"},
      {{"a", "--dry-run"},
       2,
       "jiv-agents: resume --dry-run applies to a conversion only; pass --substrate thread, or drop the flag\n"},
      {{"a", "--message-already-queued"}, 2, "jiv-agents: --message-already-queued needs --message\n"},
      {{"a", "--cwd", "/nope"}, 13, "jiv agents resume: replacement cwd '/nope' is not an existing directory.\n"},
  };
  for (const auto& c : cases) {
    auto r = resume(c.words);
    EXPECT_EQ(r.exit_code, c.code) << c.err_part << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

// These refusals are compared in full, not by a fragment, because each must name the row and the
// reason. The last case shows that --print-command does not get round the refusal for a row that
// still records a pane.
TEST_F(ResumeVerb, RoutesRefusedWithoutATerminal) {
  seed_rows({R"({"name":"g1","harness":"gemini","harness_session_id":"G","substrate":"thread","cwd":")" +
                 work_.string() + "\"}",
             R"({"name":"k1","harness":"grok","harness_session_id":"K","cwd":")" + work_.string() + "\"}",
             R"({"name":"m1","harness":"pi","harness_session_id":"M","mux":{"session":"s","pane_id":3},"cwd":")" +
                 work_.string() + "\"}"});
  // A fatal assertion inside a helper ends only that helper, so the test has to look for the
  // failure and stop by itself.
  if (HasFatalFailure()) return;
  struct Case {
    Words words;
    std::string err;
  } cases[] = {
      {{"g1"}, "jiv agents resume: g1: gemini is deprecated in favor of agy; there is nothing to convert\n"},
      {{"k1"},
       "jiv agents resume: k1: the grok resume form is a terminal program and this caller has no terminal; run jiv "
       "agents resume k1 from a terminal\n"},
      {{"m1"},
       "jiv agents resume: m1: this exited row still records a mux pane; run jiv agents resume m1 from a terminal\n"},
      {{"m1", "--print-command"},
       "jiv agents resume: m1: this exited row still records a mux pane; run jiv agents resume m1 from a terminal\n"},
  };
  for (const auto& c : cases) {
    auto r = resume(c.words);
    EXPECT_EQ(r.exit_code, 13) << c.err;
    EXPECT_EQ(r.err, c.err);
    // Standard output must stay empty, so a caller capturing a printed command gets no partial one
    // from a refusal.
    EXPECT_EQ(r.out, "");
  }
}

// The two runs also cover both spellings of the option, `--substrate thread` and
// `--substrate=thread`.
TEST_F(ResumeVerb, AConversionGoesToTheConvertDoorUnlessTheRowHasNeitherPaneNorThread) {
  seed_rows({pi_row(R"(,"substrate":"headless")"),
             R"({"name":"t1","harness":"pi","harness_session_id":"T","substrate":"thread","cwd":")" + work_.string() +
                 "\"}"});
  if (HasFatalFailure()) return;
  auto thread = resume({"t1", "--substrate", "thread"});
  // A row already on the thread lane is the convert door's answer, not a refusal.
  EXPECT_EQ(thread.exit_code, 0) << thread.err;
  EXPECT_NE(thread.out.find(R"("outcome": "already-a-thread")"), std::string::npos) << thread.out;
  // A headless row is resumed as it is, here as its printed command.
  auto headless = resume({"p1", "--substrate=thread", "--print-command"});
  EXPECT_EQ(headless.exit_code, 0) << headless.err;
  EXPECT_NE(headless.out.find("pi --session-id S\n"), std::string::npos) << headless.out;
}

// Covers a printed command with identity assignments, one without, and a row whose identity cannot
// be expressed. The closing check on pi_calls() shows that printing starts nothing.
TEST_F(ResumeVerb, PrintCommand) {
  seed_rows({pi_row(),
             R"({"name":"bad","harness":"pi","harness_session_id":"B","node":"n=1","cwd":")" + work_.string() + "\"}",
             R"({"name":"c1","harness":"claude","harness_session_id":"U1","short_id":"k1","cwd":")" + work_.string() +
                 "\"}"});
  if (HasFatalFailure()) return;
  auto pi = resume({"p1", "--print-command"});
  EXPECT_EQ(pi.exit_code, 0) << pi.err;
  // The whole line is compared because it is meant to be run as it stands: the directory change
  // first, then the row's name, harness and node as assignments in front of the program.
  EXPECT_EQ(pi.out, "cd " + work_.string() +
                        " && exec env JIV_AGENT_SELF=p1 JIV_AGENT_HARNESS=pi JIV_NODE=n1 pi --session-id S\n");
  auto claude = resume({"c1", "--print-command"});
  EXPECT_EQ(claude.exit_code, 0) << claude.err;
  // Cutting at " && exec " leaves out the directory change and shows that the Claude form has no
  // env assignments. It resumes by the full session id U1, not by the short id k1.
  EXPECT_EQ(claude.out.substr(claude.out.find(" && exec ")), " && exec claude --resume U1\n") << claude.out;
  // The node id contains an equals sign. The verb refuses the row instead of printing a command
  // that omits or alters the identity.
  auto bad = resume({"bad", "--print-command"});
  EXPECT_EQ(bad.exit_code, 13);
  EXPECT_EQ(bad.err,
            "jiv agents resume: row identity token JIV_NODE=\"n=1\" cannot ride an env(1) assignment; refusing an "
            "unattributable resume\n");
  EXPECT_EQ(pi_calls(), "");
}

// The advice depends on the shape of the name. A plain word is pointed to the list of agents,
// while a name shaped like a UUID (8-4-4-4-12 characters) is offered as an argument to adopt, in
// the letter case it was typed in.
TEST_F(ResumeVerb, UnknownNameAdvice) {
  auto plain = resume({"nobody"});
  EXPECT_EQ(plain.exit_code, 13);
  EXPECT_NE(plain.err.find(". Use `jiv agents list` to see registered agents, or pass a full session id to resume an "
                           "orphaned session.\n"),
            std::string::npos)
      << plain.err;
  auto uuid = resume({"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"});
  EXPECT_EQ(uuid.exit_code, 13);
  EXPECT_NE(uuid.err.find("or run `jiv agents adopt AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE` to register it first."),
            std::string::npos)
      << uuid.err;
}

TEST_F(ResumeVerb, ATerminalResumeExecsTheHarnessInTheRowDirectory) {
  seed_rows({pi_row()});
  if (HasFatalFailure()) return;
  auto r = resume_in_terminal({"p1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto calls = pi_calls();
  EXPECT_NE(calls.find(R"("argv":["--session-id","S"])"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("cwd":")" + work_.string() + "\""), std::string::npos) << calls;
  // The event must have been written before the exec, since a successful exec leaves none of the
  // verb's code to run afterwards.
  auto events = event_store::journal_text(trace_events_path(paths::AgentsHome::from_env()), {"agent_resumed"});
  EXPECT_NE(events.find(R"("data":{"name":"p1","provider":"pi","session_id":"S","cwd":")" + work_.string() + "\"}"),
            std::string::npos)
      << events;
}

// Three rows fail for different reasons: a directory that is not there, a node id that cannot be
// an assignment, and a cwd that is a regular file. A terminal is used so that the refusal cannot
// be blamed on the lack of one.
TEST_F(ResumeVerb, BadRowsAreRefusedBeforeAnythingIsTaken) {
  seed_rows(
      {R"({"name":"gone","harness":"pi","harness_session_id":"S","node":"n1","cwd":")" + work_.string() + "/removed\"}",
       R"({"name":"bad","harness":"pi","harness_session_id":"B","node":"n=1","cwd":")" + work_.string() + "\"}",
       R"({"name":"file","harness":"pi","harness_session_id":"F","cwd":"/etc/hostname"})"});
  if (HasFatalFailure()) return;
  auto gone = resume_in_terminal({"gone"});
  EXPECT_EQ(gone.exit_code, 13) << gone.out;
  EXPECT_NE(gone.out.find("jiv agents resume: cwd '" + work_.string() + "/removed' for 'gone' is no longer reachable."),
            std::string::npos)
      << gone.out;
  auto file = resume_in_terminal({"file"});
  EXPECT_EQ(file.exit_code, 13) << file.out;
  // /etc/hostname is a file, so a check for mere existence would let this row through; the cwd has
  // to be a directory.
  EXPECT_NE(file.out.find("jiv agents resume: cwd '/etc/hostname' for 'file' is no longer reachable."),
            std::string::npos)
      << file.out;
  auto bad = resume_in_terminal({"bad"});
  EXPECT_EQ(bad.exit_code, 13) << bad.out;
  EXPECT_NE(bad.out.find("row identity token JIV_NODE=\"n=1\" cannot ride an env(1) assignment; refusing an "
                         "unattributable resume"),
            std::string::npos)
      << bad.out;
  EXPECT_EQ(pi_calls(), "");
  // A refused resume must leave no claim behind, or the node or session would look taken to the
  // next caller.
  auto held = claims::list(std::nullopt, std::nullopt, true);
  ASSERT_TRUE(held) << held.error();
  // front() is evaluated only when the expectation fails, which is when the list has an element to
  // show.
  EXPECT_TRUE(held->empty()) << held->front().key;
}

TEST_F(ResumeVerb, AHarnessMissingFromThePathIsNamedBeforeAnyGate) {
  seed_rows({pi_row()});
  if (HasFatalFailure()) return;
  // Paused too: the missing program is named first.
  testing::write_file(paths::AgentsHome::from_env().path() / "fleet-stop.json",
                      R"({"version":1,"state":"stopped","generation":3,"changed_at":"","changed_by":"","reason":"drill","holds":["loops"]})");
  std::string line = client_verbs::shlex_quote(testing::bin("jiv-agents").string()) + " resume p1";
  auto opts = options();
  opts.env["PATH"] = "/usr/bin:/bin";
  auto r = testing::run({"/usr/bin/script", "-qec", line, "/dev/null"}, opts);
  // Code 14 stands for the missing program. The same halt file gives 19 in
  // AFleetStopOnLoopsRefuses, so the number alone shows which check came first.
  EXPECT_EQ(r.exit_code, 14) << r.out;
  EXPECT_NE(r.out.find("jiv agents resume: pi CLI not on PATH"), std::string::npos) << r.out;
}

// The generation 3 and the reason "drill" in the expected message come from the halt file written
// here, so the test also shows that the file was read and not just found.
TEST_F(ResumeVerb, AFleetStopOnLoopsRefuses) {
  seed_rows({pi_row()});
  if (HasFatalFailure()) return;
  testing::write_file(paths::AgentsHome::from_env().path() / "fleet-stop.json",
                      R"({"version":1,"state":"stopped","generation":3,"changed_at":"","changed_by":"","reason":"drill","holds":["loops"]})");
  auto r = resume_in_terminal({"p1"});
  EXPECT_EQ(r.exit_code, 19) << r.out;
  EXPECT_NE(r.out.find("jiv agents resume: refused: p1 is paused by machine at generation 3: drill. Clear the "
                       "matching halt with jiv agents incident clear --reason '<why>'."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(pi_calls(), "");
}

// Adds a graph in which node n1 is in progress under session S, the same pair that pi_row()
// records, so that a resume of p1 has a node to reserve.
class ResumeVerbOnANode : public ResumeVerb {
 protected:
  void SetUp() override {
    // The base step runs first because pi_row() needs work_ to be set.
    ResumeVerb::SetUp();
    // The session works node n1 of the backlog graph beside the agents home.
    graph_test::seed({*json_text::parse(R"({"id":"n1","status":"in_progress","sessions":[{"phase":"execute",)"
                                        R"("session_id":"S","harness":"pi","started_at":"2026-01-01T00:00:00Z"}]})")});
    if (HasFatalFailure()) return;
    seed_rows({pi_row()});
  }
};

// The node is claimed for a different session, and the resume must be turned away before pi
// starts.
TEST_F(ResumeVerbOnANode, ALiveHolderOfTheNodeRefuses) {
  if (HasFatalFailure()) return;
  claims::AcquireOpts opts;
  opts.ttl_ms = 600'000;
  // The claim carries the test's own process id, which stays alive through the run, and lasts
  // 600,000 ms, or ten minutes. Neither a dead process nor an expiry can therefore free the node
  // early.
  opts.pid = static_cast<std::int32_t>(::getpid());
  ASSERT_TRUE(claims::acquire_with_session_witness("node:n1", "session:other-1", opts, nullptr).acquired());
  auto r = resume_in_terminal({"p1"});
  EXPECT_EQ(r.exit_code, 17) << r.out;
  // The holder appears whole as session:other-1, but the suggested truth command takes the bare id
  // other-1.
  EXPECT_NE(r.out.find("jiv agents resume: refused: node n1 is now held by session:other-1 on node n1. Resuming 'p1' "
                       "would put a second writer on that branch. Stop or hand off that holder first; read it with "
                       "jiv agents truth other-1."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(pi_calls(), "");
}

TEST_F(ResumeVerbOnANode, TheResumeHoldsTheNodeForItsSession) {
  if (HasFatalFailure()) return;
  auto r = resume_in_terminal({"p1"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(pi_calls().find(R"("argv":["--session-id","S"])"), std::string::npos);
  // The record is still there after pi has ended: the exec replaced the verb, so nothing of it was
  // left to release the node. The holder is built from the row's session id, S.
  auto [state, record] = claims::status("node:n1", std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->holder, "target-session:S");
  EXPECT_EQ(record->reason, "resume reserve");
}

// The resume of p1 under a terminal, with a pi that the search path offers but
// the kernel cannot start: the exec fails after the gate.
testing::ProcResult resume_with_unstartable_pi(testing::RunOptions o) {
  const fs::path bad = testing::tree() / "badbin";
  // The kernel reads the #! line and fails the exec because that interpreter does not exist,
  // although the file itself does.
  testing::write_file(bad / "pi", "#!/nonexistent/interpreter\n");
  // Without the execute bit the path search would pass over the file, and the run would fail
  // earlier as a missing program.
  fs::permissions(bad / "pi", fs::perms::owner_all);
  std::string line = client_verbs::shlex_quote(testing::bin("jiv-agents").string()) + " resume p1";
  o.env["PATH"] = bad.string() + ":/usr/bin:/bin";
  return testing::run({"/usr/bin/script", "-qec", line, "/dev/null"}, o);
}

// A live process of its own that waits to be killed.
pid_t idle_process() {
  // fork() returns -1 on failure, and callers must check for that before using the value: kill(-1)
  // signals every process the user may signal. The caller also has to kill and reap the child.
  pid_t pid = ::fork();
  // The child leaves through _exit so that it does not run the test program's exit handlers or
  // flush its copied buffers a second time.
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// Here the node was free before the run, so the failing resume made the reservation itself and has
// to remove it. The next test covers the opposite case.
TEST_F(ResumeVerbOnANode, AResumeThatFailsAfterTheGateGivesTheNodeBack) {
  if (HasFatalFailure()) return;
  auto r = resume_with_unstartable_pi(options());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("failed to exec pi"), std::string::npos) << r.out;
  auto [state, record] = claims::status("node:n1", std::nullopt);
  EXPECT_FALSE(record) << "the node stays reserved by " << (record ? record->holder : "");
}

// A first resume of the session still runs and holds n1; a second one renews
// that reservation, fails after the gate, and must leave it held.
TEST_F(ResumeVerbOnANode, AFailedSecondResumeLeavesTheRunningOnesReservation) {
  if (HasFatalFailure()) return;
  pid_t first = idle_process();
  ASSERT_GE(first, 0);
  // The claim copies what a resume leaves, with the same holder and reason, but under the process
  // id of the idle child. The holder name therefore cannot tell the first resume from the second.
  claims::AcquireOpts opts;
  opts.ttl_ms = 900'000;
  opts.pid = first;
  opts.reason = "resume reserve";
  ASSERT_TRUE(claims::acquire_with_session_witness("node:n1", "target-session:S", opts, nullptr).acquired());
  // The idle process must stay alive during this run, and it is killed before the checks so that a
  // failed assertion does not leave it behind.
  auto r = resume_with_unstartable_pi(options());
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("failed to exec pi"), std::string::npos) << r.out;
  auto [state, record] = claims::status("node:n1", std::nullopt);
  ASSERT_TRUE(record) << "the running resume's reservation was given back";
  EXPECT_EQ(record->holder, "target-session:S");
}

}  // namespace
}  // namespace jiv::client_verbs::resume

namespace jiv::client_verbs::resume {
namespace {

// The first eight characters, 0b5f2c1e, are also the row's short_id and the name of the job
// directory used below, so the three must change together.
const std::string kSession = "0b5f2c1e-aaaa-4bbb-8ccc-000000000001";

// A finished background Claude session: the daemon's truth says "done".
class ResumeVerbClaude : public ResumeVerb {
 protected:
  void SetUp() override {
    ResumeVerb::SetUp();
    // Once a relaunch has run (its marker is there) the daemon reads the session as working.
    truth_.emplace(paths::AgentsHome::from_env().supervisor_sock(), fakes::FrameServer::Mode::ok,
                   [marker = fake_ / "relaunched"](const std::string& h) {
                     // The marker is looked up on each request, so the reported state can change
                     // from done to working in the middle of a test without restarting the server.
                     const bool back = fs::exists(marker);
                     return nlohmann::ordered_json{{"handle", h},
                                                   {"state", back ? "working" : "done"},
                                                   {"reachability", back ? "reachable" : "unreachable"},
                                                   {"basis", "from-daemon"}};
                   });
    seed_rows({R"({"name":"c1","harness":"claude","harness_session_id":")" + kSession +
               R"(","short_id":"0b5f2c1e","cwd":")" + work_.string() + "\"}"});
  }
  // Held as an optional because the server can be built only in SetUp, once the socket path is
  // known; it then lives as long as the fixture.
  std::optional<fakes::FrameServer> truth_;
};

// Held as a resume holds it: no expiry, so the holder's process alone decides.
void hold_session(std::int32_t pid) {
  // The claim's key is the session and its holder is "resume:" followed by the process id, the
  // text that the refusal message later quotes.
  claims::AcquireOpts opts;
  opts.pid = pid;
  ASSERT_TRUE(
      claims::acquire_with_session_witness("session:" + kSession, "resume:" + std::to_string(pid), opts, nullptr)
          .acquired());
}

TEST_F(ResumeVerbClaude, ASessionHeldByAnotherResumeIsNotOpenedTwice) {
  if (HasFatalFailure()) return;
  // The other writer is a live process of its own.
  pid_t other = idle_process();
  // Checked before the id is used in a claim or passed to kill.
  ASSERT_GE(other, 0);
  hold_session(other);
  auto second = resume({"c1"});
  EXPECT_EQ(second.exit_code, 11) << second.err;
  EXPECT_NE(second.err.find("jiv agents resume: session " + kSession +
                            " is held live by another writer (resume:" + std::to_string(other)),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("not opening a second writer on one transcript.\n"), std::string::npos) << second.err;

  // Once that writer is gone its claim is stale, and the next resume takes it.
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // Its relaunch is a claude whose `--bg` brings the same job back.
  const fs::path bin = testing::tree() / "relaunch-bin";
  const fs::path job = fs::path(std::getenv("HOME")) / ".claude" / "jobs" / "0b5f2c1e";
  testing::write_file(bin / "claude", "#!/bin/sh\nif [ \"$1\" = --bg ]; then\n  mkdir -p '" + job.string() +
                                          "' && printf '{\"state\":\"working\"}' > '" + job.string() +
                                          "/state.json' && touch '" + (fake_ / "relaunched").string() +
                                          "'\n  exit $?\nfi\nexec '" + testing::fake_bin("claude").string() +
                                          "' \"$@\"\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  auto o = options();
  o.env["PATH"] = bin.string() + ":" + o.env["PATH"].value_or("");
  auto after = testing::run({testing::bin("jiv-agents").string(), "resume", "c1"}, o);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.err.find("c1 is live again under " + kSession + " (same session id)."), std::string::npos)
      << after.err;
}

TEST_F(ResumeVerbClaude, OfEightResumesOfOneSessionAtOnceOneProceeds) {
  if (HasFatalFailure()) return;
  // The resume that gets through waits in its relaunch until the other seven have
  // answered, so on a loaded machine none of them starts after it is gone and
  // finds its claim stale. Two getting through would both wait here, and the
  // deadline then lets them on to be counted.
  const fs::path bin = testing::tree() / "relaunch-bin";
  const fs::path go = testing::tree() / "go";
  // Only a relaunch with --bg waits for the go file; other calls pass straight through, so the
  // seven losers are not held up.
  testing::write_file(bin / "claude", "#!/bin/sh\nif [ \"$1\" = --bg ]; then\n  while [ ! -e '" + go.string() +
                                          "' ]; do sleep 0.05; done\nfi\nexec '" +
                                          testing::fake_bin("claude").string() + "' \"$@\"\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  auto o = options();
  o.env["PATH"] = bin.string() + ":" + o.env["PATH"].value_or("");
  const std::vector<std::string> argv{testing::bin("jiv-agents").string(), "resume", "c1"};
  // The vector gets its full size before any thread starts, so the references the threads hold
  // stay valid.
  std::vector<testing::ProcResult> results(8);
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  std::vector<std::thread> runs;
  for (auto& r : results)
    runs.emplace_back([&] {
      // The program runs outside the lock. Taking the lock first would make the eight resumes run
      // one after another and remove the race being tested.
      auto got = testing::run(argv, o);
      std::lock_guard lock(m);
      r = std::move(got);
      ++answered;
      cv.notify_all();
    });
  {
    std::unique_lock lock(m);
    // Seven is all eight less the one waiting in its relaunch. The predicate also covers answers
    // that arrive before the wait begins.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered >= 7; });
  }
  // Written even after a timeout, since a relaunch still waiting for this file would keep the
  // joins below from returning.
  testing::write_file(go, "");
  for (auto& t : runs) t.join();
  int held = 0;
  std::string others;
  // The winner is not judged by its exit code; its result goes into `others` with any unexpected
  // failure. If two got through, held would be 6 and the message would show both.
  for (const auto& r : results) {
    if (r.exit_code == 11 && r.err.find("is held live by another writer") != std::string::npos)
      ++held;
    else
      others += std::to_string(r.exit_code) + ": " + r.err + "\n";
  }
  EXPECT_EQ(held, 7) << others;
}

}  // namespace
}  // namespace jiv::client_verbs::resume
