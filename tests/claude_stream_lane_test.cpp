// A Claude stream agent through the real daemon and worker, with the claude
// stand-in as its child: spawned over supervisor.sock, proven and recorded by
// the daemon, then ended through its own worker.sock with its end records.
#include <gtest/gtest.h>

#include "daemon_support.h"
#include "protocol/wire/protocol.h"
#include "registry/state/decode.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

struct ClaudeStreamDaemon : ::testing::Test {
  DaemonReaper reaper;
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake-claude";

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(fake);
  }
  RunOptions opts() const {
    RunOptions o = daemon_env();
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CODEX_SESSION_ID", "CLAUDECODE", "JIV_AGENT_SELF", "JIV_BIN"})
      o.env[v] = std::nullopt;
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_AGENTS_WORKER_BIN"] = bin("jiv-agents-worker").string();
    o.env["JIV_TEST_HERMETIC"] = "1";
    o.cwd = work;
    return o;
  }
};

std::optional<state::RegistryEntry> row_named(const std::string& name) {
  auto reg = state::load_registry(agents_home() / "registry.json");
  if (!reg) return std::nullopt;
  for (const auto& r : reg->agents)
    if (r.name == name) return r;
  return std::nullopt;
}

TEST_F(ClaudeStreamDaemon, a_spawned_stream_agent_is_recorded_live_and_ends_with_its_records) {
  ASSERT_GT(start_daemon_directly(opts()), 0);
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  Json params = {{"name", "s-one"},
                 {"cwd", work.string()},
                 {"host_mode", "interactive"},
                 {"provider", "claude"},
                 {"resume_id", "S21"},
                 {"argv", Json::array({fake_bin("claude").string(), "-p", "--resume", "S21", "--input-format",
                                       "stream-json", "--output-format", "stream-json"})}};
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{5, "agent.spawn", params}, by));
  auto answer = protocol::read_response(fd, by);
  ::close(fd);
  ASSERT_TRUE(answer && answer->result) << (answer && answer->error ? answer->error->text : "no answer");
  EXPECT_EQ(json_text::compact_dumps(*answer->result),
            R"({"short_id":"sone","harness":"claude","status":"live","lane":"stream"})");
  const fs::path sock = agents_home() / "sone" / "worker.sock";
  ASSERT_TRUE(fs::exists(sock));
  auto row = row_named("s-one");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Live);

  // The worker serves its socket on its own: asked to shut down there, it ends with its records.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{1, "stream.shutdown", Json::object()}, stop_by));
  auto stopped = protocol::read_response(fd, stop_by);
  ::close(fd);
  ASSERT_TRUE(stopped && stopped->result);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(sock); }, std::chrono::seconds(20)));
  ASSERT_TRUE(wait_for([] { return !events_of("agent_exited").empty(); }, std::chrono::seconds(20)));
  auto exited = events_of("agent_exited");
  EXPECT_EQ(exited[0]["source"], "stream-worker:sone");
  EXPECT_EQ(exited[0]["data"]["reason"], "shutdown");
  row = row_named("s-one");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
}

}  // namespace
}  // namespace jiv::testing
