/*
 * Exercises `connect_or_spawn_with` against real AF_UNIX listeners, with the spawn and the notice
 * replaced, so no server program is started. A `Harness` owns the socket path and the listener,
 * and the seams it hands out write into its recorder, so each test sets up a server state,
 * connects, and then checks the result, the spawn count and the notices. A `Wedged` listener plays
 * the server that is alive but has no room left. Changes of server state in the middle of a
 * connect are made from inside the callbacks, which keeps them in step with the client. The lease
 * tests feed `granted_lease` from a map of variables but use the real pid and start time of the
 * test process.
 */
#include "mux/client/connect.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/session/claim.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_client {
namespace {

using jiv::testing::tree;
using namespace std::chrono_literals;

// A listening socket at `path` with the given accept backlog.
os_fd::Fd listen_at(const fs::path& path, int backlog = 16) {
  os_fd::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // Listening is enough for a client to connect: the kernel completes the connect while the
  // backlog has room, so most tests here never call accept.
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

struct Recorder {
  std::vector<std::string> notices;
  int spawns = 0;
};

// The seams capture `this`, so a harness has to stay in place and outlive every `ConnectSeams`
// made from it. `server` keeps a listener open after the spawn callback returns; a listener local
// to the callback would be closed before the client could connect.
struct Harness {
  // The parent directory "m" is not created here: the client has to cope with its absence, and
  // tests that need a socket file beforehand create it themselves.
  fs::path socket = tree() / "m" / "main.sock";
  Recorder rec;
  os_fd::Fd server;
  std::function<void(std::string_view)> on_notice;

  // Wraps `spawn` so that the call is counted before it runs, failing calls included. `now` and
  // `pause` stay empty, so a test runs on the steady clock and real sleeps unless it sets them.
  ConnectSeams seams(std::function<Result<void, std::string>(const fs::path&)> spawn) {
    ConnectSeams s;
    s.spawn = [this, spawn](const fs::path& p) {
      ++rec.spawns;
      return spawn(p);
    };
    s.notice = [this](std::string_view line) {
      rec.notices.emplace_back(line);
      // Runs after the line is recorded and on the client's own thread, so a test can change the
      // server exactly when the client says it is waiting.
      if (on_notice) on_notice(line);
    };
    // Far below the default of five seconds, to keep tests against a full backlog short.
    s.attempt_limit = 200ms;
    return s;
  }
};

TEST(MuxClientConnect, NoSocketStartsAServerWithoutThePreviousSessionLine) {
  Harness h;
  auto got = connect_or_spawn_with(h.socket, true, h.seams([&](const fs::path& p) -> Result<void, std::string> {
    // The bind works only if the parent directory exists by now, so this also shows that the
    // directory is made before the spawn.
    h.server = listen_at(p);
    return {};
  }));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->ok());
  EXPECT_EQ(h.rec.spawns, 1);
  EXPECT_TRUE(h.rec.notices.empty());
  EXPECT_EQ(jiv::testing::mode_of(h.socket.parent_path()), 0700u);
}

TEST(MuxClientConnect, ALiveServerIsConnectedWithoutSpawning) {
  Harness h;
  fs::create_directories(h.socket.parent_path());
  h.server = listen_at(h.socket);
  auto got = connect_or_spawn_with(h.socket, false, h.seams([](const fs::path&) -> Result<void, std::string> {
    // An error here makes the whole connect fail, so an unwanted spawn shows up in the result as
    // well as in the count.
    return Err(std::string("must not spawn"));
  }));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(h.rec.spawns, 0);
  EXPECT_TRUE(h.rec.notices.empty());
}

TEST(MuxClientConnect, AStaleSocketSaysThePreviousSessionEndedAndStartsAFreshOne) {
  Harness h;
  fs::create_directories(h.socket.parent_path());
  { auto gone = listen_at(h.socket); }  // bound and closed: the file stays, nobody listens
  ASSERT_TRUE(fs::exists(h.socket));
  auto got = connect_or_spawn_with(h.socket, true, h.seams([&](const fs::path& p) -> Result<void, std::string> {
    // bind refuses a path that already exists, so the stale file has to go before the new listener
    // can take its place.
    fs::remove(p);
    h.server = listen_at(p);
    return {};
  }));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(h.rec.notices, std::vector<std::string>{"jiv: previous session ended; starting a fresh one\n"});
}

TEST(MuxClientConnect, SpawnFailureIsReturnedAsItIs) {
  Harness h;
  auto got = connect_or_spawn_with(h.socket, true, h.seams([](const fs::path&) -> Result<void, std::string> {
    return Err(std::string("cannot spawn the mux server: No such file or directory"));
  }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cannot spawn the mux server: No such file or directory");
}

TEST(MuxClientConnect, AMuxDirThatIsAFileCannotBePrepared) {
  Harness h;
  jiv::testing::write_file(h.socket.parent_path(), "not a dir");
  auto got = connect_or_spawn_with(h.socket, true, h.seams([](const fs::path&) -> Result<void, std::string> {
    return {};
  }));
  ASSERT_FALSE(got);
  // Only the prefix is compared, since the text after it gives the reason.
  EXPECT_EQ(got.error().rfind("cannot prepare the mux dir: ", 0), 0u) << got.error();
  EXPECT_EQ(h.rec.spawns, 0);
}

// A listener whose backlog is full: a stuck server that accepts nothing.
struct Wedged {
  os_fd::Fd listener;
  // The connections that take up the backlog, held open as long as the object lives.
  std::vector<os_fd::Fd> queued;
  explicit Wedged(const fs::path& socket) {
    fs::create_directories(socket.parent_path());
    listener = listen_at(socket, 0);
    // A backlog of 0 can still admit a connection, so connections are added until one does not get
    // through within 50 ms, four at most.
    for (int i = 0; i < 4; ++i) {
      auto fd = mux_session::connect_unix_timeout(socket, 50ms);
      if (!fd) break;
      queued.emplace_back(*fd);
    }
  }
};

TEST(MuxClientConnect, AWedgedServerWithWaitingOffNamesTheRecoveryAtOnce) {
  Harness h;
  Wedged w(h.socket);
  auto got = connect_or_spawn_with(h.socket, false, h.seams([](const fs::path&) -> Result<void, std::string> {
    return {};
  }));
  ASSERT_FALSE(got);
  // The log name comes from the socket name with its extension replaced: main.sock gives main.log.
  const std::string log = (h.socket.parent_path() / "main.log").string();
  EXPECT_EQ(got.error(), "server at " + h.socket.string() +
                             " is not accepting connections (connect timed out); it is wedged. Run `jiv mux "
                             "kill-server` for this session: it escalates to SIGTERM/SIGKILL and unlinks the socket "
                             "(the server's log is at " +
                             log + "), then retry.");
  // A server that is stuck still owns its socket, so it must not be treated as absent and have a
  // second one started over it.
  EXPECT_EQ(h.rec.spawns, 0);
  EXPECT_TRUE(h.rec.notices.empty());
}

TEST(MuxClientConnect, ABusyServerIsWaitedForWithOneNoticeUntilItAccepts) {
  Harness h;
  Wedged w(h.socket);
  std::atomic<bool> drain{false};
  std::thread acceptor;
  // The server frees up only once the client has said it is waiting.
  h.on_notice = [&](std::string_view) {
    drain = true;
    acceptor = std::thread([&] {
      // Eight rounds cover the four connections `Wedged` can have queued at most, plus the
      // client's own. Closing the accepted end does not undo the client's connect.
      for (int i = 0; i < 8; ++i) {
        const int c = ::accept(w.listener.get(), nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    });
  };
  auto got = connect_or_spawn_with(h.socket, true, h.seams([](const fs::path&) -> Result<void, std::string> {
    return Err(std::string("must not spawn"));
  }));
  ::shutdown(w.listener.get(), SHUT_RDWR);
  // The shutdown wakes an accept that is still blocked, without which this join could wait
  // forever. The check covers a run in which no notice came and no thread was started. The join
  // comes before the assertions because leaving the test with a running thread would end the
  // program.
  if (acceptor.joinable()) acceptor.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(h.rec.spawns, 0);
  const std::string log = (h.socket.parent_path() / "main.log").string();
  EXPECT_EQ(h.rec.notices,
            std::vector<std::string>{"jiv: server is busy, still waiting (Ctrl-C to stop; check " + log + ")\n"});
}

// A full backlog refuses at once, so the waiting client paces its attempts, a
// pause after each growing to a quarter second: counted on a clock the test
// moves, a server busy for a minute costs a few hundred attempts, not millions.
TEST(MuxClientConnect, ABusyServerThatRefusesAtOnceIsRetriedWithGrowingPauses) {
  Harness h;
  Wedged w(h.socket);
  auto s = h.seams([](const fs::path&) -> Result<void, std::string> { return Err(std::string("must not spawn")); });
  // Time moves only inside `pause`, so the minute of waiting costs no real minute.
  auto fake_now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::milliseconds> pauses;
  s.now = [&] { return fake_now; };
  s.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    fake_now += d;
    // The server frees a place in its backlog once it has been busy a minute.
    if (fake_now >= std::chrono::steady_clock::time_point{} + 60s && !w.queued.empty()) {
      // Taking one connection out of the backlog makes room for the client's next attempt. The
      // check that `queued` is not empty keeps this from being called again and blocking once
      // those connections are used up.
      const int c = ::accept(w.listener.get(), nullptr, nullptr);
      if (c >= 0) ::close(c);
      w.queued.pop_back();
    }
    ASSERT_LT(pauses.size(), 1000u) << "the attempts are not paced";
  };
  auto got = connect_or_spawn_with(h.socket, true, s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(h.rec.spawns, 0);
  // Has to stop the test when it fails, because the next check reads the first five elements.
  ASSERT_GE(pauses.size(), 5u);
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 5),
            (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms}));
  // Doubling 160 ms would give 320 ms, so the cap of 250 ms applies from the sixth pause on. The
  // first five add up to 310 ms and 239 more pass the minute, 244 in all, within the bound of 246.
  for (size_t i = 5; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], 250ms) << i;
  // A minute at a quarter second a pause, after the first five.
  EXPECT_LE(pauses.size(), 5u + 60'000 / 250 + 1);
}

TEST(MuxClientConnect, AServerThatNeverComesUpFailsWithWaitingOff) {
  Harness h;
  auto s = h.seams([](const fs::path&) -> Result<void, std::string> { return {}; });
  // The deadline has passed as soon as it is set, so the outcome does not depend on timing. The
  // spawn reports success but nothing listens, hence the missing file as the reason in the error.
  s.start_deadline = 0ms;
  auto got = connect_or_spawn_with(h.socket, false, s);
  ASSERT_FALSE(got);
  const std::string log = (h.socket.parent_path() / "main.log").string();
  EXPECT_EQ(got.error(), "server did not come up at " + h.socket.string() + " (No such file or directory); check " + log);
}

TEST(MuxClientConnect, ASlowServerIsWaitedForWithOneSlowNotice) {
  Harness h;
  auto s = h.seams([](const fs::path&) -> Result<void, std::string> { return {}; });
  s.start_deadline = 0ms;
  int slow_notices = 0;
  h.on_notice = [&](std::string_view) {
    ++slow_notices;
    // The server comes up only after the client said it is slow.
    if (slow_notices == 1) h.server = listen_at(h.socket);
  };
  auto got = connect_or_spawn_with(h.socket, true, s);
  ASSERT_TRUE(got) << got.error();
  const std::string log = (h.socket.parent_path() / "main.log").string();
  // Comparing the whole list also proves that the notice is not repeated on later attempts.
  EXPECT_EQ(h.rec.notices, std::vector<std::string>{
                               "jiv: server is slow to start, still waiting (Ctrl-C to stop; check " + log + ")\n"});
}

TEST(MuxClientLease, TheLeaseIsGrantedOnlyWhenEveryPartHolds) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  // The birth must match a live process, so the cases are built around the real start time of this
  // one.
  const auto born = process_proof::process_start_time(me);
  ASSERT_TRUE(born);
  const std::string birth = std::to_string(*born);
  const std::string valid = "sess-1.a_B";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<server_spawn::Lease> want;
  };
  // Births are in microseconds, so the differing one is five seconds off. 4194304 is the upper
  // limit for pids on 64-bit Linux and is itself not given out, so no process can have it.
  const std::vector<Case> cases = {
      {"session alone leases the client itself", {{"JIV_OWNER_SESSION", valid}}, server_spawn::Lease{me, *born, valid}},
      {"full lease", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_PID", std::to_string(me)}, {"JIV_OWNER_BIRTH", birth}},
       server_spawn::Lease{me, *born, valid}},
      {"plus sign pid", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_PID", "+" + std::to_string(me)}},
       server_spawn::Lease{me, *born, valid}},
      {"companion session", {{"CODEX_COMPANION_SESSION_ID", "c9"}}, server_spawn::Lease{me, *born, "c9"}},
      {"invalid owner falls back to companion",
       {{"JIV_OWNER_SESSION", "a/b"}, {"CODEX_COMPANION_SESSION_ID", "c9"}},
       server_spawn::Lease{me, *born, "c9"}},
      {"no session", {{"JIV_OWNER_PID", std::to_string(me)}}, std::nullopt},
      {"129 characters", {{"JIV_OWNER_SESSION", std::string(129, 'a')}}, std::nullopt},
      {"slash", {{"JIV_OWNER_SESSION", "a/b"}}, std::nullopt},
      {"pid 1", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_PID", "1"}}, std::nullopt},
      {"pid 0", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_PID", "0"}}, std::nullopt},
      {"pid not a number", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_PID", "12x"}}, std::nullopt},
      {"birth zero", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_BIRTH", "0"}}, std::nullopt},
      {"birth differs", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_BIRTH", std::to_string(*born + 5'000'000)}},
       std::nullopt},
      {"pid of no process", {{"JIV_OWNER_SESSION", valid}, {"JIV_OWNER_PID", "4194304"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Answers from the case's map alone, so variables set in the real environment cannot change
    // the outcome.
    server_spawn::LeaseSources from{[&](const char* n) -> std::optional<std::string> {
                                      auto it = c.env.find(n);
                                      if (it == c.env.end()) return std::nullopt;
                                      return it->second;
                                    },
                                    me, [](uint32_t pid) { return process_proof::process_start_time(pid); }};
    auto got = server_spawn::granted_lease(from);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      // `Lease` has no equality operator, so its fields are compared one by one.
      EXPECT_EQ(got->pid, c.want->pid) << c.what;
      EXPECT_EQ(got->birth, c.want->birth) << c.what;
      EXPECT_EQ(got->session, c.want->session) << c.what;
    }
  }
}

// 128 characters is the longest valid length; the lease cases above cover 129. "é" fails because
// its UTF-8 bytes are not ASCII, and "a\n" shows that a trailing newline is not trimmed away.
TEST(MuxClientLease, OwnerSessionValidity) {
  for (const char* ok : {"a", "A-z.0_9"}) EXPECT_TRUE(server_spawn::valid_owner_session(ok)) << ok;
  EXPECT_TRUE(server_spawn::valid_owner_session(std::string(128, 'x')));
  for (const char* bad : {"", "a b", "a/b", "é", "a\n"}) EXPECT_FALSE(server_spawn::valid_owner_session(bad)) << bad;
}

}  // namespace
}  // namespace jiv::mux_client
