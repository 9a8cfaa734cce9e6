#include "drivers/claude/testing/fake_supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::claude_testing {

namespace fs = std::filesystem;

FakeSupervisor::FakeSupervisor(fs::path daemon_dir, std::map<std::string, std::string> env)
    : dir_(std::move(daemon_dir)) {
  const std::string bin = testing::fake_bin("claude").string();
  // In the child, the entries of env are set last and so override both variables set before them,
  // while a JIV_FAKE_DIR that is already set is kept.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("JIV_CLAUDE_DAEMON_DIR", dir_.c_str(), 1);
    // The stand-in logs into the test's tree, never into the working directory.
    ::setenv("JIV_FAKE_DIR", (testing::tree() / "fake").c_str(), 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(bin.c_str(), "claude", "daemon", "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The wait is 1000 rounds of 10 ms, about 10 s; a failed fork leaves pid_ negative and skips it.
  for (int i = 0; i < 1000 && pid_ > 0; ++i) {
    if (fs::exists(dir_ / "roster.json")) {
      up_ = true;
      break;
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child has been reaped here, so its pid may be reused; -1 keeps kill_now from
      // signalling a stranger.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeSupervisor::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

FakeSupervisor::~FakeSupervisor() { kill_now(); }

std::optional<std::string> FakeSupervisor::launch(const std::string& name, const std::string& prompt) const {
  testing::RunOptions opts;
  opts.env["JIV_CLAUDE_DAEMON_DIR"] = dir_.string();
  if (!std::getenv("JIV_FAKE_DIR")) opts.env["JIV_FAKE_DIR"] = (testing::tree() / "fake").string();
  auto r = testing::run({testing::fake_bin("claude").string(), "--bg", "--name", name, "--", prompt}, opts);
  if (r.exit_code != 0) return std::nullopt;
  auto at = r.out.find("\xc2\xb7 ");
  if (at == std::string::npos) return std::nullopt;
  // The separator is a middle dot of two UTF-8 bytes and a space, so the id of 8 characters starts
  // 3 bytes after the match.
  return r.out.substr(at + 3, 8);
}

}  // namespace jiv::claude_testing
