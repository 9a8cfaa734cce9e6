// Following an agent's log through a running daemon: the acknowledgement, the
// WebSocket upgrade, the bytes appended after the follow began, the end frames
// of truncation, rotation and deletion, the client's own ways to leave, and the
// logs verb relaying it all.
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/testkit/result_assert.h"
#include "daemon_support.h"
#include "protocol/wire/protocol.h"
#include "os/env/env.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

fs::path log_file() { return tree() / "logs" / "worker.log"; }

void seed_row(const std::string& name, const std::optional<std::string>& log_path, const std::string& harness = "codex") {
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
    state::RegistryEntry e;
    e.name = name;
    e.cwd = "/w";
    e.harness = harness;
    e.harness_session_id = "0000000" + std::to_string(r.agents.size()) + "-aaaa-4aaa-8aaa-000000000000";
    e.short_id = "s" + std::to_string(r.agents.size());
    e.status = state::AgentStatus::Live;
    e.log_path = log_path;
    r.agents.push_back(e);
  }));
}

void append(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// One message from the daemon, or how the stream ended.
struct Message {
  bool binary = false;
  std::string bytes;
  bool closed = false;  ///< the stream ended instead (close frame, end of stream or error)
  bool close_frame = false;  ///< it ended with the daemon's close frame
};

// The client side of one follow, on its own connection.
class Follow {
 public:
  explicit Follow(const std::string& name) : ws_(io_) {
    int fd = connect_raw();
    EXPECT_GE(fd, 0);
    protocol::Request req;
    req.id = 1;
    req.method = "agent.logs";
    req.params = Json{{"name", name}};
    EXPECT_TRUE(protocol::write_request(fd, req));
    auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(r);
    if (r) ack_ = *r;
    beast::get_lowest_layer(ws_).assign(asio::local::stream_protocol(), fd);
    if (ack_.result) ws_.handshake("localhost", "/logs");
  }

  const protocol::Response& ack() const { return ack_; }

  Message next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return Message{false, {}, true, ec == websocket::error::closed};
    return Message{ws_.got_binary(), beast::buffers_to_string(buf.data()), false, false};
  }

  void say(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::local::stream_protocol::socket> ws_;
  protocol::Response ack_;
};

std::string end_frame(const std::string& reason) {
  return R"({"t":"end","msg":")" + reason + " " + log_file().string() + R"(\n"})";
}

class LogsFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(log_file().parent_path());
    pid_ = start_daemon();
    ASSERT_GT(pid_, 0);
  }
  DaemonReaper reaper_;
  pid_t pid_ = -1;
};

TEST_F(LogsFollow, OnlyBytesAppendedAfterTheFollowBeganAreSentInOneMessage) {
  append(log_file(), "written before the follow\n");
  seed_row("w", log_file().string());
  Follow f("w");
  ASSERT_TRUE(f.ack().result) << f.ack().error->message();
  EXPECT_EQ(json_text::compact_dumps(*f.ack().result), R"({"streaming":true})");
  append(log_file(), "0123456789");
  auto m = f.next();
  ASSERT_FALSE(m.closed);
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.bytes, "0123456789");
  append(log_file(), "more\n");
  EXPECT_EQ(f.next().bytes, "more\n");
}

TEST_F(LogsFollow, TheFileGoingAwayEndsTheStreamWithItsReason) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string reason;
  } cases[] = {
      {"truncated", [] { fs::resize_file(log_file(), 0); }, "log file truncated:"},
      {"rotated",
       [] {
         fs::rename(log_file(), log_file().string() + ".1");
         append(log_file(), "new file\n");
       },
       "log file rotated (inode changed):"},
      {"deleted", [] { fs::remove(log_file()); }, "log file disappeared:"},
  };
  seed_row("w", log_file().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    append(log_file(), "start\n");
    Follow f("w");
    ASSERT_TRUE(f.ack().result);
    append(log_file(), "x");
    ASSERT_EQ(f.next().bytes, "x");
    c.change();
    auto m = f.next();
    ASSERT_FALSE(m.closed);
    EXPECT_FALSE(m.binary);
    EXPECT_EQ(m.bytes, end_frame(c.reason));
    EXPECT_TRUE(f.next().close_frame);
    fs::remove(log_file());
  }
}

