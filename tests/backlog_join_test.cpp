// `backlog join` end to end through the built program: its help and width
// probe, a refusal journaled before its line, and one join of a held plan over
// a real graph store, claims store and git worktree, launching through the
// `jiv` stand-in.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Three tasks with separate surfaces in a single wave, so all can run side by side. This is where
// the width probe's answer of 3 comes from.
const std::string kPlan =
    "# Plan\n\n## Execution Strategy\n\n```yaml\ntasks:\n  - id: a\n    surface: [a.cc]\n  - id: b\n    surface: [b.cc]\n"
    "  - id: c\n    surface: [c.cc]\nwaves:\n  - tasks: [a, b, c]\n```\n";

struct BacklogJoin : ::testing::Test {
  fs::path fake = tree() / "fake";
  fs::path wt = tree() / "wt";

  void SetUp() override {
    fs::create_directories(wt);
    // The directory must exist first because git runs inside it. A failure here stops the test
    // before its body.
    ASSERT_EQ(run({"/bin/sh", "-c", "git init -q ."}, RunOptions{{}, "", std::nullopt, wt}).exit_code, 0);
    write_file(wt / "plan.md", kPlan);
    write_file(fake / "answers" / "agents-spawn", "{\"short_id\":\"e2e1\"}\n");
  }

  ProcResult join(std::vector<std::string> words) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", "join"});
    RunOptions o;
    o.env["JIV_BIN"] = fake_bin("jiv").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["JIV_CONFIG"] = std::nullopt;
    o.env["JIV_NO_CANONICAL_CONFIG"] = "1";
    o.env["JIV_FAKE_LOG_ENV"] = "TARGET_BRIEF,JIV_WORKER_BAND";
    o.cwd = tree();
    return run(words, o);
  }

  // Queries without naming a type and filters here, returning just each event's `data`. An
  // unreadable journal gives an empty list, which the size checks then catch.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(paths::AgentsHome::from_env().events_jsonl(),
                                          event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line)["data"]);
    return out;
  }
};

TEST_F(BacklogJoin, HelpAndTheWidthProbe) {
  // Nothing is seeded, yet this exits with 0: help is answered without looking the node up.
  ProcResult help = join({"ab-1", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: jiv backlog join NODE [--workers N] [--model MODEL|-m MODEL]\n", 0), 0u) << help.out;
  ProcResult width = join({"width", (wt / "plan.md").string()});
  EXPECT_EQ(width.exit_code, 0) << width.err;
  EXPECT_EQ(width.out, "3\n");
}

TEST_F(BacklogJoin, ARefusalIsJournaledAndPrinted) {
  ProcResult r = join({"ab-9"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "backlog join: no graph node ab-9\n");
  auto refused = events("join_refused");
  ASSERT_EQ(refused.size(), 1u);
  // Compared as text, so key order counts too. The code and reason repeat the exit code and the
  // printed line without its prefix.
  EXPECT_EQ(refused[0].dump(), R"({"node":"ab-9","code":2,"reason":"no graph node ab-9"})");
}

TEST_F(BacklogJoin, AHeldPlanIsJoined) {
  // The plan path is relative and the plan exists only in `wt`, while the program runs in the tree
  // above. It is found through the worktree recorded in the claim below.
  graph_test::seed_at(backlog::settings::graph_path(),
                      {Json{{"id", "ab-12"}, {"title", "t"}, {"status", "in_progress"}, {"plan_path", "plan.md"}}});
  claims::AcquireOpts o;
  o.ttl_ms = 3'600'000;
  o.identity = claims::Identity{};
  // The test's own process stays alive during the join, so the claim has a living holder.
  o.pid = static_cast<std::int32_t>(::getpid());
  o.metadata = Json{{"worktree", wt.string()}};
  ASSERT_TRUE(claims::acquire("node:ab-12", "holder", o).acquired());
  ProcResult r = join({"ab-12"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json report = Json::parse(r.out);
  // The plan is three wide but two workers are launched. Their names carry the title, the id
  // without "ab-" and a running number.
  EXPECT_EQ(report["spawned"], Json::array({"jn-t-12-1", "jn-t-12-2"})) << "p2, medium: two workers";
  EXPECT_TRUE(fs::exists(wt / ".jiv/join-briefs/ab-12.md"));
  auto dispatched = events("join_dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0]["requested"], 2);
  std::size_t spawns = 0;
  for (const auto& line : [&] {
         std::vector<Json> v;
         std::string text = read_file(fake / "calls.jsonl");
         for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
           end = text.find('\n', at);
           // A last line without a newline ends at the text's end. For "{}\n{}" the ends are 2 and
           // 5, then `at` becomes 6 and the loop stops; a final newline yields no empty line to
           // parse.
           if (end == std::string::npos) end = text.size();
           v.push_back(Json::parse(text.substr(at, end - at)));
         }
         return v;
       }())
    if (line["argv"][1] == "spawn") {
      ++spawns;
      // The band is recorded as an empty string for each launch.
      EXPECT_EQ(line["env"]["JIV_WORKER_BAND"], "");
    }
  EXPECT_EQ(spawns, 2u);
}

}  // namespace
}  // namespace jiv::testing
