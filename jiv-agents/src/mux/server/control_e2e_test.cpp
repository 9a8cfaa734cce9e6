// Scripts' one-shot control verbs through a real server and the test wire
// client: sends under the identity, hold and busy guards, pane runs with their
// placement and caps, kills, the writer claim bound to the asking process, the
// verbs that are not built yet, and connections that leave before their answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "base/version/version.h"
#include "journal/event_store/query.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::mux_server::control_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;
using Json = json_text::Json;

// Handed to the server as JIV_MUX_DIR and read again by the helpers here, so server and test
// clients meet in one directory.
fs::path mux() { return tree() / "m"; }
// The file name has to match the "--server dev" argument Serving starts the server with, or no
// client below can connect.
fs::path sock() { return mux() / "dev.sock"; }

// The keepers of the session's panes outlive a killed server; each test ends them.
void end_keepers() { jiv::mux_session::testing::end_pane_keepers(mux() / "panes"); }

// One server process serving "dev", its standard error in a file, killed with its keepers at the end.
class Serving {
 public:
  // Defaults go in with try_emplace, which leaves a key that is already there alone, so a test's
  // own value for a variable wins over the one given here.
  explicit Serving(std::map<std::string, std::string> env = {}) {
    env.try_emplace("JIV_MUX_DIR", mux().string());
    env.try_emplace("JIV_AGENTS_HOME", (tree() / "a").string());
    env.try_emplace("JIV_MUX_SHELL_INTEGRATION", "off");
    env.try_emplace("SHELL", "/bin/sh");
    // The tests write the registry file themselves: no daemon comes up to take it into its store.
    env.try_emplace("JIV_AGENTS_DAEMON_BIN", "/bin/false");
    // The number keeps a later server of the same test off the earlier one's file: the wait below
    // could otherwise find the old "serving" line before the new child has truncated it.
    err_ = tree() / ("control-server" + std::to_string(++count_) + ".err");
    pid_ = ::fork();
    // The child sets the variables after the fork, so the test process keeps its own environment.
    // It also becomes the leader of a new process group, which lets the destructor signal the
    // server's group without hitting the test runner.
    if (pid_ == 0) {
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = jiv::testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "dev", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The constructor returns once the server says it is serving, so a test can connect on its
    // first line. The wait is bounded: 1000 polls of 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && err().find("jiv mux: serving") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor; the test body goes on, and its own assertions print the same error
    // text.
    EXPECT_NE(err().find("jiv mux: serving"), std::string::npos) << err();
  }
  ~Serving() {
    // A failed fork leaves -1 here, and negating that would send the signal to process 1. A
    // negative argument to kill means the whole group, and the waitpid then reaps the server so
    // that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Done once the server is dead and reaped, so no live server is there to react to its panes
    // ending.
    end_keepers();
  }
  // Reads the file anew on each call, which is what lets the constructor poll it and lets failure
  // messages show the server's latest output.
  std::string err() const { return read_file(err_); }

 private:
  static inline int count_ = 0;
  fs::path err_;
  pid_t pid_ = -1;
};

// One Control with `verb` on its own connection and the one answer ("closed"
// when the server closed without one).
std::string ask(const std::string& verb, uint32_t proto = 109) {
  // Failures come back as plain words that are not JSON, so a comparison with an expected answer
  // fails and prints which stage went wrong.
  auto c = WireClient::connect(sock());
  if (!c || !c->send_body(control_body(proto, "t", verb))) return "no connection";
  // The result has two layers: a failed read is told as "closed", and a read that succeeded but
  // brought no body within 20 seconds as "silent".
  auto r = c->read_body(20s);
  if (!r) return "closed";
  if (!*r) return "silent";
  // Checked for each verb asked through here: after its answer the server must end the connection
  // itself, without the client closing first.
  EXPECT_TRUE(c->closed_within()) << "one answer, then the connection ends";
  return **r;
}

// Gives the exact text to compare with, so err_body(1, "no such pane: 99") is
// {"Err":{"code":1,"msg":"no such pane: 99"}}. Code and wording are both part of what the tests
// pin down.
std::string err_body(int code, const std::string& text) {
  return Json{{"Err", {{"code", code}, {"msg", text}}}}.dump();
}

// Making a directory that already exists is no error, so repeated runs can ask for the same one.
fs::path dir(const std::string& name) {
  fs::create_directories(tree() / name);
  return tree() / name;
}

// A pane run of `sh -c script` in the "r" directory with the extra fields `more`; its answer.
std::string run(const std::string& script, const std::string& more = "") {
  // Path and script pass through Json so that quotes and backslashes in them are escaped before
  // they are pasted into the raw text below.
  const Json cwd = dir("r").string();
  const Json argv = Json::array({"sh", "-c", script});
  // The extra fields are pasted straight after argv, so a non-empty value must start with its own
  // comma, as ,"claim":true does; without it the body is not valid JSON.
  return ask(R"({"PaneRun":{"cwd":)" + cwd.dump() + R"(,"argv":)" + argv.dump() + more + "}}");
}

// The pane id of a PaneSpawned answer; 0 otherwise.
uint64_t spawned(const std::string& answer) {
  // Refusals, unparsable text and the plain words of ask all give 0, so a test checks for a
  // started pane by comparing with 0.
  auto j = json_text::parse(answer);
  if (!j || !j->contains("PaneSpawned")) return 0;
  return (*j)["PaneSpawned"]["pane_id"].get<uint64_t>();
}

// Asks with a bare Query body instead of a Control envelope, on a fresh connection. A failed
// connection or read also gives 0, so a dead server cannot pass for one that still holds panes.
uint64_t panes_now() {
  auto c = WireClient::connect(sock());
  if (!c || !c->send_body("\"Query\"")) return 0;
  auto r = c->read_body();
  if (!r || !*r) return 0;
  return (*json_text::parse(**r))["Info"]["panes"].get<uint64_t>();
}

// The file's text once it holds `want` (polled a bounded number of times).
std::string file_once(const fs::path& p, const std::string& want) {
  // On a timeout the text as it stands is returned, so the caller's comparison fails and shows
  // what did arrive. The whole file comes back, not just the awaited part, which also exposes text
  // that should not be there.
  for (int i = 0; i < 1000 && read_file(p).find(want) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  return read_file(p);
}

// The bytes travel as a JSON array of numbers: "x\n" becomes [120,10]. Reading them as unsigned
// char keeps bytes above 127 positive. As with run, extra fields bring their own leading comma.
std::string send_body(uint64_t pane, const std::string& text, const std::string& more = "") {
  std::string bytes;
  for (unsigned char c : text) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
  return R"({"PaneSend":{"pane":)" + std::to_string(pane) + R"(,"bytes":[)" + bytes + "]" + more + "}}";
}

// Some process of this machine has `text` in its command line.
bool running_with(const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Process directories in /proc are named by number; for names such as "self" or "meminfo" atoi
    // gives 0 and the entry is skipped.
    if (std::atoi(e.path().filename().c_str()) <= 0) continue;
    std::string cmd = read_file(e.path() / "cmdline");
    // The kernel separates arguments with NUL bytes. With spaces in their place, "sleep" and
    // "6001" can be found as "sleep 6001", and so can a shell whose script argument holds those
    // words.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) return true;
  }
  return false;
}

// Replaces the whole registry, so rows from an earlier call are gone. An empty argument writes
// {"agents":[]}, a readable registry without agents, which is not the same case as a missing file.
void write_registry(const std::string& rows) {
  fs::create_directories(tree() / "a");
  jiv::testing::write_file(tree() / "a" / "registry.json", R"({"agents":[)" + rows + "]}");
}

// A row tying agent "ann" with id j-1 to a pane of session "dev". The extra fields follow the
// closed mux object, so they land on the row itself and need a leading comma.
std::string bound_row(uint64_t pane, const std::string& extra) {
  return R"({"name":"ann","jiv_id":"j-1","mux":{"session":"dev","pane_id":)" + std::to_string(pane) + "}" + extra + "}";
}

// No pane is ever started here, so the pane numbers in the table cannot exist and each refusal
// comes from a session without panes. The full bodies are compared, including the build text and
// wire version the server puts in them.
TEST(MuxControlE2E, UndeclaredVerbsAndVerbsOnNoPaneAreRefusedWithOneAnswer) {
  Serving s;
  const std::string build(version::text());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"Frobnicate":{}})",
       err_body(4, "unknown control verb \"Frobnicate\"; server " + build + " speaks wire v109")},
      {R"({"ThreadPane":{"name":"a"}})", err_body(4, "portal reach: no live row answers a")},
      {R"({"ThreadReseat":{"pane":1}})", err_body(8, "no such pane: 1")},
      {R"({"PaneKill":{"pane":1,"hand_off_to":"/nowhere/x"}})", err_body(1, "no such pane: 1")},
      {R"({"WorkspaceRestore":{}})",
       err_body(15, "startup restore has not run in this session yet: attach once, then re-run")},
  };
  for (const auto& [verb, answer] : refused) EXPECT_EQ(ask(verb), answer) << verb;
  const std::string floor = "protocol version mismatch: client t speaks v57, server " + build +
                            " speaks v109. The client is below the compatibility floor v58 - update jiv and re-run "
                            "the attach.";
  // Version 57 lies below the floor of 58, and an unknown verb and a known one get the same
  // refusal: the version is judged before the verb matters. The same unknown verb at version 109
  // got code 4 above.
  EXPECT_EQ(ask(R"({"Frobnicate":{}})", 57), err_body(2, floor));
  EXPECT_EQ(ask(R"("SquadReload")", 57), err_body(2, floor));
}

