// The daemon's start-up sets the compiler cache's environment in its own process
// environment, which is only safe while it has one thread.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(DaemonStartup, CompilerCacheIsPreparedBeforeAnyThread) {
  fs::path bin = t::tree() / "bin";
  fs::path seen = t::tree() / "seen";
  // The stand-in server stops its parent, the daemon, as its first act and notes
  // what it looked like, then ends it: nothing after this point is under test.
  // The daemon starts the server without waiting for it, so on a loaded machine
  // the daemon can reach its threads before the stand-in looks: a start that
  // prepares the cache after its threads shows more than one every time, while
  // a late look shows it only now and then (on a machine running a sanitizer
  // suite beside it, five late looks in a row were seen), so the start is tried
  // until one look comes early.
  t::write_file(bin / "sccache", "#!/bin/sh\n[ \"$1\" = --start-server ] || exit 0\nkill -STOP $PPID\n"
                                 "echo \"threads=$(ls /proc/$PPID/task | wc -l) dir=$SCCACHE_DIR idle=$SCCACHE_IDLE_TIMEOUT\" > '" +
                                     seen.string() + "'\nkill -9 $PPID\n");
  fs::permissions(bin / "sccache", fs::perms::owner_all);
  fs::path home = t::tree() / "home";
  t::RunOptions o;
  o.env = {{"HOME", home.string()},
           {"JIV_AGENTS_HOME", (home / ".jiv/agents").string()},
           {"PATH", bin.string() + ":/usr/bin:/bin"},
           {"JIV_SCCACHE", "1"},
           {"SCCACHE_DISABLE", std::nullopt},
           {"SCCACHE_DIR", std::nullopt},
           {"SCCACHE_IDLE_TIMEOUT", std::nullopt},
           {"JIV_CARGO_TARGETS_BASE", (t::tree() / "base").string()},
           {"JIV_AGENTS_IDLE_EXIT_SECS", "2"}};
  o.cwd = t::tree();
  const std::string prepared = "dir=" + (t::tree() / "base/sccache").string() + " idle=0\n";
  std::string last;
  for (int attempt = 0; attempt < 40; ++attempt) {
    fs::remove(seen);
    (void)t::run({t::bin("jiv-agents-daemon").string()}, o);
    last = t::read_file(seen);
    ASSERT_TRUE(last.ends_with(" " + prepared)) << last;
    if (last == "threads=1 " + prepared) break;
  }
  EXPECT_EQ(last, "threads=1 " + prepared);
}

}  // namespace
}  // namespace jiv::daemon
