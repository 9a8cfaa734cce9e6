// The rows feed end to end: the real jiv serving a session, the real agent
// daemon, and registry rows written by the real jiv-agents.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::mux_server {
namespace rows_feed_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;

constexpr const char* kS1 = "1a2b3c4d-0000-4000-8000-000000000001";
constexpr const char* kS2 = "5e6f7a8b-0000-4000-8000-000000000002";

size_t count_of(const std::string& text, const std::string& needle) { return jiv::text::find_all(text, needle).size(); }

// The sockets a process holds open, by their kernel names.
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

class RowsFeedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tree() / "work";
    fs::create_directories(work_);
    ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", work_.string()}).exit_code, 0);
    // The daemon program comes up only while the gate is open, so an outage
    // stays one: closed, it fails its start-up as a daemon that cannot run does.
    gate_ = tree() / "bin" / "daemon-gate";
    testing::write_file(gate_, "#!/bin/sh\n[ -e '" + flag().string() +
                                   "' ] || { echo 'gate closed' >&2; exit 1; }\nexec '" +
                                   testing::bin("jiv-agents-daemon").string() + "' \"$@\"\n");
    fs::permissions(gate_, fs::perms::owner_all);
    testing::write_file(flag(), "");
    env_ = {{"JIV_MUX_DIR", (tree() / "m").string()},
            {"JIV_AGENTS_HOME", home().string()},
            {"HOME", (tree() / "home").string()},
            {"JIV_STATE_DIR", (tree() / "state").string()},
            {"JIV_CLAUDE_PROJECTS_DIR", (tree() / "claude-projects").string()},
            {"CODEX_HOME", (tree() / "codex").string()},
            {"JIV_AGENTS_BIN", std::nullopt},
            {"JIV_AGENTS_DAEMON_BIN", gate_.string()}};
    for (const char* v :
         {"JIV_AGENT_SELF", "JIV_AGENT_HARNESS", "JIV_AGENT_PROVIDER", "JIV_AGENT_SESSION", "JIV_AGENT_SUBSTRATE",
          "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
          "CLAUDE_SESSION_ID", "CLAUDECODE", "TARGET_SESSION_ID", "CLAUDE_CONFIG_DIR", "JIV_E2E"})
      env_[v] = std::nullopt;
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(-server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    if (auto holder = paths::supervisor_lock_holder(paths::AgentsHome::at(home()))) ::kill(holder->pid, SIGKILL);
  }

  fs::path home() const { return tree() / "agents"; }
  fs::path flag() const { return tree() / "daemon-may-start"; }
  fs::path err_path() const { return tree() / "server.err"; }
  std::string err() const { return read_file(err_path()); }

  void start_server() {
    server_ = ::fork();
    if (server_ == 0) {
      for (auto& [k, v] : env_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      int fd = ::open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      std::string jiv = testing::bin("jiv").string();
      std::vector<std::string> argv = {jiv, "mux", "server", "--server", "dev"};
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }

  // Adopts a Claude session named by the project's manifest: jiv-agents writes its registry row.
  std::string adopt(const std::string& sid) {
    testing::write_file(
        tree() / "claude-projects" / "-proj" / (sid + ".jsonl"),
        R"({"type":"assistant","message":{"model":"claude-opus-4"},"timestamp":"2026-02-01T10:00:05.000Z"})"
        "\n");
    testing::write_file(work_ / ".jiv/target-state.md",
                        "---\nharness: claude\nclaude_session_id: \"" + sid + "\"\ncodex_thread_id: null\n---\n");
    testing::RunOptions o;
    o.env = env_;
    o.env["PWD"] = work_.string();
    o.cwd = work_;
    auto r = testing::run({testing::bin("jiv-agents").string(), "adopt", sid}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(jiv::text::trim(r.out));
  }

  // Reads the client's messages until a layout lists the agent `name`.
  bool layout_lists(WireClient& c, const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto body = c.read_body(1s);
      if (!body) return false;
      if (*body && (*body)->rfind(R"({"Layout")", 0) == 0 &&
          (*body)->find(R"("name":")" + name + "\"") != std::string::npos)
        return true;
    }
    return false;
  }

  fs::path work_, gate_;
  std::map<std::string, std::optional<std::string>> env_;
  pid_t server_ = -1;
};

