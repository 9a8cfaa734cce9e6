// The lane run in this process, where its idle limit can be short.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <signal.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/recovery/agent_state.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "protocol/wire/protocol.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"
#include "worker/stream/stream_worker.h"

namespace jiv::stream_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = protocol::Json;

// The baseline for both tests: each changes only the field it is about, so `idle` stays at its
// default unless a test shortens it.
StreamWorkerConfig config() {
  StreamWorkerConfig c;
  c.short_id = "s2";
  c.home = paths::AgentsHome::from_env().path();
  c.cwd = testing::tree();
  c.argv = {testing::fake_bin("claude").string(), "-p", "--resume", "S2", "--input-format", "stream-json",
            "--output-format", "stream-json"};
  return c;
}

// The missing agent directory shows that the argv check comes before the lane creates anything
// under the home.
TEST(StreamLaneRun, no_argv_is_refused_before_anything_is_touched) {
  StreamWorkerConfig c = config();
  c.argv.clear();
  auto r = run(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamWorkerError::Kind::config);
  EXPECT_EQ(r.error().message(), "stream worker config: no provider argv given");
  EXPECT_FALSE(fs::exists(c.home / "s2"));
}

TEST(StreamLaneRun, an_idle_agent_is_released_its_rows_removed_and_its_child_left_running) {
  const auto home = paths::AgentsHome::from_env();
  // Two rows are seeded so that the end of the test can tell removing the lane's own row from
  // emptying the registry.
  auto seeded = state::update_registry(home.registry_json(), [](state::Registry& reg) {
    for (const char* name : {"s2", "other"}) {
      auto e = state::RegistryEntry::make(std::string("S2-") + name, state::Lineage{});
      e.name = std::string("agent-") + name;
      e.short_id = name;
      e.harness = "claude";
      reg.agents.push_back(e);
    }
  });
  ASSERT_TRUE(seeded) << seeded.error().message();
  StreamWorkerConfig c = config();
  c.idle = 1s;
  // This must be set before the lane starts, because the child's environment is copied from this
  // process's when it is spawned.
  testing::EnvScope fake("JIV_FAKE_DIR", (testing::tree() / "fake").string());
  // The future's destructor waits for the lane, so a failed assertion below returns only after
  // `run` has ended. `c` is declared earlier and so outlives the reference the lambda holds.
  auto lane = std::async(std::launch::async, [&] { return run(c); });
  const fs::path sock = c.home / "s2" / "worker.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct is zeroed and one byte is left out of the copy, so the path stays terminated even
  // when it is cut.
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  // The socket's file appears at the bind, before the lane listens: connect until it is taken.
  int fd = -1;
  // Up to 6000 tries 5 ms apart give the lane about 30 seconds to start; each try uses a fresh
  // socket.
  for (int i = 0; i < 6000 && fd < 0; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GE(fd, 0);
  // One deadline covers both exchanges, not 30 seconds for each call.
  const auto by = std::chrono::steady_clock::now() + 30s;
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{1, "stream.write_turn", Json{{"text", "hi"}}}, by));
  ASSERT_TRUE(protocol::read_response(fd, by));
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{2, "stream.status", Json::object()}, by));
  auto status = protocol::read_response(fd, by);
  ASSERT_TRUE(status && status->result);
  // The pid is kept now because the lane can no longer be asked once it has ended.
  const pid_t child = (*status->result)["child_pid"].get<pid_t>();
  // The connection stays open and silent: the idle rule still fires.
  ASSERT_EQ(lane.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(lane.get());
  ::close(fd);
  auto reg = state::load_registry(home.registry_json());
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->agents.size(), 1u);
  EXPECT_EQ(reg->agents[0].short_id, "other");
  auto st = agent_state::load_state(c.home / "s2" / "state.json");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->status, state::AgentStatus::Exited);
  EXPECT_FALSE(fs::exists(sock));
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(child, 0), 0) << "the child is not killed on an idle release";
  const std::string all = event_store::journal_text(home.events_jsonl(), {"agent_exited"});
  // The exit code is null because the child had not exited when the lane let it go.
  EXPECT_NE(all.find(R"("reason":"idle-release","exit_code":null)"), std::string::npos) << all;
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace jiv::stream_worker
