/*
 * Feeds literal journal rows and ledger texts to `fold` and compares the need items that come
 * back, then checks `order_need_items` by itself on hand-made items. Most cases build a journal
 * with `lines`, fold it with a cut-off of 0 and a fires floor of 2, and read the result through
 * `kinds_and_keys` or field by field. Since `fold` returns its items already ordered, the indexes
 * used in the checks depend on the ordering rules as much as on the folding. The rows are raw
 * strings, so wrong types, cut-off lines and odd stamps reach the parser exactly as written.
 */
#include "needs/inbox/fold.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "needs/inbox/listing.h"

namespace jiv::needs {
namespace {

// Ends every row with a line feed, the last one too, so a row cut off inside its JSON still stays
// on a line of its own.
std::string lines(std::initializer_list<const char*> rows) {
  std::string out;
  for (const char* r : rows) out += std::string(r) + "\n";
  return out;
}

std::string json_of(const NeedItem& item) { return json_text::compact_dumps(item.to_json()); }

// Reduces items to `kind:session_id`, enough to check both selection and order. The `session_id`
// field holds the question id for a question and the recipient for mail, as in
// `operator_question:q-7` and `mail_question:b`.
std::vector<std::string> kinds_and_keys(const std::vector<NeedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.kind + ":" + i.session_id);
  return out;
}

// The ledger in its object shape, with the list under `entries`. The name expected for `s1` is
// `feat-x`, the last part of the worktree path, and not the node `n-9`.
constexpr const char* kLedger =
    R"({"entries":[{"session_id":"s1","graph_node_id":"n-9","title":"T","worktree":"/w/feat-x"}]})";

TEST(NeedsFold, OpenQuestionAndBudgetStopWithTheLedgerFacts) {
  // Four rows give two items: the close of `q-2` stands before its question, both in the file and
  // by its stamp, and still removes it.
  const std::string journal = lines({
      R"({"ts":"2025-03-01T08:00:00Z","type":"operator_question_closed","data":{"question_id":"q-2"}})",
      R"({"ts":"2025-03-01T08:30:00Z","type":"operator_question","data":{"question_id":"q-2","question":"Old?"}})",
      R"({"ts":"2025-03-01T10:00:00.5+01:00","type":"operator_question","data":{"question_id":"q-1","question":"Ship it?","node":"n-1"}})",
      R"({"ts":"2025-03-01T09:15:00Z","type":"termination","data":{"session_id":"s1","reason":"Budget"}})",
  });
  auto items = fold(journal, kLedger, 0, 2);
  ASSERT_EQ(items.size(), 2u);
  // The question leads because of its kind, not its time. Its `ts` comes back as written, with
  // fraction and offset, its name falls back to the node, and a title that is not known is written
  // as null.
  EXPECT_EQ(json_of(items[0]),
            R"({"kind":"operator_question","session_id":"q-1","node":"n-1","name":"n-1","title":null,)"
            R"("ts":"2025-03-01T10:00:00.5+01:00","evidence":"Ship it?","live":false})");
  EXPECT_EQ(json_of(items[1]),
            R"({"kind":"budget_stop","session_id":"s1","node":"n-9","name":"feat-x","title":"T",)"
            R"("ts":"2025-03-01T09:15:00Z","evidence":"loop stopped: Budget","live":false})");
  // The listing shows a single item as kind, name and evidence, and leaves out the node and the
  // title.
  EXPECT_EQ(listing_text({items[1]}), "budget_stop feat-x - loop stopped: Budget\n");
}

TEST(NeedsFold, WedgedReviewCountsFromTheFiresFloor) {
  const std::string journal = lines({
      R"({"ts":"2025-03-01T09:00:00Z","type":"loop_check","data":{"session_id":"s2","decision":"block",)"
      R"("intent":"promise","ci":"SUCCESS","pr_state":"OPEN","reviewed":false,"fires":2}})",
  });
  // With an empty ledger the item is still made, only without node and name. The floor is
  // inclusive: 2 fires reach a floor of 2 but not one of 3.
  auto items = fold(journal, "", 0, 2);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "review_wedged");
  EXPECT_EQ(items[0].evidence, "green PR wedged on review (2 checks)");
  EXPECT_FALSE(items[0].node);
  EXPECT_FALSE(items[0].name);
  EXPECT_TRUE(fold(journal, "", 0, 3).empty());
}