// The target goes through Json so that it arrives as a properly quoted string whatever characters
// the path holds.
std::string hand_off(uint64_t pane, const fs::path& target) {
  return ask(R"({"PaneKill":{"pane":)" + std::to_string(pane) + R"(,"hand_off_to":)" + Json(target.string()).dump() +
             "}}");
}

TEST(MuxControlE2E, AKeeperPaneHandedOffLeavesTheServerWithItsChildRunning) {
  Serving s;
  // This pane stays behind to keep the session going: once the other is handed off, a server with
  // no pane left would have nothing to answer for.
  ASSERT_NE(spawned(run("exec cat")), 0u) << s.err();
  // The odd duration is a marker that running_with can look for without matching some unrelated
  // sleep on the machine.
  const uint64_t pane = spawned(run("exec sleep 7654321"));
  ASSERT_NE(pane, 0u) << s.err();
  // A directory that cannot be made refuses before anything moves.
  jiv::testing::write_file(tree() / "plain", "");
  // "plain" is an ordinary file, so no directory can be made at that path and the target is
  // unusable.
  const fs::path blocked = tree() / "plain" / "x.sock";
  const std::string answer = hand_off(pane, blocked);
  // rfind with position 0 tests for a prefix. The system's own reason follows the colon and is
  // left out of the comparison.
  EXPECT_EQ(answer.rfind(R"({"Err":{"code":4,"msg":"hand-off target dir )" + (tree() / "plain").string() +
                             " is unusable: ",
                         0),
            0u)
      << answer;
  EXPECT_EQ(panes_now(), 2u);

  // Neither "handed" nor "deep" exists yet, so a successful hand-off also shows that the missing
  // directories are made.
  const fs::path target = tree() / "handed" / "deep" / "x.sock";
  const Json landed = {{"Notice", {{"text", "handed off: pane " + std::to_string(pane) + " keeper socket -> " +
                                                target.string() + " (child still running)"}}}};
  EXPECT_EQ(hand_off(pane, target), landed.dump());
  EXPECT_EQ(panes_now(), 1u);
  EXPECT_TRUE(fs::is_socket(target));
  EXPECT_TRUE(running_with("sleep 7654321")) << "the child outlives its place in this server";
  // The server has let go of the pane though its program runs on, so a second hand-off meets the
  // same code 1 as a number that was never used.
  EXPECT_EQ(hand_off(pane, target), err_body(1, "no such pane: " + std::to_string(pane)));
}

