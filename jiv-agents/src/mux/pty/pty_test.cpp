#include "mux/pty/pty.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/session/session.h"

namespace mp = jiv::mux_pty;
using namespace std::chrono_literals;
using W = std::vector<std::string>;

namespace {

// Runs `f` on a fresh thread: the openpty back-off is per thread.
template <class F>
void on_new_thread(F f) {
  std::thread(f).join();
}

// Output of a pane until `text` shows or its exit notice comes; whether it exited.
struct Drained {
  std::string out;
  bool exited = false;
};
Drained drain(mp::PaneChannels& ch, const std::string& text = "", std::chrono::milliseconds limit = 10s) {
  Drained d;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    while (auto m = ch.output->try_recv()) d.out += m->second.bytes;
    if (!text.empty() && d.out.find(text) != std::string::npos) return d;
    if (ch.exits->try_recv()) {
      while (auto m = ch.output->try_recv()) d.out += m->second.bytes;
      d.exited = true;
      return d;
    }
    std::this_thread::sleep_for(5ms);
  }
  return d;
}

}  // namespace

TEST(MuxPty, DurationsAndTheOpenptyLimit) {
  struct D {
    std::chrono::nanoseconds d;
    const char* text;
  } ds[] = {{5s, "5s"}, {250ms, "250ms"}, {1500ms, "1.5s"}, {1us, "1µs"}, {12ns, "12ns"}, {1234567ns, "1.234567ms"}};
  for (const auto& d : ds) EXPECT_EQ(mp::format_duration(d.d), d.text);
  struct T {
    const char* value;
    long ms;
  } ts[] = {{"0", 5000}, {"", 5000}, {"+", 5000}, {"-5", 5000}, {"abc", 5000}, {"99999999999999999999999", 5000},
            {"+250", 250}};
  for (const auto& t : ts) {
    ::setenv("JIV_MUX_OPENPTY_TIMEOUT_MS", t.value, 1);
    EXPECT_EQ(mp::openpty_timeout().count(), t.ms) << t.value;
  }
  ::unsetenv("JIV_MUX_OPENPTY_TIMEOUT_MS");
  EXPECT_EQ(mp::openpty_timeout().count(), 5000);
}

TEST(MuxPty, AHungOpenptyIsRefusedAndTheNextCallBacksOff) {
  ::setenv("JIV_MUX_OPENPTY_HANG_MS", "6000", 1);
  on_new_thread([] {
    auto first = mp::open_pty(24, 80);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text(),
              "openpty did not return within 5s; the host pty layer may be wedged (check: ls /dev). This pane was "
              "refused, the mux server is still serving");
    auto second = mp::open_pty(24, 80);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text().rfind("openpty skipped: it timed out ", 0), 0u) << second.error().text();
  });
  ::setenv("JIV_MUX_OPENPTY_TIMEOUT_MS", "+250", 1);
  on_new_thread([] {
    auto r = mp::open_pty(24, 80);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("within 250ms;"), std::string::npos) << r.error().text();
  });
  ::unsetenv("JIV_MUX_OPENPTY_TIMEOUT_MS");
  ::unsetenv("JIV_MUX_OPENPTY_HANG_MS");
  on_new_thread([] {
    auto ok = mp::open_pty(0, 0);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    ::close(ok->master);
    ::close(ok->slave);
  });
}