const std::string kFallback = "reading the registry file directly (degraded fallback, retried every tick)\n";
const std::string kStarted = "jiv mux: started the agent daemon\n";
const std::string kStartFailed = "jiv mux: agent daemon start failed: daemon exited during startup";
const std::string kRecovered = "jiv mux: agent daemon answering again; rows are served\n";

TEST_F(RowsFeedE2E, AttachedClientFollowsTheRegistryThroughTheDaemonAndAnOutage) {
  start_server();
  const fs::path sock = tree() / "m" / "dev.sock";
  ASSERT_TRUE(jiv::testing::eventually([&] { return err().find("jiv mux: serving ") != std::string::npos; })) << err();

  // No client: a one-shot query comes and goes, and the feed has reached nothing.
  {
    auto q = WireClient::connect(sock);
    ASSERT_TRUE(q && q->send_body("\"Query\""));
    auto info = q->read_body();
    ASSERT_TRUE(info && *info);
    EXPECT_NE((*info)->find(R"("clients":0)"), std::string::npos);
  }
  EXPECT_EQ(err().find("agent daemon"), std::string::npos) << err();
  EXPECT_FALSE(fs::exists(home() / "supervisor.sock"));

  // The first attach passes at once: no daemon yet, so the fallback and one start,
  // which the jiv-agents beside jiv would not have made by itself.
  auto c = WireClient::connect(sock);
  ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
  ASSERT_TRUE(jiv::testing::eventually([&] { return count_of(err(), kFallback) == 1; })) << err();
  ASSERT_TRUE(jiv::testing::eventually([&] { return count_of(err(), kRecovered) == 1; })) << err();
  EXPECT_EQ(count_of(err(), kStarted), 1u);
  // The daemon it started holds none of the server's sockets, the attached
  // client's connection among them.
  {
    auto daemon = paths::supervisor_lock_holder(paths::AgentsHome::at(home()));
    ASSERT_TRUE(daemon);
    const auto server_sockets = sockets_of(server_);
    ASSERT_FALSE(server_sockets.empty());
    for (const auto& s : sockets_of(static_cast<pid_t>(daemon->pid))) EXPECT_FALSE(server_sockets.count(s)) << s;
  }

  const std::string first = adopt(kS1);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(layout_lists(*c, first)) << err();

  // The daemon stops and may not come back: one fallback line, a start that says
  // it failed, and rows still follow the registry, whose rows live in the store.
  fs::remove(flag());
  auto holder = paths::supervisor_lock_holder(paths::AgentsHome::at(home()));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::kill(static_cast<pid_t>(holder->pid), SIGTERM), 0);
  ASSERT_TRUE(jiv::testing::eventually([&] { return count_of(err(), kFallback) == 2; })) << err();
  ASSERT_TRUE(jiv::testing::eventually([&] { return count_of(err(), kStartFailed) == 1; })) << err();
  EXPECT_EQ(count_of(err(), kStarted), 1u) << err();
  const std::string second = adopt(kS2);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_TRUE(layout_lists(*c, second)) << err();
  EXPECT_EQ(count_of(err(), kFallback), 2u) << err();

  // A client starts the daemon again: the recovery line once.
  testing::write_file(flag(), "");
  testing::RunOptions o;
  o.env = env_;
  (void)testing::run({testing::bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, o);
  ASSERT_TRUE(jiv::testing::eventually([&] { return count_of(err(), kRecovered) == 2; })) << err();
  EXPECT_EQ(count_of(err(), kFallback), 2u);
  EXPECT_EQ(count_of(err(), kStarted), 1u);
}

}  // namespace rows_feed_e2e
}  // namespace jiv::mux_server
