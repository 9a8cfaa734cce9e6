/*
 * Drives the command through its stream overload and compares exit code, stdout and stderr, with
 * the graph and the transcripts placed where the command will look for them. The tests go from
 * usage errors to name rows out of a seeded graph, then to pairs, once beside a graph that cannot
 * be read and once over transcripts of known age. Where the whole output is spelled out, key order
 * and compact form are pinned too. The last test calls pair_state directly for its boundary
 * values.
 */
#include "attribution/node_route_verb/node_route_verb.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::node_route_verb {
namespace {

using json_text::Json;
using testing::tree;
using testing::write_file;

struct Answer {
  int code;
  std::string out, err;
};

Answer run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = run_node_route(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(NodeRouteVerb, UsageErrorsPrintNothingOnStdout) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string needs = "jiv-agents: node-route needs --names or --pairs\n";
  // A bad flag refuses the whole call even after a valid --names, flags match only in their exact
  // case, and a last flag without a list is reported under its own name.
  const std::vector<Case> cases = {
      {{}, needs},
      {{"--names", " , ,,"}, needs},
      {{"--json"}, needs},
      {{"-J", "--pairs", ","}, needs},
      {{"--names", "a", "--frob"}, "jiv-agents: node-route takes only --names/--pairs/--json (got: --frob)\n"},
      {{"--names", "a", "--NAMES", "b"}, "jiv-agents: node-route takes only --names/--pairs/--json (got: --NAMES)\n"},
      {{"--names"}, "jiv-agents: node-route --names needs a comma-separated list\n"},
      {{"--names", "a", "--pairs"}, "jiv-agents: node-route --pairs needs a comma-separated list\n"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    EXPECT_EQ(got.code, 2) << c.err;
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "") << c.err;
  }
}

TEST(NodeRouteVerb, NameRowsInOrderFromTheGraph) {
  graph_test::seed({
      *json_text::parse(R"({"id":"nd-1f3e","status":"done"})"),
      *json_text::parse(R"({"id":"ab-2222","status":"ready"})"),
  });
  // A fatal assertion inside the seed helper ends only the helper, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  // Both --names lists feed one answer, and the repeated first name keeps its one key in first
  // place. Node nd-1f3e is done, so its name may retire; ab-2222 is ready, so its work is open;
  // "plain" leads to no node.
  auto got = run({"--names", "codex-nd-1f3e-1, codex-ab-2222-1", "--json", "--names", "plain,codex-nd-1f3e-1"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "{\"codex-nd-1f3e-1\":{\"state\":\"retire-eligible\",\"node\":\"nd-1f3e\",\"basis\":\"via name\"},"
            "\"codex-ab-2222-1\":{\"state\":\"open\",\"node\":\"ab-2222\",\"reason\":\"ab-2222 ready\"},"
            "\"plain\":{\"state\":\"unresolved\"}}\n");
}

TEST(NodeRouteVerb, AnUnreadableGraphStillAnswersPairs) {
  // Plain text in place of the database makes the graph read fail. That must cost only the names
  // their answer: pairs are still judged and the exit code stays 0.
  write_file(graph_test::graph(), "this is not a database, only text long enough to be read as a header......");
  auto got = run({"--names", "a", "--pairs", "claude-no-colon,claude:nobody"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "{\"a\":{\"state\":\"graph-unreadable\"},"
            "\"claude-no-colon\":{\"state\":\"unresolved\",\"reason\":\"not harness:sid\"},"
            "\"claude:nobody\":{\"state\":\"unresolved\"}}\n");
}

TEST(NodeRouteVerb, PairsQuietPastTheGrace) {
  // Claude's store under the test's HOME; the transcripts' ages are their modification times.
  const std::string quiet = "0a0a0a0a-0000-4000-8000-000000000001";
  const std::string live = "0a0a0a0a-0000-4000-8000-000000000002";
  auto project = tree() / "home/.claude/projects/-w";
  auto line = [](const std::string& stamp) {
    return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"},\"timestamp\":\"" + stamp +
           "\"}\n";
  };
  // The stamp inside each transcript points the same way as the file's modification time: old for
  // the quiet one, current for the live one.
  write_file(project / (quiet + ".jsonl"), line("2020-01-01T00:00:00Z"));
  write_file(project / (live + ".jsonl"), line(time_text::now_rfc3339_like()));
  auto at = [](long long secs_ago) {
    long long t = static_cast<long long>(std::time(nullptr)) - secs_ago;
    // utimensat takes a pair, access time and then modification time; both get the same moment.
    return std::array<struct timespec, 2>{{{t, 0}, {t, 0}}};
  };
  // 100000 seconds are nearly 28 hours, which has to exceed the configured grace for this test to
  // hold. The live file keeps the time of its writing.
  auto quiet_times = at(100000);
  ASSERT_EQ(::utimensat(AT_FDCWD, (project / (quiet + ".jsonl")).c_str(), quiet_times.data(), 0), 0);
  auto got = run({"--pairs", "claude:" + quiet + ",claude:" + live});
  ASSERT_EQ(got.code, 0) << got.err;
  auto answer = json_text::parse(got.out);
  ASSERT_TRUE(answer) << got.out;
  EXPECT_EQ((*answer)["claude:" + quiet]["state"], "quiet") << got.out;
  EXPECT_EQ((*answer)["claude:" + live]["state"], "live") << got.out;
}

TEST(NodeRouteVerb, PairStateAtTheGrace) {
  EXPECT_EQ(pair_state(std::nullopt, 60), "unresolved");
  EXPECT_EQ(pair_state(60, 60), "live");
  EXPECT_EQ(pair_state(61, 60), "quiet");
  // A negative age means a time ahead of the clock, and it stays live even under a grace of zero.
  EXPECT_EQ(pair_state(-5, 0), "live");
}

}  // namespace
}  // namespace jiv::node_route_verb