TEST(MuxPty, ACommandPaneRunsInThePaneEnvironmentAndReportsItsExitOnce) {
  EXPECT_EQ(mp::LocalPty::spawn_cmd_with_permit({}, 24, 80, std::nullopt, "s", 1, {}, {}).error().text(),
            "no spawnable shell: empty argv");
  ::setenv("NO_COLOR", "1", 1);
  mp::PaneChannels ch;
  auto p = mp::LocalPty::spawn_cmd_with_permit(
      {"sh", "-c", "echo TERM=$TERM NO_COLOR=${NO_COLOR-unset} PANE=$JIV_PANE; ls /proc/self/fd | wc -l"}, 24, 80,
      std::nullopt, "s", 4, ch, {});
  ::unsetenv("NO_COLOR");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  auto d = drain(ch);
  EXPECT_TRUE(d.exited);
  EXPECT_NE(d.out.find("TERM=xterm-256color NO_COLOR=unset PANE=4"), std::string::npos) << d.out;
  // 0, 1, 2 and ls's own directory: no descriptor of this test process leaked.
  EXPECT_NE(d.out.find("\r\n4\r\n"), std::string::npos) << d.out;
  EXPECT_FALSE(ch.exits->try_recv());
  EXPECT_TRUE((*p)->output_ended());
  EXPECT_FALSE((*p)->is_child_alive());
}

TEST(MuxPty, InterruptReachesTheProgramDespiteTheServersBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  mp::PaneChannels ch;
  auto p = mp::LocalPty::spawn_cmd_with_permit({"sleep", "100"}, 24, 80, std::nullopt, "s", 1, ch, {});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*p)->write_input("\x03").has_value());
  auto d = drain(ch);
  EXPECT_TRUE(d.exited) << "Ctrl-C did not end sleep";
}

TEST(MuxPty, AQuietSendWakesTheReceiverOnlyWhenToldOrBeforeItWaitsForRoom) {
  mp::BoundedQueue<int> q(2);
  std::mutex mu;
  std::condition_variable cv;
  int rings = 0;
  q.on_ready([&] {
    std::lock_guard lock(mu);
    ++rings;
    cv.notify_all();
  });
  ASSERT_TRUE(q.send(1, false));
  ASSERT_TRUE(q.send(2, false));
  EXPECT_EQ(rings, 0);
  q.tell_receiver();
  EXPECT_EQ(rings, 1);
  // A sender that finds no room must not sleep on a receiver that never heard of what waits.
  std::thread third([&] { EXPECT_TRUE(q.send(3, false)); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return rings == 2; });
  }
  EXPECT_EQ(q.recv(), 1);
  third.join();
  EXPECT_EQ(q.try_recv(), 2);
  EXPECT_EQ(q.try_recv(), 3);
  EXPECT_EQ(rings, 2);
  ASSERT_TRUE(q.send(4));
  EXPECT_EQ(rings, 3);
}

// Input queued while a LaterWakes lives on the thread wakes its receivers when
// the innermost one ends, in the order it was queued; a full queue keeps no
// wake, and with none on the thread the receiver is woken at once.
TEST(MuxPty, InputQueuedUnderLaterWakesWakesItsReceiversWhenItEnds) {
  auto a = std::make_shared<mp::BoundedQueue<std::string>>(1);
  auto b = std::make_shared<mp::BoundedQueue<std::string>>(4);
  std::vector<std::string> rings;
  a->on_ready([&] { rings.push_back("a"); });
  b->on_ready([&] { rings.push_back("b"); });
  using Offer = mp::BoundedQueue<std::string>::Offer;
  {
    mp::LaterWakes outer;
    EXPECT_EQ(mp::offer_waking_later(a, std::string("1")), Offer::queued);
    EXPECT_EQ(mp::offer_waking_later(a, std::string("2")), Offer::full);
    {
      mp::LaterWakes inner;
      EXPECT_EQ(mp::offer_waking_later(b, std::string("3")), Offer::queued);
      EXPECT_TRUE(rings.empty());
    }
    EXPECT_EQ(rings, (W{"b"}));
    EXPECT_EQ(mp::offer_waking_later(b, std::string("4")), Offer::queued);
    EXPECT_EQ(rings, (W{"b"}));
  }
  EXPECT_EQ(rings, (W{"b", "a", "b"}));
  EXPECT_FALSE(mp::LaterWakes::active());
  EXPECT_EQ(mp::offer_waking_later(b, std::string("5")), Offer::queued);
  EXPECT_EQ(rings, (W{"b", "a", "b", "b"}));
  EXPECT_EQ(a->try_recv(), "1");
  for (const char* v : {"3", "4", "5"}) EXPECT_EQ(b->try_recv(), v);
}

