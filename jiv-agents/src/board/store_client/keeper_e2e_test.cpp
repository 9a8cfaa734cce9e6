// The client against the real keeper program and its one-shot lane, on a graph
// the test seeds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/store_client/store_client.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::store_client {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;

Json node(const char* id, const char* project, const char* priority, double rank) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = std::string("node ") + id;
  n["project"] = project;
  n["priority"] = priority;
  n["rank"] = rank;
  return n;
}

// Reads a fresh snapshot and keys its entries by id. A failed read is recorded as a test failure
// and gives an empty map; entries without an id end up under the empty key.
std::map<std::string, Json> by_id(const fs::path& graph) {
  std::map<std::string, Json> out;
  auto snap = call(graph, "begin", Json::object());
  EXPECT_TRUE(snap) << snap.error();
  if (snap && snap->contains("entries"))
    for (const auto& e : (*snap)["entries"]) out[e.value("id", "")] = e;
  return out;
}

class RealKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    graph = jiv::graph_test::graph();
    // Among the alpha nodes the lowest rank is A's 3. D has a far lower rank but sits in another
    // project, so it would expose a float that looked across projects.
    jiv::graph_test::seed({node("A", "alpha", "p1", 3), node("B", "alpha", "p1", 7), node("C", "alpha", "p1", 9),
                           node("D", "beta", "p1", -50)});
  }
  void TearDown() override {
    // The check matters beyond tidiness: pid stays -1 when no keeper was started, and kill with -1
    // signals every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A killed keeper cannot remove its socket file. The error code keeps a file that is already
    // gone from throwing.
    std::error_code ec;
    fs::remove(store_socket_for(graph), ec);
  }
  // Starts the keeper and waits until it answers on its socket.
  void start_keeper() {
    const std::string program = jiv::testing::bin("jiv-agents-worker").string();
    // The strings are built before the fork, so the child has nothing left to do but exec.
    const std::string sock = store_socket_for(graph).string();
    const std::string g = graph.string();
    pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "--store-keeper", "--sock", sock.c_str(), "--graph", g.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 2000 times 5 ms, about ten seconds, for the socket file to appear.
    for (int i = 0; i < 2000 && !fs::exists(store_socket_for(graph)); ++i) ::usleep(5000);
    ASSERT_TRUE(fs::exists(store_socket_for(graph)));
  }
  fs::path graph;
  pid_t pid = -1;
};

TEST_F(RealKeeper, TheOneShotLaneWritesWhenNoKeeperListens) {
  EnvScope worker("JIV_AGENTS_WORKER", jiv::testing::bin("jiv-agents-worker").string());
  auto got = rank_top(graph, "C");
  ASSERT_TRUE(got) << got.error();
  // The lowest peer in alpha is A at 3, so C lands one below it, at 2.
  EXPECT_EQ(*got, "float to top: C (rank 2)");
  EXPECT_EQ(by_id(graph)["C"]["rank"], Json(2.0));
  auto missing = defer(graph, "Z", "later");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no node resolves to 'Z'");
}

TEST_F(RealKeeper, RacingWritersBothLand) {
  start_keeper();
  // Each writer's float reads a snapshot the other may change before it writes:
  // the keeper's version check refuses the late one, which retries.
  Result<std::string, std::string> b = Err(std::string()), c = Err(std::string());
  std::thread tb([&] { b = rank_top(graph, "B"); });
  std::thread tc([&] { c = rank_top(graph, "C"); });
  tb.join();
  tc.join();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(c) << c.error();
  auto rows = by_id(graph);
  const double rb = rows["B"]["rank"].get<double>(), rc = rows["C"]["rank"].get<double>();
  EXPECT_NE(rb, rc);
  // Whoever lands first goes one below A, to 3 - 1 = 2. The other then finds 2 as the lowest rank
  // and takes 1. Had both written from the first snapshot, both would stand at 2.
  EXPECT_EQ(std::max(rb, rc), 2.0);
  EXPECT_EQ(std::min(rb, rc), 1.0);

  auto d = defer(graph, "A", "after the launch");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, "defer: A");
  EXPECT_EQ(by_id(graph)["A"].value("status", ""), "deferred");
  auto e = end_mission(graph, "D");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, "end mission: D");
}

}  // namespace
}  // namespace jiv::store_client
