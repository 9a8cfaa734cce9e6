// Scripts' listing, location, read and wait requests through a real server and
// the test wire client: one Control per connection, one answer back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "mux/session/testing/wire_client.h"
#include "registry/row/registry_doc.h"
#include "registry/state/registry_read.h"
#include "registry/state/update.h"

namespace jiv::mux_server::pane_query_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json_text::Json;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;

// Every pane runs one program, which does what the name of its directory says.
constexpr const char* kPaneProgram = R"SH(#!/bin/sh
case "$(basename "$PWD")" in
  rows) i=0; while [ $i -lt 40 ]; do i=$((i+1)); printf 'row %d\n' $i; done; printf 'bottom'; exec sleep 600 ;;
  plain) printf 'no marks here\n'; exec sleep 600 ;;
  prompt) printf '\033]133;A\007$ '; exec sleep 600 ;;
  running) printf '\033]133;C\007'; printf 'halfway\n'; read x < "$PWD/go"; printf '\033]133;D;3\007'; exec sleep 600 ;;
  leaving) read x < "$PWD/go"; exit 0 ;;
  backtrack) while :; do printf '%0300d' 0 | tr 0 a; printf 'b\n'; sleep 0.05; done ;;
  *) exec sleep 600 ;;
esac
)SH";

// A real server in a child process for the length of one test. Its directories, shell and error
// log all lie under the test's own tree, and each pane's behaviour is chosen by the directory it
// starts in.
class Serving {
 public:
  Serving() {
    const fs::path program = tree() / "pane.sh";
    jiv::testing::write_file(program, kPaneProgram);
    ::chmod(program.c_str(), 0755);
    // The environment is set in the child only, so the test process keeps its own.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("JIV_MUX_DIR", (tree() / "m").c_str(), 1);
      ::setenv("JIV_AGENTS_HOME", (tree() / "a").c_str(), 1);
      ::setenv("JIV_MUX_SHELL_INTEGRATION", "off", 1);
      ::setenv("SHELL", program.c_str(), 1);
      // The tests write the registry file themselves: no daemon comes up to take it into its store.
      ::setenv("JIV_AGENTS_DAEMON_BIN", "/bin/false", 1);
      // Standard error goes to a file because the constructor finds the "serving" line there, and
      // because failing assertions print it through err().
      const int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = jiv::testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "dev", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 1000 times 10 ms, about ten seconds. Running out is not reported here; the tests
    // notice it when pane() returns 0.
    for (int i = 0; i < 1000 && read_file(err_).find("jiv mux: serving") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  // The child made itself leader of its own process group, so the negative pid reaches the server
  // and whatever stayed in that group. waitpid then collects it, leaving no zombie.
  ~Serving() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string err() const { return read_file(err_); }

  // A pane started in a workspace of its own for the directory `name`, left
  // running after its client detaches; its id (0 when none came).
  uint64_t pane(const std::string& name) {
    const fs::path dir = tree() / name;
    fs::create_directories(dir);
    // The FIFO must exist before the pane starts, since the program opens it as soon as it reaches
    // its `read`.
    if (name == "running" || name == "leaving") ::mkfifo((dir / "go").c_str(), 0600);
    auto c = WireClient::connect(sock());
    if (!c || !c->send_body(attach_body(109, "t", 24, 80, dir.string()))) return 0;
    // Other messages may come ahead of the first Layout and are skipped. That layout's focus is
    // the pane just started, and detaching leaves it running.
    for (;;) {
      auto r = c->read_body(10s);
      if (!r || !*r) return 0;
      auto m = json_text::parse(**r);
      if (!m || !m->contains("Layout")) continue;
      (void)c->send_body("\"Detach\"");
      return (*m)["Layout"]["focus"].get<uint64_t>();
    }
  }
  static fs::path sock() { return tree() / "m" / "dev.sock"; }

 private:
  pid_t pid_ = -1;
  // Set by its initializer, so the path is ready when the constructor body forks.
  fs::path err_ = tree() / "pane-query-server.err";
};

// One request on its own connection and its one answer.
Json ask(const std::string& verb, std::chrono::milliseconds limit = 10s) {
  // A failure comes back as a JSON string, not an object. The callers' contains() checks are then
  // false, and the text shows in the assertion's dump.
  auto c = WireClient::connect(Serving::sock());
  if (!c || !c->send_body(control_body(109, "t", verb))) return "no connection";
  auto r = c->read_body(limit);
  if (!r || !*r) return "no answer";
  return json_text::parse(**r).value_or(Json("unparsed"));
}

// An answer that is no error comes back as its whole dump, so a failed comparison shows what
// arrived instead.
std::string err_of(const Json& answer) {
  if (!answer.is_object() || !answer.contains("Err")) return answer.dump();
  return std::to_string(answer["Err"]["code"].get<int>()) + ": " + answer["Err"]["msg"].get<std::string>();
}

// `rest` has to bring its own leading comma: pane 7 with `,"lines":0` gives
// {"PaneRead":{"pane":7,"lines":0}}.
std::string pane_verb(const char* verb, uint64_t pane, const std::string& rest = "") {
  return std::string("{\"") + verb + "\":{\"pane\":" + std::to_string(pane) + rest + "}}";
}

// Until the pane shows `text` (its program has written it).
bool shows(uint64_t pane, const std::string& text) {
  // Up to 500 reads with 10 ms between them, so at least five seconds pass before it gives up.
  // Each read uses a connection of its own.
  for (int i = 0; i < 500; ++i) {
    Json a = ask(pane_verb("PaneRead", pane));
    if (a.contains("PaneText") && a["PaneText"]["text"].get<std::string>().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void go(const std::string& name) {
  // Opening a FIFO for writing blocks until the pane's program has it open for reading, so the
  // line cannot be lost. The newline is what completes the shell's `read`.
  std::ofstream(tree() / name / "go") << "go\n";
}

TEST(MuxPaneQueryE2E, PanesAreListedByIdWithTheAgentsOfAFreshRegistryReadAndLocatedByAgent) {
  Serving s;
  const uint64_t first = s.pane("one"), second = s.pane("two");
  ASSERT_NE(first, 0u) << s.err();
  ASSERT_NE(second, 0u) << s.err();
  const fs::path registry = tree() / "a" / "registry.json";
  // Written only now because the row needs the id of a running pane. It binds the agent to the
  // second pane, so the first must be listed without one.
  jiv::testing::write_file(registry, R"({"agents":[{"name":"ann","jiv_id":"ses_ann","mux":{"session":"dev","pane_id":)" +
                                         std::to_string(second) + "}}]}");
  Json list = ask("\"PaneLs\"");
  ASSERT_TRUE(list.contains("PaneList")) << list.dump();
  const Json& panes = list["PaneList"]["panes"];
  ASSERT_EQ(panes.size(), 2u) << list.dump();
  EXPECT_LT(panes[0]["pane_id"].get<uint64_t>(), panes[1]["pane_id"].get<uint64_t>());
  EXPECT_TRUE(panes[0]["jiv_id"].is_null());
  EXPECT_EQ(panes[1]["jiv_id"], "ses_ann");
  // Each pane was started in a workspace of its own, so the second one is also in tab 1.
  EXPECT_EQ(panes[1]["tab_ordinal"], 1);

  // "ses_an" matches no id exactly and is the prefix of just one, so the agent is found, and the
  // answer carries the query itself.
  Json where = ask(R"({"PaneWhere":{"jiv_id":"ses_an"}})");
  ASSERT_TRUE(where.contains("PaneLocation")) << where.dump();
  EXPECT_EQ(where["PaneLocation"]["panes"], Json::array({second}));
  EXPECT_EQ(where["PaneLocation"]["jiv_id"], "ses_an");
  EXPECT_EQ(err_of(ask(R"({"PaneWhere":{"jiv_id":"ses_bob"}})")), "8: jiv_id not located: ses_bob");

  fs::remove(registry);
  fs::create_directories(registry);  // a registry that cannot be read
  // Both verbs must refuse here; a listing without agents would hide that the registry could not
  // be read.
  EXPECT_EQ(err_of(ask("\"PaneLs\"")), "7: agent registry unavailable");
  EXPECT_EQ(err_of(ask(R"({"PaneWhere":{"jiv_id":"ses_ann"}})")), "7: agent registry unavailable");
}

// Commits three occupants for the same pane in turn. A listing served from an earlier read would
// still show the previous agent's id.
TEST(MuxPaneQueryE2E, EveryListingSeesTheRegistryStoreAsItsLastCommitLeftIt) {
  Serving s;
  const uint64_t pane = s.pane("one");
  ASSERT_NE(pane, 0u) << s.err();
  const fs::path registry = tree() / "a" / "registry.json";
  for (const std::string name : {"ann", "bob", "cy"}) {
    // The pane's occupant changes with one commit, as an agent's spawn records it.
    auto doc = state::decode_registry_text(
        R"({"schema_version":40,"min_writer_version":40,"writer_rev":"0123456789abcdef0123456789abcdef01234567",)"
        R"("agents":[{"name":")" + name + R"(","cwd":"/work","harness":"claude","harness_session_id":"hs-)" + name +
        R"(","created_at":"2025-12-29T00:00:00Z","mux":{"session":"dev","pane_id":)" + std::to_string(pane) + "}}]}");
    ASSERT_TRUE(doc) << doc.error().message();
    // The whole agent list is replaced, so after each commit the pane has exactly one occupant.
    auto stored = state::update_registry(registry, [&](state::Registry& r) { r.agents = doc->agents; });
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(fs::is_directory(registry)) << "the tables hold the registry";
    // The session id the store gave the row.
    auto text = registry_read::registry_text(registry);
    ASSERT_TRUE(text) << text.error().message();
    // The row was written without a jiv_id, so the expected value has to be read back from the
    // store.
    const Json id = json_text::parse(*text).value_or(Json())["agents"][0]["jiv_id"];
    ASSERT_TRUE(id.is_string()) << *text;
    // Asking three times checks that repeated listings agree, not just the first after the commit.
    for (int round = 0; round < 3; ++round) {
      Json list = ask("\"PaneLs\"");
      ASSERT_TRUE(list.contains("PaneList")) << list.dump();
      EXPECT_EQ(list["PaneList"]["panes"][0]["jiv_id"], id) << name << ": listing " << round << " after the commit";
    }
  }
}

TEST(MuxPaneQueryE2E, ReadsGiveTheBottomRowsTheScrollbackAndCommandBlocks) {
  Serving s;
  const uint64_t rows = s.pane("rows"), plain = s.pane("plain"), prompt = s.pane("prompt"), running = s.pane("running");
  ASSERT_TRUE(rows && plain && prompt && running) << s.err();
  // Each pane must have written its text before it is read, or the checks below would race with
  // the programs starting up.
  ASSERT_TRUE(shows(rows, "bottom"));
  ASSERT_TRUE(shows(plain, "no marks here"));
  ASSERT_TRUE(shows(prompt, "$"));
  ASSERT_TRUE(shows(running, "halfway"));

  // Zero lines still gives the bottom row, which the program left as "bottom" without a newline.
  Json bottom = ask(pane_verb("PaneRead", rows, R"(,"lines":0)"));
  ASSERT_TRUE(bottom.contains("PaneText")) << bottom.dump();
  EXPECT_EQ(bottom["PaneText"]["text"], "bottom");
  EXPECT_TRUE(bottom["PaneText"]["block"].is_null());
  // The program writes 40 numbered rows and then "bottom", 41 in all. The last thirty are rows 12
  // to 40, which is 29, plus "bottom". A screen of 24 rows cannot hold them, so the first must
  // come from the scrollback.
  Json deep = ask(pane_verb("PaneRead", rows, R"(,"lines":30)"));
  const std::string text = deep["PaneText"]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("row 12\n", 0), 0u) << "thirty rows up from the bottom reach into the scrollback: " << text;
  // Thirty rows are joined by 29 newlines, with none after the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29);

