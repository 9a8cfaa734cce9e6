#include "mux/pty/keeper.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "mux/session/session.h"
#include "protocol/keeper_frame/keeper_frame.h"

namespace mp = jiv::mux_pty;
namespace pk = jiv::pane_keeper;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using W = std::vector<std::string>;

namespace {

int listen_at(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ::chmod(p.parent_path().c_str(), 0700);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A scripted keeper: answers each connection's Identify with `answer` (or closes
// at once when it is empty), then an Output frame, and records what it is sent.
struct ScriptedPeer {
  fs::path path;
  int listener;
  std::thread t;
  std::string received;
  std::mutex mu;
  ScriptedPeer(fs::path p, std::string answer, int connections = 1) : path(std::move(p)), listener(listen_at(path)) {
    t = std::thread([this, answer, connections] {
      for (int i = 0; i < connections; ++i) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char hello[5];
        (void)!::read(c, hello, 5);
        if (answer.empty()) {
          ::close(c);
          continue;
        }
        std::string reply = pk::encode(pk::kOutput, "before-") + pk::encode(pk::kInfo, answer) +
                            pk::encode(pk::kOutput, "replayed");
        (void)!::write(c, reply.data(), reply.size());
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard lock(mu);
          received.append(buf, n);
        }
        ::close(c);
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    t.join();
  }
};

std::string sock_for(const std::string& session, int pane) {
  return (mp::keeper_dir() / (session + "-" + std::to_string(pane) + ".sock")).string();
}

// Output and size messages of a pane until `text` shows, or the exit notice.
struct Seen {
  std::string out;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
  bool exited = false;
};
Seen watch(mp::PaneChannels& ch, const std::string& text, std::chrono::milliseconds limit = 10s) {
  Seen s;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    while (auto m = ch.output->try_recv()) {
      if (m->second.kind == mp::PaneChunk::Size)
        s.sizes.emplace_back(m->second.rows, m->second.cols);
      else
        s.out += m->second.bytes;
    }
    if (!text.empty() && s.out.find(text) != std::string::npos) return s;
    if (ch.exits->try_recv()) {
      s.exited = true;
      return s;
    }
    std::this_thread::sleep_for(5ms);
  }
  return s;
}

std::string worker() { return jiv::testing::bin("jiv-agents-worker").string(); }

// The mux directory is fixed once a process, at its first use, so it would stay
// in the first test's tree after that tree is gone (made again there by the next
// test, and left behind): the program pins it to a directory of its own, which
// goes at its end. A death test's child finds it in the environment it inherits.
class PinnedMuxDir : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    std::string tmpl = (fs::temp_directory_path() / "jiv-keeper-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("JIV_MUX_DIR", (dir_ / "mux").c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};
[[maybe_unused]] ::testing::Environment* const kPinnedMuxDir = ::testing::AddGlobalTestEnvironment(new PinnedMuxDir);

}  // namespace

// Every test starts with no keeper socket in the pinned directory, whatever ran
// before it (a test repeated meets its own sockets otherwise).
class KeeperPane : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(mp::keeper_dir(), ec);
  }
};

TEST_F(KeeperPane, TheHandshakeRefusesWhatThisSideCannotSpeak) {
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {R"({"v":3,"subscriber":true})", "keeper speaks protocol v3; this client speaks v2 - update jiv"},
      {R"({"subscriber":true})", "identify reply carries no version"},
      {R"({"v":-1})", "identify reply carries no version"},
      {R"({"v":1.5})", "identify reply carries no version"},
      {"not json", "identify reply is not json: invalid JSON"},
      {"", "keeper closed the socket before answering Identify"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScriptedPeer peer(jiv::testing::tree() / "peers" / ("p-" + std::to_string(++n) + ".sock"), c.answer);
    auto h = mp::keeper_handshake(peer.path, false);
    auto* failed = std::get_if<mp::HandshakeFailed>(&h);
    ASSERT_NE(failed, nullptr) << c.message;
    EXPECT_EQ(failed->message, c.message);
  }
  ScriptedPeer ok(jiv::testing::tree() / "peers" / "ok.sock", R"({"v":2,"subscriber":true,"child_pid":7})");
  auto h = mp::keeper_handshake(ok.path, false);
  auto* id = std::get_if<mp::Identified>(&h);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->replay, "before-replayed");
  EXPECT_EQ(id->answer["child_pid"], 7);
  ::close(id->fd);
}

