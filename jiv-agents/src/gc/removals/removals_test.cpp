#include "gc/removals/removals.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/events/events.h"
#include "registry/receipt/receipt.h"

namespace jiv::removals {
namespace {

namespace fs = std::filesystem;

receipt::ReapReceipt receipt_of(std::string name, std::string sid, std::string at) {
  receipt::ReapReceipt r;
  r.row_name = std::move(name);
  r.short_id = sid.substr(0, 8);
  r.harness = "claude";
  r.harness_session_id = std::move(sid);
  r.cwd = "/w";
  r.created_at = "2026-01-01T00:00:00Z";
  r.reaped_at = std::move(at);
  r.resume = "claude --resume x";
  r.removed_by = "gc-sweep";
  r.removal_trigger = "unattended";
  r.assignment = json_text::Json{{"node", "n-1"}};
  return r;
}

void journal_removal(const fs::path& home, const std::string& name, const std::string& sid, const std::string& why) {
  events::EventEmitter em(home / "events.jsonl", "daemon");
  auto r = em.emit("agent_removed",
                   json_text::Json{{"name", name}, {"harness", "claude"}, {"harness_session_id", sid}, {"reason", why}});
  ASSERT_TRUE(r) << r.error().message();
}

TEST(Removals, ReceiptsThenJournaledRemovalsOncePerSession) {
  const fs::path home = paths::AgentsHome::from_env().path();
  ASSERT_TRUE(receipt::write_reap_receipt(home, receipt_of("b", "bbbb0000-1111", "2026-01-02T00:00:00Z")));
  ASSERT_TRUE(receipt::write_reap_receipt(home, receipt_of("a", "aaaa0000-1111", "2026-01-03T00:00:00Z")));
  testing::write_file(home / "reap-receipts" / "claude-broken.json", "{not a receipt");
  journal_removal(home, "a", "aaaa0000-1111", "operator asked");
  journal_removal(home, "c", "cccc0000-1111", "done");
  journal_removal(home, "c", "cccc0000-1111", "again");

  auto got = read(home);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "a");  // file-name order of the receipts
  EXPECT_EQ(got[0].cause, "operator asked");
  ASSERT_TRUE(got[0].receipt);
  EXPECT_EQ(got[0].receipt->filename(), receipt::receipt_file_name("claude", "aaaa0000-1111"));
  EXPECT_EQ(got[0].node, "n-1");
  EXPECT_EQ(got[0].short_id, "aaaa0000");
  EXPECT_EQ(got[1].name, "b");
  EXPECT_FALSE(got[1].cause);
  EXPECT_EQ(got[2].name, "c");
  EXPECT_EQ(got[2].cause, "done");
  EXPECT_FALSE(got[2].receipt);
  EXPECT_FALSE(got[2].reaped_at.empty());
  EXPECT_EQ(got[2].cause_at, got[2].reaped_at);
}

TEST(Removals, NothingRecordedGivesNothing) {
  EXPECT_TRUE(read(paths::AgentsHome::from_env().path()).empty());
  EXPECT_TRUE(read(testing::tree() / "no-such-home").empty());
}

TEST(GraphPath, UnderTheHomesParentOrTheHomeItself) {
  const fs::path home = testing::tree() / "state" / "agents";
  EXPECT_EQ(gc_sweep::graph_path(home), state_layout::place(testing::tree() / "state", "graph.json"));
  EXPECT_EQ(gc_sweep::graph_path("agents"), state_layout::place("agents", "graph.json"));
}

}  // namespace
}  // namespace jiv::removals
