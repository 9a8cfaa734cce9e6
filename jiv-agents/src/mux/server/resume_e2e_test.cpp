// Agents back into panes through a real server and the built jiv-agents: a
// Codex row resumed by the command line resume-argv gives, a Claude row through
// its re-entry plan, a second resume that finds the pane already there, the
// refusals shown as notices, the respawn the agent side answers, and the
// operator's typing journaled with the pane's witness.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "mux/session/testing/wire_client.h"
#include "registry/state/update.h"

namespace jiv::mux_server::resume_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;
using Json = json_text::Json;

// The session id of row c1, and the id the fake claude must be started with. Its first eight
// characters are the short_id that registry() sets, so the two change together.
const std::string kClaudeSession = "0b5c9e2a-6f1d-4c3e-9a7b-1d2e3f4a5b6c";

// Works on m/panes, the pane directory under the JIV_MUX_DIR that Serving gives its server.
void end_keepers() { jiv::mux_session::testing::end_pane_keepers(tree() / "m" / "panes"); }

// The harness programs a resumed pane runs: each writes the words it was started
// with into the tree and stays, as an interactive harness would.
fs::path fake_path() {
  // Called by Serving in the parent before the fork, so the scripts are in place before any server
  // can look for them.
  const fs::path dir = tree() / "bin";
  fs::create_directories(dir);
  for (const std::string p : {"claude", "codex"}) {
    // The shell joins "$*" with single spaces and printf adds the newline, so a start with the
    // words attach and 0c0ffee1 leaves "attach 0c0ffee1\n". The redirection truncates, so
    // claude.argv or codex.argv holds only the latest start. exec puts sleep in the shell's place,
    // which keeps the pane's own process alive for 300 seconds.
    testing::write_file(
        dir / p, "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" + (tree() / (p + ".argv")).string() + "\"\nexec sleep 300\n");
    // A PATH search passes over a file without the execute bit.
    fs::permissions(dir / p, fs::perms::owner_all);
  }
  return dir;
}