TEST(MuxControlE2E, AnInlinePaneCannotBeHandedOffAndKeepsRunning) {
  // The worker binary points at a path that does not exist, so no keeper can be started and the
  // panes of this server are hosted inline.
  Serving s({{"JIV_AGENTS_WORKER_BIN", (tree() / "no-worker").string()}});
  ASSERT_NE(spawned(run("exec cat")), 0u) << s.err();
  const uint64_t pane = spawned(run("exec cat"));
  ASSERT_NE(pane, 0u) << s.err();
  EXPECT_EQ(hand_off(pane, tree() / "handed" / "x"),
            err_body(4, "pane " + std::to_string(pane) +
                            " is hosted inline, not by a keeper, so its process cannot outlive this server; stop and "
                            "resume the session to relaunch it keeper-hosted, then convert"));
  EXPECT_EQ(panes_now(), 2u);
  // The refusal comes before the target directory is made; the test above shows that an accepted
  // hand-off would have created it.
  EXPECT_FALSE(fs::exists(tree() / "handed"));
}

TEST(MuxControlE2E, ASendPassesTheIdentityHoldAndBusyGuardsInOrder) {
  Serving s;
  const fs::path typed = tree() / "typed.txt";
  // The pane runs a stand-in harness (cat under the name "claude"), as its row says.
  fs::create_directories(tree() / "bin");
  // The link lets cat run under the path name "claude", matching the harness the registry rows
  // below state, while it still just copies its input to the file.
  fs::create_symlink("/bin/cat", tree() / "bin" / "claude");
  // Echo is switched off and output goes to a file, so the file holds what the program itself
  // read. The terminal passes input on by the line, hence the newline at the end of each text
  // sent.
  const uint64_t pane = spawned(run("stty -echo; exec " + (tree() / "bin" / "claude").string() + " > " + typed.string()));
  ASSERT_NE(pane, 0u) << s.err();
  const std::string p = std::to_string(pane);

  EXPECT_EQ(ask(send_body(99, "x\n")), err_body(1, "no such pane: 99"));
  // No registry file exists at this point, so the answer names no occupant and no registry id. An
  // expected identity that cannot be confirmed refuses the send.
  EXPECT_EQ(ask(send_body(pane, "x\n", R"(,"expected_identity":"j-9")")),
            err_body(14, "addressed j-9, pane hosts <unknown>; registry jiv_id <unknown>; occupants: <none>"))
      << "no row hosts the expected agent";

  // The row says the agent is working, which the guarded send meets with code 6. The next send is
  // not guarded but expects j-2 while the row holds j-1, so it fails on identity with code 14
  // instead.
  write_registry(bound_row(pane, R"(,"harness":"claude","inside_leg":{"state":"working"})"));
  EXPECT_EQ(ask(send_body(pane, "busy\n", R"(,"guarded":true)")), err_body(6, "pane busy - rerun blocked"));
  EXPECT_EQ(ask(send_body(pane, "who\n", R"(,"expected_identity":"j-2")")),
            err_body(14, "addressed j-2, pane hosts <unknown>; registry jiv_id j-1; occupants: ann"));

  const std::string dnd =
      "target is DND; use jiv agents mail send to queue durable until the hold lifts, or jiv agents mail hold --off "
      "to release it";
  // The state is now "done", so the busy guard has no objection and the refusals that follow can
  // come from the bus-only delivery policy alone.
  write_registry(bound_row(pane, R"(,"harness":"claude","delivery_policy":"bus-only","inside_leg":{"state":"done"})"));
  EXPECT_EQ(ask(send_body(pane, "held\n", R"(,"guarded":true)")), err_body(16, dnd));
  EXPECT_EQ(ask(send_body(pane, "held\n")), err_body(16, dnd)) << "a hold keeps unguarded text out too";
  // hold_pass lifts the hold, while the other two guards still apply and pass: the expected id
  // equals the row's j-1 and the agent is not working.
  EXPECT_EQ(ask(send_body(pane, "passed\n", R"(,"hold_pass":true,"guarded":true,"expected_identity":"j-1")")),
            R"("Ok")");

  write_registry(bound_row(pane, R"(,"harness":"claude","inside_leg":{"state":"done"})"));
  EXPECT_EQ(ask(send_body(pane, "idle\n", R"(,"guarded":true)")), R"("Ok")");
  // Only what passed its guards reached the program, in order.
  EXPECT_EQ(file_once(typed, "idle\n"), "passed\nidle\n");
}