// A pane's writer, waiting for input, given input under a LaterWakes is woken
// when it ends, and the input reaches the program.
TEST(MuxPty, InputTypedUnderLaterWakesReachesTheProgram) {
  mp::PaneChannels ch;
  auto p = mp::LocalPty::spawn_with_permit({"/bin/sh"}, 24, 80, std::nullopt, "s", 1, ch, {});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // The writer thread starts with the first input and then waits for the next.
  ASSERT_TRUE((*p)->write_input("echo started-'writer'\n").has_value());
  ASSERT_NE(drain(ch, "started-writer").out.find("started-writer"), std::string::npos);
  {
    mp::LaterWakes later;
    ASSERT_TRUE((*p)->write_input("echo woken-'after'; exit\n").has_value());
  }
  EXPECT_NE(drain(ch, "woken-after").out.find("woken-after"), std::string::npos);
}

// A receiver that looks only when woken, as the server's loop does, gets all of
// a flood in order, in chunks of at most one read buffer: a program printing
// line by line, and one writing large blocks.
TEST(MuxPty, AFloodReachesAReceiverThatLooksOnlyWhenWoken) {
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "line-" + std::to_string(i) + "\n";
  const struct {
    const char* script;
    std::string want;
  } cases[] = {
      {"stty raw -echo; i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; echo END", lines + "END\n"},
      {"stty raw -echo; head -c 3000000 /dev/zero | tr '\\0' y; echo END", std::string(3000000, 'y') + "END\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    mp::PaneChannels ch;
    std::mutex mu;
    std::condition_variable cv;
    bool rung = false;
    auto ring = [&] {
      std::lock_guard lock(mu);
      rung = true;
      cv.notify_all();
    };
    ch.output->on_ready(ring);
    ch.exits->on_ready(ring);
    auto p = mp::LocalPty::spawn_cmd_with_permit({"sh", "-c", c.script}, 24, 80, std::nullopt, "s", 1, ch, {});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    std::string out;
    size_t largest = 0;
    bool exited = false;
    while (!exited) {
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return rung; })) << "no wake-up for what was queued";
        rung = false;
      }
      while (auto m = ch.output->try_recv()) {
        largest = std::max(largest, m->second.bytes.size());
        out += m->second.bytes;
      }
      if (ch.exits->try_recv()) {
        while (auto m = ch.output->try_recv()) out += m->second.bytes;
        exited = true;
      }
    }
    ch.output->on_ready({});
    ch.exits->on_ready({});
    EXPECT_EQ(out.size(), c.want.size());
    EXPECT_TRUE(out == c.want);
    EXPECT_LE(largest, 8192u);
  }
}

// A receiver that looks only when woken hears of every byte of output that
// stops while its program lives on: a burst of small writes, then silence.
TEST(MuxPty, OutputThatStopsWhileTheProgramLivesIsAllHeardOf) {
  mp::PaneChannels ch;
  std::mutex mu;
  std::condition_variable cv;
  bool rung = false;
  ch.output->on_ready([&] {
    std::lock_guard lock(mu);
    rung = true;
    cv.notify_all();
  });
  auto p = mp::LocalPty::spawn_cmd_with_permit(
      {"sh", "-c", "stty raw -echo; i=0; while [ $i -lt 200 ]; do printf x; i=$((i+1)); done; exec sleep 60"}, 24, 80,
      std::nullopt, "s", 1, ch, {});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::string out;
  while (out.size() < 200) {
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return rung; })) << "held output never told; have " << out.size();
      rung = false;
    }
    while (auto m = ch.output->try_recv()) out += m->second.bytes;
  }
  EXPECT_EQ(out, std::string(200, 'x'));
  (*p)->kill();
  ch.output->on_ready({});
}

