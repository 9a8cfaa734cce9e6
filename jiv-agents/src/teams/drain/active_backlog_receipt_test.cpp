// The receipt line of the active-backlog drain.
#include "teams/drain/active_backlog_receipt.h"

#include <gtest/gtest.h>

namespace jiv::active_backlog_receipt {
namespace {

active_backlog::ResolvedTarget target(std::string project) {
  active_backlog::ResolvedTarget t;
  t.project = std::move(project);
  t.cwd = "/a";
  t.interval_seconds = 300;
  t.failure_limit = 3;
  t.scope = "Alpha";
  t.rung = 2;
  t.mission = "ep-1";
  t.members = {"ep-1", "ep-2"};
  return t;
}

TEST(ActiveBacklogReceipt, TheLineInItsKeyOrder) {
  active_backlog::DrainResolve none;
  none.skip_reason = "drain_disabled";
  EXPECT_EQ(receipt_line(none), R"({"targets":[],"missions":0,"skip_reason":"drain_disabled"})");

  active_backlog::DrainResolve one;
  one.targets.push_back(target("Alpha"));
  one.missions = 3;
  EXPECT_EQ(receipt_line(one),
            R"({"targets":[{"project":"Alpha","cwd":"/a","interval_seconds":300,"failure_limit":3,"mission":"ep-1",)"
            R"("scope":"Alpha","rung":2,"leadless":false,"members":["ep-1","ep-2"],"max_concurrent":1}],)"
            R"("missions":3,"skip_reason":null})");
}

// A name that is not UTF-8 (a project directory's bytes) still gives a line of
// valid JSON, the bad byte shown as U+FFFD.
TEST(ActiveBacklogReceipt, ANameThatIsNotUtf8StillGivesALine) {
  active_backlog::DrainResolve bad;
  bad.targets.push_back(target("Al\xffpha"));
  bad.missions = 1;
  const std::string line = receipt_line(bad);
  EXPECT_EQ(line.rfind("{\"targets\":[{\"project\":\"Al\xEF\xBF\xBDpha\",\"cwd\":\"/a\"", 0), 0u) << line;
}

}  // namespace
}  // namespace jiv::active_backlog_receipt