  // This program prints no command marks, so its output is given as one implicit block with no
  // sequence number and no exit status.
  Json implicit = ask(pane_verb("PaneRead", plain, R"(,"block":"Last")"));
  ASSERT_TRUE(implicit.contains("PaneText")) << implicit.dump();
  EXPECT_NE(implicit["PaneText"]["text"].get<std::string>().find("no marks here"), std::string::npos);
  EXPECT_EQ(implicit["PaneText"]["block"],
            Json::parse(R"({"seq":null,"exit":null,"complete":true,"truncated":false,"implicit":true})"));
  // Here only a prompt mark was printed and no command has started, so there is no block to give.
  EXPECT_EQ(err_of(ask(pane_verb("PaneRead", prompt, R"(,"block":"Last")"))),
            "5: pane " + std::to_string(prompt) + ": no such block");
  // The command-start mark opened block 0, and the program is still waiting on its FIFO, so the
  // block can be read but is not complete.
  Json open = ask(pane_verb("PaneRead", running, R"(,"block":{"Seq":0})"));
  ASSERT_TRUE(open.contains("PaneText")) << open.dump();
  EXPECT_NE(open["PaneText"]["text"].get<std::string>().find("halfway"), std::string::npos);
  EXPECT_EQ(open["PaneText"]["block"]["complete"], false);
  EXPECT_EQ(open["PaneText"]["block"]["seq"], 0);
  EXPECT_EQ(err_of(ask(pane_verb("PaneRead", 999))), "1: no such pane: 999");
}

