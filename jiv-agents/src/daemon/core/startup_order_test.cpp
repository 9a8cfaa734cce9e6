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
  // The stand-in server notes what its parent, the daemon, looked like when it was
  // started, then ends the daemon: nothing after this point is under test.
  t::write_file(bin / "sccache", "#!/bin/sh\n[ \"$1\" = --start-server ] || exit 0\n"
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
  (void)t::run({t::bin("jiv-agents-daemon").string()}, o);
  EXPECT_EQ(t::read_file(seen), "threads=1 dir=" + (t::tree() / "base/sccache").string() + " idle=0\n");
}

}  // namespace
}  // namespace jiv::daemon
