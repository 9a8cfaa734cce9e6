// The real worker program with the stand-in Claude as its child, driven over
// the agent's socket as the daemon drives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "daemon/recovery/agent_state.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "protocol/wire/protocol.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::stream_worker {
namespace {

namespace fs = std::filesystem;
using Json = protocol::Json;
using namespace std::chrono_literals;

// The same path is handed to the worker as --home, so the tests and the worker look at the same
// files.
fs::path home() { return paths::AgentsHome::from_env().path(); }

// Returns a descriptor the caller must close, or -1 when nothing accepts at the path. SOCK_CLOEXEC
// keeps an open test connection from leaking into a worker started later, which would hold it open
// after the test closes its end.
int connect_to(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed address and the limit of one byte less than the array keep the path terminated.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One worker process with its files. A pid above 0 means the process has not been reaped yet, and
// the destructor then kills and reaps it, so a test that stops at a failed assertion leaves no
// worker behind.
struct Lane {
  std::string id = "s1";
  fs::path dir = home() / "s1", sock = dir / "worker.sock", state = dir / "state.json";
  fs::path err = testing::tree() / "worker.err";
  fs::path fake = testing::tree() / "fake";
  pid_t pid = -1;
  // Stays -2 until the worker is reaped; wait_exit never yields a negative code itself.
  int exit_code = -2;

  // Starts the worker; `child` replaces the stand-in's stream command line.
  void start(std::vector<std::string> child = {}, bool claim = true, bool wait = true) {
    if (child.empty())
      child = {testing::fake_bin("claude").string(),
               "-p",
               "--resume",
               "S1",
               "--input-format",
               "stream-json",
               "--output-format",
               "stream-json"};
    std::vector<std::string> argv = {testing::bin("jiv-agents-worker").string(),
                                     "--stream",
                                     "--short-id",
                                     id,
                                     "--home",
                                     home().string(),
                                     "--cwd",
                                     testing::tree().string()};
    // Both options go in together because the lane forms a claim only when it has a session id and
    // a holder. They must come before the "--", after which the words belong to the child's
    // command line.
    if (claim) argv.insert(argv.end(), {"--session-uuid", "S1", "--holder", "stream:s1"});
    argv.push_back("--");
    argv.insert(argv.end(), child.begin(), child.end());
    fs::create_directories(fake);
    pid = ::fork();
    if (pid == 0) {
      ::setenv("JIV_FAKE_DIR", fake.c_str(), 1);
      // The worker's stderr is appended to a file the tests read, for its failure messages and its
      // denial lines.
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      // execv needs a null-terminated array of pointers. These point into the strings of argv,
      // which live until the program is replaced.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Tests that watch the start-up itself, or expect it to fail, pass wait as false and do their
    // own waiting.
    if (wait) {
      // The socket's file appears at the bind, before the lane listens: ready is a connection it takes.
      ASSERT_TRUE(jiv::testing::eventually([&] {
        // The probe is closed at once because the lane serves one connection at a time. It sees
        // the end of this one and goes back to accepting.
        int fd = connect_to(sock);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      })) << testing::read_file(err);
    }
  }
  // Blocks until the worker ends. A later call returns the stored code, since a process can be
  // reaped only once. A death by signal is reported as 128 plus the signal number, for example 137
  // for SIGKILL.
  int wait_exit() {
    if (pid < 0) return exit_code;
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code;
  }
  ~Lane() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait_exit();
    }
  }
};

// One client connection, closed with the object. While it is open the lane serves nobody else, so
// a test that needs a second connection must first end this one or have the worker close it.
struct Conn {
  int fd = -1;
  explicit Conn(const fs::path& sock) : fd(connect_to(sock)) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  std::optional<protocol::Response> call(const std::string& method, Json params = Json::object(), uint64_t id = 1) {
    // One 30 second deadline covers both the write and the read, so a worker that hangs fails the
    // test instead of blocking it.
    const auto by = std::chrono::steady_clock::now() + 30s;
    if (!protocol::write_request(fd, protocol::Request{id, method, std::move(params)}, by)) return std::nullopt;
    auto r = protocol::read_response(fd, by);
    if (!r) return std::nullopt;
    return *r;
  }
  // A failed exchange and an error reply both come back as null JSON. Tests that look at the error
  // itself use call instead.
  Json result(const std::string& method, Json params = Json::object()) {
    auto r = call(method, std::move(params));
    if (!r || !r->result) return Json();
    return *r->result;
  }
  // True when the worker closed the connection without another frame.
  bool closed() {
    char c;
    // Only an orderly end of the stream counts: recv must return 0. A byte of another frame, a
    // reset or 30 seconds of silence gives false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    return ::recv(fd, &c, 1, 0) == 0;
  }
};

Json turn(const std::string& text) { return Json{{"text", text}}; }

std::vector<std::string> kinds(const Json& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.value("kind", ""));
  return out;
}

