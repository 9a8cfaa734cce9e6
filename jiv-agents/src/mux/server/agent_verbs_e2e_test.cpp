// The sideline's agent verbs through a real server: the built jiv serving a
// session whose rows come from a registry fixture, the stand-in jiv-agents and jiv
// as the programs its tasks run, and the test wire client sending each command
// on an attached connection and reading the one notice it is answered with.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/version/version.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::mux_server::agent_verbs_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;
using Json = json_text::Json;

// Both sides meet in this directory: tests put replies under answers, and the fake programs log
// their runs to calls.jsonl here.
fs::path fake() { return tree() / "fake"; }
void answer(const std::string& name, const std::string& text) { testing::write_file(fake() / "answers" / name, text); }

// Each test gets a server process of its own, forked in SetUp and killed in TearDown, so logged
// calls and planted answers do not carry over through a shared server.
class AgentVerbsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree() / "proj");
    // Both rows are registry rows with no pane, so a verb on them goes to a task that runs a
    // program, not to a pane's child.
    testing::write_file(tree() / "a" / "registry.json",
                        R"({"agents":[{"name":"ada","harness":"codex","harness_session_id":"s-ada","cwd":")" +
                            (tree() / "proj").string() +
                            R"("},{"name":"bea","harness":"codex","harness_session_id":"s-bea","cwd":")" +
                            (tree() / "proj").string() + R"("}]})");
    // JIV_BIN and JIV_AGENTS_BIN name the fakes that the verb tasks run, while the server itself
    // is started below from the built jiv. JIV_FAKE_LOG_ENV lists the two variables the test later
    // reads back from each logged call.
    const std::map<std::string, std::string> env = {
        {"JIV_MUX_DIR", (tree() / "m").string()},
        {"JIV_AGENTS_HOME", (tree() / "a").string()},
        {"HOME", (tree() / "home").string()},
        {"JIV_MUX_SHELL_INTEGRATION", "off"},
        {"SHELL", "/bin/sh"},
        {"JIV_AGENTS_DAEMON_BIN", "/bin/false"},
        {"JIV_BIN", testing::fake_bin("jiv").string()},
        {"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
        {"JIV_FAKE_DIR", fake().string()},
        {"JIV_FAKE_LOG_ENV", "JIV_CALLER_KIND,JIV_REAP_PROGRESS"},
    };
    err_ = tree() / "server.err";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The variables are set only in the child. JIV_CALLER_KIND is then dropped, so a value
      // inherited from the test's own environment cannot satisfy the later check for "mux".
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::unsetenv("JIV_CALLER_KIND");
      // Stderr goes to a file because the parent polls it for the serving line. The child then
      // leads its own process group, which lets TearDown signal it together with the children that
      // stay in that group.
      const int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "v1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Connecting before this line appears could find no socket. A failure here is fatal, so the
    // test body is skipped, but TearDown still runs.
    ASSERT_TRUE(testing::eventually([&] { return read_file(err_).find("jiv mux: serving") != std::string::npos; }))
        << read_file(err_);
  }
  void TearDown() override {
    // A negative pid signals the whole group. The guard matters because the initial -1 would turn
    // into pid 1, a process that is not ours.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // An attached client, once a layout lists both rows of the registry.
  std::optional<WireClient> attach() {
    auto c = WireClient::connect(tree() / "m" / "v1.sock");
    if (!c || !c->send_body(attach_body(109, version::text(), 24, 80, (tree() / "proj").string())))
      return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // The result has two levels: an empty outer value ends the attempt, while an empty inner one
      // means nothing arrived within the second, and the loop goes on to its deadline.
      auto b = c->read_body(1s);
      if (!b) return std::nullopt;
      // Verbs are resolved against the server's rows, so a command sent before both are known
      // could be refused as naming no agent. Both names must stand in the same Layout.
      if (*b && (*b)->rfind(R"({"Layout")", 0) == 0 && (*b)->find(R"("name":"ada")") != std::string::npos &&
          (*b)->find(R"("name":"bea")") != std::string::npos)
        return c;
    }
    return std::nullopt;
  }

  // The text of the next notice the client is sent.
  static std::string next_notice(WireClient& c) {
    // Other messages are read and dropped. A missing notice comes back as "none" and a lost
    // connection as "closed", so the caller's comparison fails with a readable value instead of
    // hanging.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto b = c.read_body(1s);
      if (!b) return "closed";
      if (*b && (*b)->rfind(R"({"Notice":)", 0) == 0)
        return (*json_text::parse(**b))["Notice"]["text"].get<std::string>();
    }
    return "none";
  }

  // Returns only the first notice after the command. A verb that sends two, as reap does, needs a
  // next_notice call for the second, or the following say would read it as its own answer.
  static std::string say(WireClient& c, const Json& command) {
    if (!c.send_body(Json{{"Command", command}}.dump())) return "unsent";
    return next_notice(c);
  }

  // The stand-ins' calls, one object each.
  static std::vector<Json> calls() {
    std::vector<Json> out;
    const std::string text = read_file(fake() / "calls.jsonl");
    for (size_t at = 0; at < text.size();) {
      // A last line without a newline ends at the text's size: for "{}\n{}" nl is 2, then 5, and
      // at becomes 6, which ends the loop.
      const size_t nl = std::min(text.find('\n', at), text.size());
      if (auto j = json_text::parse(std::string_view(text).substr(at, nl - at))) out.push_back(*j);
      at = nl + 1;
    }
    // The board reader sweeps claims while any client is attached; those runs are not the verbs'.
    std::erase_if(out, [](const Json& c) {
      // The size test comes before the indexing because size() is unsigned: for ["stop","ada"], 2
      // - 3 would wrap. Matching the last three arguments leaves room for others in front.
      const Json* argv = c.is_object() && c.contains("argv") ? &c["argv"] : nullptr;
      return argv && argv->is_array() && argv->size() >= 3 && (*argv)[argv->size() - 3] == "claim" &&
             (*argv)[argv->size() - 2] == "sweep" && (*argv)[argv->size() - 1] == "--json";
    });
    return out;
  }

  fs::path err_;
  pid_t pid_ = -1;
};

