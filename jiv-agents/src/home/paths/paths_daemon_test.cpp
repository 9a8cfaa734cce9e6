/*
 * Checks the daemon's path joins, socket scan and mode handling against real files under the
 * testkit's tree. Functions that return an error code are tested as booleans, so EXPECT_FALSE on
 * ensure_root or set_file_mode_0600 means success and EXPECT_TRUE means failure.
 */
#include "home/paths/paths_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::paths {
namespace {

namespace fs = std::filesystem;

TEST(PathsDaemon, SafeComponents) {
  for (std::string ok : {"a1b2c3", "agent-1", "x.y", "o'brien"}) EXPECT_TRUE(is_safe_component(ok)) << ok;
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at "a"
  // and be a valid name. The 256-byte name is one over the limit.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", "-rf", "--help", std::string("a\0b", 3),
                                                  std::string(256, 'a')})
    EXPECT_FALSE(is_safe_component(bad)) << bad;
}

TEST(PathsDaemon, AgentDirectoryJoinsRefuseUnsafeNames) {
  auto home = AgentsHome::at("/h");
  EXPECT_EQ(worker_sock(home, "a1"), fs::path("/h/a1/worker.sock"));
  EXPECT_EQ(state_json(home, "a1"), fs::path("/h/a1/state.json"));
  EXPECT_EQ(timeline_jsonl(home, "a1"), fs::path("/h/a1/timeline.jsonl"));
  EXPECT_EQ(orphan_archive_dest(home, "a1b2c3", "S"), fs::path("/h/.orphaned/a1b2c3-S"));
  EXPECT_FALSE(worker_sock(home, "../../etc"));
  EXPECT_FALSE(state_json(home, "-x"));
  EXPECT_FALSE(orphan_archive_dest(home, "a/b", "S"));
  EXPECT_EQ(supervisor_lock(home), fs::path("/h/supervisor.sock.lock"));
}

// Each entry besides a1 fails for a different reason: b2 has no socket, `.orphaned` is hidden, c3
// is a plain file, and the link would report a1's socket a second time. The socket itself is an
// ordinary file here, which is enough because the scan only looks for existence.
TEST(PathsDaemon, ScanFindsOnlyAgentDirectoriesWithAWorkerSocket) {
  auto root = testing::tree() / "agents";
  testing::write_file(root / "a1/worker.sock", "");
  fs::create_directories(root / "b2");
  testing::write_file(root / ".orphaned/x/worker.sock", "");
  testing::write_file(root / "c3", "");
  fs::create_directory_symlink(root / "a1", root / "link");
  EXPECT_EQ(scan_worker_sockets(AgentsHome::at(root)), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(scan_worker_sockets(AgentsHome::at(testing::tree() / "missing")).empty());
}

TEST(PathsDaemon, EnsureRootNarrowsTheMode) {
  auto root = testing::tree() / "h";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  EXPECT_FALSE(is_dir_mode_0700(root));
  EXPECT_FALSE(ensure_root(AgentsHome::at(root)));
  EXPECT_TRUE(is_dir_mode_0700(root));
  testing::write_file(root / "f", "");
  ::chmod((root / "f").c_str(), 0700);
  // The file has mode 0700 too, so only the directory test can refuse it.
  EXPECT_FALSE(is_dir_mode_0700(root / "f"));
  EXPECT_FALSE(is_dir_mode_0700(root / "missing"));
  // A file where the home should be cannot be made a home.
  testing::write_file(testing::tree() / "file-home", "");
  EXPECT_TRUE(ensure_root(AgentsHome::at(testing::tree() / "file-home/sub")));
}

TEST(PathsDaemon, SocketModeCheck) {
  auto p = testing::tree() / "s.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and at most size minus one bytes are copied, so the path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, with a mode that depends on the umask; the next step
  // therefore sets 0600 explicitly.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(set_file_mode_0600(p));
  EXPECT_TRUE(is_file_mode_0600(p));
  ::close(fd);
  EXPECT_TRUE(set_file_mode_0600(testing::tree() / "missing"));
}

TEST(PathsDaemon, SandboxIsAnyHomeButTheShared) {
  EXPECT_FALSE(is_sandbox(AgentsHome::ambient_shared_root()));
  // The other home need not exist: a path that cannot be canonicalised is still compared by
  // components.
  EXPECT_TRUE(is_sandbox(AgentsHome::at(testing::tree() / "other")));
}

}  // namespace
}  // namespace jiv::paths
