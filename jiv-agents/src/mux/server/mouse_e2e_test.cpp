// The mouse through a real server and the test wire client: a click on a web
// link in a plain pane opens it on the clicking client, and a program that
// tracks the mouse in SGR form gets the click as its press and release reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "mux/grid/pane.h"
#include "mux/session/testing/wire_client.h"
#include "mux/wire/messages.h"

namespace jiv::mux_server::mouse_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;

// A server whose panes run `shell`, its standard error in a file, killed at the end.
struct Serving {
  pid_t pid = -1;
  fs::path err = tree() / "mouse-server.err";
  explicit Serving(const std::string& shell_body) {
    const fs::path shell = tree() / "pane.sh";
    jiv::testing::write_file(shell, "#!/bin/sh\n" + shell_body);
    ::chmod(shell.c_str(), 0755);
    pid = ::fork();
    if (pid == 0) {
      ::setenv("JIV_MUX_DIR", (tree() / "m").c_str(), 1);
      ::setenv("JIV_AGENTS_HOME", (tree() / "a").c_str(), 1);
      ::setenv("JIV_MUX_SHELL_INTEGRATION", "off", 1);
      ::setenv("SHELL", shell.c_str(), 1);
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = jiv::testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "dev", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Serving() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::optional<WireClient> attach() {
    for (int i = 0; i < 1000; ++i) {
      if (read_file(err).find("jiv mux: serving") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    fs::create_directories(tree() / "r");
    auto c = WireClient::connect(tree() / "m" / "dev.sock");
    EXPECT_TRUE(c && c->send_body(attach_body(109, "t", 24, 80, (tree() / "r").string()))) << read_file(err);
    return c;
  }
};

std::string mouse(const char* kind, uint16_t row, uint16_t col) {
  return R"({"Mouse":{"pane":1,"event":{"row":)" + std::to_string(row) + R"(,"col":)" + std::to_string(col) +
         R"(,"kind":{")" + kind + R"(":"Left"}}}})";
}

// Reads until a message of `variant` whose text satisfies `ok`; false when none comes.
template <class F>
bool until(WireClient& c, const std::string& variant, F ok) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto r = c.read_body(1s);
    if (!r) return false;
    if (!*r) continue;
    const std::string& body = **r;
    if (body.rfind("{\"" + variant + "\"", 0) == 0 && ok(body)) return true;
  }
  return false;
}

bool frame_shows(const std::string& body, const std::string& text) {
  auto m = proto::decode_message<proto::ServerMsg>(std::string_view(body));
  return m && vt::frame_text(std::get<proto::Frame>(m->get("frame")->data)).find(text) != std::string::npos;
}

TEST(MuxMouseE2E, AClickOnAWebLinkOpensItOnTheClickingClient) {
  Serving s("printf 'see https://example.com/e2e here\\n'; exec cat");
  auto c = s.attach();
  ASSERT_TRUE(c);
  ASSERT_TRUE(until(*c, "Frame", [](const std::string& b) { return frame_shows(b, "example.com/e2e"); }))
      << read_file(s.err);
  ASSERT_TRUE(c->send_body(mouse("Press", 0, 8)) && c->send_body(mouse("Release", 0, 8)));
  EXPECT_TRUE(until(*c, "OpenLink", [](const std::string& b) {
    auto j = json_text::parse(b);
    return j && (*j)["OpenLink"]["url"] == "https://example.com/e2e";
  })) << read_file(s.err);
}

TEST(MuxMouseE2E, ATrackingProgramSeesTheClickAsPressAndReleaseReports) {
  Serving s("printf '\\033[?1000h\\033[?1006hready\\n'; stty -echo; exec cat -v");
  auto c = s.attach();
  ASSERT_TRUE(c);
  ASSERT_TRUE(until(*c, "Frame", [](const std::string& b) { return frame_shows(b, "ready"); })) << read_file(s.err);
  ASSERT_TRUE(c->send_body(mouse("Press", 3, 4)) && c->send_body(mouse("Release", 3, 4)));
  ASSERT_TRUE(c->send_body(R"({"Input":[13]})"));  // cat -v shows its line once it ends
  EXPECT_TRUE(until(*c, "Frame", [](const std::string& b) { return frame_shows(b, "^[[<0;5;4M^[[<0;5;4m"); }))
      << read_file(s.err);
}

}  // namespace
}  // namespace jiv::mux_server::mouse_e2e
