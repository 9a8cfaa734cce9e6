// The real keeper program, driven over its socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"
#include "os/process_proof/process_proof.h"
#include "worker/store_keeper/store_socket.h"
#include "worker/store_keeper/testing/store_client.h"

namespace sk = jiv::store_keeper;
namespace fs = std::filesystem;
using jiv::json_text::Json;
using sk::testing::StoreClient;
using W = std::vector<std::string>;

namespace {

// A launched keeper process and the file that collects its stderr, which the tests compare word
// for word.
struct Keeper {
  pid_t pid = -1;
  fs::path err;
};

// The stderr file takes its name from `name`, so two keepers in one test need different names or
// their messages would share a file.
Keeper start(const fs::path& program, const W& args, const W& env, const std::string& name) {
  Keeper k;
  k.err = jiv::testing::tree() / (name + ".err");
  k.pid = sk::testing::spawn_keeper(program, args, env, k.err);
  return k;
}

// The exit status once the keeper has ended, or -1 when it is still running after the guard time.
int wait_exit(pid_t pid) {
  // 2000 tries with 10 ms between them give the keeper about 20 seconds to end.
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    // A keeper ended by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137 and
    // cannot pass for the exit codes 0 or 3 that the tests expect.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// No frame gives a null value and an unparsable body gives a discarded one, because exceptions are
// switched off in the parse; neither is an object.
Json reply_of(const std::optional<sk::testing::Frame>& f) {
  if (!f) return Json();
  return Json::parse(f->body, nullptr, false);
}

class KeeperTest : public ::testing::Test {
 protected:
  // Every test starts from a store with two rows, N1 before N2, and the socket path is derived
  // from the graph path. No keeper runs until the test calls launch().
  void SetUp() override {
    graph = jiv::graph_test::graph();
    Json n1 = Json::object();
    n1["id"] = "N1";
    n1["title"] = "First node of the keeper";
    Json n2 = Json::object();
    n2["id"] = "N2";
    n2["title"] = "Second node of the keeper";
    jiv::graph_test::seed({n1, n2});
    sock = sk::store_socket_for(graph);
  }
  // Cleanup sits in the destructor so that it also happens when a failed ASSERT leaves the test
  // body early. The wait after the kill keeps dead keepers from lingering as zombies.
  ~KeeperTest() override {
    for (pid_t p : keepers) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // Starts a keeper on the fixture's current `sock` and `graph`, so a test that wants other paths
  // must change both before this call. The pid is recorded for the destructor.
  Keeper launch(const W& extra = {}, const W& env = {}, const std::string& name = "keeper",
                const fs::path& program = jiv::testing::bin("jiv-agents-worker")) {
    W args = {"--sock", sock.string(), "--graph", graph.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Keeper k = start(program, args, env, name);
    keepers.push_back(k.pid);
    return k;
  }
  std::optional<StoreClient> client() { return StoreClient::connect(sock); }

  fs::path graph, sock;
  std::vector<pid_t> keepers;
};

TEST_F(KeeperTest, StatusReportsTheBuildAndItsDrift) {
  // A copy of the program, so that replacing it on disk is this test's business.
  fs::path copy = jiv::testing::tree() / "worker-copy";
  fs::copy_file(jiv::testing::bin("jiv-agents-worker"), copy);
  // The long drift period keeps the keeper's own periodic check from ending it once the program is
  // replaced below; only the status reply should show the change.
  launch({"--session", "s-1"}, {"JIV_STORE_KEEPER_DRIFT_CHECK_SECS=100000"}, "keeper", copy);
  auto c = client();
  ASSERT_TRUE(c);
  auto f = c->call(sk::kStatus, "");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tag, sk::kStatusReply);
  Json s = reply_of(f);
  ASSERT_TRUE(s.is_object()) << f->body;
  // The keys are gathered in the order they were parsed, so the comparison fixes the order of the
  // fields as well as their names. The first five match the order in which run() fills its status
  // base.
  W keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (W{"v", "keeper_pid", "graph", "session", "started_at", "store_backend", "build", "drift"}));
  EXPECT_EQ(s["v"], 1);
  EXPECT_EQ(s["keeper_pid"], keepers.back());
  EXPECT_EQ(s["graph"], graph.string());
  EXPECT_EQ(s["session"], "s-1");
  EXPECT_GT(s["started_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(s["store_backend"], "sqlite");
  EXPECT_EQ(s["build"]["path"], fs::canonical(copy).string());
  EXPECT_EQ(s["drift"], "fresh");
  // A new build put in place of the running one.
  fs::path next = jiv::testing::tree() / "worker-next";
  // The new build is prepared under another name and renamed over the old one. Linux refuses to
  // open a running program for writing, while a rename swaps the path to a new file and leaves the
  // running one alone.
  fs::copy_file(copy, next);
  { std::ofstream(next, std::ios::app) << "x"; }
  fs::rename(next, copy);
  Json after = reply_of(c->call(sk::kStatus, ""));
  EXPECT_EQ(after["drift"], "drifted");
}

TEST_F(KeeperTest, ASecondKeeperLeavesTheFirstServing) {
  launch();
  auto c = client();
  ASSERT_TRUE(c);
  // An answered status proves that the first keeper already holds the seat, so the second is
  // certain to be the one that loses.
  ASSERT_TRUE(c->call(sk::kStatus, ""));
  Keeper second = launch({}, {}, "second");
  // 3 is the status owned_elsewhere() exits with; the message below shows that the seat lock
  // stopped this keeper, before any probe of the socket.
  EXPECT_EQ(wait_exit(second.pid), 3);
  EXPECT_EQ(jiv::testing::read_file(second.err),
            "store keeper: " + sock.string() + " is owned by a live keeper (lock held); exiting\n");
  Json r = reply_of(c->call(sk::kRequest, R"({"id":5,"method":"export_status"})"));
  EXPECT_EQ(r["id"], 5);
  EXPECT_EQ(r["ok"], true) << r.dump();
}

TEST_F(KeeperTest, BadFramesCloseOnlyTheirConnection) {
  Keeper k = launch();
  {
    auto c = client();
    ASSERT_TRUE(c);
    // Tag 9 belongs to no store frame, so the keeper drops the connection instead of replying.
    ASSERT_TRUE(c->send(9, ""));
    EXPECT_TRUE(c->closed_by_peer());
  }
  {
    auto c = client();
    ASSERT_TRUE(c);
    std::string header = sk::encode(1, "");
    // One byte more than 64 MiB (67108864). Only the header is sent, so the keeper must refuse on
    // the announced length without waiting for a body.
    std::uint32_t len = 67108865;
    // The length follows the tag byte, lowest byte first: 67108865 is 0x04000001, so bytes 1 to 4
    // become 01 00 00 04.
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    ASSERT_TRUE(c->send_raw(header));
    EXPECT_TRUE(c->closed_by_peer());
  }
  auto c = client();
  ASSERT_TRUE(c);
  // The frame itself is sound and only its text is not JSON, so this earns an error reply. With no
  // request id to read, the reply carries id 0.
  Json r = reply_of(c->call(sk::kRequest, "nope"));
  EXPECT_EQ(r["id"], 0);
  EXPECT_EQ(r["error"]["kind"], "malformed_frame");
  // The whole stderr is compared, so the malformed request above must not have logged a line of
  // its own.
  EXPECT_EQ(jiv::testing::read_file(k.err),
            "store keeper: protocol violation: frame tag 9 with 0 payload byte(s) is not a store frame\n"
            "store keeper: protocol violation: frame of 67108865 bytes exceeds the cap\n");
}

TEST_F(KeeperTest, SplicedAndGeneralReadsAnswerAlike) {
  launch();
  auto c = client();
  ASSERT_TRUE(c);
  // The id is a string here on purpose: the reply is expected to carry 0 in its place.
  auto whole = [&] { return reply_of(c->call(sk::kRequest, R"({"id":"x","method":"read"})")); };
  // Unfiltered reads go the fast way; a field list goes through the dispatcher.
  auto general = [&] {
    return reply_of(c->call(sk::kRequest,
                            R"({"id":2,"method":"read","params":{"filter":{}}})"));
  };
  Json a = whole();
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["id"], 0);
  Json again = whole();  // served from the cached text
  Json b = general();
  ASSERT_EQ(b["ok"], true) << b.dump();
  EXPECT_EQ(a["result"], again["result"]);
  EXPECT_EQ(a["result"]["entries"], b["result"]["entries"]);
  ASSERT_EQ(a["result"]["entries"].size(), 2u);
  // A live claim shows on every read, whichever way it is answered.
  auto claimed = jiv::claims::acquire("node:N1", "tester", {});
  ASSERT_TRUE(claimed.acquired());
  Json after = whole();
  Json via = general();
  // N1 was seeded first, so it is row 0.
  EXPECT_EQ(after["result"]["entries"][0]["locked_by"], "tester") << after.dump();
  // The same members and values; where a claim's members sit in a row may differ.
  EXPECT_EQ(nlohmann::json(after["result"]["entries"]), nlohmann::json(via["result"]["entries"]));
  // `begin` answers the cached rows as they are, with every row's version.
  Json begun = reply_of(c->call(sk::kRequest, R"({"id":7,"method":"begin"})"));
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  EXPECT_EQ(begun["id"], 7);
  EXPECT_TRUE(begun["result"]["version"].is_string());
  EXPECT_EQ(begun["result"]["base_digests"].size(), 2u);
  // A begin reply must not carry the `_reading` member in its rows.
  EXPECT_FALSE(begun["result"]["entries"][0].contains("_reading"));
}

TEST_F(KeeperTest, DrainOnAnIdleKeeperEndsItAndTidies) {
  Keeper k = launch();
  auto c = client();
  ASSERT_TRUE(c);
  // The reply arrives before the process ends, so the client learns the outcome and the exit is
  // checked separately.
  Json r = reply_of(c->call(sk::kDrain, ""));
  EXPECT_EQ(r.dump(), R"({"id":0,"ok":true,"result":"shutdown"})");
  EXPECT_EQ(wait_exit(k.pid), 0);
  EXPECT_FALSE(fs::exists(sock));
  // An orderly end gives up both the socket and the seat's lock file, since the path still holds
  // the socket this keeper bound.
  EXPECT_FALSE(fs::exists(sk::seat_lock_path(sock)));
}

TEST_F(KeeperTest, DrainWaitsForARequestInFlight) {
  // Enough rows that the write's reply fills the socket while its client does
  // not read it, so the request holds the gate until the client reads.
  jiv::graph_store::Rows many;
  // The details alone come to 1500 times 300, or 450000 bytes, before titles and JSON syntax are
  // added.
  for (int i = 0; i < 1500; ++i) {
    Json n = Json::object();
    n["id"] = "M" + std::to_string(i);
    n["title"] = "Filler node number " + std::to_string(i);
    n["details"] = std::string(300, 'd');
    many.push_back(std::move(n));
  }
  jiv::graph_test::seed(many);
  launch({"--lock-timeout-secs", "1"});
  auto writer = client();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->send(sk::kRequest,
                           R"({"id":1,"method":"op","params":{"name":"append_progress_note","params":{"node_id":"N1","note":"n"}}})"));
  // The reply has begun to arrive, so the write has run and its reply is being written.
  ASSERT_TRUE(writer->readable(20000));
  auto drainer = client();
  ASSERT_TRUE(drainer);
  Json busy = reply_of(drainer->call(sk::kDrain, ""));
  // The drain is refused, not queued: the caller gets a busy error and the keeper goes on.
  EXPECT_EQ(busy.dump(), R"({"id":0,"ok":false,"error":{"kind":"busy","message":"a mutation is in flight"}})");
  // Reading the reply to its end empties the socket, which lets the blocked write finish. It must
  // still succeed despite the drain attempt.
  auto written = writer->read();
  ASSERT_TRUE(written);
  EXPECT_EQ(reply_of(written)["ok"], true);
  // A fresh connection shows that the refused drain did not stop the keeper from accepting.
  auto after = client();
  ASSERT_TRUE(after);
  auto status = after->call(sk::kStatus, "");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tag, sk::kStatusReply);
}

TEST_F(KeeperTest, IdleKeeperLeaves) {
  // With a one-second limit, the keeper ends once a second has passed since its last accepted
  // connection and none is being served.
  Keeper k = launch({}, {"JIV_STORE_KEEPER_IDLE_SECS=1"});
  { ASSERT_TRUE(client()); }
  EXPECT_EQ(wait_exit(k.pid), 0);
  EXPECT_FALSE(fs::exists(sock));
}

TEST_F(KeeperTest, OwnerGoneEndsTheKeeper) {
  jiv::testing::ChildProcesses kids;
  pid_t owner = ::fork();
  if (owner == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  kids.adopt(owner);
  std::optional<std::uint64_t> birth;
  // The start time is asked for up to 100 times, 10 ms apart, since it may not be readable at once
  // after the fork.
  for (int i = 0; i < 100 && !birth; ++i) {
    birth = jiv::process_proof::process_start_time(static_cast<std::uint32_t>(owner));
    if (!birth) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(birth);
  // The pid goes together with the start time, so a later process that reuses the number is not
  // taken for the owner.
  Keeper k = launch({}, {"JIV_TEST_OWNER_PID=" + std::to_string(owner), "JIV_TEST_OWNER_BIRTH=" + std::to_string(*birth)});
  auto c = client();
  ASSERT_TRUE(c);
  // Waiting for a reply makes sure the keeper is up and serving before its owner is killed.
  ASSERT_TRUE(c->call(sk::kStatus, ""));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  c.reset();
  EXPECT_EQ(wait_exit(k.pid), 0);
  // The watchdog's line has to be the only output: losing the owner is an orderly end with status
  // 0.
  EXPECT_EQ(jiv::testing::read_file(k.err), "jiv-agents-worker: test_keeper_reaped graph_keeper owner_pid=" +
                                                std::to_string(owner) + " owner_birth=" + std::to_string(*birth) + "\n");
}

TEST_F(KeeperTest, ASocketTakenOverEndsTheKeeperAndSurvives) {
  Keeper k = launch();
  { ASSERT_TRUE(client()); }
  // Another process binds a socket of its own at the path.
  fs::remove(sock);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, so copying at most one byte less than the field leaves a
  // terminator in place.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The path now leads to a different inode. The keeper looks for this about once a second while
  // no client is served, and leaves with 3.
  EXPECT_EQ(wait_exit(k.pid), 3);
  EXPECT_EQ(jiv::testing::read_file(k.err),
            "store keeper: " + sock.string() + " is owned by a live keeper (inode moved); exiting\n");
  // The exit on a takeover skips the removal of the socket file, so the newcomer's socket must
  // still be there.
  EXPECT_TRUE(fs::exists(sock));
  ::close(fd);
}

TEST_F(KeeperTest, AStaleSocketFileIsReplaced) {
  // A plain file stands in the way with no seat held and nobody listening, so the keeper may
  // remove it and bind.
  jiv::testing::write_file(sock, "left by a keeper that died");
  launch();
  auto c = client();
  ASSERT_TRUE(c);
  auto f = c->call(sk::kStatus, "");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tag, sk::kStatusReply);
}

TEST_F(KeeperTest, AStoreNotThereYetIsServed) {
  // Neither the file nor its directory is created here. A store that cannot be opened at startup
  // is only logged, and the read below must answer with an empty list.
  graph = jiv::testing::tree() / "later" / "graph.json";
  sock = sk::store_socket_for(graph);
  launch();
  auto c = client();
  ASSERT_TRUE(c);
  Json r = reply_of(c->call(sk::kRequest, R"({"id":1,"method":"read"})"));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["entries"], Json::array());
}

TEST_F(KeeperTest, ADrainAfterATakeOverLeavesTheNewSocket) {
  Keeper k = launch();
  auto c = client();
  ASSERT_TRUE(c);
  // This connection stays open from here on. While it is served the keeper does not count as idle,
  // so its periodic socket check cannot end it with 3 before the drain arrives.
  ASSERT_TRUE(c->call(sk::kStatus, ""));
  fs::remove(sock);
  jiv::testing::write_file(sock, "another keeper's");
  Json r = reply_of(c->call(sk::kDrain, ""));
  EXPECT_EQ(r["result"], "shutdown");
  EXPECT_EQ(wait_exit(k.pid), 0);
  EXPECT_EQ(jiv::testing::read_file(sock), "another keeper's");
  // The lock file stays along with the foreign file: both are tidied only when the path is still
  // the keeper's own.
  EXPECT_TRUE(fs::exists(sk::seat_lock_path(sock)));
}

}  // namespace
