/*
 * Runs the marker sweep against real loopback sockets and real process ids. The first test calls
 * `reap_partition` on a directory of its own and compares the three lists and the files left
 * behind; the second drives the same sweep through the built program and checks its text, JSON and
 * refusals. `Port` supplies a port that answers or refuses, `reaped_child` a pid whose process has
 * ended, and `marker` joins the two into a marker's text.
 */
#include "mux/cli/reap_partition.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/cli/testing/cli_run.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_cli::web_ctl {
namespace {

namespace fs = std::filesystem;
using jiv::testing::write_file;

// A loopback TCP socket: listening (a live bridge's port) or closed again (a dead one's).
struct Port {
  int fd = -1;
  uint16_t port = 0;
  // Binding with port 0 lets the kernel pick a free port, which `getsockname` then reads back. A
  // closed socket keeps its number in `port`, so a marker can still name it.
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
};

// The `waitpid` matters: until it collects the child, a zombie still holds the pid. `_exit` keeps
// the forked copy from running the test program's exit handlers.
pid_t reaped_child() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// `pid_part` is spliced in as raw JSON, so a case can leave the pid out. The session field is the
// same in each marker, so the names the sweep returns can only match through the file names.
std::string marker(uint16_t port, const std::string& pid_part, bool with_bind = true) {
  return std::string("{") + (with_bind ? R"("bind":"127.0.0.1",)" : "") + R"("port":)" + std::to_string(port) +
         R"(,"token":"t",)" + pid_part + R"(,"session":"s"})";
}

TEST(WebReap, OnlyAProvenCorpseIsRemoved) {
  const fs::path dir = jiv::testing::tree() / "reap";
  fs::create_directories(dir);
  const Port live(true), dead(false);
  const auto self = std::to_string(::getpid());
  // Asserted rather than expected, because the cases below dereference it.
  const auto start = process_proof::process_start_time(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(start);
  const std::string gone = R"("pid":)" + std::to_string(reaped_child()) + R"(,"started":null)";
  struct Case {
    std::string session, text, verdict;
  };
  // "reused" and "running" both name this live process and differ only in the start time, which
  // alone turns the verdict. 70000 lies above the largest TCP port, 65535.
  const std::vector<Case> cases = {
      {"alive", marker(live.port, R"("pid":1,"started":null)", false), "live"},
      {"dead", marker(dead.port, gone), "reaped"},
      {"reused", marker(dead.port, R"("pid":)" + self + R"(,"started":)" + std::to_string(*start - 3'600'000'000ull)),
       "reaped"},
      // The port refused, but the bridge the marker names still runs: not a corpse yet.
      {"running", marker(dead.port, R"("pid":)" + self + R"(,"started":)" + std::to_string(*start)), "live"},
      {"nopid", marker(dead.port, R"("pidless":true)"), "unreadable"},
      {"far", R"({"port":70000,"pid":2})", "unreadable"},
      {"neg", R"({"port":-1,"pid":2})", "unreadable"},
      {"str", R"({"port":"80","pid":2})", "unreadable"},
      {"junk", "not json", "unreadable"},
      {"", marker(dead.port, gone), "reaped"},
  };
  for (const auto& c : cases) write_file(dir / ("web-" + c.session + ".json"), c.text);
  // Two near misses that must survive: a name that goes on after ".json", and a corpse one
  // directory down.
  write_file(dir / "web-x.json.bak", "{}");
  fs::create_directories(dir / "sub");
  write_file(dir / "sub" / "web-deep.json", marker(dead.port, gone));

  const ReapPartition p = reap_partition(dir);
  // The lists come back sorted by name, not in the order the files were written; the empty session
  // sorts first.
  EXPECT_EQ(p.reaped, (std::vector<std::string>{"", "dead", "reused"}));
  EXPECT_EQ(p.live, (std::vector<std::string>{"alive", "running"}));
  EXPECT_EQ(p.unreadable, (std::vector<std::string>{"far", "junk", "neg", "nopid", "str"}));
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(dir / ("web-" + c.session + ".json")), c.verdict != "reaped") << c.session;
  EXPECT_TRUE(fs::exists(dir / "sub" / "web-deep.json"));
  EXPECT_TRUE(fs::exists(dir / "web-x.json.bak"));
}

TEST(WebReap, TheVerbReportsTheSweepThroughTheBuiltProgram) {
  const Port dead(false);
  const std::string gone = R"("pid":)" + std::to_string(reaped_child()) + R"(,"started":null)";
  auto none = testing::jiv_run({"mux", "web", "reap"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "jiv mux web reap: no corpse markers (0 live, 0 unreadable left alone)\n");
  EXPECT_EQ(testing::jiv_run({"mux", "web", "reap", "-J"}).out, R"({"reaped":[],"live":[],"unreadable":[]})"
                                                                "\n");
  // Beta is written before alpha, yet the report names alpha first.
  write_file(testing::mux_dir() / "web-beta.json", marker(dead.port, gone));
  write_file(testing::mux_dir() / "web-alpha.json", marker(dead.port, gone));
  // Unparsable text counts as unreadable and does not change the exit code.
  write_file(testing::mux_dir() / "web-gamma.json", "{");
  auto swept = testing::jiv_run({"mux", "web", "reap"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  EXPECT_EQ(swept.out, "jiv mux web reap: removed 2 corpse marker(s): alpha, beta (0 live, 1 unreadable left alone)\n");
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // With "x" and "y" both unexpected, only the first is named. The byte 0xff never occurs in valid
  // UTF-8.
  const std::vector<Case> refused = {
      {{"--json", "-J"}, "jiv mux web reap: --json given twice\n"},
      {{"--force"}, "jiv mux web reap: unexpected argument \"--force\"\n"},
      {{"--json", "x", "y"}, "jiv mux web reap: unexpected argument \"x\"\n"},
      {{"\xff"}, "jiv mux web reap: non-UTF-8 argument\n"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"mux", "web", "reap"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = testing::jiv_run(args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::exists(testing::mux_dir() / "web-gamma.json"));
}

}  // namespace
}  // namespace jiv::mux_cli::web_ctl