TEST(MuxPaneQueryE2E, WaitsAnswerMatchedQuietTimeoutCommandDoneAndExited) {
  Serving s;
  const uint64_t rows = s.pane("rows"), running = s.pane("running"), leaving = s.pane("leaving");
  ASSERT_TRUE(rows && running && leaving) << s.err();
  ASSERT_TRUE(shows(rows, "bottom"));
  ASSERT_TRUE(shows(running, "halfway"));
  const auto outcome = [](const Json& a) { return a.contains("WaitDone") ? a["WaitDone"]["outcome"] : Json(a.dump()); };

  // "row 3\d" matches rows 30 to 39, which are on the screen when the wait starts. Both limits are
  // a minute, longer than ask() waits, so only an immediate match can pass.
  EXPECT_EQ(outcome(ask(pane_verb("PaneWait", rows, R"(,"pattern":"row 3\\d","timeout_ms":60000,"quiet_ms":60000)"))),
            "Matched")
      << "on screen already";
  const std::string bad = err_of(ask(pane_verb("PaneWait", 999, R"(,"pattern":"(open","timeout_ms":1000)")));
  EXPECT_EQ(bad.rfind("4: bad --pattern: ", 0), 0u) << bad << " (a request the Core saw would name the missing pane)";
  EXPECT_EQ(err_of(ask(pane_verb("PaneWait", 999, R"(,"timeout_ms":1000)"))), "1: no such pane: 999");
  // With neither a pattern nor a quiet time, nothing but the deadline can end this wait.
  EXPECT_EQ(outcome(ask(pane_verb("PaneWait", rows, R"(,"timeout_ms":200)"))), "Timeout");
  // The program has finished writing and sleeps, so 200 ms without output pass well before the
  // timeout.
  EXPECT_EQ(outcome(ask(pane_verb("PaneWait", rows, R"(,"quiet_ms":200,"timeout_ms":60000)"))), "Quiet");

  // The block running when the wait starts ends with its status.
  auto done = WireClient::connect(Serving::sock());
  ASSERT_TRUE(done && done->send_body(control_body(109, "t", pane_verb("PaneWait", running,
                                                                        R"(,"command_done":true,"timeout_ms":60000)"))));
  // Gives the request time to reach the server. If the command ended first, no block would be
  // running when the wait starts.
  std::this_thread::sleep_for(200ms);
  go("running");
  auto answer = done->read_body(10s);
  ASSERT_TRUE(answer && *answer);
  // The 3 is the status in the program's end mark, not a process exit: the program itself goes on
  // sleeping.
  EXPECT_EQ(**answer, R"({"WaitDone":{"outcome":{"CommandDone":{"exit":3}}}})");

  auto exited = WireClient::connect(Serving::sock());
  ASSERT_TRUE(exited && exited->send_body(control_body(109, "t", pane_verb("PaneWait", leaving,
                                                                            R"(,"timeout_ms":60000)"))));
  std::this_thread::sleep_for(200ms);
  // This one really exits. Closing the pane publishes `exited` on its feed, which ends the wait
  // long before its timeout.
  go("leaving");
  answer = exited->read_body(10s);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"WaitDone":{"outcome":"PaneExited"}})");
}

