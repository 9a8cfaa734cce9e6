#pragma once
// Runs one test of this binary as a child under a parent named like a harness
// ("claude"), on a pseudo-terminal the test opens, with every variable but
// PATH, HOME and the child's marker removed: a process an agent started that
// has shed its session variables and sits at a terminal.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "os/pty_child/pty_child.h"

namespace jiv::law_match::testing_harness {

/// Runs `--gtest_filter=child_test` in `cwd` with `marker`="{tree}", and waits until it ends.
inline void run_under_harness(const std::filesystem::path& tree, const std::string& marker,
                              const std::string& child_test, const std::filesystem::path& cwd) {
  namespace fs = std::filesystem;
  const fs::path harness = tree / "harness" / "claude";
  fs::create_directories(harness.parent_path());
  fs::create_symlink("/bin/sh", harness);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  pty_child::Command cmd;
  cmd.program = harness.string();
  // `; exit` keeps the harness alive as the parent rather than replaced by the exec.
  cmd.args = {"-c", "cd \"" + cwd.string() + "\" && /usr/bin/env -i PATH=/usr/bin:/bin HOME=\"$HOME\" " + marker +
                        "=\"" + tree.string() + "\" \"" + self.string() + "\" --gtest_filter=" + child_test +
                        " >/dev/null 2>&1; exit $?"};
  auto pair = pty_child::open_pair(24, 80);
  ASSERT_TRUE(pair) << pair.error().text;
  pid_t pid;
  {
    std::lock_guard<std::mutex> held(pty_child::fork_lock());
    auto spawned = pty_child::spawn(cmd, pair->slave);
    ASSERT_TRUE(spawned) << spawned.error().text;
    pid = *spawned;
  }
  ::close(pair->slave);
  // Drain the terminal until the child closes it, then reap it.
  char buf[512];
  while (::read(pair->master, buf, sizeof buf) > 0) {
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(pair->master);
}

}  // namespace jiv::law_match::testing_harness
