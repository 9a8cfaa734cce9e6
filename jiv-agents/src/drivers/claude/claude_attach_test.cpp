#include "drivers/claude/claude_attach.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::claude_attach {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeAttachRequest, LineHasTheFixedKeysInOrder) {
  AttachRequest with{"3f2a9c1e", "key", 80, 24};
  EXPECT_EQ(with.to_json_line(),
            "{\"proto\":1,\"op\":\"attach\",\"short\":\"3f2a9c1e\",\"auth\":\"key\",\"cols\":80,\"rows\":24,"
            "\"caps\":{\"terminal\":null,\"mux\":null,\"ssh\":false}}\n");
  AttachRequest without{"3f2a9c1e", std::nullopt, 80, 24};
  EXPECT_EQ(without.to_json_line(),
            "{\"proto\":1,\"op\":\"attach\",\"short\":\"3f2a9c1e\",\"cols\":80,\"rows\":24,"
            "\"caps\":{\"terminal\":null,\"mux\":null,\"ssh\":false}}\n");
}

TEST(ClaudeAttachReply, AcceptsOnlyBooleanTrueAndTakesTheRefusalWords) {
  struct Case {
    std::string line;
    bool ok;
    std::string message;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"ok":true})", true, "", std::nullopt},
      {R"({"ok":"true"})", false, "attach not accepted", std::nullopt},
      {R"({"ok":false,"error":null,"message":"m"})", false, "attach not accepted", std::nullopt},
      {R"({"ok":false,"reason":"busy","code":"E1"})", false, "busy", "E1"},
      {R"({"ok":false,"error":"","reason":"r"})", false, "", std::nullopt},
      {R"({"message":"gone","code":5})", false, "gone", std::nullopt},
      {R"([1,2])", false, "attach not accepted", std::nullopt},
      {R"("ok")", false, "attach not accepted", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_attach_reply(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, AttachError::Kind::Refused) << c.line;
      EXPECT_EQ(r.error().message(), c.message) << c.line;
      EXPECT_EQ(r.error().code, c.code) << c.line;
    }
  }
  auto full = parse_attach_reply(R"(  {"ok":true,"decModes":["a",3,"b"],"via":"x","tempo":7,"state":"idle"} )");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->dec_modes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->via, "x");
  EXPECT_FALSE(full->tempo);
  EXPECT_EQ(full->state, "idle");

  for (std::string bad : {"   ", "not json"}) {
    auto r = parse_attach_reply(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AttachError::Kind::Transport);
    EXPECT_NE(r.error().message().find(": \"" + bad + "\""), std::string::npos) << r.error().message();
  }
}

// A transport scripted in memory.
struct Scripted : ControlTransport {
  bool send_fails = false;
  std::vector<std::optional<std::string>> lines;
  std::string sent;
  Result<void, IoError> send_line(std::string_view line) override {
    if (send_fails) return Err(IoError{std::make_error_code(std::errc::broken_pipe), "Broken pipe"});
    sent += line;
    return {};
  }
  Result<std::optional<std::string>, IoError> recv_line() override {
    if (lines.empty()) return Err(IoError{std::make_error_code(std::errc::timed_out), "timed out"});
    auto l = lines.front();
    lines.erase(lines.begin());
    return l;
  }
};

TEST(ClaudeAttachHandshake, TransportFailuresAndEarlyClose) {
  AttachRequest req{"abcdef01", std::nullopt, 80, 24};
  Scripted failing;
  failing.send_fails = true;
  auto r = perform_attach(failing, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AttachError::Kind::Transport);
  EXPECT_EQ(r.error().message(), "send: Broken pipe");

  Scripted silent;
  r = perform_attach(silent, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recv: timed out");
  EXPECT_EQ(silent.sent, req.to_json_line());

  Scripted closed;
  closed.lines = {std::nullopt};
  r = perform_attach(closed, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AttachError::Kind::Refused);
  EXPECT_EQ(r.error().message(), "daemon closed before attach reply");
  EXPECT_EQ(r.error().code, "EOF");
}

// A control socket that reads one line and answers with `reply` (raw bytes).
struct OneShotServer {
  fs::path path;
  int listener = -1;
  std::thread thread;
  std::string received;
  OneShotServer(fs::path p, std::string reply) : path(std::move(p)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    thread = std::thread([this, reply] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') received += ch;
      if (!reply.empty()) (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~OneShotServer() {
    thread.join();
    ::close(listener);
  }
};

TEST(ClaudeAttachSocket, RealSocketRepliesAreReadWithoutLineEnds) {
  struct Case {
    std::string reply;
    bool ok;
    std::string message;
  } cases[] = {
      {"{\"ok\":true}\r\n", true, ""},
      {"{\"ok\":true}\n\n\n", true, ""},
      {"{\"ok\":false,\"error\":\"denied\"}\n", false, "denied"},
      {"", false, "daemon closed before attach reply"},
      {"{\"ok\":\"\xff\"}\n", false, "recv: stream did not contain valid UTF-8"},
  };
  {
    OneShotServer server(testing::tree() / "line.sock", "{\"ok\":true}\n");
    auto transport = UnixControlTransport::connect(server.path);
    ASSERT_TRUE(transport.has_value());
    ASSERT_TRUE(perform_attach(*transport, AttachRequest{"abcdef01", "k", 80, 24}).has_value());
    server.thread.join();
    EXPECT_EQ(server.received + "\n", (AttachRequest{"abcdef01", "k", 80, 24}.to_json_line()));
    server.thread = std::thread([] {});
  }
  int i = 0;
  for (const auto& c : cases) {
    fs::path sock = testing::tree() / ("c" + std::to_string(i++) + ".sock");
    OneShotServer server(sock, c.reply);
    auto transport = UnixControlTransport::connect(sock);
    ASSERT_TRUE(transport.has_value()) << transport.error().message();
    auto r = perform_attach(*transport, AttachRequest{"abcdef01", "k", 80, 24});
    EXPECT_EQ(r.has_value(), c.ok) << c.reply;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_FALSE(UnixControlTransport::connect(testing::tree() / "missing.sock").has_value());
}

}  // namespace
}  // namespace jiv::claude_attach
