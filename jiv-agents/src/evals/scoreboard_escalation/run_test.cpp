// The escalation scoreboard command over a machine's journals, ledger and graph.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/testkit/test_env.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::scoreboard_escalation {
namespace {

namespace fs = std::filesystem;

// The test process's working directory moved into `dir` for one scope.
class InDir {
 public:
  // The old directory is saved in the initializer, before the body moves away from it. The target
  // is created first because current_path throws on a directory that does not exist.
  explicit InDir(const fs::path& dir) : before_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~InDir() { fs::current_path(before_); }
  // A copy would put the directory back a second time, at the end of its own scope, so copying is
  // ruled out.
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  fs::path before_;
};

// The agents home's parent, where the command reads the base journal, ledger and graph.
fs::path base_dir() { return fs::path(std::getenv("JIV_AGENTS_HOME")).parent_path(); }

// The time is written in UTC with a "Z", so it names the same instant whatever zone the test runs
// in. The 20 characters and their terminator fit the 32-byte buffer.
std::string hours_ago(int hours) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(hours));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Ran {
  int code;
  std::string out, err;
};

// String streams stand in for the process's output, so a test can compare both channels exactly.
Ran run_view(std::int64_t since_days, bool json) {
  std::ostringstream out, err;
  const int code = run_escalation_view(since_days, json, out, err);
  return {code, out.str(), err.str()};
}

TEST(EscalationCommand, AWindowUnderOneDayIsRefusedBeforeAnythingIsRead) {
  for (std::int64_t days : {0, -5}) {
    const Ran r = run_view(days, false);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "evals-macro: --since-days must be at least 1\n");
    EXPECT_EQ(r.out, "");
  }
  // Checks that the refusal came before the graph was opened and left no store behind.
  EXPECT_FALSE(fs::exists(base_dir() / "graph.db"));
}

TEST(EscalationCommand, AnEmptyMachineHasNoData) {
  testing::EnvScope zone{{{"TZ", std::string("UTC")}}};
  // The command looks for the project's journal in `.jiv` under the working directory, so moving
  // there decides which project it sees.
  InDir project(testing::tree() / "project");
  const Ran text = run_view(28, false);
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "jiv-agents scoreboard-escalation (last 28d)\n\n  no node outcomes in window.\n");
  const Ran json = run_view(28, true);
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"state\":\"no_data\",\"since_days\":28,\"nodes\":0}\n");
}

TEST(EscalationCommand, JournalsLedgerAndGraphCombineIntoTheView) {
  testing::EnvScope zone{{{"TZ", std::string("UTC")}}};
  const fs::path project = testing::tree() / "project";
  const fs::path base = base_dir();
  // One shared timestamp makes the escalations of n1 in the two journals tie, so only the reading
  // order can decide between "opus" and "sonnet".
  const std::string at = hours_ago(30);
  auto escalation = [&](const char* node, const char* model) {
    return R"({"ts":")" + at + R"(","type":"delegated","data":{"node_id":")" + node +
           R"(","handoff_kind":"capability_escalation","model":")" + model + "\"}}\n";
  };
  // the project's journal is read first: on equal times its escalation names the model
  testing::write_file(project / ".jiv/events.jsonl", escalation("n1", "opus") + "{not json\n" + escalation("n2", "opus"));
  testing::write_file(base / "events.jsonl", escalation("n1", "sonnet"));
  // n3 has no escalation and is the one node that stayed. Its cost is the string "0.5", which the
  // expected row shows being read as an amount. The "haiku" of n1 must give way to the model its
  // escalation names.
  testing::write_file(base / "ledger.json",
                      R"({"entries":[{"type":"execution","graph_node_id":"n1","completed":")" + hours_ago(20) +
                          R"(","cost_usd":1.25,"model":"haiku"},{"type":"execution","graph_node_id":"n3","completed":")" +
                          hours_ago(20) + R"(","cost_usd":"0.5","model":"haiku"}]})");
  Json n1 = Json::object();
  n1["id"] = "n1";
  n1["title"] = "node n1";
  n1["status"] = "done";
  n1["merge_status"] = "merged";
  // Created 50 hours ago and merged 20 hours ago gives the 30.0 hours expected below.
  n1["created_at"] = hours_ago(50);
  n1["merged_at"] = hours_ago(20);
  graph_test::seed_at(base / "graph.db", {n1});

  InDir in(project);
  const Ran r = run_view(7, true);
  ASSERT_EQ(r.code, 0) << r.err;
  const Json v = *json_text::parse(r.out);
  EXPECT_EQ(v.at("nodes"), 3);
  EXPECT_EQ(v.at("escalated_nodes"), 2);
  const Json& rows = v.at("rows");
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(json_text::compact_dumps(rows[0], false),
            R"({"model":"haiku","escalated":false,"nodes":1,"merged":0,"open":1,"merge_rate_pct":0,)"
            R"("median_hours_to_merge":null,"median_spend_usd":0.5,"spend_usd":0.5})");
  // n1 cost 1.25 and n2 has no execution, so the spends are 0 and 1.25: the median is the lower of
  // the two, 0.0, and the total 1.25. One merge in two nodes is 50 percent.
  EXPECT_EQ(json_text::compact_dumps(rows[1], false),
            R"({"model":"opus","escalated":true,"nodes":2,"merged":1,"open":1,"merge_rate_pct":50,)"
            R"("median_hours_to_merge":30.0,"median_spend_usd":0.0,"spend_usd":1.25})");

  // the text is the view's text, byte for byte
  const Ran text = run_view(7, false);
  ASSERT_EQ(text.code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.out.rfind("jiv-agents scoreboard-escalation (last 7d)\n\n  nodes in window: 3 (escalated 2, stayed 1)\n", 0), 0u)
      << text.out;

  // a ledger whose entries are no array gives no executions
  testing::write_file(base / "ledger.json", R"({"entries":{"type":"execution"}})");
  // Without executions n3 disappears, while n1 and n2 remain through their escalations.
  const Json bare = *json_text::parse(run_view(7, true).out);
  EXPECT_EQ(bare.at("nodes"), 2);
}

TEST(EscalationCommand, AnUnreadableGraphIsTheOnlyFailure) {
  const fs::path base = base_dir();
  testing::write_file(base / "ledger.json", R"({"entries":[]})");
  // These bytes are no database. Opening and querying report with the same prefix, so the test
  // holds whichever step fails.
  testing::write_file(base / "graph.db", std::string(4096, 'x'));
  InDir in(testing::tree() / "project");
  const Ran r = run_view(28, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("jiv-agents: graph store unreadable: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
}  // namespace jiv::scoreboard_escalation