// Reads frames from `cursor` until one of `kind` has arrived; the last reply.
Json frames_until(Conn& c, uint64_t cursor, const std::string& kind, int results = 1) {
  // The cursor is not advanced between polls, so the last reply holds all that arrived since it,
  // not just the newest part. On a timeout that last reply is returned all the same, and the
  // caller's checks on it fail.
  Json last;
  int seen = 0;
  jiv::testing::eventually([&] {
    last = c.result("stream.read_frames", Json{{"cursor", cursor}});
    seen = 0;
    for (const auto& f : last.value("frames", Json::array())) seen += f.value("kind", "") == kind;
    return seen >= results;
  });
  return last;
}

// Parsing runs without exceptions; an unreadable line becomes a discarded value, which is not an
// object and is skipped. The journal belongs to the home, not to a lane, so a test that runs two
// lanes sees the events of both.
std::vector<Json> exited_events() {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(paths::AgentsHome::from_env().events_jsonl(), {"agent_exited"}));
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "agent_exited") out.push_back(j);
  }
  return out;
}

// The row starts as Live, so a later Exited or Orphaned shows that the worker changed it.
void seed_row(const std::string& short_id) {
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    auto e = state::RegistryEntry::make(std::string("S1"), state::Lineage{});
    e.name = "agent-" + short_id;
    e.short_id = short_id;
    e.harness = "claude";
    e.status = state::AgentStatus::Live;
    reg.agents.push_back(e);
  });
  ASSERT_TRUE(done.has_value());
}

// A registry that cannot be loaded and a missing row both give an empty result.
std::optional<state::RegistryEntry> row_of(const std::string& short_id) {
  auto reg = state::load_registry(paths::AgentsHome::from_env().registry_json());
  if (!reg) return std::nullopt;
  for (const auto& r : reg->agents)
    if (r.short_id == short_id) return r;
  return std::nullopt;
}

// Folds a load error and an absent state into one empty result.
std::optional<agent_state::AgentState> state_of(const fs::path& p) {
  auto s = agent_state::load_state(p);
  return s ? *s : std::nullopt;
}

// The key is made from the session id that start passes as --session-uuid, so this is the claim
// the lane takes.
claims::ClaimState claim_state() { return claims::status("session:S1", std::nullopt).first; }

