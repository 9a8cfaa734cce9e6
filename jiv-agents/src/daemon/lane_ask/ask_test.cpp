#include "daemon/lane_ask/ask.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "home/paths/paths_daemon.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/update.h"

namespace jiv::lane_ask {
namespace {

namespace fs = std::filesystem;
using testing::tree;

daemon::Ctx ask_ctx() {
  auto home = paths::AgentsHome::from_env();
  return daemon::Ctx{std::nullopt, home, daemon::Emitter{home.events_jsonl(), "daemon"}, {}, std::nullopt, {}, {}};
}

void put_rows(std::vector<state::RegistryEntry> rows) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    for (auto& e : rows) r.agents.push_back(e);
  });
  ASSERT_TRUE(w) << w.error().message();
}

std::optional<state::RegistryEntry> stored(const std::string& name) {
  auto reg = daemon::load_registry_asserted(paths::AgentsHome::from_env().registry_json());
  if (!reg) return std::nullopt;
  const auto* r = reg->find(name);
  return r ? std::optional<state::RegistryEntry>(*r) : std::nullopt;
}

std::vector<nlohmann::ordered_json> events_of(const std::string& type) {
  std::istringstream in(event_store::journal_text(paths::AgentsHome::from_env().events_jsonl(), {type}));
  std::vector<nlohmann::ordered_json> out;
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::ordered_json::parse(line, nullptr, false);
    if (e.is_object()) out.push_back(e["data"]);
  }
  return out;
}

state::RegistryEntry worker_row(const std::string& name, const std::string& harness, const std::string& short_id) {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = tree().string();
  e.harness = harness;
  e.short_id = short_id;
  e.harness_session_id = "sess-" + name;
  e.status = state::AgentStatus::Live;
  return e;
}

protocol::Request ask(daemon::Json params) { return protocol::Request{9, "agent.ask", std::move(params)}; }

// A PTY worker on an agent's worker.sock: it records each write and answers
// snapshots with a screen that the test sets.
struct FakeWorker {
  fs::path sock;
  int fd = -1;
  std::thread th;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> writes;
  std::vector<int> held;  // connections left unanswered
  std::string screen;
  std::optional<std::string> reject;  // the write's error message
  bool mute_snapshots = false;

  explicit FakeWorker(const std::string& short_id) {
    sock = *paths::worker_sock(paths::AgentsHome::from_env(), short_id);
    fs::create_directories(sock.parent_path());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 16);
    th = std::thread([this] { serve(); });
  }
  ~FakeWorker() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
    for (int c : held) ::close(c);
  }
  void serve() {
    while (!stop) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      auto req = protocol::read_request(c);
      if (req) {
        std::lock_guard<std::mutex> lock(mu);
        if (req->method == "worker.write") {
          writes.push_back(req->params.value("data", ""));
          if (reject)
            (void)protocol::write_response(c, protocol::Response::err(req->id, protocol::ErrorCode::internal, *reject));
          else
            (void)protocol::write_response(c, protocol::Response::ok(req->id, {{"written", 1}}));
        } else if (req->method == "worker.snapshot" && mute_snapshots) {
          held.push_back(c);
          continue;
        } else if (req->method == "worker.snapshot") {
          (void)protocol::write_response(c, protocol::Response::ok(req->id, {{"text", screen}}));
        }
      }
      ::close(c);
    }
  }
};

TEST(AskParams, RefusalsBeforeAnyDelivery) {
  auto c = ask_ctx();
  auto pane = worker_row("paned", "codex", "");
  pane.host_mode = "interactive";
  pane.mux = state::MuxRef{"main", 7};
  auto orphan = worker_row("lost", "gemini", "lost1");
  orphan.status = state::AgentStatus::Orphaned;
  put_rows({pane, orphan});
  struct Case {
    const char* name;
    daemon::Json params;
    protocol::ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"name of another type", {{"name", 5}}, protocol::ErrorCode::invalid_params, "missing `name`"},
      {"no name", daemon::Json::object(), protocol::ErrorCode::invalid_params, "missing `name`"},
      {"unknown without provider",
       {{"name", "ghost"}},
       protocol::ErrorCode::invalid_params,
       "agent 'ghost' not found; pass --provider to create it on first contact"},
      {"empty name is looked up",
       {{"name", ""}},
       protocol::ErrorCode::invalid_params,
       "agent '' not found; pass --provider to create it on first contact"},
      {"orphaned even with provider",
       {{"name", "lost"}, {"provider", "gemini"}},
       protocol::ErrorCode::invalid_status,
       "agent lost is orphaned; use `jiv agents reconcile` or `rm`"},
      {"interactive codex pane",
       {{"name", "paned"}},
       protocol::ErrorCode::invalid_status,
       "agent paned is a pane worker; ask reaches no pane. Send to the pane: `jiv mux pane send main:7 \"...\" "
       "--submit`, or ask a hosted thread."},
  };
  for (const auto& cs : cases) {
    auto r = handle_ask(c, ask(cs.params));
    ASSERT_TRUE(r.error) << cs.name;
    EXPECT_EQ(r.id, 9u);
    EXPECT_EQ(r.error->code, cs.code) << cs.name;
    EXPECT_EQ(r.error->text, cs.message) << cs.name;
  }
}

