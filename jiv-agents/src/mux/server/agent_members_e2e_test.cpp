// Worker panes as workspace members through a real server: a pane run with a
// worker records one member in squads.json, with the registry's identity once
// the registry knows the worker.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::mux_server::agent_members_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;
using Json = json_text::Json;

// The keepers of the session's panes outlive a killed server; each test ends them.
void end_keepers() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string cmd = read_file(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("--pane") != std::string::npos && cmd.find((tree() / "m" / "panes").string()) != std::string::npos)
      ::kill(pid, SIGKILL);
  }
}

class Serving {
 public:
  Serving() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("JIV_MUX_DIR", (tree() / "m").c_str(), 1);
      ::setenv("JIV_AGENTS_HOME", (tree() / "a").c_str(), 1);
      ::setenv("JIV_MUX_SHELL_INTEGRATION", "off", 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("JIV_AGENTS_DAEMON_BIN", "/bin/false", 1);
      const int fd = ::open((tree() / "server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "t1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && read_file(tree() / "server.err").find("jiv mux: serving") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Serving() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    end_keepers();
  }

 private:
  pid_t pid_ = -1;
};

std::string run_worker(const fs::path& cwd, const std::string& worker) {
  auto c = WireClient::connect(tree() / "m" / "t1.sock");
  const Json verb = {{"PaneRun", {{"cwd", cwd.string()}, {"argv", Json::array({"sh"})}, {"worker", worker}}}};
  if (!c || !c->send_body(control_body(109, "t", verb.dump()))) return "no connection";
  auto r = c->read_body(20s);
  return r && *r ? **r : "no answer";
}

// The members of every stored workspace.
std::vector<Json> members() {
  std::vector<Json> out;
  const auto doc = json_text::parse(read_file(tree() / "a" / "squads.json"));
  if (!doc || !doc->contains("squads")) return out;
  for (const auto& s : (*doc)["squads"])
    if (s.contains("members"))
      for (const auto& m : s["members"]) out.push_back(m);
  return out;
}

TEST(AgentMembersE2E, AWorkerRunTwiceIsOneMember) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  Serving s;
  ASSERT_NE(run_worker(project, "w1").find("PaneSpawned"), std::string::npos) << read_file(tree() / "server.err");
  const std::string second = run_worker(project, "w1");
  ASSERT_NE(second.find("PaneSpawned"), std::string::npos) << second;
  const uint64_t pane = (*json_text::parse(second))["PaneSpawned"]["pane_id"].get<uint64_t>();
  const auto list = members();
  ASSERT_EQ(list.size(), 1u) << read_file(tree() / "a" / "squads.json");
  const Json& m = list[0];
  EXPECT_EQ(m["attach_id"], "");
  EXPECT_EQ(m["tombstone"], false);
  EXPECT_TRUE(m["tab_name"].is_null());
  EXPECT_EQ(m["cwd"], project.string());
  EXPECT_EQ(m["worker"], "w1");
  EXPECT_EQ(m["pane_id"], pane);
  EXPECT_FALSE(m.contains("harness"));
  EXPECT_FALSE(m.contains("harness_session_id"));
  EXPECT_FALSE(m.contains("detached"));
  const std::string text = read_file(tree() / "a" / "squads.json");
  EXPECT_NE(text.find("\n  \"version\": 1"), std::string::npos) << "two-space JSON";
}

TEST(AgentMembersE2E, TheRegistrysIdentityJoinsTheMember) {
  const fs::path project = tree() / "proj";
  fs::create_directories(project);
  fs::create_directories(tree() / "a");
  testing::write_file(tree() / "a" / "registry.json",
                      R"({"agents":[{"name":"w1","harness":"codex","harness_session_id":"s1","cwd":")" +
                          project.string() + R"("}]})");
  Serving s;
  // The rows feed follows the registry while a client is attached.
  auto viewer = WireClient::connect(tree() / "m" / "t1.sock");
  ASSERT_TRUE(viewer && viewer->send_body(jiv::mux_session::testing::attach_body(109, "t", 24, 80, project.string())));
  // It takes the registry in on its own beat; a run may come before it.
  for (int i = 0; i < 100; ++i) {
    while (viewer->read_body(10ms).value_or(std::nullopt)) {
    }
    const std::string ran = run_worker(project, "w1");
    ASSERT_NE(ran.find("PaneSpawned"), std::string::npos) << ran;
    const auto list = members();
    if (!list.empty() && list.back().contains("harness")) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto list = members();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back()["harness"], "codex");
  EXPECT_EQ(list.back()["harness_session_id"], "s1");
}

}  // namespace
}  // namespace jiv::mux_server::agent_members_e2e