TEST(StreamLane, start_publishes_a_private_socket_and_a_live_state_and_replaces_a_leftover_socket) {
  Lane lane;
  // A plain file with wider permissions stands at the socket's path. The lane has to remove it,
  // and nothing of its mode may carry over.
  testing::write_file(lane.sock, "left by a crashed lane");
  ::chmod(lane.sock.c_str(), 0644);
  lane.start({}, true, false);
  // The socket is checked from its first appearance as a socket.
  ASSERT_TRUE(jiv::testing::eventually([&] {
    // lstat with S_ISSOCK tells the new socket from the leftover file, which exists from the start
    // and would satisfy a mere existence check.
    struct stat st {};
    return ::lstat(lane.sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  // The bind runs under umask 0177, which leaves 0600 of 0777. The directory already existed
  // because of the leftover, so its 0700 comes from the explicit permission change and not from
  // its creation.
  EXPECT_EQ(testing::mode_of(lane.sock), 0600u);
  EXPECT_EQ(testing::mode_of(lane.dir), 0700u);
  // The state file is written before the socket is bound, so it can be read without waiting once
  // the socket is visible.
  auto st = state_of(lane.state);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, state::AgentStatus::Live);
  EXPECT_TRUE(st->ready);
  // No retry is needed: the socket is already listening when it is renamed to this path.
  Conn c(lane.sock);
  EXPECT_EQ(c.result("stream.ping"), (Json{{"pong", true}}));
  auto status = c.result("stream.status");
  EXPECT_EQ(status["child_alive"], true);
  EXPECT_TRUE(status["child_pid"].is_number_unsigned());
  EXPECT_TRUE(status["exit_code"].is_null());
  // The claim is taken on a thread of its own after the spawn, so it may lag behind the socket and
  // has to be polled.
  ASSERT_TRUE(jiv::testing::eventually([] { return claim_state() == claims::ClaimState::Live; }));
}

TEST(StreamLane, a_child_that_cannot_start_fails_the_lane_and_gives_the_claim_back) {
  // The test takes the claim first under the holder name the lane will use. Ending up Free
  // therefore shows that the failed lane released it, not that nobody ever held it.
  auto held = claims::acquire_with_session_witness("session:S1", "stream:s1", claims::AcquireOpts{}, nullptr);
  ASSERT_TRUE(held.acquired());
  Lane lane;
  lane.start({(testing::tree() / "no-such-claude").string()}, true, false);
  EXPECT_EQ(lane.wait_exit(), 1);
  EXPECT_NE(testing::read_file(lane.err).find("jiv-agents-worker: spawn failed: "), std::string::npos)
      << testing::read_file(lane.err);
  // The state is written only after a successful spawn, so a failed start leaves no Live state
  // behind.
  EXPECT_FALSE(fs::exists(lane.state));
  EXPECT_EQ(claim_state(), claims::ClaimState::Free);
}

TEST(StreamLane, frames_page_by_cursor_and_report_their_gap) {
  Lane lane;
  lane.start();
  Conn c(lane.sock);
  auto w = c.result("stream.write_turn", turn("hi"));
  const std::string line = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})";
  // The count includes the newline that ends the line sent to the child.
  EXPECT_EQ(w["written"], line.size() + 1);
  Json got = frames_until(c, 0, "result");
  EXPECT_EQ(kinds(got["frames"]), (std::vector<std::string>{"system", "user_echo", "assistant", "result"}));
  EXPECT_EQ(got["frames"][2]["text"], "reply to: hi");
  EXPECT_EQ(got["gap"], false);
  // Four frames took cursors 0 to 3, so next is 4, the value to pass for the following read. The
  // second turn adds three, as the system frame does not come again, and next becomes 7.
  EXPECT_EQ(got["next"], 4);
  EXPECT_EQ(got["child_alive"], true);

  c.result("stream.write_turn", turn("again"));
  Json more = frames_until(c, 4, "result");
  EXPECT_EQ(kinds(more["frames"]), (std::vector<std::string>{"user_echo", "assistant", "result"}));
  EXPECT_EQ(more["next"], 7);

  // Beyond `next`: nothing, and where the log stands.
  Json beyond = c.result("stream.read_frames", Json{{"cursor", 1000}});
  EXPECT_TRUE(beyond["frames"].empty());
  EXPECT_EQ(beyond["next"], 7);
  // A cursor that is not a non-negative integer reads from the start.
  for (Json bad : {Json(-3), Json(2.5), Json("4"), Json(nullptr)}) {
    Json r = c.result("stream.read_frames", Json{{"cursor", bad}});
    EXPECT_EQ(r["frames"].size(), 7u) << bad.dump();
  }

  // The turn adds 4103 frames: one at cursor 7, floods 0 to 4099 at cursors 8 to 4107, and two
  // after them, which brings next to 4110.
  c.result("stream.write_turn", turn("FLOOD 4100"));
  Json flood = frames_until(c, 7, "result");
  ASSERT_TRUE(jiv::testing::eventually([&] {
    // A cursor far beyond the end returns no frames, so this polls the log's position without
    // carrying a full page each time.
    return c.result("stream.read_frames", Json{{"cursor", 1u << 30}})["next"] == 4110;
  }));
  Json all = c.result("stream.read_frames", Json{{"cursor", 0}});
  EXPECT_EQ(all["frames"].size(), 4096u);
  // 14 frames were dropped, so cursor 0 asks for frames no longer held and the reply starts at the
  // oldest one left.
  EXPECT_EQ(all["gap"], true);
  EXPECT_EQ(all["next"], 4110);
  EXPECT_EQ(all["frames"][0]["text"], "flood 6");  // cursor 14: 4110 frames less the 4096 kept
}

TEST(StreamLane, bad_requests_get_their_error_kinds_and_broken_frames_close_only_their_connection) {
  Lane lane;
  lane.start();
  {
    Conn c(lane.sock);
    // The request id 9 must come back even on an error. The connection also survives the error, as
    // the next call uses it again.
    auto num = c.call("stream.write_turn", Json{{"text", 5}}, 9);
    ASSERT_TRUE(num && num->error);
    EXPECT_EQ(num->id, 9u);
    EXPECT_EQ(num->error->code, protocol::ErrorCode::invalid_params);
    EXPECT_EQ(num->error->text, "missing `text` (string)");
    auto unknown = c.call("x");
    ASSERT_TRUE(unknown && unknown->error);
    EXPECT_EQ(unknown->error->code, protocol::ErrorCode::unknown_method);
    EXPECT_EQ(unknown->error->text, "unknown stream method: x");

    // Two requests sent in one write are answered in order on the connection.
    auto a = protocol::framed_request(protocol::Request{21, "stream.ping", Json::object()});
    auto b = protocol::framed_request(protocol::Request{22, "stream.status", Json::object()});
    // After answering the first request the lane may already hold the second in its buffer. It has
    // to look there before reading the socket again, or the second request would sit until more
    // bytes arrived.
    const std::string both = *a + *b;
    ASSERT_EQ(::send(c.fd, both.data(), both.size(), MSG_NOSIGNAL), (ssize_t)both.size());
    auto first = protocol::read_response(c.fd, std::chrono::steady_clock::now() + 30s);
    auto second = protocol::read_response(c.fd, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, 21u);
    EXPECT_EQ(second->id, 22u);
  }

  // One connection is served at a time; each of these is the only one.
  for (std::string header : {std::string("\x01\x00\x00\x01", 4), std::string("\x00\x00\x00\x00", 4)}) {
    // The explicit length of 4 keeps the zero bytes in the strings. The first header is
    // little-endian for 0x01000001, or 16777217 bytes, which is over the frame limit and closes
    // the connection before a body is awaited. The second announces an empty body, which passes
    // the length check but does not decode as a request.
    Conn bad(lane.sock);
    ASSERT_EQ(::send(bad.fd, header.data(), header.size(), MSG_NOSIGNAL), 4);
    EXPECT_TRUE(bad.closed());
    // The client side of the bad connection is still open here; the worker closed its own side and
    // must be accepting again.
    Conn next(lane.sock);
    EXPECT_EQ(next.result("stream.ping"), (Json{{"pong", true}}));
  }
}

TEST(StreamLane, shutdown_answers_first_then_ends_with_its_records) {
  seed_row("s1");
  Lane lane;
  lane.start();
  {
    Conn c(lane.sock);
    EXPECT_EQ(c.result("stream.shutdown"), (Json{{"shutdown", true}}));
    // The reply is written before the lane leaves its connection loop, so the client gets the
    // answer first and the end of the stream after it.
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(lane.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(lane.sock));
  auto ev = exited_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["source"], "stream-worker:s1");
  // Comparing the dumped text also fixes the order of the keys. The exit code is null because the
  // end records are written while the child still runs; it is killed after them.
  EXPECT_EQ(ev[0]["data"].dump(),
            R"({"short_id":"s1","lane":"stream","reason":"shutdown","exit_code":null,"stderr_tail":""})");
  auto row = row_of("s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
  EXPECT_TRUE(row->exited_at.has_value());
  auto st = state_of(lane.state);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, state::AgentStatus::Exited);
  EXPECT_FALSE(st->ready);
  // The claim is released when run returns, so it can be checked only once the process has been
  // reaped.
  EXPECT_EQ(claim_state(), claims::ClaimState::Free);
}

TEST(StreamLane, a_child_that_exits_ends_the_lane_as_orphaned_with_its_error_tail) {
  seed_row("s1");
  Lane lane;
  lane.start();
  {
    Conn c(lane.sock);
    c.result("stream.write_turn", turn("ERR bad"));
    // Waiting for the result makes sure the child has handled the error turn before it is told to
    // exit. The exit turn gets no such wait, since the lane may be gone before a read could be
    // answered.
    frames_until(c, 0, "result");
    c.result("stream.write_turn", turn("EXIT 3"));
  }
  // The worker returns 0 although its child exited with 3: the child's code goes into the event,
  // not into the worker's own status.
  EXPECT_EQ(lane.wait_exit(), 0);
  auto ev = exited_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"]["reason"], "child_exited");
  EXPECT_EQ(ev[0]["data"]["exit_code"], 3);
  EXPECT_EQ(ev[0]["data"]["stderr_tail"], "bad");
  auto row = row_of("s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Orphaned);
  auto st = state_of(lane.state);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, state::AgentStatus::Orphaned);
  EXPECT_FALSE(st->ready);
  EXPECT_FALSE(fs::exists(lane.sock));
}

TEST(StreamLane, sigterm_ends_the_lane_as_a_shutdown_and_releases_the_claim) {
  seed_row("s1");
  Lane lane;
  lane.start();
  // Waiting for Live first gives the last check its meaning, as a claim never taken would be Free
  // as well.
  ASSERT_TRUE(jiv::testing::eventually([] { return claim_state() == claims::ClaimState::Live; }));
  ASSERT_EQ(::kill(lane.pid, SIGTERM), 0);
  EXPECT_EQ(lane.wait_exit(), 0);
  auto ev = exited_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"]["reason"], "shutdown");
  EXPECT_EQ(row_of("s1")->status, state::AgentStatus::Exited);
  EXPECT_EQ(state_of(lane.state)->status, state::AgentStatus::Exited);
  EXPECT_FALSE(fs::exists(lane.sock));
  EXPECT_EQ(claim_state(), claims::ClaimState::Free);
}

TEST(StreamLane, a_signal_during_a_held_connection_still_ends_the_lane) {
  // Both lanes write to one journal, so the expected number of events is 1 after SIGTERM and 2
  // after SIGINT.
  int ended = 0;
  for (int sig : {SIGTERM, SIGINT}) {
    Lane lane;
    lane.start({}, false);
    Conn c(lane.sock);
    // The answered ping proves the lane is inside this connection's loop, so the signal has to be
    // taken there and not by the accept loop.
    EXPECT_EQ(c.result("stream.ping"), (Json{{"pong", true}}));
    ASSERT_EQ(::kill(lane.pid, sig), 0);
    EXPECT_EQ(lane.wait_exit(), 0) << sig;
    auto ev = exited_events();
    ASSERT_EQ(ev.size(), static_cast<std::size_t>(++ended)) << sig;
    EXPECT_EQ(ev.back()["data"]["reason"], "shutdown") << sig;
    EXPECT_FALSE(fs::exists(lane.sock)) << sig;
  }
}

TEST(StreamLane, a_signal_ends_the_lane_while_a_client_that_stopped_reading_holds_its_reply) {
  Lane lane;
  lane.start({}, false);
  Conn c(lane.sock);
  c.result("stream.write_turn", turn("FLOOD 4100"));
  // Reading from cursor 4000 keeps the polled replies small while the log fills.
  frames_until(c, 4000, "result");
  // Each reply is a full page; the client reads none of them.
  std::string many;
  for (uint64_t id = 1; id <= 40; ++id)
    many += *protocol::framed_request(protocol::Request{id, "stream.read_frames", Json{{"cursor", 0}}});
  // The send runs on its own thread because it can block: a lane stuck on writing a reply stops
  // reading requests. Each reply is more than 150 KB, so forty of them far exceed what the socket
  // will buffer.
  std::thread writer([&] { (void)::send(c.fd, many.data(), many.size(), MSG_NOSIGNAL); });
  // Gives the lane time to get stuck in a reply before the signal arrives.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(lane.pid, SIGTERM), 0);
  int status = 0;
  // Polls with WNOHANG instead of calling wait_exit, which would hang the test if the lane ignored
  // the signal.
  const bool ended = jiv::testing::eventually([&] { return ::waitpid(lane.pid, &status, WNOHANG) == lane.pid; });
  ::shutdown(c.fd, SHUT_RDWR);
  // The shutdown above unblocks a send still in progress. The join comes before the assertion,
  // because leaving the test with a joinable thread would terminate the whole program.
  writer.join();
  ASSERT_TRUE(ended) << "the lane never took the signal";
  // The process was reaped by the poll, so the destructor must not signal or wait for that pid
  // again.
  lane.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto ev = exited_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["data"]["reason"], "shutdown");
}

