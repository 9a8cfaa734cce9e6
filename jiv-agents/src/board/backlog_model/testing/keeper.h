#pragma once
// A real store keeper for one test: `jiv-agents-worker --store-keeper` on the
// graph, started and waited for on its socket, ended and its socket removed
// when the scope ends.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/store_client/store_client.h"

namespace jiv::backlog_model::testing {

class KeeperScope {
 public:
  explicit KeeperScope(std::filesystem::path graph) : graph_(std::move(graph)) {
    const std::string program = jiv::testing::bin("jiv-agents-worker").string();
    const std::string sock = store_client::store_socket_for(graph_).string();
    const std::string g = graph_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "--store-keeper", "--sock", sock.c_str(), "--graph", g.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Generous: a loaded machine may take seconds to start it.
    for (int i = 0; i < 4000 && !std::filesystem::exists(sock); ++i) ::usleep(5000);
    EXPECT_TRUE(std::filesystem::exists(sock)) << "no keeper on " << sock;
  }
  ~KeeperScope() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(store_client::store_socket_for(graph_), ec);
  }
  KeeperScope(const KeeperScope&) = delete;
  KeeperScope& operator=(const KeeperScope&) = delete;

 private:
  std::filesystem::path graph_;
  pid_t pid_ = -1;
};

}  // namespace jiv::backlog_model::testing