TEST_F(LogsFollow, ALogPathNamingNoFileIsFollowedUntilTheFirstLook) {
  seed_row("w", log_file().string());
  Follow f("w");
  ASSERT_TRUE(f.ack().result);
  auto m = f.next();
  EXPECT_EQ(m.bytes, end_frame("log file disappeared:"));
  EXPECT_TRUE(f.next().closed);
}

TEST_F(LogsFollow, WhatCannotBeFollowedIsRefused) {
  ASSERT_EQ(::mkfifo((tree() / "fifo").c_str(), 0600), 0);
  seed_row("fifo", (tree() / "fifo").string());
  seed_row("dir", tree().string());
  seed_row("none", std::nullopt);
  for (std::string name : {"fifo", "dir", "none", "nobody"}) {
    Follow f(name);
    ASSERT_TRUE(f.ack().error) << name;
    EXPECT_EQ(f.ack().error->code, protocol::ErrorCode::agent_not_found);
    EXPECT_EQ(f.ack().error->message(), "agent `" + name + "` has no tee'd log path to follow");
  }
  int fd = connect_raw();
  protocol::Request req;
  req.method = "agent.logs";
  ASSERT_TRUE(protocol::write_request(fd, req));
  auto r = protocol::read_response(fd, std::chrono::steady_clock::now() + 10s);
  ::close(fd);
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->message(), "agent `` has no tee'd log path to follow");
}

TEST_F(LogsFollow, AClientTextMessageEndsTheFollowWithoutAnEndFrame) {
  append(log_file(), "");
  seed_row("w", log_file().string());
  Follow f("w");
  ASSERT_TRUE(f.ack().result);
  f.say(R"({"t":"detach"})");
  auto m = f.next();
  EXPECT_TRUE(m.closed) << m.bytes;
  EXPECT_TRUE(m.close_frame);
}