TEST(NeedsFold, WedgeNeedsEveryCondition) {
  // Has no `reviewed` field at all, and the first case expects a wedge from it, so an absent flag
  // counts as not reviewed.
  const std::string base = R"("decision":"block","intent":"promise","ci":"SUCCESS","pr_state":"OPEN","fires":5)";
  struct Case {
    // The members that follow `session_id` inside the data object, without the closing braces,
    // which the loop adds.
    std::string data;
    std::uint64_t floor;
    bool wedged;
  };
  // Each refused case departs from the base in one condition. A missing `fires` counts as 0, which
  // meets a floor of 0 but not of 1. Both -3 and 3.0 miss a floor of 1 as well: 3.0 would be large
  // enough, so a number written as a float is not taken as a count.
  const Case cases[] = {
      {base, 2, true},
      {base + R"(,"reviewed":true)", 2, false},
      {base + R"(,"reviewed":"no")", 2, true},  // a reviewed flag of the wrong type is absent
      {R"("decision":"allow","intent":"promise","ci":"SUCCESS","pr_state":"OPEN","fires":5)", 2, false},
      {R"("decision":"block","intent":"promise","ci":"FAILURE","pr_state":"OPEN","fires":5)", 2, false},
      {R"("decision":"block","intent":"promise","ci":"SUCCESS","pr_state":"MERGED","fires":5)", 2, false},
      {R"("decision":"block","intent":"work","ci":"SUCCESS","pr_state":"OPEN","fires":5)", 2, false},
      {R"("decision":"block","intent":"promise","ci":"SUCCESS","pr_state":"OPEN")", 1, false},
      {R"("decision":"block","intent":"promise","ci":"SUCCESS","pr_state":"OPEN")", 0, true},
      {R"("decision":"block","intent":"promise","ci":"SUCCESS","pr_state":"OPEN","fires":-3)", 1, false},
      {R"("decision":"block","intent":"promise","ci":"SUCCESS","pr_state":"OPEN","fires":3.0)", 1, false},
  };
  for (const auto& c : cases) {
    const std::string row = R"({"ts":"2025-03-01T09:00:00Z","type":"loop_check","data":{"session_id":"s",)" +
                            c.data + "}}\n";
    // One row can give one item at most, so the size alone tells wedged from not wedged. The
    // message names the data and the floor, as several cases share the same data.
    EXPECT_EQ(fold(row, "", 0, c.floor).size(), c.wedged ? 1u : 0u) << c.data << " floor " << c.floor;
  }
}

TEST(NeedsFold, MailEscalationsSplitIntoQuestionsAndDeliveryMisses) {
  // The reason picks the kind: `reachable-miss` makes a delivery miss, while `asked` and a missing
  // reason both make a mail question.
  const std::string journal = lines({
      R"({"ts":"2025-03-01T09:00:00Z","type":"mail_escalation","data":{"recipient":"b","reason":"reachable-miss","sender":"a","summary":"hi"}})",
      R"({"ts":"2025-03-01T09:01:00Z","type":"mail_escalation","data":{"recipient":"b","reason":"asked","sender":"a","summary":"why"}})",
      R"({"ts":"2025-03-01T09:02:00Z","type":"mail_escalation","data":{"recipient":"c"}})",
  });
  auto items = fold(journal, "", 0, 2);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, "mail_delivery_miss");
  EXPECT_EQ(items[0].session_id, "b");
  EXPECT_EQ(items[0].name, "b");
  EXPECT_EQ(items[0].evidence, "reachable-miss: a -> b: hi");
  EXPECT_EQ(items[1].kind, "mail_question");
  EXPECT_EQ(items[1].evidence, "asked: a -> b: why");
  EXPECT_EQ(items[2].kind, "mail_question");
  // The evidence is built as reason, colon, sender, arrow, recipient, colon, summary. With only
  // the recipient `c` given, the other parts are empty and the separators remain, hence the two
  // spaces before the arrow.
  EXPECT_EQ(items[2].evidence, ":  -> c: ");
}