TEST(AskPty, ReplySettlesOnTheReadyScreenAndStampsTheRow) {
  put_rows({worker_row("gem", "gemini", "gem1")});
  FakeWorker w("gem1");
  w.screen = "answer line\r\n\x1b]0;title\x07> \xe2\x9d\xaf   ";
  auto before = stored("gem");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->last_message_at);
  auto r = handle_ask(ask_ctx(), ask({{"name", "gem"}, {"message", "hello"}}));
  ASSERT_TRUE(r.result) << r.error->text;
  EXPECT_EQ(r.result->dump(), R"({"reply":"answer line\n> ❯","backend":"pty"})");
  EXPECT_EQ(w.writes, (std::vector<std::string>{"hello\n"}));
  auto after = stored("gem");
  ASSERT_TRUE(after && after->last_message_at);
  auto done = events_of("agent_ask_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].dump(), R"({"name":"gem","backend":"pty"})");
}

TEST(AskPty, LineFeedIsAddedOnlyWhenMissing) {
  put_rows({worker_row("gem", "gemini", "gem1")});
  FakeWorker w("gem1");
  w.screen = "\xe2\x9d\xaf";
  for (daemon::Json msg : {daemon::Json("a\n"), daemon::Json("b"), daemon::Json(""), daemon::Json(42)})
    ASSERT_TRUE(handle_ask(ask_ctx(), ask({{"name", "gem"}, {"message", msg}})).result);
  EXPECT_EQ(w.writes, (std::vector<std::string>{"a\n", "b\n", "\n", "\n"}));
}

