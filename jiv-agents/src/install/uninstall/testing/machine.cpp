#include "install/uninstall/testing/machine.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace jiv::uninstall::testing {

namespace fs = std::filesystem;
using jiv::testing::tree;

namespace {

// The system programs the tests run for real; everything else is a stand-in.
const char* system_program(const std::string& name) {
  if (name == "pgrep") return "/usr/bin/pgrep";
  if (name == "sleep") return "/bin/sleep";
  return nullptr;
}

// cargo and uv are only looked for on PATH by discovery, never run by these
// tests: a plain file of that name stands for them.
bool looked_for_only(const std::string& name) { return name == "cargo"; }

}  // namespace

Machine::Machine(const std::vector<std::string>& programs)
    : env_({{"PATH", (tree() / "bin").string()},
            {"JIV_FAKE_DIR", (tree() / "fake").string()},
            {"JIV_MUX_DIR", (tree() / "mux").string()},
            {"XDG_CACHE_HOME", std::nullopt}}) {
  fs::create_directories(tree() / "bin");
  fs::create_directories(tree() / "fake");
  for (const auto& p : programs) {
    const fs::path at = tree() / "bin" / p;
    std::error_code ec;
    fs::remove(at, ec);
    if (const char* sys = system_program(p))
      fs::create_symlink(sys, at);
    else if (looked_for_only(p))
      std::ofstream(at) << "";
    else
      fs::create_symlink(jiv::testing::fake_bin(p), at);
  }
}

Machine::~Machine() {
  for (pid_t pid : daemons_) {
    // Only a process still running the daemon stand-in is ended.
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string word;
    std::getline(cmd, word, '\0');
    if (word == "jiv-agents-daemon") ::kill(pid, SIGKILL);
  }
}

pid_t Machine::start_daemon(bool ignore_term) {
  const fs::path prog = tree() / "daemon-bin" / "jiv-agents-daemon";
  if (!fs::exists(prog)) {
    fs::create_directories(prog.parent_path());
    fs::copy_file("/bin/sleep", prog);
  }
  // Started through a child that exits at once, so the daemon is nobody's child
  // here: a stopped one is gone as soon as it ends, as a real daemon is.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t mid = ::fork();
  if (mid == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      ::setsid();
      ::signal(SIGTERM, ignore_term ? SIG_IGN : SIG_DFL);
      ::execl(prog.c_str(), "jiv-agents-daemon", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(fds[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t pid = -1;
  if (mid < 0 || ::read(fds[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  ::close(fds[0]);
  int status = 0;
  if (mid > 0) ::waitpid(mid, &status, 0);
  if (pid < 0) throw std::runtime_error("fork failed");
  daemons_.push_back(pid);
  // The census sees the program only once the exec has happened.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string word;
    std::getline(cmd, word, '\0');
    if (word == "jiv-agents-daemon") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

}  // namespace jiv::uninstall::testing