TEST(NeedsFold, ALineThatIsNotJsonIsSkippedAlone) {
  // The second row breaks off inside its data object and the third is blank. Neither may stop the
  // rows after it from being read.
  const std::string journal = lines({
      R"({"ts":"2025-03-01T09:00:00Z","type":"mail_escalation","data":{"recipient":"b","reason":"r"}})",
      R"({"ts":"2025-03-01T09:00:00Z","type":"mail_escalation","data":{"recipient":)",
      "   ",
      R"({"ts":"2025-03-01T09:05:00Z","type":"operator_question","data":{"question_id":"q-7","ask":"Go?"}})",
  });
  auto items = fold(journal, "", 0, 2);
  // The question comes first although its stamp is five minutes later than the mail's, since
  // questions go before all other kinds.
  EXPECT_EQ(kinds_and_keys(items), (std::vector<std::string>{"operator_question:q-7", "mail_question:b"}));
  // The ledger only adds facts to items found in the journal; by itself it yields none.
  EXPECT_TRUE(fold("", kLedger, 0, 2).empty());
}

TEST(NeedsFold, ClosedQuestionsStayClosedWhereverTheCloseStands) {
  // A close holds for the id, not for the rows before it: `q-1` is asked again after its close and
  // stays closed. The close of `q-3` names its type under `kind` and its id at the top level, and
  // counts just the same.
  const std::string journal = lines({
      R"({"ts":"2025-03-01T09:00:00Z","type":"operator_question","data":{"question_id":"q-1","ask":"A?"}})",
      R"({"ts":"2025-03-01T09:01:00Z","type":"operator_question_closed","data":{"question_id":"q-1"}})",
      R"({"ts":"2025-03-01T09:02:00Z","type":"operator_question","data":{"question_id":"q-1","ask":"A again?"}})",
      R"({"ts":"2025-03-01T09:03:00Z","kind":"operator_question_closed","question_id":"q-3"})",
      R"({"ts":"2025-03-01T09:04:00Z","type":"operator_question","data":{"question_id":"q-3","ask":"C?"}})",
  });
  EXPECT_TRUE(fold(journal, "", 0, 2).empty());
}

TEST(NeedsFold, TheCutOffSparesQuestionsAndUndatedRows) {
  const std::string journal = lines({
      R"({"ts":"2020-01-01T00:00:00Z","type":"operator_question","data":{"question_id":"q-old","ask":"Old?"}})",
      R"({"ts":"2020-01-01T00:00:00Z","type":"mail_escalation","data":{"recipient":"old"}})",
      R"({"ts":"2020-01-01T00:00:00Z","type":"termination","data":{"session_id":"s-old","reason":"Budget"}})",
      R"({"ts":"soon","type":"mail_escalation","data":{"recipient":"undated"}})",
      R"({"ts":"2025-03-01T10:00:00.123+01:00","type":"mail_escalation","data":{"recipient":"fraction"}})",
      R"({"ts":"2025-03-01T09:59:59.9Z","type":"mail_escalation","data":{"recipient":"just-before"}})",
  });
  // 2025-03-01T10:00:00Z: the fraction and offset read as the first 19 characters.
  auto items = fold(journal, "", 1740823200, 2);
  // `fraction` reads as 10:00:00, equal to the cut-off, and is kept; applying its offset would
  // make it 09:00:00Z and drop it. `just-before` reads as 09:59:59, one second short. The stamp
  // `soon` gives no time to compare, so its row is kept, and as text it sorts after the stamps
  // that begin with a digit.
  EXPECT_EQ(kinds_and_keys(items), (std::vector<std::string>{"operator_question:q-old", "mail_question:fraction",
                                                             "mail_question:undated"}));
}

TEST(NeedsFold, TheNewestRowOfAKeyWinsAndTheLaterLineWinsASecond) {
  // For `b` the 09:00 row wins although the 08:00 row stands later. For `q` the stamps 10:00:00
  // and 10:00:00.7 count as the same second, so the later line wins, and the undated row loses to
  // both in spite of standing last.
  const std::string journal = lines({
      R"({"ts":"2025-03-01T09:00:00Z","type":"mail_escalation","data":{"recipient":"b","summary":"late stamp"}})",
      R"({"ts":"2025-03-01T08:00:00Z","type":"mail_escalation","data":{"recipient":"b","summary":"older"}})",
      R"({"ts":"2025-03-01T10:00:00Z","type":"operator_question","data":{"question_id":"q","ask":"first"}})",
      R"({"ts":"2025-03-01T10:00:00.7Z","type":"operator_question","data":{"question_id":"q","ask":"second"}})",
      R"({"type":"operator_question","data":{"question_id":"q","ask":"undated"}})",
  });
  auto items = fold(journal, "", 0, 2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].evidence, "second");
  EXPECT_EQ(items[0].ts, "2025-03-01T10:00:00.7Z");
  EXPECT_EQ(items[1].evidence, ":  -> b: late stamp");
}