TEST(AskPty, WorkerFailures) {
  put_rows(
      {worker_row("gem", "gemini", "gem1"), worker_row("nosock", "gemini", "none1"), worker_row("pi1", "pi", "pi1")});
  auto c = ask_ctx();
  auto unreachable = handle_ask(c, ask({{"name", "nosock"}}));
  ASSERT_TRUE(unreachable.error);
  EXPECT_EQ(unreachable.error->code, protocol::ErrorCode::invalid_status);
  EXPECT_EQ(unreachable.error->text, "worker for nosock is not reachable");
  {
    FakeWorker w("gem1");
    w.reject = "unknown stream method: worker.write";
    auto r = handle_ask(c, ask({{"name", "gem"}}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, protocol::ErrorCode::internal);
    EXPECT_EQ(r.error->text, "unknown stream method: worker.write");
    w.reject = "";
    EXPECT_EQ(handle_ask(c, ask({{"name", "gem"}})).error->text, "worker rejected the write");
    // Timeout 0: the write is delivered and acknowledged, then the wait gives up at once.
    w.reject.reset();
    w.screen = "\xe2\x9d\xaf";
    auto zero = handle_ask(c, ask({{"name", "gem"}, {"message", "m"}, {"timeout", 0}}));
    ASSERT_TRUE(zero.error);
    EXPECT_EQ(zero.error->text, "ask timed out after 0s before reply settled");
    EXPECT_EQ(w.writes.back(), "m\n");
    // A worker that never answers its snapshot.
    w.mute_snapshots = true;
    auto mute = handle_ask(c, ask({{"name", "gem"}, {"timeout", 1}}));
    ASSERT_TRUE(mute.error);
    EXPECT_EQ(mute.error->text, "ask timed out after 1s before reply settled (worker snapshot read did not return)");
  }
  {
    // A harness without a prompt detector is never ready, however its screen looks.
    FakeWorker w("pi1");
    w.screen = "done \xe2\x9d\xaf";
    auto r = handle_ask(c, ask({{"name", "pi1"}, {"timeout", 1}}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "ask timed out after 1s before reply settled");
    EXPECT_EQ(w.writes.size(), 1u);
  }
  EXPECT_TRUE(events_of("agent_ask_done").empty());
  EXPECT_FALSE(stored("gem")->last_message_at);
}

TEST(AskPty, InteractiveCodexRowWithShortIdGoesToItsWorker) {
  auto row = worker_row("cx", "codex", "cx1");
  row.host_mode = "interactive";
  put_rows({row});
  FakeWorker w("cx1");
  w.screen = "\xe2\x80\xba Ask Codex to do anything\n  status";
  auto r = handle_ask(ask_ctx(), ask({{"name", "cx"}, {"message", "x"}}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ((*r.result)["backend"], "pty");
  EXPECT_EQ(w.writes.size(), 1u);
}

TEST(AskFirstContact, FallbackDirectoryIsJournaledOnceAndOnlyWithoutCwd) {
  auto c = ask_ctx();
  auto without = handle_ask(c, ask({{"name", "newbie"}, {"provider", "codex"}, {"message", "m"}}));
  // The spawn handler's own answer is the first contact's: with no substrate or
  // host mode named, its refusal of retired daemon hosting.
  ASSERT_TRUE(without.error);
  EXPECT_EQ(without.id, 9u);
  EXPECT_EQ(without.error->code, protocol::ErrorCode::invalid_params);
  EXPECT_EQ(without.error->text.rfind("daemon PTY hosting was retired", 0), 0u) << without.error->text;
  auto fb = events_of("agent_spawn_cwd_fallback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["name"], "newbie");
  EXPECT_EQ(fb[0]["via"], "ask_first_contact");
  EXPECT_EQ(fb[0]["fallback"], fs::temp_directory_path().string());
  (void)handle_ask(c, ask({{"name", "other"}, {"provider", "codex"}, {"cwd", tree().string()}}));
  EXPECT_EQ(events_of("agent_spawn_cwd_fallback").size(), 1u);
  auto failed = events_of("agent_spawn_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["name"], "newbie");
  EXPECT_EQ(failed[1]["name"], "other");
}

TEST(PollUntilReady, ClockDrivenOutcomes) {
  // A clock that moves only when the loop sleeps.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  PollClock clock;
  clock.now = [t] { return *t; };
  clock.sleep = [t](std::chrono::milliseconds d) { *t += d; };
  auto detector = readiness::codex_readiness_detector();
  int reads = 0;
  // Failed reads and a busy screen are polled past; the ready screen ends it.
  auto reply = poll_until_ready(
      [&](auto) -> Result<std::string, SnapshotFailure> {
        ++reads;
        if (reads <= 2) return Err(SnapshotFailure::failed);
        if (reads == 3) return std::string("Working\n\xe2\x80\xba ");
        return std::string("done\r\n\xe2\x80\xba ");
      },
      detector, std::chrono::milliseconds(200), 10, clock);
  ASSERT_OK(reply);
  EXPECT_EQ(*reply, "done\n\xe2\x80\xba");
  EXPECT_EQ(reads, 4);
  // Never ready: the deadline, counted in sleeps of the interval.
  reads = 0;
  auto never = poll_until_ready(
      [&](auto) -> Result<std::string, SnapshotFailure> {
        ++reads;
        return std::string("busy");
      },
      detector, std::chrono::milliseconds(200), 1, clock);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "ask timed out after 1s before reply settled");
  EXPECT_EQ(reads, 5);
  // A read still running at the deadline.
  auto hung =
      poll_until_ready([](auto) -> Result<std::string, SnapshotFailure> { return Err(SnapshotFailure::timed_out); },
                       detector, std::chrono::milliseconds(200), 3, clock);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().snapshot_pending);
  // A timeout far past the clock's range is held at the cap, not wrapped into the past.
  reads = 0;
  auto huge = poll_until_ready(
      [&](auto) -> Result<std::string, SnapshotFailure> {
        return ++reads < 3 ? Result<std::string, SnapshotFailure>(std::string("x"))
                           : Result<std::string, SnapshotFailure>(std::string("\xe2\x80\xba "));
      },
      detector, std::chrono::milliseconds(200), UINT64_MAX, clock);
  ASSERT_OK(huge);
  EXPECT_EQ(reads, 3);
}

TEST(AskPty, HugeTimeoutIsClamped) {
  put_rows({worker_row("gem", "gemini", "gem1")});
  FakeWorker w("gem1");
  w.screen = "\xe2\x9d\xaf";
  auto r = handle_ask(ask_ctx(), ask({{"name", "gem"}, {"timeout", UINT64_MAX}}));
  ASSERT_TRUE(r.result) << r.error->text;
}

}  // namespace
}  // namespace jiv::lane_ask