TEST_F(LogsFollow, TwentyFollowersEachGetEveryByteInOrder) {
  append(log_file(), "");
  seed_row("w", log_file().string());
  std::vector<std::unique_ptr<Follow>> followers;
  for (int i = 0; i < 20; ++i) {
    followers.push_back(std::make_unique<Follow>("w"));
    ASSERT_TRUE(followers.back()->ack().result);
  }
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "chunk " + std::to_string(i) + " " + std::string(i % 97, 'z') + "\n";
  std::thread writer([&] {
    for (size_t at = 0; at < expected.size(); at += 1000) append(log_file(), expected.substr(at, 1000));
  });
  std::vector<std::string> got(followers.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < followers.size(); ++i)
    readers.emplace_back([&, i] {
      while (got[i].size() < expected.size()) {
        auto m = followers[i]->next();
        if (m.closed || !m.binary) break;
        got[i] += m.bytes;
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected) << "follower " << i;
}

// ---- the logs verb ----

// `jiv-agents logs ...` started in the background with its output in files.
struct Verb {
  pid_t pid = -1;
  fs::path out = tree() / "verb.out", err = tree() / "verb.err";

  explicit Verb(std::vector<std::string> args) {
    args.insert(args.begin(), bin("jiv-agents").string());
    auto env = daemon_env();
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      for (auto& [k, v] : env.env) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Verb() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Once the verb has printed `tail`, appends `marker` until its output holds it
// (the follow may not have begun when the first append lands).
bool appended_until_seen(const Verb& v, const std::string& tail, const std::string& marker) {
  if (!wait_for([&] { return read_file(v.out) == tail; }, 20s)) return false;
  return wait_for(
      [&] {
        if (read_file(v.out).find(marker) != std::string::npos) return true;
        append(log_file(), marker);
        return false;
      },
      20s);
}

TEST_F(LogsFollow, TheVerbPrintsTheTailThenRelaysUntilTheEndFrame) {
  append(log_file(), "one\ntwo\nthree");
  seed_row("w", log_file().string());
  Verb v({"logs", "w", "-f", "-n", "2"});
  ASSERT_TRUE(appended_until_seen(v, "two\nthree\n", "<live>"));
  fs::resize_file(log_file(), 0);
  EXPECT_EQ(v.wait(), 0);
  EXPECT_EQ(read_file(v.out).rfind("two\nthree\n<live>", 0), 0u) << read_file(v.out);
  EXPECT_EQ(read_file(v.err), "log file truncated: " + log_file().string() + "\n");
}

TEST_F(LogsFollow, AnInterruptDetachesTheVerbWhichExitsZero) {
  append(log_file(), "");
  seed_row("w", log_file().string());
  Verb v({"logs", "w", "--follow"});
  ASSERT_TRUE(appended_until_seen(v, "", "<live>"));
  ::kill(v.pid, SIGINT);
  EXPECT_EQ(v.wait(), 0);
  EXPECT_EQ(read_file(v.err), "");
}

// The verb without --follow needs no daemon.
TEST(LogsVerb, TailsAndRefusals) {
  DaemonReaper reaper;
  fs::create_directories(log_file().parent_path());
  std::string lines;
  for (int i = 1; i <= 150; ++i) lines += std::to_string(i) + "\n";
  append(log_file(), lines + "151");
  seed_row("w", log_file().string());
  seed_row("empty", std::string());
  seed_row("gone", (tree() / "no-such.log").string());
  auto agents = [](std::vector<std::string> args) {
    args.insert(args.begin(), bin("jiv-agents").string());
    return run(args, daemon_env());
  };
  auto all = agents({"logs", "w"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out.rfind("52\n53\n", 0), 0u);
  EXPECT_EQ(all.out.substr(all.out.size() - 8), "150\n151\n");
  EXPECT_EQ(agents({"logs", "w", "-n0"}).out, "");
  // Names of eight letters or digits are shaped like handles; with no harness
  // session answering to them they name their agents.
  for (const char* name : {"reviewer", "deadbeef"}) {
    seed_row(name, log_file().string());
    auto named = agents({"logs", name, "-n", "2"});
    EXPECT_EQ(named.exit_code, 0) << name << ": " << named.err;
    EXPECT_EQ(named.out, "150\n151\n") << name;
  }
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"logs", "empty"}, 13, "no logs for codex agent empty: no log file at (no log_path recorded)\n"},
      {{"logs", "gone", "-n", "0"}, 13,
       "no logs for codex agent gone: no log file at " + (tree() / "no-such.log").string() + "\n"},
      {{"logs", "w", "x"}, 2, "jiv-agents: logs takes one NAME (got extra: \"x\").\n"},
      {{"logs", "w", "--tail"}, 2, "--tail needs a value\n"},
  };
  for (const auto& c : cases) {
    auto r = agents(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "");
  }
}

TEST(LogsVerb, ClaudeRowsAskClaudeLogs) {
  DaemonReaper reaper;
  seed_row("c", std::nullopt, "claude");
  auto fake = tree() / "fake";
  fs::create_directories(fake / "answers");
  write_file(fake / "answers" / "claude-logs", "a\nb\nc");
  auto opts = daemon_env();
  opts.env["PATH"] = fake_bin("claude").parent_path().string() + ":" + env::var("PATH").value_or("/usr/bin:/bin");
  opts.env["JIV_FAKE_DIR"] = fake.string();
  auto agents = [&](std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) {
    args.insert(args.begin(), bin("jiv-agents").string());
    auto o = opts;
    for (auto& [k, v] : extra) o.env[k] = v;
    return run(args, o);
  };
  auto tail = agents({"logs", "c", "-n", "2"});
  EXPECT_EQ(tail.exit_code, 0) << tail.err;
  EXPECT_EQ(tail.out, "b\nc");
  auto quiet_fail = agents({"logs", "c"}, {{"FAKE_CLAUDE_EXIT", "3"}});
  EXPECT_EQ(quiet_fail.exit_code, 3);
  EXPECT_EQ(quiet_fail.err, "claude logs 's0' exited 3 with no stderr output\n");
  auto followed = agents({"logs", "c", "-f"}, {{"FAKE_CLAUDE_EXIT", "130"}});
  EXPECT_EQ(followed.exit_code, 0) << followed.err;
  auto calls = read_file(fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"(["logs","s0","--follow"])"), std::string::npos) << calls;
}

}  // namespace
}  // namespace jiv::testing