// The input side of a pane starts with its first input; a pane never typed
// into still lets go of every descriptor it opened.
TEST(MuxPty, APaneNeverTypedIntoLeavesNoDescriptorBehind) {
  auto open_fds = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
  };
  const size_t before = open_fds();
  {
    mp::PaneChannels ch;
    auto p = mp::LocalPty::spawn_cmd_with_permit({"sh", "-c", "echo bye"}, 24, 80, std::nullopt, "s", 1, ch, {});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto d = drain(ch);
    ASSERT_TRUE(d.exited);
    EXPECT_NE(d.out.find("bye"), std::string::npos);
    EXPECT_TRUE((*p)->output_ended());
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(MuxPty, AFullInputQueueJoinsItsLastChunkThenDropsTheChunk) {
  mp::PaneChannels ch;
  // A canonical-mode terminal discards input past its line buffer, so it would never push back on the writer;
  // in raw mode the kernel holds a bounded amount and the writer blocks behind it.
  auto p = mp::LocalPty::spawn_cmd_with_permit({"sh", "-c", "stty raw -echo; echo raw-now; exec sleep 100"}, 24, 80,
                                               std::nullopt, "s", 1, ch, {});
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(drain(ch, "raw-now").out.find("raw-now"), std::string::npos);
  const std::string chunk(65536, 'x');
  int queued = 0;
  std::optional<mp::PtyError> refused;
  for (int i = 0; i < 2000 && !refused; ++i) {
    auto r = (*p)->write_input(chunk);
    if (r)
      ++queued;
    else
      refused = r.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "pty write failed: pty input queue full; chunk dropped");
  // The queue holds 256 and its last chunk takes on the rest up to 32 MiB; the
  // writer holds the chunk it is writing, and the kernel's own buffers of the
  // terminal (about 68 KiB in raw mode) may have taken one whole chunk before it.
  EXPECT_GE(queued, 256 + 511);
  EXPECT_LE(queued, 258 + 511);
  (*p)->kill();
  EXPECT_FALSE((*p)->is_child_alive());
  // The writer still waits for room the dead program will never make; the pane's
  // end lets it go, with its descriptor of the terminal.
  const auto writers = [] {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "jiv-mux-pty-wri";
    }
    return n;
  };
  ASSERT_EQ(writers(), 1);
  p->reset();
  EXPECT_TRUE(jiv::testing::eventually([&] { return writers() == 0; })) << "the pane's writer outlived it";
}

// A paste far larger than the queue, into a program that reads it only after a
// while, arrives whole and in order.
TEST(MuxPty, APasteThatOutrunsTheProgramArrivesWhole) {
  mp::PaneChannels ch;
  const std::filesystem::path out = jiv::testing::tree() / "pasted";
  std::string paste;
  for (int i = 0; paste.size() < (4u << 20); ++i) paste += std::to_string(i) + ",";
  const std::string script = "stty raw -echo; echo raw-now; sleep 1; head -c " + std::to_string(paste.size()) + " > '" +
                             out.string() + "'; echo pasted-all";
  auto p = mp::LocalPty::spawn_cmd_with_permit({"sh", "-c", script}, 24, 80, std::nullopt, "s", 1, ch, {});
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(drain(ch, "raw-now").out.find("raw-now"), std::string::npos);
  for (std::size_t at = 0; at < paste.size(); at += 4096) ASSERT_TRUE((*p)->write_input(paste.substr(at, 4096)));
  ASSERT_NE(drain(ch, "pasted-all").out.find("pasted-all"), std::string::npos);
  std::ifstream in(out, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), paste.size());
  EXPECT_TRUE(got == paste);
  (*p)->kill();
}

