#include "routing/route_slot/route_slot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "routing/route_gather/route_gather.h"

namespace jiv::route_slot {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(RouteSlotJournal, RefusesPayloadsWithoutPathOrEvent) {
  auto a = run_route_slot_journal(Json{{"op", "journal"}, {"event", Json::object()}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "route-slot journal: payload carries no path\n");
  auto b = run_route_slot_journal(Json{{"path", "x"}, {"event", "text"}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "route-slot journal: payload carries no event object\n");
  EXPECT_FALSE(run_route_slot_journal(Json::array()));
}

TEST(RouteSlotJournal, AppendsTheEventWithTsAndKindLast) {
  const fs::path path = t::tree() / "deep/dir/events.jsonl";
  ASSERT_TRUE(run_route_slot_journal(Json{{"path", path.string()}, {"event", Json{{"name", "n"}, {"verb", "v"}}}}));
  ASSERT_TRUE(run_route_slot_journal(Json{{"path", path.string()}, {"event", Json{{"name", "m"}}}}));
  std::istringstream lines(t::read_file(path));
  std::string line;
  std::vector<Json> read;
  while (std::getline(lines, line)) read.push_back(Json::parse(line));
  ASSERT_EQ(read.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = read[0].begin(); it != read[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "verb", "ts", "kind"}));
  EXPECT_EQ(read[0]["kind"], "spawn_defaults_applied");
  EXPECT_EQ(read[1]["name"], "m");
}

TEST(RouteSlotJournal, AFileWhereTheJournalShouldBeIsAnErrorNotACrash) {
  fs::create_directories(t::tree() / "events.jsonl");
  EXPECT_FALSE(append_line(t::tree() / "events.jsonl", "{}"));
}

TEST(RouteSlotJournal, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kWriters = 16, kLines = 40;
  const fs::path path = t::tree() / "events.jsonl";
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Lines far longer than a pipe buffer, so a write split into pieces would show.
      const std::string pad(6000 + w * 97, static_cast<char>('a' + w));
      bool ok = true;
      for (int i = 0; i < kLines; ++i)
        ok = ok &&
             run_route_slot_journal(Json{{"path", path.string()}, {"event", Json{{"w", w}, {"i", i}, {"pad", pad}}}})
                 .has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(t::read_file(path));
  std::string line;
  std::vector<int> seen(kWriters, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    std::string error;
    auto v = json_text::parse(line, &error);
    ASSERT_TRUE(v) << "line " << count << " is torn: " << error;
    const int w = (*v)["w"].get<int>();
    EXPECT_EQ((*v)["pad"].get<std::string>(), std::string(6000 + w * 97, static_cast<char>('a' + w)));
    ++seen[w];
    ++count;
  }
  EXPECT_EQ(count, kWriters * kLines);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[w], kLines);
}

TEST(RouteSlot, TakesTheFirstLaneTheHarnessConstraintAdmits) {
  Json filled =
      Json{{"rung_base", "agents.profiles.review"},
           {"lanes_raw", Json::parse(R"([{"harness":"codex","model":"o3"},{"harness":"claude","model":"opus"}])")},
           {"constrain_harness", "claude"}};
  Json a = resolve_slot_payload(filled);
  EXPECT_EQ(a["candidate"]["lane_rung"], "agents.profiles.review.lanes[1]");
  EXPECT_EQ(a["candidate"]["lane_index"], 1);
  EXPECT_EQ(a["candidate"]["lane_fields"]["model"], "opus");
  EXPECT_EQ(a["chain"][0].get<std::string>().rfind("slot skip lanes[0]", 0), 0u);
  filled["constrain_harness"] = "gemini";
  a = resolve_slot_payload(filled);
  EXPECT_TRUE(a["candidate"].is_null());
  EXPECT_FALSE(a["exhausted_payload"].is_null());
  filled["lanes_raw"] = nullptr;
  a = resolve_slot_payload(filled);
  EXPECT_TRUE(a["candidate"].is_null());
  EXPECT_TRUE(a["exhausted_payload"].is_null());
}

TEST(RouteGather, PolicyReadsTheRoutingTable) {
  EXPECT_EQ(route_gather::policy(t::tree()), Json::parse(R"({"enforce_inventory":false,"operator_access":"unknown"})"));
  t::write_file(t::tree() / "proj/config.toml", "[routing]\nenforce_inventory = true\noperator_access = \"  Full \"\n");
  t::EnvScope env({{"JIV_CONFIG", (t::tree() / "proj/config.toml").string()}});
  EXPECT_EQ(route_gather::policy(t::tree() / "proj"),
            Json::parse(R"({"enforce_inventory":true,"operator_access":"full"})"));
}

}  // namespace
}  // namespace jiv::route_slot