TEST(MuxControlE2E, APaneRunIsPlacedUnderThePaneAndProcessCaps) {
  const fs::path seen = tree() / "seen.txt";
  {
    // Each server lives in its own block, since they share one socket path: the destructor has to
    // end one before the next can serve there.
    Serving s;
    const uint64_t first = spawned(run("exec cat"));
    ASSERT_NE(first, 0u) << s.err();
    // The blank in "a b" is outside the allowed characters, so the name is refused; the pane count
    // further down confirms that nothing was started for it.
    EXPECT_EQ(run("exec cat", R"(,"worker":"a b")"),
              err_body(4, "worker name must be a registry name ([A-Za-z0-9._-], <=64 chars)"));
    EXPECT_EQ(run("exec cat", R"(,"placement":{"fit":true,"here":true})"),
              err_body(4, "--fit selects its own tab and cannot be combined with --tab, --at, or --split"));
    // Into the first run's tab until it holds the default ceiling of four.
    for (int i = 0; i < 3; ++i) {
      // The first run plus these three make four panes in tab 1, so the fifth request below finds
      // count=4 against ceiling=4.
      auto answer = run("exec cat", R"(,"placement":{"tab":"Active","split":"Right"})");
      auto j = json_text::parse(answer);
      ASSERT_TRUE(j && j->contains("PaneSpawned")) << answer;
      EXPECT_EQ((*j)["PaneSpawned"]["placement"]["tab_ordinal"], 1) << answer;
    }
    EXPECT_EQ(run("exec cat", R"(,"placement":{"tab":"Active"})"),
              err_body(3, "process admission refused: count=4 ceiling=4 scope=tab reason=over-limit"));
    EXPECT_EQ(panes_now(), 4u) << "a refused run starts nothing";

    // A worker's program starts with its colours and its name in front.
    ASSERT_NE(
        spawned(run("echo \"$COLORFGBG $JIV_AGENT_SELF\" > " + seen.string() + "; exec cat", R"(,"worker":"w1")")), 0u);
    // The wait is for the newline that ends echo's output, so a half-written line is not compared.
    // This run names no tab, and so it gets in although the first tab is full.
    EXPECT_EQ(file_once(seen, "\n"), "15;0 w1\n");

    // A placement refused after the spawn takes the started program with it.
    EXPECT_EQ(run("exec sleep 6001", R"(,"placement":{"at":999,"fallback":"refuse"})"),
              err_body(4, "anchor pane 999 no longer exists"));
    // Whether or not the program got as far as starting, none is left running.
    int quiet = 0;
    // A single poll without the program proves little, as it may not have started yet. Fifty quiet
    // polls in a row are needed, about half a second, and one sighting sets the count back to 0;
    // 2000 polls bound the whole wait.
    for (int polls = 0; polls < 2000 && quiet < 50; ++polls) {
      quiet = running_with("sleep 6001") ? 0 : quiet + 1;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(quiet, 50) << "the unplaced pane's program still runs";
    // Four panes in the first tab and the worker's own: the refused placement added none.
    EXPECT_EQ(panes_now(), 5u);
  }
  {
    // The map type is spelled out because a lone pair of string literals in braces can also be
    // read as a pair of iterators.
    Serving s(std::map<std::string, std::string>{{"JIV_MUX_PANE_GROUP_MAX", "2"}});
    ASSERT_NE(spawned(run("exec cat")), 0u) << s.err();
    ASSERT_NE(spawned(run("exec cat", R"(,"placement":{"tab":"Active"})")), 0u);
    // The same refusal as under the default, now with count=2 and ceiling=2: the variable sets the
    // admission ceiling.
    EXPECT_EQ(run("exec cat", R"(,"placement":{"tab":"Active"})"),
              err_body(3, "process admission refused: count=2 ceiling=2 scope=tab reason=over-limit"));
  }
  {
    // With admission off the placement's own cap answers.
    Serving s({{"JIV_MUX_PANE_GROUP_MAX", "2"}, {"JIV_PROCESS_ADMISSION", "off"}});
    ASSERT_NE(spawned(run("exec cat")), 0u) << s.err();
    ASSERT_NE(spawned(run("exec cat", R"(,"placement":{"tab":"Active"})")), 0u);
    const std::string answer = run("exec cat", R"(,"placement":{"tab":"Active"})");
    // Code 4 and a different wording tell this cap from the admission refusal, which is code 3.
    // Only the start of the message is compared.
    EXPECT_EQ(answer.rfind(R"({"Err":{"code":4,"msg":"placement refused: target tab has 2 panes and the cap is 2)", 0),
              0u)
        << answer;
    EXPECT_EQ(panes_now(), 2u);
  }
}

// A process of its own that asks `verb` (its pid put for "{pid}") `times` times
// and reports the answers, joined by "|", through a pipe; it stays alive (until
// the guard ends it) when `stay` is set.
struct Asker {
  // Stays -1 when the pipe could not be made and no process was started.
  pid_t pid = -1;
  std::string answer;
};
// A process of its own is needed because the server learns who asks from the socket's peer
// credentials, so a claim in another's name cannot be tried from the test process alone.
Asker ask_from_child(jiv::testing::ChildProcesses& kids, const std::string& verb_of_pid, bool stay, int times = 1) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t p = ::fork();
  if (p == 0) {
    ::close(out[0]);
    std::string verb = verb_of_pid;
    const std::string mark = "{pid}";
    // The pid is filled in after the fork, when getpid gives the child's own. The first mark is
    // replaced; a verb without one is sent as it stands.
    if (auto at = verb.find(mark); at != std::string::npos) verb.replace(at, mark.size(), std::to_string(::getpid()));
    std::string a;
    for (int i = 0; i < times; ++i) a += (i ? "|" : "") + ask(verb);
    (void)!::write(out[1], a.data(), a.size());
    ::close(out[1]);
    // The write end is closed before this pause, so the parent sees the end of the pipe and gets
    // the answers while the child stays alive as a claim holder.
    if (stay) ::pause();
    ::_exit(0);
  }
  ::close(out[1]);
  // From here the guard owns the child and ends it with the test, including one left in pause.
  kids.adopt(p);
  Asker r{p, {}};
  char buf[512];
  // Read returns 0 once no write end is open, which is why the parent closed its own copy first;
  // otherwise this loop would wait for good on a child that stays.
  ssize_t n = 0;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  return r;
}

