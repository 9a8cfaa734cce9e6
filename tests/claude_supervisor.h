#pragma once
// The claude stand-in as the end-to-end tests run it: copied under the test's
// temp dir (the birth rule takes such a copy for a fixture) and, when a test
// needs one, its supervisor (`claude daemon run`) owned by the test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/test_env.h"

namespace jiv::testing::claude_support {

/// The supervisor's directory under the test tree.
inline std::filesystem::path daemon_dir() { return tree() / "d"; }

/// The stand-in copied under the temp dir.
inline std::filesystem::path fixture_claude() {
  std::filesystem::path p = tree() / "bin" / "claude";
  if (!std::filesystem::exists(p)) {
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file(fake_bin("claude"), p);
  }
  return p;
}

/// `claude daemon run` of the stand-in, running until the test ends or kills it.
class Supervisor {
 public:
  Supervisor() {
    const std::string bin = fixture_claude().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("JIV_CLAUDE_DAEMON_DIR", daemon_dir().c_str(), 1);
      ::setenv("JIV_FAKE_DIR", (tree() / "fake").c_str(), 1);
      ::execl(bin.c_str(), "claude", "daemon", "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(daemon_dir() / "roster.json"); ++i) ::usleep(10000);
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() { kill_now(); }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace jiv::testing::claude_support
