// The parallel lanes' planners end to end through `jiv-agents backlog`: their
// usage lines, a fill that claims its slots, the shadow that claims nothing, a
// fill error, and the hand-over to the front end under another tracker.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/lanes/lanes.h"
#include "claims/store/lease.h"
#include "graph/db/graph_meta.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct BacklogLanes : ::testing::Test {
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake";

  void SetUp() override {
    fs::create_directories(work);
    ASSERT_EQ(run({"/usr/bin/git", "init", "-q", work.string()}).exit_code, 0);
  }
  // Entries in `extra` are written last, so a test can replace a default, such as the tracker
  // backend that is given no value here.
  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.cwd = work;
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  ProcResult backlog(std::vector<std::string> args, const RunOptions& o) const {
    args.insert(args.begin(), {bin("jiv-agents").string(), "backlog"});
    return run(args, o);
  }
  static json node(const std::string& id, const std::string& plan) {
    return {{"id", id},           {"title", "Node " + id}, {"status", "ready"},
            {"type", "task"},     {"project", "proj"},     {"difficulty", "low"},
            {"domain", "d-" + id}, {"plan_path", plan},    {"created_at", time_text::now_rfc3339_ms()},
            {"touched_at", time_text::now_rfc3339_ms()}};
  }
  // Returns the path relative to `work`, which is also the directory the program runs in, so a
  // node's `plan_path` resolves there.
  std::string plan(const std::string& name, const std::vector<std::string>& files) const {
    std::string body = "## Files to modify\n| File | Why |\n|---|---|\n";
    for (const auto& f : files) body += "| " + f + " | x |\n";
    write_file(work / "plans" / name, body);
    return "plans/" + name;
  }
  // Sorted so that comparisons do not depend on listing order. A failed listing also yields an
  // empty vector, but the EXPECT_TRUE has failed the test by then, so it cannot pass for "no slots
  // held".
  static std::vector<std::string> lane_holders() {
    std::vector<std::string> out;
    auto listed = claims::list(claims::lanes::kSlotPrefix, std::nullopt, false);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& r : *listed) out.push_back(r.holder);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BacklogLanes, UsageLines) {
  const std::string fill = "usage: jiv-agents backlog lane-fill [--max N] [-p P] [--mission M] [--claim] [--json]\n";
  const std::string shadow = "usage: jiv-agents backlog schedule-shadow [--max N] [-p P] [--mission M] [--json]\n";
  // Covers a value that is not a number, an unknown flag behind the `admin` spelling, a number too
  // large for 64 bits, and a flag with its value missing.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"lane-fill", "--max", "x"}, fill},
           {{"admin", "lane-fill", "--stray"}, fill},
           {{"lane-fill", "--max", "99999999999999999999"}, fill},
           {{"schedule-shadow", "--max"}, shadow},
       }) {
    auto r = backlog(args, opts());
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

TEST_F(BacklogLanes, AFillClaimsItsSlotsAndTheShadowNothing) {
  // The first two nodes plan the same three files and so collide, while the third touches only `z`
  // and can run beside either.
  graph_test::seed_at(backlog::settings::graph_path(),
                      {node("ab-0001", plan("a.md", {"a", "b", "c"})), node("ab-0002", plan("b.md", {"a", "b", "c"})),
                       node("ab-0003", plan("c.md", {"z"}))});
  auto shadow = backlog({"schedule-shadow", "--max", "3", "-p", "proj", "--claim", "--json"}, opts());
  ASSERT_EQ(shadow.exit_code, 0) << shadow.err;
  json report = json::parse(shadow.out);
  EXPECT_EQ(report["effective_cap"], 2);
  EXPECT_EQ(report["selected"].size(), 2u) << "the shadow compares no selected nodes with each other";
  EXPECT_TRUE(lane_holders().empty()) << "--claim changes nothing for the shadow";

  auto plain = backlog({"lane-fill", "--max", "3", "-p", "proj"}, opts());
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // `rfind(text, 0) == 0` is a prefix test. Without a JSON flag the fill still prints an indented
  // array of lanes, here starting with ab-0001.
  EXPECT_EQ(plain.out.rfind("[\n  {\n    \"slug\": \"node-ab-0001\",\n    \"id\": \"ab-0001\"", 0), 0u) << plain.out;
  EXPECT_TRUE(lane_holders().empty());

  // Also pins the accepted spellings: the `admin` prefix, a signed `+3` and the short `-J`.
  auto r = backlog({"admin", "lane-fill", "--max", "+3", "-p", "proj", "--claim", "-J"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json out = json::parse(r.out);
  std::vector<std::string> ids;
  for (const auto& l : out["lanes"]) ids.push_back(l["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"ab-0001", "ab-0003"}));
  // Comparing the dumped text fixes member order as well as values. Three lanes were asked for and
  // two filled, because ab-0002 collides with ab-0001 and no other candidate remains.
  EXPECT_EQ(out["fill"].dump(), R"({"requested":3,"filled":2,"stop":"no-candidate","excluded":)"
                                R"([{"id":"ab-0002","reason":"high-collision:ab-0001"},)"
                                R"({"id":"ab-0002","reason":"high-collision:ab-0001"}]})");
  EXPECT_EQ(lane_holders(), (std::vector<std::string>{"parallel-lane:ab-0001", "parallel-lane:ab-0003"}));
}

TEST_F(BacklogLanes, AFillErrorAndTheHandOver) {
  // Overwriting the database with plain text makes the graph unreadable: the fill fails with exit
  // code 1, while the shadow still exits 0 and reports the problem in its `note`.
  write_file(backlog::database_path(backlog::settings::graph_path()), "not a store");
  auto r = backlog({"lane-fill"}, opts());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: graph unreadable: ", 0), 0u) << r.err;
  auto shadow = backlog({"schedule-shadow", "--max", "0"}, opts());
  EXPECT_EQ(shadow.exit_code, 0);
  EXPECT_EQ(json::parse(shadow.out)["note"], "ready-unreadable");

  // A usage error is refused before the hand-over; good words go to the front end unchanged.
  for (const char* verb : {"lane-fill", "schedule-shadow"}) {
    auto refused = backlog({verb, "--stray"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
    EXPECT_EQ(refused.exit_code, 2);
    auto handed = backlog({verb, "--max", "2"}, opts({{"JIV_TRACKER_BACKEND", "linear"}}));
    EXPECT_EQ(handed.exit_code, 0) << handed.err;
    EXPECT_EQ(handed.out, std::string("jiv-py (stand-in): backlog ") + verb + "\n");
  }
  std::vector<json> calls;
  std::ifstream in(fake / "calls.jsonl");
  for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
  // Four runs were made under the other tracker, so exactly two logged calls show that the refused
  // ones never reached the front end.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], json({"backlog", "lane-fill", "--max", "2"}));
  EXPECT_EQ(calls[1]["argv"], json({"backlog", "schedule-shadow", "--max", "2"}));
}

}  // namespace
}  // namespace jiv::testing