// A built mux server named t1 in a child process, with every directory it is told of inside the
// test's tree. The constructor waits for the serving line on its standard error, and the
// destructor kills the whole process group, so a test needs only to hold the object while it talks
// to the server.
class Serving {
 public:
  Serving() {
    // The fake harness programs come first on the path, so a pane that runs codex by name gets the
    // script; the system directories behind it supply sh and sleep.
    const std::string path = fake_path().string() + ":/usr/bin:/bin";
    pid_ = ::fork();
    // The child changes only its own environment; the test process, which also calls the registry
    // and journal code, keeps the one it had.
    if (pid_ == 0) {
      ::setenv("JIV_MUX_DIR", (tree() / "m").c_str(), 1);
      ::setenv("JIV_AGENTS_HOME", (tree() / "a").c_str(), 1);
      ::setenv("JIV_MUX_SHELL_INTEGRATION", "off", 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("JIV_AGENTS_DAEMON_BIN", "/bin/false", 1);
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("JIV_CLAUDE_BIN", testing::fake_bin("claude").c_str(), 1);
      ::setenv("CLAUDE_CONFIG_DIR", (tree() / "claude-config").c_str(), 1);
      ::setenv("JIV_CLAUDE_PROJECTS_DIR", (tree() / "projects").c_str(), 1);
      ::setenv("CODEX_HOME", (tree() / "codex-home").c_str(), 1);
      ::setenv("JIV_FAKE_DIR", (tree() / "fake").c_str(), 1);
      // A test run started from inside a harness session would pass these on to the server and its
      // panes; without them the start is the same from anywhere.
      for (const char* v : {"JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "JIV_AGENT_SELF"})
        ::unsetenv(v);
      // Standard error goes to a file because the parent polls it for the serving line and prints
      // it when an assertion fails.
      const int fd = ::open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "t1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 1000 waits of 10 ms, about ten seconds. Running out is not reported here; the
    // constructor simply returns.
    for (int i = 0; i < 1000 && err().find("jiv mux: serving") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  fs::path err_path() const { return tree() / "t1.err"; }
  // Reads the file anew at each call, so a failure message shows what the server had written up to
  // that moment.
  std::string err() const { return read_file(err_path()); }
  ~Serving() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Runs after the server has been reaped, so that process can start no further keepers.
    end_keepers();
  }

 private:
  // Also the id of the server's process group, since the child calls setpgid(0, 0); the destructor
  // signals -pid_ to reach the children that stayed in the group.
  pid_t pid_ = -1;
};

// Sends one verb over a connection of its own and returns the raw answer, so a Viewer's stream is
// never disturbed. The two failure texts are not JSON: a caller that parses the answer finds no
// receipt and treats it as a miss.
std::string control(const Json& verb) {
  auto c = WireClient::connect(tree() / "m" / "t1.sock");
  if (!c || !c->send_body(control_body(109, "t", verb.dump()))) return "no connection";
  auto r = c->read_body(20s);
  return r && *r ? **r : "no answer";
}

// An attached client with a 24 by 80 screen. It has one stream of messages and notice() consumes
// it in order, so a test reads the notice of one command before it expects that of the next.
struct Viewer {
  std::optional<WireClient> c;
  // The layouts notice() passed on its way to a notice, oldest first. The layout that seated()
  // reads is not among them.
  std::vector<Json> seen;

  explicit Viewer(const fs::path& cwd) : c(WireClient::connect(tree() / "m" / "t1.sock")) {
    EXPECT_TRUE(c && c->send_body(attach_body(109, "t", 24, 80, cwd.string())));
  }
  // The first layout: the client is seated and its commands are taken.
  bool seated() {
    // The 20 seconds are for each read, not for the loop as a whole; other messages are dropped
    // until a layout comes.
    for (;;) {
      auto r = c->read_body(20s);
      if (!r || !*r) return false;
      if (auto j = json_text::parse(**r); j && j->is_object() && j->contains("Layout")) return true;
    }
  }
  // A failed ASSERT_TRUE leaves only this method; the test that called it goes on and usually
  // fails at its next notice.
  void command(const Json& cmd) { ASSERT_TRUE(c->send_body(Json{{"Command", cmd}}.dump())); }
  // The next notice, skipping everything else, or none within the limit.
  std::optional<std::string> notice(std::chrono::milliseconds limit = 40s) {
    // The limit covers the whole search: each read gets only the time that is left, so a busy
    // stream of layouts cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r =
          c->read_body(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      // A read that fails or times out ends the search at once, even with time left.
      if (!r || !*r) return std::nullopt;
      auto j = json_text::parse(**r);
      if (!j || !j->is_object()) continue;
      // Kept for tabs_holding(), which judges by the newest layout that arrived before the notice.
      if (j->contains("Layout")) seen.push_back(*j);
      if (j->contains("Notice")) return (*j)["Notice"]["text"].get<std::string>();
    }
    return std::nullopt;
  }
};

// The server takes the registry in on its own beat while a client is attached.
bool rows_in(const std::vector<std::string>& names) {
  // Up to 300 tries with 50 ms between them, at least 15 seconds before giving up. A Viewer must
  // already be attached, because RowsFeed::run makes no pass while the client count is zero.
  for (int i = 0; i < 300; ++i) {
    const auto r = json_text::parse(control(Json("AgentRowsGet")));
    if (r && r->contains("AgentRowsReceipt")) {
      // Counts matching rows, not distinct names: other rows do no harm, but two rows with one
      // wanted name would overshoot the equality below.
      size_t found = 0;
      for (const auto& row : (*r)["AgentRowsReceipt"]["rows"])
        found += std::count(names.begin(), names.end(), row["name"].get<std::string>());
      if (found == names.size()) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

size_t panes_listed() {
  const auto list = json_text::parse(control(Json("PaneLs")));
  // Zero also stands for no usable answer. The list includes detached panes, which the detach test
  // relies on.
  return list && list->contains("PaneList") ? (*list)["PaneList"]["panes"].size() : 0;
}

// The smallest row a resume can start from: name, harness, session id and directory. Tests that
// need a live agent take this row and overwrite the status.
state::RegistryEntry exited_row(const std::string& name, const std::string& harness, const std::string& session,
                                const fs::path& cwd) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = harness;
  r.harness_session_id = session;
  r.status = state::AgentStatus::Exited;
  r.created_at = "2026-12-19T10:00:00Z";
  r.cwd = cwd.string();
  return r;
}

// Writes three rows at once: w1 for Codex, c1 for Claude, and r1 for a Claude session with a
// route. Assigning reg.agents replaces whatever the registry held.
void registry(const fs::path& project) {
  fs::create_directories(tree() / "a");
  auto claude = exited_row("c1", "claude", kClaudeSession, project);
  claude.short_id = "0b5c9e2a";
  auto routed = exited_row("r1", "claude", "1a2b3c4d-0000-4000-8000-000000000001", project);
  // No test creates this file, and r1 is the row whose resume must be refused.
  routed.route_settings_path = (tree() / "no-such-route.json").string();
  ASSERT_TRUE(state::update_registry(tree() / "a" / "registry.json", [&](state::Registry& reg) {
    reg.agents = {exited_row("w1", "codex", "s-codex-1", project), claude, routed};
  }));
}

// Walks one server through resumes in a row, so the pane counts build on each other: before + 1
// after w1, the same after its second resume, before + 2 after c1, and still before + 2 after both
// refusals.
TEST(ResumeE2E, RowsComeBackIntoPanesAndASecondResumeFocusesThem) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  registry(project);
  Serving s;
  Viewer v(project);
  ASSERT_TRUE(v.seated()) << s.err();
  ASSERT_TRUE(rows_in({"w1", "c1", "r1"})) << s.err();
  // Attaching already opens a pane, so later counts are compared with this one and not with a
  // fixed number.
  const size_t before = panes_listed();

  v.command({{"ResumeAgent", {{"name", "w1"}}}});
  auto n = v.notice();
  // Without a writable-roots grant the server says so before the resume itself.
  if (n && n->starts_with("resume: resuming without the writable-roots grant")) n = v.notice();
  ASSERT_TRUE(n) << s.err();
  EXPECT_EQ(*n, "resumed w1");
  EXPECT_EQ(panes_listed(), before + 1);

  v.command({{"ResumeAgent", {{"name", "w1"}}}});
  EXPECT_EQ(v.notice(), "already resumed; focused existing pane");
  EXPECT_EQ(panes_listed(), before + 1) << "no second pane";

  // The Claude row enters by the plan the built jiv-agents resolves.
  v.command({{"ResumeAgent", {{"name", "c1"}}}});
  EXPECT_EQ(v.notice(), "resumed c1") << s.err();
  EXPECT_EQ(panes_listed(), before + 2);
  // The notice can arrive before the started program has written its file, hence the wait.
  EXPECT_TRUE(testing::eventually([] { return fs::exists(tree() / "claude.argv"); }));
  // rfind with position 0 tests for a prefix: the plan may add arguments after the session id
  // without failing this.
  EXPECT_EQ(read_file(tree() / "claude.argv").rfind("--bg --resume " + kClaudeSession, 0), 0u)
      << "the plan's own command line: " << read_file(tree() / "claude.argv");

  // A plan refused by the resolver reaches the operator as its first line, and opens nothing.
  v.command({{"ResumeAgent", {{"name", "r1"}}}});
  const auto refused = v.notice();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("reentry: refused: ", 0), 0u) << *refused;
  v.command({{"ResumeAgent", {{"name", "nobody"}}}});
  EXPECT_EQ(v.notice(), "no such agent");
  // Neither the refused plan nor the unknown name left a pane behind.
  EXPECT_EQ(panes_listed(), before + 2);
}

// The attach gesture on a live Claude row opens the command line the built
// jiv-agents plans for it, in a pane of its own.
TEST(ResumeE2E, TheAttachGestureOpensALiveClaudeRowByItsPlan) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  fs::create_directories(tree() / "a");
  auto live = exited_row("c2", "claude", "0c0ffee1-6f1d-4c3e-9a7b-1d2e3f4a5b6c", project);
  live.status = state::AgentStatus::Idle;
  // The id the attach command names; it is the first eight characters of the session id above.
  live.short_id = "0c0ffee1";
  // Its process is this test's own: the plan finds the session live and attaches to it.
  live.pid = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(state::update_registry(tree() / "a" / "registry.json",
                                     [&](state::Registry& reg) { reg.agents = {live}; }));
  Serving s;
  Viewer v(project);
  ASSERT_TRUE(v.seated()) << s.err();
  ASSERT_TRUE(rows_in({"c2"})) << s.err();
  const size_t before = panes_listed();
  // The command names the row by short id, not by its name, and with no split asked for it gives
  // new_tab as the fallback.
  v.command(Json::parse(R"({"AttachAgent":{"id":"0c0ffee1","placement":{"target":"CurrentRoute","split":null,)"
                        R"("here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,)"
                        R"("portal":null,"portal_new":false,"from":null}}})"));
  ASSERT_TRUE(testing::eventually([] { return fs::exists(tree() / "claude.argv"); })) << s.err();
  // Compared as a whole, unlike the resume's prefix check: an attach takes no further arguments.
  EXPECT_EQ(read_file(tree() / "claude.argv"), "attach 0c0ffee1\n");
  // This test awaits no notice after the command, so the pane count is polled.
  EXPECT_TRUE(testing::eventually([&] { return panes_listed() == before + 1; })) << panes_listed();
}

TEST(ResumeE2E, RespawnIsTheAgentSidesResumeAndARefusedLabelIsNoticed) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  registry(project);
  Serving s;
  Viewer v(project);
  ASSERT_TRUE(v.seated()) << s.err();
  ASSERT_TRUE(rows_in({"w1"})) << s.err();
  v.command({{"RespawnAgent", {{"name", "nobody"}}}});
  EXPECT_EQ(v.notice(), "no such agent: nobody - searched the registry by session id and by label; nothing answered");
  v.command({{"RespawnAgent", {{"name", "r1"}}}});
  // A longer limit than the default 40 seconds, because this answer waits for a run of the built
  // jiv-agents.
  const auto n = v.notice(70s);
  ASSERT_TRUE(n) << s.err();
  EXPECT_FALSE(n->empty());
  // The wording of the answer is left open; only the text for a jiv-agents that could not be run
  // is ruled out.
  EXPECT_NE(*n, "resume r1: unavailable") << "the built jiv-agents ran";
}

TEST(ResumeE2E, DetachRefusesAPaneThatHostsNoWorker) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  Serving s;
  Viewer v(project);
  ASSERT_TRUE(v.seated()) << s.err();
  v.command({{"DetachPane", {{"pane", 999}}}});
  EXPECT_EQ(v.notice(10s), "no such pane: 999") << s.err();
  const auto list = json_text::parse(control(Json("PaneLs")));
  ASSERT_TRUE(list && list->contains("PaneList"));
  // This test writes no registry and starts no worker, so the first pane listed cannot have a
  // worker mapping.
  const uint64_t pane = (*list)["PaneList"]["panes"][0]["pane_id"].get<uint64_t>();
  v.command({{"DetachPane", {{"pane", pane}}}});
  EXPECT_EQ(v.notice(), "pane " + std::to_string(pane) + " has no worker mapping");
}

// The tab ids of the client's newest layout that hold `pane`.
size_t tabs_holding(const Viewer& v, uint64_t pane) {
  // Despite the size_t the answer is 0 or 1, and it is 0 too when no layout has been seen. The
  // search needs dump() to write no space after the colon.
  if (v.seen.empty()) return 0;
  const std::string text = v.seen.back().dump();
  return text.find("\"pane_id\":" + std::to_string(pane)) != std::string::npos ? 1 : 0;
}

TEST(ResumeE2E, ADetachedWorkerIsReShownByItsResume) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  fs::create_directories(tree() / "a");
  auto live = exited_row("w2", "codex", "s-codex-2", project);
  // A live row rather than an exited one: its resume has to find the running pane, not start a
  // program.
  live.status = state::AgentStatus::Busy;
  ASSERT_TRUE(
      state::update_registry(tree() / "a" / "registry.json", [&](state::Registry& reg) { reg.agents = {live}; }));
  Serving s;
  Viewer v(project);
  ASSERT_TRUE(v.seated()) << s.err();
  ASSERT_TRUE(rows_in({"w2"})) << s.err();
  // Starts the pane over the control connection with w2 as its worker, which ties the pane to the
  // registry row of that name.
  const auto ran = json_text::parse(
      control({{"PaneRun", {{"cwd", project.string()}, {"argv", Json::array({"sleep", "300"})}, {"worker", "w2"}}}}));
  ASSERT_TRUE(ran && ran->contains("PaneSpawned")) << (ran ? ran->dump() : "no answer");
  const uint64_t pane = (*ran)["PaneSpawned"]["pane_id"].get<uint64_t>();
  const size_t before = panes_listed();