TEST(MuxControlE2E, AWriterClaimBindsTheAskingProcessAndOnlyItsLineDropsIt) {
  Serving s;
  // Two panes that differ in the claim field alone: the first is there to show that a pane run
  // without it cannot be claimed.
  const uint64_t shell = spawned(run("exec cat"));
  const uint64_t pane = spawned(run("exec cat", R"(,"claim":true)"));
  ASSERT_NE(shell, 0u) << s.err();
  ASSERT_NE(pane, 0u) << s.err();
  const std::string p = std::to_string(pane);
  auto claim = [&](uint64_t pid) {
    return R"({"PaneClaim":{"pane":)" + p + R"(,"holder_pid":)" + std::to_string(pid) + "}}";
  };
  const std::string release = R"({"PaneRelease":{"pane":)" + p + "}}";
  // The connections made by ask come from this process, so this is the pid the server sees as the
  // asker in the direct calls below.
  const uint32_t me = static_cast<uint32_t>(::getpid());

  EXPECT_EQ(
      ask(R"({"PaneClaim":{"pane":)" + std::to_string(shell) + R"(,"holder_pid":)" + std::to_string(me) + "}}"),
      err_body(4, "pane " + std::to_string(shell) +
                      " is not claim-eligible (only agent panes spawned with --claim carry the writer interlock)"));
  EXPECT_EQ(ask(R"({"PaneClaim":{"pane":99,"holder_pid":1}})"), err_body(1, "no such pane: 99"));
  // Releasing on an unknown pane succeeds while claiming on one is refused: a release is judged by
  // whether some claim stands in its way.
  EXPECT_EQ(ask(R"({"PaneRelease":{"pane":99}})"), R"("Ok")") << "nothing held, nothing to refuse";

  jiv::testing::ChildProcesses kids;
  // Nobody may take the claim for a process that is not itself or one of its ancestors.
  const pid_t stranger = kids.sleeper();
  // The sleeper is a child of this process. Descent in that direction does not count, since the
  // holder must be the asker or stand above it.
  EXPECT_EQ(ask(claim(static_cast<uint64_t>(stranger))),
            err_body(4, "pane " + p + " writer claim for pid " + std::to_string(stranger) +
                            " refused: it is not the asking process (pid " + std::to_string(me) +
                            ") or one of its ancestors"));

  // A holder of its own: twice by itself, then refused to another live process.
  Asker holder = ask_from_child(kids, R"({"PaneClaim":{"pane":)" + p + R"(,"holder_pid":{pid}}})", true, 2);
  // The second claim by the same process is answered like the first, so a holder may repeat its
  // claim without harm.
  EXPECT_EQ(holder.answer, R"("Ok"|"Ok")");
  const std::string held = err_body(4, "pane " + p + " writer claim held by pid " + std::to_string(holder.pid));
  // This child claims for itself and so passes the ancestry rule; what stops it is the live
  // holder. The direct claim after it fails for the same reason.
  Asker other = ask_from_child(kids, R"({"PaneClaim":{"pane":)" + p + R"(,"holder_pid":{pid}}})", false);
  EXPECT_EQ(other.answer, held);
  EXPECT_EQ(ask(claim(me)), held);
  // This process is the holder's parent, not its descendant: its release leaves the claim.
  EXPECT_EQ(ask(release), held);
  // No registry exists here, so the refusal does not come from an agent's state: the claim by
  // itself makes the pane busy for a guarded send.
  EXPECT_EQ(ask(send_body(pane, "x\n", R"(,"guarded":true)")), err_body(6, "busy: relay"));
  // A child may not claim for its sibling, which is no ancestor of it.
  Asker sibling = ask_from_child(kids, claim(static_cast<uint64_t>(holder.pid)), false);
  EXPECT_EQ(sibling.answer, err_body(4, "pane " + p + " writer claim for pid " + std::to_string(holder.pid) +
                                            " refused: it is not the asking process (pid " +
                                            std::to_string(sibling.pid) + ") or one of its ancestors"));

  // Once the holder is dead the next process takes the claim, and its release drops it.
  ::kill(holder.pid, SIGKILL);
  ::waitpid(holder.pid, nullptr, 0);
  // The old holder was reaped as well as killed. A zombie still occupies its pid, so a liveness
  // check by pid could go on finding it.
  EXPECT_EQ(ask(claim(me)), R"("Ok")");
  EXPECT_EQ(ask(claim(me)), R"("Ok")");
  Asker child_claim = ask_from_child(kids, claim(me), false);
  EXPECT_EQ(child_claim.answer, R"("Ok")") << "a child asks for its parent: an ancestor's claim";
  EXPECT_EQ(ask(release), R"("Ok")");
  // The very send that got code 6 while the claim was held now passes, which shows that the
  // release took effect.
  EXPECT_EQ(ask(send_body(pane, "x\n", R"(,"guarded":true)")), R"("Ok")");
}