TEST(MuxPty, ShellCandidatesAndTheFirstThatStarts) {
  EXPECT_EQ(mp::shell_candidates(std::nullopt), (W{"/bin/sh"}));
  EXPECT_EQ(mp::shell_candidates(std::string("  ")), (W{"/bin/sh"}));
  EXPECT_EQ(mp::shell_candidates(std::string("/bin/sh")), (W{"/bin/sh"}));
  EXPECT_EQ(mp::shell_candidates(std::string("/bin/zsh ")), (W{"/bin/zsh ", "/bin/sh"}));

  mp::PaneChannels ch;
  auto none = mp::LocalPty::spawn_with_permit({"/no/a", "/no/b"}, 24, 80, std::nullopt, "s", 1, ch, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "no spawnable shell: /no/a: No such file or directory (os error 2); /no/b: No such file or directory (os "
            "error 2)");
  auto second = mp::LocalPty::spawn_with_permit({"/no/a", "/bin/sh"}, 24, 80, std::nullopt, "s", 1, ch, {});
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->write_input("echo from-$JIV_SESSION; exit\n").has_value());
  EXPECT_NE(drain(ch, "from-s").out.find("from-s"), std::string::npos);
}

TEST(MuxPty, ShellIntegrationFiles) {
  EXPECT_EQ(std::string(mp::kBashRc).size(), 668u);
  EXPECT_EQ(std::string(mp::kZshEnv).size(), 78u);
  EXPECT_EQ(std::string(mp::kZshRc).size(), 499u);
  auto dir = mp::write_shell_rc(mp::Shell::bash, "t1", 1);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, jiv::mux_session::mux_dir() / "shell-rc" / "jiv-mux-t1-1");
  EXPECT_EQ(jiv::testing::mode_of(*dir), 0700u);
  EXPECT_EQ(jiv::testing::read_file(*dir / "bashrc"), mp::kBashRc);
  auto z = mp::write_shell_rc(mp::Shell::zsh, "t1", 1);
  ASSERT_TRUE(z);
  EXPECT_FALSE(std::filesystem::exists(*z / "bashrc"));  // the second write replaced the first
  EXPECT_EQ(jiv::testing::read_file(*z / ".zshrc"), mp::kZshRc);
  EXPECT_EQ(jiv::testing::read_file(*z / ".zshenv"), mp::kZshEnv);

  struct Case {
    const char* setting;
    std::string program;
    bool integrated;
  } cases[] = {{"OFF", "/usr/bin/bash", true}, {"off", "/usr/bin/bash", false}, {nullptr, "zsh", true},
               {nullptr, "/bin/sh", false},    {nullptr, "bash5", false},        {"0", "bash", true}};
  for (const auto& c : cases) {
    if (c.setting)
      ::setenv("JIV_MUX_SHELL_INTEGRATION", c.setting, 1);
    else
      ::unsetenv("JIV_MUX_SHELL_INTEGRATION");
    auto cmd = mp::base_command(c.program, std::nullopt, "t1", 2);
    auto rc = mp::apply_shell_integration(cmd, c.program, "t1", 2);
    EXPECT_EQ(rc != nullptr, c.integrated) << c.program << " " << (c.setting ? c.setting : "unset");
  }
  ::unsetenv("JIV_MUX_SHELL_INTEGRATION");

  ::unsetenv("ZDOTDIR");
  auto bash = mp::keeper_shell_argv("/bin/bash", "t1", 3);
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->first, (W{"env", "/bin/bash", "--rcfile", (bash->second / "bashrc").string()}));
  ::setenv("ZDOTDIR", "/home/u/z", 1);
  auto zsh = mp::keeper_shell_argv("/bin/zsh", "t1", 3);
  ::unsetenv("ZDOTDIR");
  ASSERT_TRUE(zsh);
  EXPECT_EQ(zsh->first, (W{"env", "ZDOTDIR=" + zsh->second.string(), "USER_ZDOTDIR=/home/u/z", "/bin/zsh"}));
  {
    auto cmd = mp::base_command("/bin/zsh", std::nullopt, "t1", 4);
    ::setenv("ZDOTDIR", "/home/u/z", 1);
    auto rc = mp::apply_shell_integration(cmd, "/bin/zsh", "t1", 4);
    ::unsetenv("ZDOTDIR");
    ASSERT_TRUE(rc);
    EXPECT_EQ(cmd.env_change("USER_ZDOTDIR"), std::optional<std::optional<std::string>>("/home/u/z"));
    auto dir_of_rc = rc->dir();
    rc.reset();
    EXPECT_FALSE(std::filesystem::exists(dir_of_rc));  // dropping the record removes the directory
  }
}