  v.command({{"DetachPane", {{"pane", pane}}}});
  // A detach says nothing; the pane leaves every tab and keeps running.
  v.command({{"DetachPane", {{"pane", 999}}}});
  // Used as a marker. The detach gives no notice, but this bad pane id is sure to give one, and
  // commands are answered in order; once it arrives the detach is done and its layout is in seen.
  EXPECT_EQ(v.notice(), "no such pane: 999");
  EXPECT_EQ(tabs_holding(v, pane), 0u);
  EXPECT_EQ(panes_listed(), before) << "the detached pane's program still runs";

  v.command({{"ResumeAgent", {{"name", "w2"}}}});
  EXPECT_EQ(v.notice(), "resumed w2") << s.err();
  // notice() stops reading at the notice, so this also requires the new layout to be sent before
  // "resumed w2".
  EXPECT_EQ(tabs_holding(v, pane), 1u) << "the same pane, back in a tab";
  EXPECT_EQ(panes_listed(), before) << "no new pane was started";
  v.command({{"ResumeAgent", {{"name", "w2"}}}});
  EXPECT_EQ(v.notice(), "already resumed; focused existing pane");
}

// Parses the journal's lines of one type into objects. A line that does not parse, or that carries
// another type, is left out.
std::vector<Json> journal_rows(const std::string& type) {
  std::vector<Json> out;
  const std::string text = event_store::journal_text(tree() / "a" / "events.jsonl", {type});
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    // On a last line without a newline nl is npos; the count is then larger than the rest of the
    // text and substr stops at its end.
    const auto row = json_text::parse(text.substr(at, nl - at));
    if (row && row->is_object() && (*row)["type"] == type) out.push_back(*row);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Sends raw input to a plain shell pane and then reads the journal. No agent is registered, which
// is why the rows must come out unresolved and without a harness session.
TEST(ResumeE2E, TypingIntoAPaneJournalsTheOperatorsRowsWithoutTheText) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  fs::create_directories(tree() / "a");
  Serving s;
  Viewer v(project);
  ASSERT_TRUE(v.seated()) << s.err();
  // A terminal's own replies are no typing; a word and its Enter are.
  ASSERT_TRUE(v.c->send_body(R"({"Input":[27,91,49,50,59,52,48,82]})"));
  ASSERT_TRUE(v.c->send_body(R"({"Input":[115,101,99,114,101,116]})"));
  ASSERT_TRUE(v.c->send_body(R"({"Input":[13]})"));
  // Waiting for the submit row is enough, since the typing came before the Enter and its row must
  // be there by then.
  ASSERT_TRUE(testing::eventually([] { return !journal_rows("operator_submit").empty(); })) << s.err();
  const auto typed = journal_rows("operator_typing");
  // Had the terminal's reply counted as typing, it would have to share this one row, so the check
  // is on the number of rows and not on their text.
  ASSERT_EQ(typed.size(), 1u) << "one typing row within five seconds";
  const auto submitted = journal_rows("operator_submit");
  ASSERT_EQ(submitted.size(), 1u);
  const Json& d = submitted[0]["data"];
  EXPECT_EQ(submitted[0]["source"], "daemon");
  EXPECT_EQ(d["mux_session"], "t1");
  EXPECT_EQ(d["via"], "shell") << "a plain shell pane shows no agent";
  EXPECT_EQ(d["resolution"], "unresolved");
  EXPECT_TRUE(d["harness_session"].is_null());
  EXPECT_EQ(d["pane"], typed[0]["data"]["pane"]);
  // Searches the raw text of both row types, so the typed word would be found in any field.
  EXPECT_EQ(
      event_store::journal_text(tree() / "a" / "events.jsonl", {"operator_typing", "operator_submit"}).find("secret"),
      std::string::npos)
      << "no typed text";
}

}  // namespace
}  // namespace jiv::mux_server::resume_e2e