TEST(MuxControlE2E, AConnectionThatLeavesBeforeItsAnswerChangesNothingOfTheVerb) {
  Serving s;
  const uint64_t pane = spawned(run("exec cat"));
  ASSERT_NE(pane, 0u) << s.err();
  {
    // The run goes on without anyone to answer.
    auto c = WireClient::connect(sock());
    const Json cwd = dir("r").string();
    // The connection is dropped at the end of this block without reading, so the pane count is the
    // one sign left that the run was carried out.
    ASSERT_TRUE(c && c->send_body(control_body(
                         109, "t", R"({"PaneRun":{"cwd":)" + cwd.dump() + R"(,"argv":["sh","-c","exec cat"]}})")));
  }
  int polls = 0;
  while (polls < 1000 && panes_now() != 2) {
    ++polls;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(panes_now(), 2u);
  {
    auto c = WireClient::connect(sock());
    ASSERT_TRUE(c && c->send_body(control_body(109, "t", R"({"PaneKill":{"pane":)" + std::to_string(pane) + "}}")));
    // Closing the write side gives the server's one-byte read an end of file, which it takes as
    // the client leaving while the verb is already on its way.
    c->shutdown_write();
  }
  polls = 0;
  // The kill has no answer to wait for, so the count is polled. The pane from the abandoned run
  // remains, which keeps the session alive for the questions below.
  while (polls < 1000 && panes_now() != 1) {
    ++polls;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(panes_now(), 1u);
  // Shows that the pane gone is the one named in the kill and not the other.
  EXPECT_EQ(ask(R"({"PaneKill":{"pane":)" + std::to_string(pane) + "}}"),
            err_body(1, "no such pane: " + std::to_string(pane)));
  EXPECT_EQ(ask(R"("SquadReload")"), R"({"SquadReloaded":{"squads":0,"members":0,"emptied":0}})")
      << "the server still answers";
}

TEST(MuxControlE2E, ServerStatsTellWhenTheServerStartedAndWhenItWasAsked) {
  Serving s;
  auto j = json_text::parse(ask(R"("ServerStats")"));
  ASSERT_TRUE(j && j->contains("ServerStats")) << s.err();
  const auto& st = (*j)["ServerStats"];
  EXPECT_EQ(st["touch_emit_failures"], 0);
  const std::string started = st["started_at"].get<std::string>(), measured = st["measured_at"].get<std::string>();
  for (const auto& t : {started, measured}) {
    // A time such as 2000-01-02T03:04:05Z has 20 characters, with the date's first dash at index
    // 4, the T at 10 and the Z at 19.
    ASSERT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], 'Z');
  }
  // Both texts have the same fixed width with the largest unit first, so comparing them as strings
  // compares the times; equal is allowed because both may fall in the same second.
  EXPECT_LE(started, measured);
  // A verb without fields may be written as a bare string or as an object with null; both forms
  // must reach the same arm.
  auto again = json_text::parse(ask(R"({"ServerStats":null})"));
  ASSERT_TRUE(again && again->contains("ServerStats"));
  EXPECT_EQ((*again)["ServerStats"]["started_at"], started) << "the start is recorded once";
}

TEST(MuxControlE2E, ARunIntoAWorkspaceNotYetThereMakesItOnceAndTheNextRunFindsIt) {
  Serving s;
  auto info = [] {
    auto c = WireClient::connect(sock());
    EXPECT_TRUE(c && c->send_body("\"Query\""));
    auto r = c->read_body();
    return r && *r ? *json_text::parse(**r) : Json();
  };
  // The blanks around the name are trimmed: the stored name is checked as "build", and the last
  // run below finds the same workspace by the plain name.
  const std::string named = R"(,"placement":{"target":{"SquadName":"  build  "}})";
  // Three blanks trim to nothing, and an empty name is refused before a workspace is made, as the
  // count of 1 after the next run confirms.
  EXPECT_EQ(run("exec cat", R"(,"placement":{"target":{"SquadName":"   "}})"),
            err_body(4, "workspace name cannot be blank"));
  ASSERT_NE(spawned(run("exec cat", named)), 0u) << s.err();
  EXPECT_EQ(info()["Info"]["squads"], 1);
  EXPECT_NE(read_file(tree() / "a" / "squads.json").find("\"build\""), std::string::npos)
      << "the made workspace is stored";
  ASSERT_NE(spawned(run("exec cat", named)), 0u) << s.err();
  EXPECT_EQ(info()["Info"]["squads"], 1) << "the second run found the workspace the first one made";
  EXPECT_EQ(info()["Info"]["panes"], 2);
  // A run into it by its name and tab lands in it.
  auto j = json_text::parse(run("exec cat", R"(,"placement":{"target":{"SquadName":"build"},"tab":"New"})"));
  ASSERT_TRUE(j && j->contains("PaneSpawned"));
  // Ordinal 3 means the two earlier runs each opened a tab in this workspace, and the new one
  // follows them.
  EXPECT_EQ((*j)["PaneSpawned"]["placement"]["tab_ordinal"], 3);
}

TEST(MuxControlE2E, AgentRowReceiptsNeedRowsOrAReadableRegistry) {
  Serving s;
  EXPECT_EQ(ask(R"("AgentRowsGet")"), R"({"AgentRowsReceipt":{"rows":[]}})") << "a missing registry holds no rows";
  // A directory at the registry's path exists but cannot be read as a file. That is an error,
  // whereas the missing file above counted as no rows.
  fs::create_directories(tree() / "a" / "registry.json");
  EXPECT_EQ(ask(R"("AgentRowsGet")"), err_body(7, "agent registry unavailable; no row set to publish"));
}

