#include "home/reclaim/occupancy_login.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"

namespace jiv::occupancy_login {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A stand-in ps answering `-o <field> -p <pid>` from files the test writes; the
// probe's child counting stays the real pgrep over the test's own children.
struct FakePs {
  fs::path dir = t::tree() / "ps";
  t::EnvScope path{"PATH", (t::tree() / "bin").string() + ":/usr/bin:/bin"};
  FakePs() {
    fs::create_directories(dir);
    fs::path ps = t::tree() / "bin/ps";
    t::write_file(ps, "#!/bin/sh\nf='" + dir.string() +
                          "'/\"${4#+}.$2\"\n[ -f \"$f.slow\" ] && sleep 30\n[ -f \"$f\" ] || exit 1\ncat \"$f\"\n");
    fs::permissions(ps, fs::perms::owner_all);
  }
  // The process `pid` shows `args`; its terminal is a file of the tree touched `idle_secs` ago.
  void shows(pid_t pid, const std::string& args, std::optional<int64_t> idle_secs, const std::string& tty_text = "") {
    t::write_file(dir / (std::to_string(pid) + ".args="), args + "\n");
    std::string tty = tty_text;
    if (idle_secs) {
      fs::path dev = t::tree() / ("tty" + std::to_string(pid));
      t::write_file(dev, "");
      struct timespec times[2] = {{::time(nullptr) - *idle_secs, 0}, {::time(nullptr) - *idle_secs, 0}};
      ::utimensat(AT_FDCWD, dev.c_str(), times, 0);
      tty = "../" + dev.lexically_relative("/").string();
    }
    if (!tty.empty()) t::write_file(dir / (std::to_string(pid) + ".tty="), " " + tty + "\n");
  }
  void slow_tty(pid_t pid) { t::write_file(dir / (std::to_string(pid) + ".tty=.slow"), ""); }
};

std::string tty_of(pid_t pid) { return "../" + (t::tree() / ("tty" + std::to_string(pid))).lexically_relative("/").string(); }

// A child that itself has a child, both killed with their group at the end.
pid_t parent_with_child() {
  pid_t p = ::fork();
  if (p == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::setpgid(p, p);
  return p;
}

TEST(OccupancyLogin, VerdictsOfIdleLoginShells) {
  FakePs ps;
  t::ChildProcesses kids;
  pid_t zsh = kids.sleeper(), bash = kids.sleeper(), plain = kids.sleeper(), fish = kids.sleeper(),
        sh_noterm = kids.sleeper(), unreadable = kids.sleeper(), slow = kids.sleeper(), gone_dev = kids.sleeper();
  pid_t busy = parent_with_child();
  // pgrep must see the grandchild before the probe asks.
  for (int i = 0; i < 2000 && std::system(("pgrep -P " + std::to_string(busy) + " >/dev/null").c_str()) != 0; ++i)
    ::usleep(1000);
  ps.shows(zsh, "-zsh", 2 * 3600 + 60);
  ps.shows(bash, "/bin/bash --login", 30 * 3600 + 5);
  ps.shows(plain, "zsh", 3600);
  ps.shows(fish, "fish -l", 3600);
  ps.shows(busy, "-bash", 3600);
  ps.shows(sh_noterm, "/usr/bin/sh -l", std::nullopt, "?");
  ps.shows(unreadable, "-zsh", std::nullopt, "??");
  ps.shows(slow, "bash -l", 3600);
  ps.slow_tty(slow);
  ps.shows(gone_dev, "-sh", std::nullopt, "no-such-terminal-here");

  auto s = [](pid_t p) { return std::to_string(p); };
  std::vector<std::string> args = {s(zsh), s(bash), s(plain), s(fish), s(busy), "+" + s(sh_noterm), s(unreadable),
                                   s(slow), s(gone_dev)};
  std::string got = rows(args);
  std::string want = s(zsh) + "\tholds\tkeep\t-\tlogin shell, tty " + tty_of(zsh) + " active 2h ago\t-zsh\n" +
                     s(bash) + "\tinert\tkeep\t-\tidle login shell, tty " + tty_of(bash) +
                     " quiet 30h; left running\t/bin/bash --login\n" +
                     "+" + s(sh_noterm) + "\tholds\tkeep\t-\tlogin shell: tty unreadable\t/usr/bin/sh -l\n" +
                     s(unreadable) + "\tholds\tkeep\t-\tlogin shell: tty unreadable\t-zsh\n" + s(slow) +
                     "\tholds\tkeep\t-\tlogin shell: tty unreadable\tbash -l\n" + s(gone_dev) +
                     "\tholds\tkeep\t-\tlogin shell: tty unreadable\t-sh\n";
  EXPECT_EQ(got, want);
  ::kill(-busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);
}

TEST(OccupancyLogin, WordsThatAreNotPidsPrintNothing) {
  FakePs ps;
  // Whatever ps would say for these, they are never asked about.
  for (const char* w : {"12x", "-5", "4294967296", "", "+", "-"}) t::write_file(ps.dir / (std::string(w) + ".args="), "-zsh\n");
  std::vector<std::string> args = {"12x", "-5", "4294967296", "", "+", "-"};
  EXPECT_EQ(rows(args), "");
  // A pid with no process behind it (ps fails) prints nothing either.
  std::vector<std::string> gone = {"4294967295"};
  EXPECT_EQ(rows(gone), "");
}

TEST(OccupancyLogin, PsFieldTrimsAndTreatsBlankAsAbsent) {
  FakePs ps;
  t::write_file(ps.dir / "7.args=", "  -zsh  \n");
  t::write_file(ps.dir / "7.tty=", " \n");
  EXPECT_EQ(ps_field("args=", "7"), "-zsh");
  EXPECT_EQ(ps_field("tty=", "7"), std::nullopt);
  EXPECT_EQ(ps_field("args=", "8"), std::nullopt);
}

}  // namespace
}  // namespace jiv::occupancy_login