TEST(NeedsFold, TheNewerOfTerminationAndLoopCheckDecides) {
  // A check that is a wedge by itself, with 4 fires against the floor of 2, so that any case
  // without one is due to the stop row.
  const std::string wedged =
      R"({"ts":"2025-03-01T09:00:00Z","type":"loop_check","data":{"session_id":"s","decision":"block",)"
      R"("intent":"promise","ci":"SUCCESS","pr_state":"OPEN","fires":4}})";
  // Writes the stop as `loop_terminated`, where other tests use `termination`; both types are read
  // as the end of a loop.
  auto stop = [](const char* ts, const char* reason) {
    return std::string(R"({"ts":")") + ts + R"(","type":"loop_terminated","data":{"session_id":"s","reason":")" +
           reason + "\"}}";
  };
  struct Case {
    std::string journal;
    std::vector<std::string> want;
  };
  // A session gives one item at most, decided by its newest row. `NoProgress` counts as a budget
  // stop just as `Budget` does. `DonePRGreen` makes no item, yet being newer it also silences the
  // wedge before it.
  const Case cases[] = {
      {wedged + "\n" + stop("2025-03-01T09:10:00Z", "Budget") + "\n", {"budget_stop:s"}},
      {wedged + "\n" + stop("2025-03-01T09:10:00Z", "NoProgress") + "\n", {"budget_stop:s"}},
      {wedged + "\n" + stop("2025-03-01T09:10:00Z", "DonePRGreen") + "\n", {}},
      {stop("2025-03-01T08:00:00Z", "Budget") + "\n" + wedged + "\n", {"review_wedged:s"}},
      // Same second: the later line is the newer row.
      {stop("2025-03-01T09:00:00Z", "Budget") + "\n" + wedged + "\n", {"review_wedged:s"}},
      {wedged + "\n" + stop("2025-03-01T09:00:00Z", "Budget") + "\n", {"budget_stop:s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds_and_keys(fold(c.journal, "", 0, 2)), c.want) << c.journal;
}

TEST(NeedsFold, FieldsReadUnderDataFirstAndAtTheTopLevelOtherwise) {
  const std::string journal = lines({
      // `ask` under data has the wrong type, so the top-level ask is never read.
      R"({"ts":"2025-03-01T09:00:00Z","type":"operator_question","ask":"top","data":{"question_id":"q-1","ask":7,"question":"data question","cwd":"/r/proj"}})",
      R"({"ts":"2025-03-01T09:01:00Z","type":"operator_question","question_id":"q-2","node":"n-2","cwd":"/r/proj"})",
      R"({"ts":"2025-03-01T09:02:00Z","type":7,"kind":"operator_question","data":{"question_id":"q-3"}})",
  });
  // The three questions come back newest first, so `items[0]` is the last row of the journal and
  // `items[2]` the first.
  auto items = fold(journal, "", 0, 2);
  ASSERT_EQ(items.size(), 3u);
  // The `type` of this row is a number, so the row is recognised by its `kind`. It has neither
  // `ask` nor `question`, which leaves the evidence empty rather than dropping the item.
  EXPECT_EQ(items[0].session_id, "q-3");
  EXPECT_EQ(items[0].evidence, "");
  EXPECT_FALSE(items[0].name);
  EXPECT_EQ(items[1].session_id, "q-2");
  EXPECT_EQ(items[1].name, "n-2");  // the node is the name even when a cwd is given
  EXPECT_EQ(items[2].evidence, "data question");
  // Without a node the name is the last part of the `cwd`, here `proj` from `/r/proj`, and the
  // node itself stays absent.
  EXPECT_EQ(items[2].name, "proj");
  EXPECT_FALSE(items[2].node);
}

TEST(NeedsFold, LedgerEntriesMatchBySessionIdOrSessionsInEitherShape) {
  const std::string journal = lines({
      R"({"ts":"2025-03-01T09:00:00Z","type":"termination","data":{"session_id":"s1","reason":"Budget"}})",
      R"({"ts":"2025-03-01T09:01:00Z","type":"termination","data":{"session_id":"s2","reason":"Budget"}})",
      R"({"ts":"2025-03-01T09:02:00Z","type":"termination","data":{"session_id":"s3","reason":"Budget"}})",
  });
  // A bare array this time. Two entries fit `s1`, the first through its `sessions` list and the
  // second through its `session_id`; the expected node `n-1` shows that the first match in the
  // file wins.
  const char* ledger =
      R"([{"sessions":["x","s1"],"graph_node_id":"n-1","root_path":"/r/one"},)"
      R"({"session_id":"s1","graph_node_id":"n-other"},)"
      R"({"session_id":"s2","graph_node_id":"n-2","worktree":"/w/two/","root_path":"/r/two"},)"
      R"({"session_id":"s3","graph_node_id":"n-3"}])";
  auto items = fold(journal, ledger, 0, 2);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].node, "n-1");
  // The name is taken from the worktree, else from the root path, else from the node id: `one` has
  // no worktree, and `n-3` has no path at all.
  EXPECT_EQ(items[0].name, "one");
  EXPECT_FALSE(items[0].title);
  EXPECT_EQ(items[1].node, "n-2");
  EXPECT_EQ(items[1].name, "");  // a worktree ending in "/" names nothing
  EXPECT_EQ(items[2].name, "n-3");
  // An empty text, a text that is not JSON and an `entries` that is no list each count as a ledger
  // without entries, so the session items carry no node, name or title.
  for (const char* bad : {"", "not json", R"({"entries":3})"})
    for (const auto& item : fold(journal, bad, 0, 2)) {
      EXPECT_FALSE(item.node);
      EXPECT_FALSE(item.name);
      EXPECT_FALSE(item.title);
    }
}

// Sets only the three fields that the order compares; the rest keep their defaults.
NeedItem item(const char* kind, const char* id, const char* ts) {
  NeedItem i;
  i.kind = kind;
  i.session_id = id;
  i.ts = ts;
  return i;
}

TEST(NeedsOrder, QuestionsFirstNewestFirstThenTheRestOldestFirstOnEveryRun) {
  // Holds a tie for every level of the order: equal stamps among the questions, two `b` items
  // alike in stamp and id that differ only in kind, and empty stamps in both groups.
  const std::vector<NeedItem> input = {
      item("operator_question", "q-a", "2025-03-01T09:00:00Z"),
      item("budget_stop", "s-b", "2025-03-01T09:00:00Z"),
      item("operator_question", "q-b", "2025-03-01T09:00:00Z"),
      item("mail_question", "b", "2025-03-01T08:00:00Z"),
      item("mail_delivery_miss", "b", "2025-03-01T08:00:00Z"),
      item("operator_question", "q-c", "2025-03-01T10:00:00Z"),
      item("review_wedged", "s-a", "2025-03-01T09:00:00Z"),
      item("operator_question", "q-d", ""),
      item("stale_claims", "claims", ""),
      item("mail_question", "a", "2025-03-01T11:00:00Z"),
  };
  // At 09:00 `q-b` precedes `q-a`, as question ids descend, while `s-a` precedes `s-b`, as the
  // other ids ascend. An empty stamp is the lowest text, so it puts `q-d` last among the questions
  // but `stale_claims` first among the rest.
  const std::vector<std::string> want = {
      "operator_question:q-c",  "operator_question:q-b", "operator_question:q-a",
      "operator_question:q-d",  "stale_claims:claims",   "mail_delivery_miss:b",
      "mail_question:b",        "review_wedged:s-a",     "budget_stop:s-b",
      "mail_question:a",
  };
  // A fixed seed repeats the same sequence of random numbers. Fifty shuffles of one input must all
  // end in the same list, which holds only if no two items compare as equal.
  std::mt19937 rng(7);
  for (int run = 0; run < 50; ++run) {
    auto items = input;
    std::shuffle(items.begin(), items.end(), rng);
    order_need_items(items);
    EXPECT_EQ(kinds_and_keys(items), want) << "run " << run;
  }
}

}  // namespace
}  // namespace jiv::needs
