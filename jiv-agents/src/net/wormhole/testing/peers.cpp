/*
 * Runs real wormhole programs as child processes for tests. TransitRelay picks a port, forks a
 * relay onto it and polls until loopback connections succeed; its destructor kills and reaps the
 * child. The address methods report the port of the latest attempt, and the wormhole command is
 * run with such an address as its transit helper.
 */
#include "net/wormhole/testing/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/testkit/spare_port.h"

namespace jiv::wormhole::testing {

namespace fs = std::filesystem;

int free_port() { return jiv::testing::spare_port(); }

namespace {

bool connectable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TransitRelay::TransitRelay(const fs::path& dir) {
  fs::create_directories(dir);
  // Another process can take the port before the relay binds it, so a relay that exits early is
  // retried on a new port.
  for (int tries = 0; tries < 5 && !up_; ++tries) {
    port_ = free_port();
    const std::string endpoint = "tcp:" + std::to_string(port_) + ":interface=127.0.0.1";
    const std::string log = (dir / "relay.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Appending keeps the output of earlier attempts in the same log.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      // The relay is Python: no byte code written beside its sources.
      ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      ::execl("/usr/bin/twistd3", "twistd3", "--nodaemon", "--pidfile=", "transitrelay", "--port", endpoint.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    up_ = jiv::testing::eventually(
        [&] {
          int st = 0;
          // An exited child also ends the poll, instead of using up the 60 seconds; the -1 lets
          // the check after it turn `up_` back to false.
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return connectable(port_);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (pid_ < 0) up_ = false;
  }
}

TransitRelay::~TransitRelay() {
  // The child leads its own process group, so the negative pid also reaches processes it started;
  // the second kill covers a child that has not yet made the group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string TransitRelay::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string TransitRelay::helper() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

jiv::testing::ProcResult run_wormhole_program(const std::string& rendezvous_url, const std::string& relay_helper,
                                              const std::vector<std::string>& words, const fs::path& cwd,
                                              int timeout_ms) {
  // These options belong to the top-level command, so they come before the subcommand in `words`.
  std::vector<std::string> argv{"/usr/bin/wormhole", "--relay-url", rendezvous_url, "--transit-helper", relay_helper};
  argv.insert(argv.end(), words.begin(), words.end());
  jiv::testing::RunOptions opts;
  opts.cwd = cwd;
  opts.timeout_ms = timeout_ms;
  // The program is Python: keep its caches and byte code out of the checkout.
  opts.env["PYTHONDONTWRITEBYTECODE"] = "1";
  return jiv::testing::run(argv, opts);
}

}  // namespace jiv::wormhole::testing