TEST_F(KeeperPane, StartRefusalsNameTheKeeper) {
  mp::PaneChannels ch;
  auto missing = mp::PtyShell::spawn_cmd_keeper_with_permit("/no/such/worker", {"sh"}, 24, 80, std::nullopt, "sp", 1,
                                                            ch, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "no spawnable shell: cannot launch keeper /no/such/worker: No such file or directory (os error 2)");
  EXPECT_EQ(jiv::testing::mode_of(mp::keeper_dir()), 0700u);

  {
    ScriptedPeer busy(sock_for("sp", 2), R"({"v":2,"subscriber":false})");
    auto r = mp::PtyShell::spawn_cmd_keeper_with_permit("/bin/true", {"sh"}, 24, 80, std::nullopt, "sp", 2, ch, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "no spawnable shell: keeper at " + sock_for("sp", 2) +
                                    " is already subscribed by another client");
  }
  {
    ScriptedPeer newer(sock_for("sp", 3), R"({"v":3,"subscriber":true})");
    auto r = mp::PtyShell::spawn_cmd_keeper_with_permit("/bin/true", {"sh"}, 24, 80, std::nullopt, "sp", 3, ch, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "no spawnable shell: keeper handshake: keeper speaks protocol v3; this client speaks v2 - update jiv; "
              "keeper exited: exit code 0");
  }
  const fs::path fake = jiv::testing::tree() / "old-worker";
  jiv::testing::write_file(fake, "#!/bin/sh\nexit 5\n");
  ::chmod(fake.c_str(), 0755);
  auto died = mp::PtyShell::spawn_cmd_keeper_with_permit(fake.string(), {"sh"}, 24, 80, std::nullopt, "sp", 4, ch, {});
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().text().rfind("no spawnable shell: keeper at " + sock_for("sp", 4) +
                                          " died before answering Identify (keeper exited: exit code 5); its stderr",
                                      0),
            0u)
      << died.error().text();
}

