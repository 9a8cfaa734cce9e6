/*
 * Checks how census rows become session costs, mostly with made-up process tables passed straight
 * to attribute, bucket_of and top_by_rss. Invented pids start above what the kernel assigns, so
 * their footprints are predictably unread and the expected JSON can be written out exactly. The
 * footprint test is the exception: it uses the test process itself and a live child, and compares
 * against the kernel's own status figures. Several expectations compare dumped text, which makes
 * key order part of what is checked.
 */
#include "session/session_cost/attribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "session/session_cost/testing/cost_fixtures.h"

using jiv::json_text::Json;
using jiv::session_cost::PhaseRow;
using jiv::session_cost::SessionRoot;
namespace sc = jiv::session_cost;
namespace fx = jiv::session_cost::testing;

namespace {

// Above the largest pid Linux hands out: no such process, so no footprint to read.
constexpr std::uint32_t P = 5'000'000;

// Fills SessionRoot by position: session id, harness, pids, name, node. The name is derived from
// the id, so "s1" is reported as "s1-name".
SessionRoot attr_root(const std::string& id, std::vector<std::uint32_t> pids,
                      std::optional<std::string> node = std::nullopt) {
  return {id, "codex", std::move(pids), id + "-name", std::move(node)};
}

// Returns a reference into a, which must outlive it. A missing id records a test failure and
// yields a shared null value, since a reference has to refer to something.
const Json& session_named(const sc::Attribution& a, const std::string& id) {
  for (const auto& s : a.sessions)
    if (s["session_id"] == id) return s;
  static const Json none;
  ADD_FAILURE() << "no session " << id;
  return none;
}

// Matches the key at the start of a line; stoull then skips the padding and stops at the unit.
// Returns 0 when the key is absent, as a kernel without that line would give.
std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

}  // namespace

// Three levels of one tree are summed for s1: 2048 + 1024 + 512 = 3584 KiB, or 3.5 MiB, and 10.5 +
// 50 + 50 = 110.5 percent. The unrelated row belongs to no root and must not show up in either
// sum.
TEST(Attribution, ASessionObjectSumsItsTreeAndAGoneRootIsUnresolved) {
  const std::vector<jiv::census::ProcRow> census = {
      fx::proc(P + 100, 1, "codex --yolo", 2048, 10.5),
      fx::proc(P + 101, P + 100, "bash -c make", 1024, 50.0),
      fx::proc(P + 102, P + 101, "make -j4", 512, 50.0),
      fx::proc(P + 201, P + 200, "orphaned child", 4096, 1.0),
      fx::proc(P + 900, 1, "unrelated", 8192, 3.0),
  };
  const std::vector<SessionRoot> roots = {
      attr_root("s1", {P + 100}, "n1"),
      attr_root("s2", {P + 200}),
      attr_root("s3", {P + 300}, "n3"),
  };
  // No phases and no test pids are given, so the stages stay null.
  auto a = sc::attribute(census, roots, {}, {});
  ASSERT_EQ(a.sessions.size(), 2u);
  // All three pids are invented, hence a footprint of zero with three unread. Of the two 50
  // percent rows the later, "make -j4", is the top command.
  const Json want_s1 = Json::parse(R"({"session_id":"s1","name":"s1-name","harness":"codex","node":"n1",
      "stage":null,"procs":3,"rss_mb":3.5,"cpu_pct":110.5,"top_command":"make -j4","footprint_mb":0.0,
      "footprint_unread":3})");
  // Comparing the dumps also pins the order of the keys, which comparing values might not.
  EXPECT_EQ(a.sessions[0].dump(), want_s1.dump());
  // A root gone from the table is still priced through the rows that name it.
  EXPECT_EQ(session_named(a, "s2")["procs"], 1);
  // No row is s3's root or names it as parent, so it moves to the unresolved list and keeps its
  // node.
  const Json want_unresolved = Json::parse(
      R"([{"session_id":"s3","node":"n3","stage":null,"reason":"root pid not in process table"}])");
  EXPECT_EQ(Json(a.unresolved).dump(), want_unresolved.dump());
}