TEST(StreamLane, a_peer_of_another_user_is_dropped_without_an_answer) {
  // Only root may switch to another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to connect as";
  Lane lane;
  lane.start({}, false);
  // Opened up by hand, so the peer check is all that stands in the way.
  for (fs::path p = lane.dir; p != testing::tree().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod(lane.sock.c_str(), 0666);
  int verdict[2];
  ASSERT_EQ(::pipe(verdict), 0);
  pid_t other = ::fork();
  if (other == 0) {
    ::close(verdict[0]);
    // The group goes first, since giving up the root user id also gives up the right to change the
    // group. On failure the child leaves without a verdict.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_to(lane.sock);
    char answer = 'n';  // not connected
    if (fd >= 0) {
      auto req = protocol::framed_request(protocol::Request{1, "stream.ping", Json::object()});
      (void)::send(fd, req->data(), req->size(), MSG_NOSIGNAL);
      char c;
      answer = ::recv(fd, &c, 1, 0) > 0 ? 'a' : 'c';  // answered, or closed (reset: the request was unread)
    }
    (void)::write(verdict[1], &answer, 1);
    ::_exit(0);
  }
  ::close(verdict[1]);
  char answer = 0;
  // The parent has closed its own write end, so a child that died without a verdict makes this
  // read return 0 and fail instead of waiting forever.
  ASSERT_EQ(::read(verdict[0], &answer, 1), 1);
  ::close(verdict[0]);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(answer, 'c');
  // Dropping the foreign peer must not end the accept loop, so the owner is still served.
  Conn own(lane.sock);
  EXPECT_EQ(own.result("stream.ping"), (Json{{"pong", true}}));
}

TEST(StreamLane, output_that_is_not_utf8_is_kept_as_malformed_and_reading_goes_on) {
  Lane lane;
  lane.start({}, false);
  Conn c(lane.sock);
  c.result("stream.write_turn", turn("BADUTF8"));
  Json got = frames_until(c, 0, "result");
  EXPECT_EQ(kinds(got["frames"]),
            (std::vector<std::string>{"system", "user_echo", "malformed", "assistant", "result"}));
  c.result("stream.write_turn", turn("later"));
  // The first turn left five frames, the malformed one among them, so the second turn starts at
  // cursor 5 with its echo and has its reply at index 1.
  Json more = frames_until(c, 5, "result");
  EXPECT_EQ(more["frames"][1]["text"], "reply to: later");
}

std::vector<Json> control_answers(const fs::path& fake) {
  std::vector<Json> out;
  std::ifstream in(fake / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    // A line without argv compares as null and is skipped. The recorded stdin is a string that
    // itself holds JSON, which is why it is parsed a second time.
    if (j.is_object() && j["argv"] == Json::array({"control_response"}))
      out.push_back(Json::parse(j["stdin"].get<std::string>()));
  }
  return out;
}

TEST(StreamLane, permission_requests_are_answered_from_the_policy_and_the_project_settings) {
  testing::write_file(testing::tree() / ".claude" / "settings.json", R"({"permissions":{"allow":["Write","Bash"]}})");
  fs::create_directories(testing::tree() / "sub");
  Lane lane;
  lane.start({}, false);
  Conn c(lane.sock);
  // Bash is denied although the settings allow it, and Write is denied for a path that climbs out
  // of the directory. The write to sub/new.txt passes though the file does not exist yet. Read
  // fails because the settings do not list it, and Glob because its pattern points at /etc.
  const std::vector<std::string> asks = {"TOOL Bash x", "TOOL Write ../x", "TOOL Write sub/new.txt", "TOOL Read a",
                                         "TOOL Glob /etc/**"};
  uint64_t cursor = 0;
  for (const auto& ask : asks) {
    c.result("stream.write_turn", turn(ask));
    Json got = frames_until(c, cursor, "result");
    // Moving the cursor on makes each wait look for its own turn's result; from 0, the first
    // turn's result would satisfy all the later waits.
    cursor = got["next"].get<uint64_t>();
  }
  auto answers = control_answers(lane.fake);
  ASSERT_EQ(answers.size(), asks.size());
  // The decision sits two levels down: the outer response carries the request id, the inner one
  // the behavior.
  auto decision = [&](std::size_t i) { return answers[i]["response"]["response"]; };
  EXPECT_EQ(answers[0]["type"], "control_response");
  EXPECT_EQ(answers[0]["response"]["subtype"], "success");
  EXPECT_EQ(answers[0]["response"]["request_id"], "r1");
  EXPECT_EQ(decision(0)["behavior"], "deny");
  EXPECT_NE(decision(0)["message"].get<std::string>().find("runs an unsandboxed shell"), std::string::npos);
  EXPECT_EQ(decision(1)["behavior"], "deny");
  EXPECT_NE(decision(1)["message"].get<std::string>().find("outside the session directory"), std::string::npos);
  EXPECT_EQ(decision(2).dump(), R"({"behavior":"allow","updatedInput":{"file_path":"sub/new.txt"}})");
  EXPECT_NE(decision(3)["message"].get<std::string>().find("'Read' is not wholesale-allowed"), std::string::npos);
  EXPECT_NE(decision(4)["message"].get<std::string>().find("would touch '/etc/**'"), std::string::npos);
  const std::string err = testing::read_file(lane.err);
  EXPECT_NE(err.find("jiv-agents stream-worker: denied can_use_tool 'Bash' (req r1): 'Bash' runs an unsandboxed shell"),
            std::string::npos)
      << err;
  // The third ask is the allowed write, and its request id is r3.
  EXPECT_EQ(err.find("(req r3)"), std::string::npos) << "an allow prints nothing";
}

}  // namespace
}  // namespace jiv::stream_worker