TEST_F(KeeperPane, TheReaderDeliversFramesAndTheWriterSendsThem) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  mp::PaneChannels ch;
  // The first half of a frame the handshake had already read.
  std::string out = pk::encode(pk::kOutput, "split-frame");
  auto k = mp::wire_keeper(sv[0], static_cast<int32_t>(::getpid()), "/x.sock", 9, out.substr(0, 7), ch);
  std::string rest = out.substr(7) + pk::encode_size(pk::kResized, 0, 5) + pk::encode(pk::kResized, "abc") +
                     pk::encode(9, "skip") + pk::encode(pk::kOutput, "after");
  ASSERT_EQ(::write(sv[1], rest.data(), rest.size()), (ssize_t)rest.size());
  auto seen = watch(ch, "split-frameafter");
  EXPECT_EQ(seen.out, "split-frameafter");
  ASSERT_EQ(seen.sizes.size(), 1u);
  EXPECT_EQ(seen.sizes[0], std::make_pair(uint16_t{0}, uint16_t{5}));

  // The drop count is the server's whole life: this test plays a fresh server,
  // so a run of it earlier in this process must not have used the drops up.
  mp::e2e_drop_resize_frame::DROPPED.store(0);
  {
    jiv::testing::EnvScope e2e("JIV_E2E", "1");
    jiv::testing::EnvScope drop("JIV_E2E_DROP_RESIZE_FRAME", "2");
    for (uint16_t i = 1; i <= 3; ++i) EXPECT_TRUE(k->resize(10, i).has_value());
  }
  EXPECT_EQ(mp::e2e_drop_resize_frame::DROPPED.load(), 3u);
  EXPECT_TRUE(k->write_input("typed").has_value());
  std::string got;
  std::string expect = pk::encode_size(pk::kResize, 10, 3) + pk::encode(pk::kInput, "typed");
  while (got.size() < expect.size()) {
    char buf[256];
    ssize_t n = ::read(sv[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  EXPECT_EQ(got, expect);  // the first two resizes were dropped

  EXPECT_TRUE(k->is_child_alive());
  std::string exit = pk::encode_exit(0);
  ASSERT_EQ(::write(sv[1], exit.data(), exit.size()), (ssize_t)exit.size());
  EXPECT_TRUE(watch(ch, "").exited);
  EXPECT_TRUE(k->child_exited());
  EXPECT_FALSE(k->is_child_alive());
  ::close(sv[1]);
}

// Plays the first server: starts the keeper pane and dies without a word to it.
[[noreturn]] void serve_a_keeper_and_die() {
  mp::PaneChannels first;
  auto started = mp::PtyShell::spawn_cmd_keeper_with_permit(
      worker(), {"sh", "-c", "echo adopt-marker; exec cat"}, 24, 80, std::nullopt, "ad", 1, first, {});
  ::_exit(started && started->first->keeper() && started->first->keeper()->child_pid() ? 0 : 1);
}

TEST_F(KeeperPane, AKeeperOutlivesItsServerAndIsAdoptedWithItsRing) {
  // The first server is a process of its own that starts the keeper pane and dies.
  // It is a fresh run of this program (the threadsafe death test's child), not a
  // fork of this threaded one, since the keeper's pumps start threads there. It
  // makes its own test tree inside this test's, so what it leaves goes with it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path tmp = jiv::testing::tree() / "tmp";
  fs::create_directories(tmp);
  jiv::testing::EnvScope inside("TMPDIR", tmp.string());
  EXPECT_EXIT(serve_a_keeper_and_die(), ::testing::ExitedWithCode(0), "");
  auto identified = mp::keeper_identify(sock_for("ad", 1));
  ASSERT_TRUE(identified);
  ASSERT_TRUE(identified->contains("child_pid"));
  const int32_t child = (*identified)["child_pid"].get<int32_t>();
  ASSERT_GT(child, 0);
  jiv::testing::ChildProcesses guard;
  guard.adopt(child);
  EXPECT_EQ(::kill(child, 0), 0);  // the program outlived the server

  struct stat st {};
  ASSERT_EQ(::lstat(sock_for("ad", 1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(mp::keeper_sockets("ad"), (std::vector<std::pair<uint64_t, fs::path>>{{1, sock_for("ad", 1)}}));

  mp::PaneChannels second;
  mp::Adoption a = mp::adopt_keeper_socket(sock_for("ad", 1), 1, second);
  auto* adopted = std::get_if<mp::Adopted>(&a);
  ASSERT_NE(adopted, nullptr);
  EXPECT_NE(adopted->replay.find("adopt-marker"), std::string::npos) << adopted->replay;
  EXPECT_EQ(adopted->answer["child_pid"], child);
  auto watcher = mp::keeper_identify(sock_for("ad", 1));
  ASSERT_TRUE(watcher);
  EXPECT_EQ((*watcher)["subscriber"], false);  // the adopting server holds the seat
  ASSERT_TRUE(adopted->shell->write_input("typed-after-adoption\n").has_value());
  EXPECT_NE(watch(second, "typed-after-adoption").out.find("typed-after-adoption"), std::string::npos);
  adopted->shell->kill();
  EXPECT_FALSE(adopted->shell->is_child_alive());
  EXPECT_TRUE(watch(second, "").exited);
}

TEST_F(KeeperPane, OnlyTheUsersOwnSocketsInItsPanesDirectoryAreAdopted) {
  mp::PaneChannels ch;
  ScriptedPeer elsewhere(jiv::testing::tree() / "elsewhere" / "ad-1.sock", R"({"v":2,"subscriber":true})");
  auto a = mp::adopt_keeper_socket(elsewhere.path, 1, ch);
  auto* failed = std::get_if<mp::HandshakeFailed>(&a);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->message.find("is not this user's own socket in " + mp::keeper_dir().string()), std::string::npos);
  // Unblock the peer's accept.
  (void)mp::keeper_identify(elsewhere.path);

  // A socket left with nobody behind it is unreachable.
  int stale = listen_at(sock_for("st", 1));
  ::close(stale);
  EXPECT_TRUE(std::holds_alternative<mp::Unreachable>(mp::adopt_keeper_socket(sock_for("st", 1), 1, ch)));
  EXPECT_FALSE(mp::keeper_identify(sock_for("st", 1)));
}

TEST_F(KeeperPane, KeeperSocketsListsOneSessionsPanesInOrder) {
  std::vector<int> fds;
  for (const char* name : {"ks-10.sock", "ks-1.sock", "ks-+2.sock", "ks-x.sock", "other-3.sock", "ks-a-4.sock"})
    fds.push_back(listen_at(mp::keeper_dir() / name));
  jiv::testing::write_file(mp::keeper_dir() / "ks-5.sock", "not a socket");
  auto got = mp::keeper_sockets("ks");
  std::vector<uint64_t> panes;
  for (const auto& [pane, path] : got) panes.push_back(pane);
  EXPECT_EQ(panes, (std::vector<uint64_t>{1, 2, 10}));
  for (int fd : fds) ::close(fd);
}