TEST(Attribution, TheStageIsATestRunThenTheLastOpenPhase) {
  const std::vector<jiv::census::ProcRow> census = {
      fx::proc(P + 100, 1), fx::proc(P + 101, P + 100),  // s-test
      fx::proc(P + 200, 1),                              // s-phase
      fx::proc(P + 300, 1),                              // s-nonode
      fx::proc(P + 400, 1),                              // s-idle
      fx::proc(P + 500, 1),                              // s-rootpid
  };
  const std::vector<SessionRoot> roots = {
      attr_root("s-test", {P + 100}, "own"),   attr_root("s-phase", {P + 200}, "own"),
      attr_root("s-nonode", {P + 300}, "own"), attr_root("s-idle", {P + 400}, "own"),
      attr_root("s-rootpid", {P + 500, P + 501}, "own"),
  };
  // s-phase has two open phases, of which the later must win; "other" matches no root and must
  // have no effect.
  const std::vector<PhaseRow> phases = {
      {"s-test", "n-exec", "execute"},   {"s-phase", "n-exec", "execute"}, {"s-phase", "n-review", "review"},
      {"s-nonode", std::nullopt, "think"}, {"other", "n-x", "ship"},      {"s-rootpid", "n-r", "review"},
  };
  // 101 is a child of s-test's root; 501 is a root pid of s-rootpid that is not running.
  auto a = sc::attribute(census, roots, phases, {P + 101, P + 501});
  struct Want {
    const char* session;
    Json stage, node;
  };
  // s-test and s-rootpid have open phases too, yet the test run wins and they keep their own node.
  // s-nonode shows a phase without a node clearing the root's, and s-idle shows the root's node
  // surviving when there is no phase.
  const Want wants[] = {
      {"s-test", "test", "own"},        {"s-phase", "review", "n-review"}, {"s-nonode", "think", nullptr},
      {"s-idle", nullptr, "own"},       {"s-rootpid", "test", "own"},
  };
  for (const auto& w : wants) {
    const Json& s = session_named(a, w.session);
    EXPECT_EQ(s["stage"], w.stage) << w.session;
    EXPECT_EQ(s["node"], w.node) << w.session;
  }
}

TEST(Attribution, TheBusiestCommandTakesTheLaterOfEqualShares) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the first tree 50 is not less than 50, so the later row takes over. In the second, a
  // comparison with NaN is false, so the NaN row displaces the 80 percent one.
  const std::vector<jiv::census::ProcRow> census = {
      fx::proc(P + 100, 1, "first", 1, 50.0), fx::proc(P + 101, P + 100, "second  --twice", 1, 50.0),
      fx::proc(P + 102, P + 100, "smaller", 1, 20.0),
      fx::proc(P + 200, 1, "busy", 1, 80.0), fx::proc(P + 201, P + 200, "not a number", 1, nan),
  };
  auto a = sc::attribute(census, {attr_root("a", {P + 100}), attr_root("b", {P + 200})}, {}, {});
  // The double space must survive: the top command is the raw census line, not words joined again.
  EXPECT_EQ(session_named(a, "a")["top_command"], "second  --twice");
  EXPECT_EQ(session_named(a, "b")["top_command"], "not a number");
  // A share that is not a number makes the sum one too, written as null.
  EXPECT_TRUE(session_named(a, "b")["cpu_pct"].is_null());
}

TEST(Attribution, BucketsOfCommandLines) {
  struct Case {
    const char* line;
    std::optional<std::string> bucket;
  };
  // Near misses stand beside the matches. The hash after the test program's name has 16 lowercase
  // hex digits; the uppercase one and the 15-digit one are refused. "python3.12a" and "python3."
  // are not interpreter names, and "-m pip install pytest" runs pip, so the word pytest further on
  // does not count.
  const Case cases[] = {
      {"/usr/local/bin/cargo build --release", "cargo"},
      {"cargo", "cargo"},
      {"/usr/bin/rustc --crate-name app src/main.rs", "cargo"},
      {"/repo/target/debug/build/app-1234/build-script-build", "cargo"},
      {"/repo/target/debug/deps/app-0123456789abcdef --nocapture", "cargo"},
      {"/repo/target/release/deps/app_two-0123456789abcdef", "cargo"},
      {"/repo/target/debug/deps/app-0123456789ABCDEF", std::nullopt},
      {"/repo/target/debug/deps/app-0123456789abcde", std::nullopt},
      {"/usr/bin/pytest -q", "pytest"},
      {"py.test tests", "pytest"},
      {"python3.12 -m pytest -q", "pytest"},
      {"/usr/bin/python -m pytest", "pytest"},
      {"python3 -mpytest", "pytest"},
      {"python3.12a -m pytest", std::nullopt},
      {"python3. -m pytest", std::nullopt},
      {"python script.py", std::nullopt},
      {"python3 -m pip install pytest", std::nullopt},
      {"node server.js", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::bucket_of(c.line), c.bucket) << c.line;
}

// The cargo bucket joins two rows, 1024 + 3072 = 4096 KiB and 5 + 60 = 65 percent. The bash row
// falls in no bucket, though it still counts in the session's totals.
TEST(Attribution, BucketsAreSummedInNameOrderAndLeftOutWhenEmpty) {
  const std::vector<jiv::census::ProcRow> census = {
      fx::proc(P + 100, 1, "bash", 1024, 1.0),
      fx::proc(P + 101, P + 100, "python3 -m pytest -x", 2048, 30.0),
      fx::proc(P + 102, P + 100, "cargo test", 1024, 5.0),
      fx::proc(P + 103, P + 102, "rustc --edition 2021", 3072, 60.0),
      fx::proc(P + 200, 1, "bash", 1024, 1.0),
  };
  auto a = sc::attribute(census, {attr_root("busy", {P + 100}), attr_root("quiet", {P + 200})}, {}, {});
  const Json want = Json::parse(R"({"cargo":{"procs":2,"rss_mb":4.0,"cpu_pct":65.0},
      "pytest":{"procs":1,"rss_mb":2.0,"cpu_pct":30.0}})");
  EXPECT_EQ(session_named(a, "busy")["buckets"].dump(), want.dump());
  // The key is absent altogether, not null or an empty object.
  EXPECT_FALSE(session_named(a, "quiet").contains("buckets"));
}