// The nested repeats of `(a+)+$` can split a run of a's in a number of ways that doubles with each
// letter, and the "b" after the run makes a backtracking matcher try them. The pane writes 300 a's
// and a "b" over and over, so there is always new text to try.
TEST(MuxPaneQueryE2E, APatternBuiltToBacktrackAnswersByTheDeadlineWhileOtherPanesAreServed) {
  Serving s;
  const uint64_t rows = s.pane("rows"), spin = s.pane("backtrack");
  ASSERT_TRUE(rows && spin) << s.err();
  ASSERT_TRUE(shows(spin, "ab"));
  auto waiter = WireClient::connect(Serving::sock());
  ASSERT_TRUE(waiter && waiter->send_body(control_body(109, "t", pane_verb("PaneWait", spin,
                                                                            R"(,"pattern":"(a+)+$","timeout_ms":6000)"))));
  // While the pattern is tried on every change of that pane, the other pane is read again and again.
  int served = 0;
  // Ten reads one after the other; each true adds one, so a single read left without an answer
  // shows in the count.
  for (int i = 0; i < 10; ++i) served += ask(pane_verb("PaneRead", rows, R"(,"lines":0)")).contains("PaneText");
  EXPECT_EQ(served, 10);
  // A zero limit only looks at what has already arrived. The outer value says that the connection
  // is still up, the inner one being empty that no answer has come, so the reads finished before
  // the six seconds were over.
  auto before = waiter->read_body(0ms);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before) << "the reads were answered before the wait's deadline: " << **before;
  auto answer = waiter->read_body(30s);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"WaitDone":{"outcome":"Timeout"}})");
}

TEST(MuxPaneQueryE2E, AWaitWhoseRequesterLeftEndsWithoutTouchingTheServer) {
  Serving s;
  const uint64_t rows = s.pane("rows");
  ASSERT_NE(rows, 0u) << s.err();
  {
    // The connection closes at the end of this scope while its wait still has most of a minute to
    // run.
    auto c = WireClient::connect(Serving::sock());
    ASSERT_TRUE(c && c->send_body(control_body(109, "t", pane_verb("PaneWait", rows, R"(,"timeout_ms":60000)"))));
  }
  // Leaves the server time to notice that the requester is gone.
  std::this_thread::sleep_for(300ms);
  // A timeout of zero ends at once, so an answer shows that new waits on the same pane still work
  // after the abandoned one.
  EXPECT_EQ(ask(pane_verb("PaneWait", rows, R"(,"timeout_ms":0)")), Json::parse(R"({"WaitDone":{"outcome":"Timeout"}})"));
  EXPECT_TRUE(ask("\"PaneLs\"").contains("PaneList"));
}

}  // namespace
}  // namespace jiv::mux_server::pane_query_e2e
