/*
 * Runs keeper_rows and row_line against real Unix sockets served by threads inside the test
 * process. Each fake keeper plays one condition: healthy, too old, child gone, silent, or no
 * listener at all. The expected rows depend on the sorted order of the socket paths, so renaming a
 * socket shifts the indexes used in the checks. Time is passed in as a fixed number, which makes
 * the age limits exact.
 */
#include "mux/cli/pane_keeper_list.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/pty/keeper.h"

namespace jiv::mux_cli::pane_keeper_list {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

int listen_at(const fs::path& p) {
  fs::create_directories(p.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The zeroed struct together with copying at most size - 1 bytes keeps sun_path terminated.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// A keeper stand-in: answers each Identify with an output frame and then `info`
// (or nothing when `info` is empty), then holds the connection until the lister closes it.
struct FakeKeeper {
  int fd;
  std::thread t;
  FakeKeeper(const fs::path& p, std::string info) : fd(listen_at(p)) {
    // The thread gets its own copies of fd and info, so it does not read the members while the
    // constructor is still finishing.
    t = std::thread([fd = fd, info] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
        char hello[5];
        // The request is taken as five bytes. With empty info nothing is written back, and the
        // open connection makes the lister run into its timeout.
        if (::read(c, hello, 5) == 5 && !info.empty()) {
          auto frame = [](uint8_t kind, const std::string& body) {
            std::string f(1, static_cast<char>(kind));
            const uint32_t n = static_cast<uint32_t>(body.size());
            // The header is the kind byte and then the body length, lowest byte first: "replay"
            // has six bytes, so its length is sent as 6, 0, 0, 0.
            for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xff);
            return f + body;
          };
          // The output frame goes first, so the lister has to pass over it to reach the info
          // frame.
          const std::string out = frame(6, "replay") + frame(5, info);
          (void)::write(c, out.data(), out.size());
        }
        char buf[64];
        // Reading until the peer closes keeps this side from ending the connection early.
        while (::read(c, buf, sizeof buf) > 0) {}
        ::close(c);
      }
    });
  }
  // Shutting the listener down makes accept fail, which ends the loop. The descriptor is closed
  // only after the join, so its number cannot be reused while the thread still holds it.
  ~FakeKeeper() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

TEST(PaneKeeperList, StemsSplitAtTheLastHyphenOnlyBeforeDigits) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"main-3", {"main", "3"}}, {"my-work-12", {"my-work", "12"}}, {"main-x1", {"main-x1", ""}},
      {"main", {"main", ""}},    {"main-", {"main", ""}},           {"", {"", ""}},
  };
  for (const auto& [stem, want] : cases) EXPECT_EQ(name_parts(stem), want) << stem;
}

TEST(PaneKeeperList, EachSocketIsJudgedOnItsOwnAnswer) {
  const fs::path panes = mux_pty::keeper_dir(), threads = mux_pty::thread_keeper_dir();
  const int64_t now = 1'800'000'000;
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and buffers inherited from the test process. The wait that
  // follows is needed because an unreaped child still answers signal 0.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  // Started exactly 3600 seconds ago, so it sits on the limit and must carry no stale key.
  FakeKeeper live(panes / "main-1.sock", R"({"v":2,"keeper_pid":)" + self + R"(,"child_pid":)" + self +
                                             R"(,"cwd":"/w","argv":["sh"],"started_at":)" + std::to_string(now - 3600) +
                                             "}");
  FakeKeeper old(panes / "main-2.sock",
                 R"({"keeper_pid":7,"child_pid":)" + self + R"(,"started_at":)" + std::to_string(now - 3601) + "}");
  // There is no started_at here, so the age check is skipped and the missing child is the only
  // reason given.
  FakeKeeper orphan(panes / "main-3.sock", R"({"keeper_pid":8,"child_pid":)" + std::to_string(gone) + "}");
  FakeKeeper mute(threads / "t-x.sock", "");
  ::close(listen_at(panes / "dead-4.sock"));
  // A file without the .sock extension must not become a row, hence five rows and not six.
  jiv::testing::write_file(panes / "notes.txt", "x");

  const Json rows = keeper_rows(3600, now);
  ASSERT_EQ(rows.size(), 5u) << rows.dump();
  EXPECT_EQ(rows[0].dump(),
            R"({"socket":")" + (panes / "dead-4.sock").string() +
                R"(","session":"dead","pane_key":"4","lane":"pane","stale":"no listener: Connection refused"})");
  EXPECT_EQ(rows[1].dump(), R"({"socket":")" + (panes / "main-1.sock").string() +
                                R"(","session":"main","pane_key":"1","lane":"pane","v":2,"keeper_pid":)" + self +
                                R"(,"child_pid":)" + self + R"(,"cwd":"/w","argv":["sh"],"started_at":)" +
                                std::to_string(now - 3600) + "}");
  EXPECT_EQ(rows[2]["stale"], "aged 3601s (> 3600s)");
  EXPECT_EQ(rows[2]["v"], nullptr);
  EXPECT_EQ(rows[3]["stale"], "child pid " + std::to_string(gone) + " is gone");
  EXPECT_EQ(rows[4]["lane"], "thread");
  // The tail "x" is not digits, so the whole stem is the session.
  EXPECT_EQ(rows[4]["session"], "t-x");
  EXPECT_EQ(rows[4]["stale"], "no identify answer inside the timeout");
  // A silent keeper has no identify keys at all, unlike the null "v" of the answered row above.
  EXPECT_FALSE(rows[4].contains("keeper_pid"));

  EXPECT_EQ(row_line(rows[1]), "session main pane 1 keeper " + self + " child " + self + " cwd /w");
  EXPECT_EQ(row_line(rows[3]), "session main pane 3 keeper 8 child " + std::to_string(gone) +
                                   " cwd ? (STALE: child pid " + std::to_string(gone) + " is gone)");
  // The fakes serve one connection after another, so a second listing works; the row aged 3601
  // seconds is no longer stale.
  EXPECT_FALSE(keeper_rows(std::nullopt, now)[2].contains("stale")) << "no maximum age, no age check";
}

}  // namespace
}  // namespace jiv::mux_cli::pane_keeper_list
