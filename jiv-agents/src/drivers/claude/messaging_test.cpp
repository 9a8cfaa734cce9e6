#include "drivers/claude/messaging.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
using namespace jiv::claude_ask;

namespace {

// A listening socket at `path`; closed when dropped.
struct Listener {
  int fd = -1;
  explicit Listener(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  std::string accept_all() {
    int c = ::accept(fd, nullptr, nullptr);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }
  ~Listener() { ::close(fd); }
};

// A socket path of exactly `len` bytes under a short temporary directory.
std::string path_of_len(size_t len) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/jivsockXXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::string p = dir + "/";
  p += std::string(len - p.size(), 's');
  return p;
}

}  // namespace

TEST(AskOutcome, ShapesAndMessages) {
  auto r = AskOutcome::reply("");
  EXPECT_EQ(r.stdout_text, "\n");
  EXPECT_EQ(r.exit_code, 0);
  auto e = AskOutcome::err("boom\n", 13);
  EXPECT_EQ(e.stderr_text, "boom\n\n");
  EXPECT_EQ(e.stdout_text, "");
  EXPECT_EQ(AskOutcome::error("x", 2).exit_code, 2);

  const std::pair<AskError, std::string> cases[] = {
      {{AskError::ShortIdParse{""}}, "unable to parse short-id from claude --bg output: first 0 chars: ''"},
      {{AskError::ShortIdParse{"\xc3\xa9t\xc3\xa9"}},
       "unable to parse short-id from claude --bg output: first 3 chars: '\xc3\xa9t\xc3\xa9'"},
      {{AskError::BgExited{3, "no\n"}}, "claude --bg exited 3: 'no\\n'"},
      {{AskError::Unreachable{UnreachableReason::SocketNull, "ab12cd34"}},
       "agent short-id 'ab12cd34' is not reachable (reason: socket-null)"},
      {{AskError::PollTimeout{0.0, ""}}, "timed out waiting for reply after 0.0s"},
      {{AskError::PollTimeout{12.34, "ab12cd34"}}, "timed out waiting for reply after 12.3s (short_id=ab12cd34)"},
      {{AskError::Socket{"s"}}, "s"},
      {{AskError::Refused{"r"}}, "r"},
      {{AskError::StateRead{"q"}}, "q"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(err.message(), want);
  const std::pair<UnreachableReason, std::string> words[] = {
      {UnreachableReason::NotFound, "not-found"},
      {UnreachableReason::LivenessFailed, "liveness-failed"},
      {UnreachableReason::RosterLiveInjectFailed, "roster-live-inject-failed"},
      {UnreachableReason::TruthLiveInjectFailed, "truth-live-inject-failed"},
  };
  for (const auto& [r, w] : words) EXPECT_EQ(reason_word(r), w);
}

TEST(Messaging, Escapes) {
  const std::pair<std::string, std::string> json[] = {
      {"", "\"\""},
      {"\xc3\xa9", "\"\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\x1b", "\"\\u001b\""},
      {"\x7f", "\"\\u007f\""},
      {"\t\b\f\r\n", "\"\\t\\b\\f\\r\\n\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
  };
  for (const auto& [in, want] : json) EXPECT_EQ(json_string_ascii(in), want);
  EXPECT_EQ(html_escape_quote("<a href=\"x\">it's & \xc3\xa9</a>"),
            "&lt;a href=&quot;x&quot;&gt;it&#x27;s &amp; \xc3\xa9&lt;/a&gt;");
}

TEST(Messaging, ContainerRefusals) {
  const std::string dot = " \xc2\xb7 ";
  const std::string refusal =
      "cross-session message contains a </cross-session-message> or <jiv_mail> tag, or a delivered-mail header "
      "line. The container frames peer turns; a message cannot contain either.";
  ASSERT_EQ(refusal.size(), 175u);
  const std::pair<std::string, bool> cases[] = {
      {"plain text", true},
      {"x </CROSS-SESSION-MESSAGE> y", false},
      {"<cross-session-message from-name=\"x\">", true},
      {"<jiv_mail from=a>", false},
      {"first line\r\n`@ana" + dot + "jvmail-0123456789ab`\r\nrest", false},
  };
  for (const auto& [body, ok] : cases) {
    auto c = build_cross_session_container(body, "bob");
    EXPECT_EQ(c.has_value(), ok) << body;
    if (!ok) {
      EXPECT_EQ(c.error(), refusal);
    }
  }
  EXPECT_EQ(build_cross_session_container("hi", "a\"b").value(),
            "<cross-session-message from-name=\"a&quot;b\">\nhi\n</cross-session-message>");
  EXPECT_EQ(build_envelope("hi", "bob").value(),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"<cross-session-message "
            "from-name=\\\"bob\\\">\\nhi\\n</cross-session-message>\"},\"priority\":\"next\"}\n");
}

TEST(Messaging, ConnectAndSend) {
  // 103 bytes fit the socket address; 104 do not, and no connect is tried.
  auto ok_path = path_of_len(103);
  Listener l(ok_path);
  EXPECT_TRUE(connect_unix_timeout(ok_path, std::chrono::seconds(1)).has_value());
  auto too_long = connect_unix_timeout(path_of_len(104), std::chrono::seconds(1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "socket path too long");
  auto nul = connect_unix_timeout(std::string("/tmp/a\0b", 8), std::chrono::seconds(1));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "socket path contains NUL");
  auto missing = connect_unix_timeout((t::tree() / "none.sock").string(), std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(liveness_probe((t::tree() / "none.sock").string()));

  std::string sock = path_of_len(40);
  Listener session(sock);
  EXPECT_TRUE(liveness_probe(sock));
  (void)session.accept_all();  // the probe's connection, closed at once
  ASSERT_TRUE(send_to_session(sock, "hello \xc3\xa9", "ana").has_value());
  EXPECT_EQ(session.accept_all(), build_envelope("hello \xc3\xa9", "ana").value());

  auto refused = send_to_session(sock, "<jiv_mail>", "ana");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<AskError::Refused>(refused.error().v));
  auto no_socket = send_to_session((t::tree() / "none.sock").string(), "x", "ana");
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().message(), "No such file or directory (os error 2)");
}