TEST(Attribution, TopRssOrdersBySizeThenPidAndKeepsTen) {
  // Equal sizes in the pid order 30, 10, 20, so the result can come out as 10, 20, 30 only through
  // the pid tie-break. The empty command must give an empty name.
  std::vector<jiv::census::ProcRow> three = {fx::proc(30, 1, "/usr/bin/a x", 2048), fx::proc(10, 1, "b", 2048),
                                             fx::proc(20, 1, "", 2048)};
  auto top = sc::top_by_rss(three, {{10, "s1"}}, 10);
  const Json want = Json::parse(R"([
      {"name":"b","pid":10,"rss_mb":2.0,"cpu_pct":0.0,"session_id":"s1"},
      {"name":"","pid":20,"rss_mb":2.0,"cpu_pct":0.0,"session_id":null},
      {"name":"a","pid":30,"rss_mb":2.0,"cpu_pct":0.0,"session_id":null}])");
  EXPECT_EQ(Json(top).dump(), want.dump());

  // One size below the limit of ten and one above it. Memory grows with the pid, so for 12 rows
  // the list runs from P + 12 down to P + 3, and for 5 rows from P + 5 down to P + 1.
  for (std::size_t n : {5u, 12u}) {
    std::vector<jiv::census::ProcRow> census;
    for (std::uint32_t i = 1; i <= n; ++i) census.push_back(fx::proc(P + i, 1, "p", i * 100));
    auto a = sc::attribute(census, {}, {}, {});
    EXPECT_TRUE(a.sessions.empty());
    EXPECT_TRUE(a.unresolved.empty());
    ASSERT_EQ(a.top_rss.size(), std::min<std::size_t>(n, 10)) << n;
    EXPECT_EQ(a.top_rss.front()["pid"], P + n);
    EXPECT_EQ(a.top_rss.back()["pid"], P + n - std::min<std::size_t>(n, 10) + 1);
  }
}

TEST(Attribution, TheFootprintOfRunningProcessesAndTheUnreadOnes) {
  fx::Sleeper child;
  const auto me = static_cast<std::uint32_t>(::getpid());
  // Two processes that exist and one that does not, all under the same root: the readable ones
  // give a positive footprint and the third is counted as unread.
  const std::vector<jiv::census::ProcRow> census = {
      fx::proc(me, 1, "test"), fx::proc(child.pid(), me, "sleep 300"), fx::proc(P + 7, me, "gone")};
  auto a = sc::attribute(census, {attr_root("s", {me})}, {}, {});
  const Json& s = session_named(a, "s");
  EXPECT_EQ(s["footprint_unread"], 1);
  EXPECT_GT(s["footprint_mb"].get<double>(), 0.0);
  // A proportional share never exceeds what the process holds in memory and
  // swap (read a moment later, so with room for the heap to have grown).
  auto mine = sc::footprint_bytes(me);
  ASSERT_TRUE(mine);
  EXPECT_GT(*mine, 0u);
  // The status figures are in KiB, hence the 1024; the allowance on top is 64 MiB.
  EXPECT_LE(*mine, (status_kib("VmRSS:") + status_kib("VmSwap:")) * 1024 + (64u << 20));
  EXPECT_FALSE(sc::footprint_bytes(P + 7));
}