TEST(MuxControlE2E, KillingTheLastPaneAnswersAndEndsTheSession) {
  Serving s;
  const uint64_t pane = spawned(run("exec cat"));
  ASSERT_NE(pane, 0u) << s.err();
  // The answer must still arrive although this verb ends the session: killing the last pane stops
  // the server right after it.
  EXPECT_EQ(ask(R"({"PaneKill":{"pane":)" + std::to_string(pane) + "}}"), R"("Ok")");
  int polls = 0;
  // The socket file disappears as the server shuts down, a little after the answer, hence the
  // bounded poll.
  while (polls < 1000 && fs::exists(sock())) {
    ++polls;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(sock())) << s.err();
  // The kill is journaled as the operator's close, with its reason.
  std::vector<Json> closed;
  // The journal is polled too, as the record may be readable later than the socket is gone. The
  // loop ends at the first reading that holds a matching event and keeps all of that reading, so a
  // doubled record would fail the size check.
  for (int polls = 0; polls < 1000 && closed.empty(); ++polls) {
    auto rows = event_store::query_events(tree() / "a" / "events.jsonl",
                                          event_store::EventQuery::of_types({"pane_closed"}));
    if (rows)
      for (const auto& r : *rows)
        if (auto j = json_text::parse(r.line)) closed.push_back(*j);
    if (closed.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["data"]["cause"], "operator");
  EXPECT_EQ(closed[0]["data"]["reason"], "killed");
}

// ---- tabs, breaks, focus and an attached client's commands ----

Json answer_of(const std::string& body) {
  // Text that is not JSON, such as the plain words of ask, gives a null value instead of an empty
  // result being dereferenced.
  auto j = json_text::parse(body);
  return j ? *j : Json();
}

// The tab list of the active workspace: per tab its name (or null), panes and active mark.
Json tab_list() { return answer_of(ask(R"({"TabLs":{"squad":"CurrentRoute"}})"))["TabList"]["tabs"]; }

TEST(MuxControlE2E, TabVerbsListCreateRenameReorderFindJoinBreakAndClose) {
  Serving s;
  const uint64_t first = spawned(run("exec cat"));
  ASSERT_NE(first, 0u) << s.err();
  Json tabs = tab_list();
  ASSERT_EQ(tabs.size(), 1u) << tabs.dump();
  EXPECT_EQ(tabs[0]["pane_ids"], Json::array({first}));
  EXPECT_EQ(tabs[0]["active"], true);
  EXPECT_TRUE(tabs[0]["name"].is_null());

  // The name carries blanks and a bell character, and the list below shows it as "logs": both are
  // removed. The answer has the PaneSpawned form, so spawned can read the new tab's pane from it.
  const uint64_t second = spawned(ask(R"({"TabCreate":{"squad":"CurrentRoute","name":" logs\u0007 "}})"));
  ASSERT_NE(second, 0u) << s.err();
  tabs = tab_list();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[1]["name"], "logs");
  EXPECT_EQ(tabs[1]["pane_ids"], Json::array({second}));
  EXPECT_EQ(tabs[0]["active"], true) << "a created tab does not become active";

  // Ordinals count from 1, so this names the tab holding the first pane. Moving "logs" to 1 then
  // pushes "main" to 2.
  EXPECT_EQ(ask(R"({"TabRename":{"squad":"CurrentRoute","tab":{"Index":1},"name":"main"}})"), R"("Ok")");
  EXPECT_EQ(ask(R"({"TabReorder":{"squad":"CurrentRoute","tab":{"Name":"logs"},"to":{"Index":1}}})"), R"("Ok")");
  tabs = tab_list();
  EXPECT_EQ(tabs[0]["name"], "logs");
  EXPECT_EQ(tabs[1]["name"], "main");
  EXPECT_EQ(tabs[1]["active"], true) << "the active tab stays active where it went";
  EXPECT_EQ(ask(R"({"TabRename":{"squad":"CurrentRoute","tab":{"Index":9},"name":"x"}})"),
            err_body(4, "no tab at ordinal 9"));
  EXPECT_EQ(ask(R"({"TabLs":{"squad":{"SquadId":99}}})"), err_body(4, "no such workspace id: 99"));

  // Finding a tab takes a registry reading. With this empty but readable one, the location below
  // lists its pane with a null jiv_id.
  write_registry("");
  EXPECT_EQ(ask(R"({"TabWhere":{"sel":"ordinal:x"}})"), err_body(4, R"(ordinal: needs a number, got "x")"));
  EXPECT_EQ(ask(R"({"TabWhere":{"sel":"nope"}})"), err_body(8, "no tab named nope"));
  const Json where = answer_of(ask(R"({"TabWhere":{"sel":"main"}})"))["TabLocation"];
  EXPECT_EQ(where["ordinal"], 2);
  EXPECT_EQ(where["focus"], first);
  EXPECT_EQ(where["panes"], Json::array({Json{{"pane_id", first}, {"jiv_id", nullptr}}}));

  // Joining "logs" next to the first pane leaves one tab holding both.
  EXPECT_EQ(ask(R"({"TabJoin":{"src_tab":{"Name":"main"},"anchor_pane":)" + std::to_string(first) +
                R"(,"direction":"Right"}})"),
            err_body(4, "cannot join a tab into itself"));
  EXPECT_EQ(ask(R"({"TabJoin":{"src_tab":{"Name":"logs"},"anchor_pane":)" + std::to_string(first) +
                R"(,"direction":"Right"}})"),
            R"("Ok")");
  tabs = tab_list();
  ASSERT_EQ(tabs.size(), 1u);
  // The joined pane comes second because it was placed to the right of the anchor; its old tab,
  // now empty, is gone from the list.
  EXPECT_EQ(tabs[0]["pane_ids"], Json::array({first, second}));
  EXPECT_EQ(panes_now(), 2u) << "joined panes keep running";

  const Json broke = answer_of(ask(R"({"PaneBreak":{"pane":)" + std::to_string(second) + R"(,"name":"solo"}})"));
  EXPECT_EQ(broke["TabSpawned"]["tab_name"], "solo") << broke.dump();
  EXPECT_EQ(broke["TabSpawned"]["tab_ordinal"], 2);
  // The connections of this test are one-shot requests, so no client is attached whose view could
  // follow the focus.
  EXPECT_EQ(ask(R"({"PaneFocus":{"pane":)" + std::to_string(second) + "}}"),
            err_body(13, "no attached client to move"));

  // A live worker in the tab protects it unless the close is forced.
  write_registry(bound_row(second, R"(,"pid":)" + std::to_string(::getpid())));
  const std::string close = R"({"TabClose":{"squad":"CurrentRoute","tab":{"Name":"solo"}}})";
  const std::string refused = ask(close);
  EXPECT_NE(refused.find("tab contains protected worker(s): pane " + std::to_string(second) + " jiv_id=j-1"),
            std::string::npos)
      << refused;
  EXPECT_EQ(panes_now(), 2u);
  // The same tab and row as the refused close, with force as the one difference, so force is what
  // overrides the protection.
  const Json closed =
      answer_of(ask(R"({"TabClose":{"squad":"CurrentRoute","tab":{"Name":"solo"},"force":true}})"))["TabClosed"];
  EXPECT_EQ(closed["pane_ids"], Json::array({second}));
  EXPECT_EQ(closed["forced"], true);
  EXPECT_EQ(panes_now(), 1u);
}

