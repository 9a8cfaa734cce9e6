/*
 * Feeds small JSON sources through event_rows and compares the whole result as text, so that
 * order, folding and details are checked in one expectation. Times are short tokens such as "t3",
 * which works because times are compared as text and never parsed. Ledger lines are checked
 * separately, from one entry each.
 */
#include "history/agents_history/events.h"

#include <gtest/gtest.h>

#include "history/agents_history/testing/records.h"

namespace jiv::agents_history::render {
namespace {

using agents_history::testing::doc;
using agents_history::testing::doc_rows;
using agents_history::testing::no_records;

// Takes each source as JSON array text; receipts and ledger are set to empty lists, as the rows
// under test do not come from them.
Sources with(std::string_view events, std::string_view registry = "[]", std::string_view graph = "[]") {
  Sources s;
  s.events = doc_rows(events);
  s.registry = doc_rows(registry);
  s.receipts = std::vector<Receipt>{};
  s.graph = doc_rows(graph);
  s.ledger = std::vector<Json>{};
  return s;
}

// One line per row as time|kind|detail, with "-" for a missing time, which keeps it distinct from
// any time the cases use.
std::string show(const std::vector<DisplayEvent>& list) {
  std::string out;
  for (const auto& e : list) out += e.time.value_or("-") + "|" + e.kind + "|" + e.detail + "\n";
  return out;
}

TEST(HistoryEvents, WhichEventsBelongAndWhatTheyShow) {
  // The t5 event is left out because its own session "A" outranks the "B" inside `data`. At t4 the
  // blank `session_id` gives way to `harness_session_id`, matched ignoring case. The trailing
  // space in the t3 type makes it unknown, as does "other" at t8.
  const auto s = with(R"([
    {"type":"agent_spawned","ts":"t5","session_id":"A","data":{"session_id":"B","name":"n"}},
    {"type":"agent_spawned","ts":"t4","session_id":"  ","harness_session_id":"b","data":{"substrate":"pane"}},
    {"type":"agent_spawned ","ts":"t3","session_id":"B"},
    {"type":"agent_spawned","ts":"t2","data":{"session_id":"B","name":"ann","substrate":"tmux","spawned_by":"0123456789abcdef"}},
    {"type":"agent_spawned","ts":"t2b","data":{"session_id":"B","spawned_by":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}},
    {"type":"agent_row_reaped","data":{"session_id":"B"}},
    {"type":"agent_send_started","ts":"t6","data":{"session_id":"B"}},
    {"type":"agent_resume_failed","ts":"t7","data":{"session_id":"B"}},
    {"type":"other","ts":"t8","data":{"session_id":"B"}},
    "not an object"])");
  // The untimed reap comes first, and "t2b" follows "t2" by text order. Nine two-byte characters
  // in `spawned_by` are cut to eight characters, not eight bytes.
  EXPECT_EQ(show(event_rows(s, "B")),
            "-|reap|\n"
            "t2|spawn|ann (substrate tmux); spawned by 01234567\n"
            "t2b|spawn|; spawned by \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n"
            "t4|spawn| (substrate pane)\n"
            "t6|send|\n"
            "t7|resume failed|\n");
}

TEST(HistoryEvents, AdoptionAndGraphEndsJoinAndRepeatsFold) {
  // Both registry rows match the session, but only the first is used, so t0 never shows. The
  // graph's "reap-sweep" end collides with the journal's reap at t3, and the end at t6 has no
  // `ended_by`.
  const auto s = with(R"([{"type":"agent_row_reaped","ts":"t3","data":{"session_id":"s"}},
                          {"type":"agent_spawned","ts":"t3","data":{"session_id":"s"}}])",
                      R"([{"harness_session_id":"S","origin":"adopted","created_at":"t1","adopted_by_session":"feedface12345"},
                          {"harness_session_id":"s","origin":"adopted","created_at":"t0"}])",
                      R"([{"id":"n","sessions":[{"session_id":"s","ended_at":"t3","ended_by":"reap-sweep"},
                                                {"session_id":"s","ended_at":"t4","ended_by":"Auto-Reaper"},
                                                {"session_id":"s","ended_at":"t5","ended_by":"operator"},
                                                {"session_id":"s","ended_at":"t6"}]}])");
  // The t3 reap has an empty detail because the journal's row was collected before the graph's and
  // is the one kept. Reap and spawn share t3 but differ in kind, so both stay, in alphabetical
  // order.
  EXPECT_EQ(show(event_rows(s, "s")),
            "t1|adopt|adopted by feedface\n"
            "t3|reap|\n"
            "t3|spawn|\n"
            "t4|reap|Auto-Reaper\n"
            "t5|removed|operator\n");
  // The origin value is compared with case, unlike the session id, so "Adopted" yields no row.
  for (const char* origin : {"Adopted", "spawned"}) {
    const auto other = with("[]", std::string(R"([{"harness_session_id":"s","origin":")") + origin + R"(","created_at":"t1"}])");
    EXPECT_TRUE(event_rows(other, "s").empty()) << origin;
  }
  // An adoption without `created_at` has no time to show and is left out.
  EXPECT_TRUE(event_rows(with("[]", R"([{"harness_session_id":"s","origin":"adopted"}])"), "s").empty());
}

TEST(HistoryEvents, LedgerLines) {
  // The cases cover a quoted and a null `pr_number`, a blank `graph_node_id` giving way to `node`,
  // `completed` winning over `completed_at`, and an array, which has no members and so prints
  // "unknown" throughout.
  struct Case {
    std::string_view entry, line;
  } cases[] = {
      {R"({"graph_node_id":"ab-1","pr_number":42,"status":"done"})", "ledger:     ab-1 #42 done"},
      {R"({"graph_node_id":"ab-1","pr_number":"42"})", "ledger:     ab-1 #\"42\" unknown"},
      {R"({"pr_number":null})", "ledger:     unknown #null unknown"},
      {R"({"graph_node_id":" ","node":"ab-1234","pr_url":"https://github.com/o/r/pull/7"})", "ledger:     ab-1234 #7 unknown"},
      {R"({"node":"n","completed":"2025-01-02","completed_at":"x","root_path":"/w/x"})",
       "ledger:     n #unknown unknown (2025-01-02) [worktree /w/x]"},
      {R"({"node":"n","completed_at":"c","plan_path":"p.md","root_path":"/r"})",
       "ledger:     n #unknown unknown (c) [plan p.md] [worktree /r]"},
      {R"([1,2])", "ledger:     unknown #unknown unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_line(doc(c.entry)), c.line) << c.entry;
}

}  // namespace
}  // namespace jiv::agents_history::render