const Json kNull = Json(nullptr);

// Each verb runs on a detached thread, yet the log has a fixed order, because every command here
// waits for its task's closing notice before the next is sent.
TEST_F(AgentVerbsE2E, EachVerbRunsItsProgramAndAnswersTheClientThatAsked) {
  auto c = attach();
  ASSERT_TRUE(c) << read_file(err_);
  answer("rm.out", "bea: row removed, 2 claims released\n");
  // The notice gives the length of this array, so three entries become "reaped 3".
  answer("reap.out", R"({"reaped":[{"name":"x"},{"name":"y"},{"name":"z"}]})");

  EXPECT_EQ(say(*c, {{"StopAgent", {{"name", "ada"}, {"harness_session_id", "s-ada"}, {"pane_id", kNull}}}}),
            "stopped ada");
  EXPECT_EQ(say(*c, {{"RemoveAgent",
                      {{"name", "bea"}, {"harness_session_id", kNull}, {"pane_id", kNull}, {"measure", false}}}}),
            "removed bea (bea: row removed, 2 claims released)");
  // With exit code 1, the program's stderr line becomes the notice as it stands, without its
  // newline.
  answer("rename.err", "rename: ann is taken by a live row\n");
  answer("rename.exit", "1");
  EXPECT_EQ(say(*c, {{"RenameAgent", {{"name", "ada"}, {"new_name", "ann"}}}}), "rename: ann is taken by a live row");
  // The newline and the space after it collapse into one space, and the escape byte is dropped
  // while its printable tail stays, giving "please rebase [0m" in the argv checked below.
  EXPECT_EQ(say(*c, {{"MailAgent", {{"name", "ada"}, {"text", "please\n rebase \x1b[0m"}}}}), "mailed ada");
  // This notice is sent before the task is started, so it precedes the result.
  EXPECT_EQ(say(*c, "ReapAgents"), "reaping exited agents…");
  EXPECT_EQ(next_notice(*c), "reaped 3");

  const auto seen = calls();
  // The count is asserted fatally because the loop below indexes programs and argvs by the
  // position in seen.
  ASSERT_EQ(seen.size(), 5u) << read_file(fake() / "calls.jsonl");
  // Mail is the one verb here that runs through jiv; the others run jiv-agents.
  const std::vector<std::string> programs = {"jiv-agents", "jiv-agents", "jiv-agents", "jiv", "jiv-agents"};
  const std::vector<Json> argvs = {
      Json::parse(R"(["stop","ada"])"),
      Json::parse(R"(["rm","bea"])"),
      Json::parse(R"(["rename","ada","--name","ann"])"),
      Json::parse(R"(["agents","mail","send","--from-name","mux-peek","--","ada","please rebase [0m"])"),
      Json::parse(R"(["reap","--json","--no-mux"])"),
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["program"], programs[i]) << i;
    EXPECT_EQ(seen[i]["argv"], argvs[i]) << i;
    EXPECT_EQ(seen[i]["env"]["JIV_CALLER_KIND"], "mux") << i;
  }
  EXPECT_EQ(seen[4]["env"]["JIV_REAP_PROGRESS"], "1");

  // Refusals come back at once, and the server goes on serving.
  EXPECT_EQ(say(*c, {{"MailAgent", {{"name", "ghost"}, {"text", "hi"}}}}),
            "no such agent: ghost - searched the registry by session id and by label; nothing answered");
  // The label rule is checked before the target is looked up, and no task is started.
  EXPECT_EQ(say(*c, {{"RenameAgent", {{"name", "ada"}, {"new_name", "has space"}}}}),
            "label must be 1-64 letters, numbers, underscores, hyphens, or apostrophes");
  // Still five: neither refusal ran a program.
  EXPECT_EQ(calls().size(), 5u);
}

// Both clients are attached to one server, and the watcher's messages are read only after the
// asker has both outcomes, so a notice sent to everyone would show up there.
TEST_F(AgentVerbsE2E, AFailedReapSaysSoAndANoticeGoesOnlyToItsClient) {
  auto asker = attach(), watcher = attach();
  ASSERT_TRUE(asker && watcher) << read_file(err_);
  answer("reap.err", "jiv-agents: reap is not built yet\n");
  answer("reap.exit", "2");
  EXPECT_EQ(say(*asker, "ReapAgents"), "reaping exited agents…");
  // A failed reap reports a fixed text without the program's stderr, whereas the failed stop below
  // appends its stderr line after "stop ada: failed: ".
  EXPECT_EQ(next_notice(*asker), "reap: failed");
  answer("stop.err", "stop: ada has no live session\n");
  answer("stop.exit", "1");
  // With no session id and no pane id, the row is found by its label alone.
  EXPECT_EQ(say(*asker, {{"StopAgent", {{"name", "ada"}, {"harness_session_id", kNull}, {"pane_id", kNull}}}}),
            "stop ada: failed: stop: ada has no live session");
  // The watcher was told nothing of either.
  for (auto b = watcher->read_body(300ms); b && *b; b = watcher->read_body(300ms))
    EXPECT_EQ((**b).rfind(R"({"Notice":)", 0), std::string::npos) << **b;
}

}  // namespace
}  // namespace jiv::mux_server::agent_verbs_e2e
