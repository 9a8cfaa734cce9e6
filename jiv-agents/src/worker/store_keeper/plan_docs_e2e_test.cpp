// The plan-document request served by the real keeper program over its socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/journal_text.h"
#include "worker/store_keeper/store_socket.h"
#include "worker/store_keeper/testing/store_client.h"

namespace sk = jiv::store_keeper;
namespace fs = std::filesystem;
using jiv::json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

// Each test gets a keeper process of its own over a freshly seeded graph. SetUp starts it, call
// makes one exchange with it, and TearDown stops it even when a fatal assertion has ended the test
// body early.
class PlanDocsKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    graph = jiv::graph_test::graph();
    // The seed fixes the later answers: N1 is done, which is what a plan linked to it gets
    // normalized to, and C is the one child of E, which makes a single wave.
    jiv::graph_test::seed({Json{{"id", "N1"}, {"title", "Linked node"}, {"status", "done"}},
                           Json{{"id", "E"}, {"title", "Epic"}, {"type", "epic"}},
                           Json{{"id", "C"}, {"title", "Child"}, {"parent", "E"}}});
    sock = sk::store_socket_for(graph);
    events = tree() / "keeper-events.jsonl";
    pid = sk::testing::spawn_keeper(jiv::testing::bin("jiv-agents-worker"),
                                    {"--sock", sock.string(), "--graph", graph.string(), "--events", events.string()},
                                    {}, tree() / "plan-keeper.err");
  }
  void TearDown() override { sk::testing::stop_keeper(pid); }
  Json call(const Json& params) {
    return sk::testing::request(sock, {{"id", 9}, {"method", "plan_docs"}, {"params", params}});
  }
  fs::path graph, sock, events;
  pid_t pid = -1;
};

TEST_F(PlanDocsKeeper, OperationsAnswerOverTheSocket) {
  const fs::path plans = tree() / "keeper-plans";
  // a.md is linked to a node and lags behind it, while b.md names no node. They account for the 1
  // normalized and the 1 skipped in the summary below.
  write_file(plans / "a.md", "---\nstatus: wip\nnode: N1\n---\nbody\n");
  write_file(plans / "b.md", "---\nstatus: in_review\n---\nbody\n");

  // Without an op the request is still answered, as an invalid one. The message quotes the missing
  // op as an empty string.
  Json unknown = call(Json::object());
  EXPECT_EQ(unknown,
            Json::parse(R"({"id":9,"ok":false,"error":{"kind":"invalid","message":"unknown plan_docs op \"\""}})"));

  // The relative plans_dir is resolved against the cwd sent along, since the keeper is another
  // process. Without apply the change is only reported, as path, old status and new status, and
  // the file keeps its bytes.
  Json dry = call({{"op", "reconcile_status"}, {"plans_dir", "keeper-plans"}, {"cwd", tree().string()}});
  ASSERT_EQ(dry["ok"], true) << dry.dump();
  EXPECT_EQ(dry["result"]["changes"], Json::array({Json::array({(plans / "a.md").string(), "wip", "done"})}));
  EXPECT_EQ(read_file(plans / "a.md"), "---\nstatus: wip\nnode: N1\n---\nbody\n");
  Json applied = call({{"op", "reconcile_status"}, {"plans_dir", plans.string()}, {"apply", true}});
  EXPECT_EQ(applied["result"]["summary"], "1 normalized, 0 superseded, 1 skipped") << applied.dump();
  // The comparison stops at the opening quote of done_at, because its value depends on when the
  // test runs.
  EXPECT_TRUE(read_file(plans / "a.md").starts_with("---\nstatus: \"done\"\nnode: N1\ndone_at: \""));

  Json waves = call({{"op", "waves"}, {"epic_id", "E"}});
  EXPECT_EQ(waves["result"], Json::parse(R"({"wave_by_id":{"C":0},"max_wave":0})")) << waves.dump();

  // The stamp's plan event goes to the journal the keeper was started with.
  Json stamped = call({{"op", "argv"},
                       {"verb", "stamp"},
                       {"args", Json::array({"--plan-path", (plans / "b.md").string(), "--session-id", "s-9", "--url",
                                             "https://example.test/pr/9"})}});
  EXPECT_EQ(stamped["result"], Json::parse(R"({"exit":0,"message":"","warnings":[]})")) << stamped.dump();
  EXPECT_NE(read_file(plans / "b.md").find("https://example.test/pr/9"), std::string::npos);
  EXPECT_NE(jiv::event_store::journal_text(events, {"plan_stamped"}).find("plan_stamped"), std::string::npos);
}

// Only the keeper's own user is served: a peer of another uid that reaches
// the socket is closed before any request runs.
TEST_F(PlanDocsKeeper, PeerOfAnotherUidIsRefusedBeforePlanDocsRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The loop below climbs from the socket's directory to the tree's parent. From outside the tree
  // it would never meet that end, and it would loosen directories that do not belong to the test.
  if (!sock.string().starts_with(tree().string() + "/")) GTEST_SKIP() << "the socket lies outside the test tree";
  const fs::path plan = tree() / "peer-plans" / "p.md";
  write_file(plan, "---\ntitle: t\n---\n");
  ASSERT_TRUE(sk::testing::StoreClient::connect(sock));  // the keeper is up
  // Let the other user reach the socket, so that the keeper's own check is what refuses.
  std::vector<std::pair<fs::path, fs::perms>> opened;
  // Execute permission is enough to pass through a directory, and tree() itself is the last one
  // opened. The old modes are kept to be put back afterwards.
  for (fs::path p = sock.parent_path(); p != tree().parent_path(); p = p.parent_path()) {
    opened.emplace_back(p, fs::status(p).permissions());
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  const fs::perms sock_mode = fs::status(sock).permissions();
  fs::permissions(sock, fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
  const std::string frame =
      sk::encode(sk::kRequest, Json{{"id", 1},
                                    {"method", "plan_docs"},
                                    {"params", {{"op", "set_expected"}, {"plan_path", plan.string()}, {"count", 4}}}}
                                   .dump());
  pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped first, as after setuid the process would lack the privilege to change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminator is not copied; the zeroed address already supplies it.
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    // Depending on when the keeper closes, the refused peer sees end of file or a reset. Both make
    // recv return 0 or less and count as refused.
    char b;
    ::_exit(::recv(fd, &b, 1, 0) <= 0 ? 0 : 12);  // closed without a reply
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The modes go back before the first assertion, because a failing ASSERT_TRUE returns at once
  // and would leave the tree open.
  fs::permissions(sock, sock_mode);
  for (const auto& [p, mode] : opened) fs::permissions(p, mode);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop to another uid, 11: no connection, 12: answered";
  // The unchanged plan shows that the request did not run, which a missing reply alone would not
  // prove.
  EXPECT_EQ(read_file(plan), "---\ntitle: t\n---\n");
  // The keeper's own user is still served.
  Json r = call({{"op", "set_expected"}, {"plan_path", plan.string()}, {"count", 4}});
  EXPECT_EQ(r["result"]["status"], "ok") << r.dump();
  // The same operation and count now take effect, so the refusal above was not due to a malformed
  // request.
  EXPECT_EQ(read_file(plan), "---\ntitle: t\nexpected_url_count: 4\n---\n");
}

}  // namespace