TEST(MuxControlE2E, AScriptedSplitKeepsTheFocusWhenAskedAndARefusedOneTakesItsShellDown) {
  Serving s;
  const uint64_t first = spawned(run("exec cat"));
  ASSERT_NE(first, 0u) << s.err();
  // The request leaves no_focus out, so the focus check below tests its default. The same text is
  // sent again for the later splits.
  const std::string split = R"({"PaneSplit":{"pane":)" + std::to_string(first) + R"(,"direction":"Down"}})";
  const uint64_t below = spawned(ask(split));
  ASSERT_NE(below, 0u) << s.err();
  write_registry("");
  const Json where = answer_of(ask(R"({"TabWhere":{"sel":"ordinal:1"}})"))["TabLocation"];
  EXPECT_EQ(where["focus"], first) << "no_focus is the default";
  EXPECT_EQ(where["panes"].size(), 2u);
  // Halving the same pane again and again ends below two rows: that split is refused.
  std::string refused;
  // Eight halvings would bring even 256 rows down to one, so the minimum is reached within the
  // bound. The loop ends at the first answer that is not a spawned pane.
  for (int i = 0; i < 8 && refused.empty(); ++i) {
    const std::string a = ask(split);
    if (spawned(a) == 0) refused = a;
  }
  EXPECT_EQ(refused, err_body(4, "split refused: a resulting pane would be smaller than the 2x8 minimum"));
  // The shell started for the refused split must already be out of the count. A second look after
  // a pause catches one that would come or go late.
  const uint64_t kept = panes_now();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(panes_now(), kept);
  const Json after = answer_of(ask(R"({"TabWhere":{"sel":"ordinal:1"}})"))["TabLocation"];
  EXPECT_EQ(after["panes"].size(), kept) << "every pane the server holds is in the tab";
  EXPECT_EQ(ask(R"({"PaneSplit":{"pane":999,"direction":"Down"}})"), err_body(1, "no such pane: 999"));
}

// The server's pane count reaches `n` (the count is published after each message).
bool panes_become(uint64_t n) {
  // Ends with a fresh reading after the loop, so the result reflects the count at return and a
  // timeout gives false.
  for (int i = 0; i < 500 && panes_now() != n; ++i) std::this_thread::sleep_for(10ms);
  return panes_now() == n;
}

// The first message an attached client is sent that holds `want` (and passes
// `also`); empty when none did within a bounded number of messages.
std::string until_body(
    WireClient& c, const std::string& want,
    const std::function<bool(const Json&)>& also = [](const Json&) { return true; }) {
  // Messages that do not match are read and thrown away, so a later call sees just what came
  // after. Five seconds without a message, or a closed connection, gives up at once.
  for (int i = 0; i < 200; ++i) {
    auto r = c.read_body(5s);
    if (!r || !*r) return {};
    if ((*r)->find(want) != std::string::npos && also(answer_of(**r))) return **r;
  }
  return {};
}

TEST(MuxControlE2E, AnAttachedClientsSplitHalvesItsPaneAndARefusedSplitLeavesOnlyANotice) {
  Serving s;
  const std::string build(version::text());
  auto wide = WireClient::connect(sock());
  ASSERT_TRUE(wide && wide->send_body(jiv::mux_session::testing::attach_body(109, build, 24, 80, dir("w").string())));
  // Waits for the first layout so that the client is attached and has its pane before it asks for
  // a split.
  ASSERT_FALSE(until_body(*wide, R"("Layout")").empty()) << s.err();
  ASSERT_TRUE(wide->send_body(R"({"Command":{"SplitDir":"Right"}})"));
  const std::string layout = until_body(*wide, R"("Layout")", [](const Json& j) {
    const Json& panes = j["Layout"]["panes"];
    // Layouts from before the split hold one pane and are passed over; the search goes on until
    // one with two arrives.
    if (panes.size() != 2) return false;
    const Json &a = panes[0][1], &b = panes[1][1];
    const int diff = a["cols"].get<int>() - b["cols"].get<int>();
    // One column goes to the divider, so 80 leaves 79 to share, for example 40 and 39: the widths
    // plus 1 must make 80 and differ by at most 1, and the second pane must start further right.
    return a["cols"].get<int>() + b["cols"].get<int>() + 1 == 80 && diff <= 1 && diff >= -1 && b["x"] > a["x"];
  });
  EXPECT_FALSE(layout.empty()) << "two halves side by side: " << s.err();
  EXPECT_TRUE(panes_become(2));

  auto narrow = WireClient::connect(sock());
  // Fifteen columns less the divider leave 14, or 7 for each half, which is under the minimum of
  // 8, so the split has to be refused.
  ASSERT_TRUE(narrow &&
              narrow->send_body(jiv::mux_session::testing::attach_body(109, build, 24, 15, dir("n").string())));
  ASSERT_FALSE(until_body(*narrow, R"("Layout")").empty());
  ASSERT_TRUE(narrow->send_body(R"({"Command":{"SplitDir":"Right"}})"));
  EXPECT_FALSE(until_body(*narrow, "split refused: a resulting pane would be smaller than the 2x8 minimum").empty());
  // The narrow client's own shell is the third pane; the one started for the refused split is gone again.
  EXPECT_TRUE(panes_become(3));
  // The count is taken again after a pause, so a shell from the refused split that turned up late
  // would still be noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(panes_now(), 3u);
}

// ---- end of tabs, breaks, focus and an attached client's commands ----

}  // namespace
}  // namespace jiv::mux_server::control_e2e