TEST(MuxPty, BashPanesEmitThePromptMarks) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  mp::PaneChannels ch;
  auto p = mp::LocalPty::spawn_with_permit({"/bin/bash"}, 24, 80, std::nullopt, "marks", 1, ch, {});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_NE((*p)->shell_rc(), nullptr);
  ASSERT_TRUE((*p)->write_input("true\nexit 3\n").has_value());
  auto d = drain(ch);
  EXPECT_NE(d.out.find("\x1b]133;D;0\a\x1b]133;A\a"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("\x1b]133;C\a"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("\x1b]133;B\a"), std::string::npos) << d.out;
}

// The sanitizer runtime's own checks need a spare descriptor (it tests whether
// memory is readable through a pipe), so at a full descriptor table they report
// faults that are not there.
extern "C" void __asan_init() __attribute__((weak));
// The thread sanitizer kills a forked child of a threaded process that starts a
// thread, and a spawn times its openpty on one.
extern "C" void __tsan_init() __attribute__((weak));

TEST(MuxPty, TheDescriptorCeilingProbes) {
  if (&__asan_init != nullptr) GTEST_SKIP() << "a full descriptor table starves the sanitizer runtime";
  auto state = mp::fd_ceiling_state();
  ASSERT_TRUE(state);
  EXPECT_GT(state->first, 2u);
  EXPECT_FALSE(mp::fd_ceiling_refusal());
  // In a child, so the test process keeps its limit.
  pid_t p = ::fork();
  if (p == 0) {
    // Only the three streams stay open, so the table's ceiling is the limit itself.
    ::close_range(3, ~0U, 0);
    auto now = mp::fd_ceiling_state();
    if (!now || now->first != 3) ::_exit(10);
    // One free slot is refused; then none.
    struct rlimit r {now->first + 1, now->first + 1};
    ::setrlimit(RLIMIT_NOFILE, &r);
    auto one = mp::fd_ceiling_refusal();
    if (!one || one->message != "dup probe hit EMFILE one slot short of the ceiling") ::_exit(11);
    if (one->text().rfind("failed to spawn pty child: this mux server is at its open-file ceiling (", 0) != 0) ::_exit(12);
    r.rlim_cur = now->first;
    ::setrlimit(RLIMIT_NOFILE, &r);
    auto none = mp::fd_ceiling_refusal();
    if (!none || none->message != "dup probe hit EMFILE at the descriptor table's ceiling") ::_exit(13);
    if (&__tsan_init == nullptr) {
      auto opened = mp::LocalPty::spawn_cmd_with_permit({"true"}, 24, 80, std::nullopt, "s", 1, {}, {});
      if (opened || opened.error().kind != mp::PtyError::OpenFdCeiling) ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(p, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MuxPty, RaisingTheOpenFileLimit) {
  // In a child, so the test process keeps its limits.
  pid_t p = ::fork();
  if (p == 0) {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_max < 2048) ::_exit(20);
    r.rlim_cur = 1024;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(21);
    auto raised = mp::raise_fd_limit();
    if (raised.kind != mp::FdLimitRaise::raised || raised.from != 1024 || raised.to <= 1024) ::_exit(22);
    // At its target already: nothing to do.
    if (mp::raise_fd_limit().kind != mp::FdLimitRaise::unchanged) ::_exit(23);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(p, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
