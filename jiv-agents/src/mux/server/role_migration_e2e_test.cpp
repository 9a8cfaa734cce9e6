// The mux server migrates the retired role vocabulary before it serves.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// `jiv mux server --server dev` over a state root of the test's own, its
// standard error in a file; killed with its group when the test ends.
class MigratingServer {
 public:
  // Returns right after the fork, without waiting for the server, because one of the tests expects
  // it to exit.
  explicit MigratingServer(const fs::path& state) : err_(tree() / "migrating.err") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("JIV_MUX_DIR", (tree() / "m").c_str(), 1);
      ::setenv("JIV_STATE_DIR", state.c_str(), 1);
      ::setenv("JIV_AGENTS_HOME", (state / "agents").c_str(), 1);
      ::setenv("JIV_AGENTS_DAEMON_BIN", "/bin/false", 1);
      int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      // Status 127 after a failed exec follows the shell's convention and cannot be mistaken for
      // the 2 that the malformed file must give.
      const std::string bin = jiv::testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "dev", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~MigratingServer() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // no signal is sent then.
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string err() const { return read_file(err_); }
  // The exit status within `limit`; -1 while it still runs.
  int exit_code(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int st = 0;
      // A child ended by a signal is reported as 128 plus its number, for example 137 for SIGKILL.
      // The status is stored because waitpid hands it out only once; later calls return the stored
      // value.
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_ ? *status_ : -1;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST(MuxServerRoleMigration, TheOldVocabularyIsRewrittenBeforeTheSocketExists) {
  const fs::path state = tree() / "state";
  // The old word stands in a directory name here, and in the next file both in the file name and
  // in the text.
  write_file(state / "kings" / "registry.json", "{\"schema_version\": 40, \"agents\": []}");
  write_file(state / "king-weekly.md", "king: a\n");
  MigratingServer s(state);
  // The serving line is the marker: the checks below run at once, without polling, so the
  // migration has to be finished when it appears.
  ASSERT_TRUE(jiv::testing::eventually([&] { return s.err().find("jiv mux: serving") != std::string::npos; }))
      << s.err();
  EXPECT_FALSE(fs::exists(state / "kings"));
  EXPECT_TRUE(fs::exists(state / "leads" / "registry.json"));
  EXPECT_EQ(read_file(state / "lead-weekly.md"), "lead: a\n");
  EXPECT_EQ(read_file(state / "migrations" / "role-vocabulary-v2.done"), "1\n");
}

TEST(MuxServerRoleMigration, AMalformedStateFileStopsTheServerBeforeItBinds) {
  const fs::path state = tree() / "state";
  // Not valid JSON, which the migration must refuse rather than skip.
  write_file(state / "registry.json", "{ nope");
  MigratingServer s(state);
  EXPECT_EQ(s.exit_code(60s), 2) << s.err();
  // The message has to name the very file that stopped it.
  EXPECT_TRUE(s.err().starts_with("role migration: " + (state / "registry.json").string() + ": ")) << s.err();
  EXPECT_FALSE(fs::exists(tree() / "m" / "dev.sock"));
  // A migration that stopped must not leave the mark of a finished one.
  EXPECT_FALSE(fs::exists(state / "migrations" / "role-vocabulary-v2.done"));
}

}  // namespace
}  // namespace jiv::mux_server
