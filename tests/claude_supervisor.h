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

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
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

/// Whether roster.json is the one the supervisor `pid` wrote. A supervisor that was
/// killed leaves its roster behind, so the file being there says nothing about the
/// one starting now.
inline bool roster_names(pid_t pid) {
  auto roster = json_text::parse(read_file(daemon_dir() / "roster.json"));
  if (!roster || !roster->is_object()) return false;
  auto it = roster->find("supervisorPid");
  return it != roster->end() && it->is_number_integer() && it->get<long long>() == pid;
}

/// `claude daemon run` of the stand-in, running until the test ends or kills it.
/// The constructor returns once the supervisor has written its own roster, so a
/// launch that follows finds it running.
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
    // Generous: a loaded machine can take seconds to start the stand-in.
    for (int i = 0; i < 6000 && !roster_names(pid_); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ADD_FAILURE() << "the claude stand-in's supervisor ended before writing its roster";
        pid_ = -1;
        return;
      }
      ::usleep(10000);
    }
    if (!roster_names(pid_)) ADD_FAILURE() << "the claude stand-in's supervisor (pid " << pid_ << ") wrote no roster";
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
