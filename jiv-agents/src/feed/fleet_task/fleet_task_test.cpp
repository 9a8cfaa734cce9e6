/*
 * Checks the fold that turns journal rows into open tasks, the filing and closing built on it, and
 * the two functions that pick out ids to close. The fold and the pickers get literal text or
 * vectors and touch no file. The filing tests work on a journal under t::tree() and read their
 * effect back through open_tasks and the raw rows. Their steps build on the rows left by earlier
 * steps, so the order inside such a test matters.
 */
#include "feed/fleet_task/fleet_task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"

namespace jiv::fleet_task {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The text mixes rows that count with rows the fold has to pass over: a blank line, a line that
// holds the word fleet_task but is no JSON, a filing whose id is the number 7, and a close for an
// id never filed. The ft-b row ends in \r\n and must still parse.
TEST(FleetTaskFold, FilingsMinusClosesInFilingOrder) {
  const std::string text =
      R"({"ts":"2026-01-01T00:00:00Z","type":"fleet_task_closed","source":"daemon","data":{"task_id":"ft-b"}})" "\n"
      R"({"ts":"2026-01-01T00:00:01Z","type":"fleet_task","source":"daemon","data":{"task_id":"ft-a","lane":"l","key":"k","cwd":"/w","text":"one"}})" "\n"
      "  \n"
      "not json but fleet_task\n"
      R"({"ts":"2026-01-01T00:00:02Z","type":"fleet_task","data":{"task_id":"ft-b","lane":"l","key":"k2","cwd":"/w","text":"two","run":"r","node":"n-1"}})" "\r\n"
      R"({"ts":"2026-01-01T00:00:03Z","type":"fleet_task","data":{"task_id":"ft-a","lane":"other","text":"a second filing of ft-a"}})" "\n"
      R"({"ts":"2026-01-01T00:00:04Z","type":"fleet_task","data":{"task_id":7,"lane":"l"}})" "\n"
      R"({"ts":"2026-01-01T00:00:05Z","type":"fleet_task","data":{"task_id":"ft-c","lane":"l","key":"k3","cwd":"/w"}})" "\n"
      R"({"ts":"2026-01-01T00:00:06Z","type":"fleet_task_closed","data":{"task_id":"ft-c","reason":"done"}})" "\n"
      R"({"ts":"2026-01-01T00:00:07Z","type":"fleet_task_closed","data":{"task_id":"ft-unknown"}})" "\n";
  const auto open = fold_open_tasks(text);
  // Five filings go in. The second ft-a and the numeric id add nothing and ft-c is closed after
  // its filing, which leaves ft-a and ft-b.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], (Task{"ft-a", "l", "k", "/w", "one", "", "", "2026-01-01T00:00:01Z"})) << "the first filing wins";
  EXPECT_EQ(open[1], (Task{"ft-b", "l", "k2", "/w", "two", "r", "n-1", "2026-01-01T00:00:02Z"}))
      << "a close before the filing does not stop it";
}

// One journal goes through a whole life: filed, refused as already open, filed for a second
// directory, closed in the first, then filed there again.
TEST(FleetTaskFile, OncePerLaneKeyAndCwdUntilClosed) {
  const fs::path journal = t::tree() / "questions.jsonl";
  auto first = file_once(journal, "jiv/burn-watch", "burning worker on n-1", "/w", "text", std::string("cmd"),
                         std::string("n-1"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<Filed>(*first));
  const std::string id = std::get<Filed>(*first).task_id;
  EXPECT_TRUE(std::regex_match(id, std::regex("ft-[0-9a-f]{8}"))) << id;

  // Text, run and node all differ from the first call, yet the task counts as the same one,
  // because only lane, key and cwd decide that.
  auto again = file_once(journal, "jiv/burn-watch", "burning worker on n-1", "/w", "other text", std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<AlreadyOpen>(*again));
  EXPECT_EQ(std::get<AlreadyOpen>(*again).task_id, id);
  auto elsewhere = file_once(journal, "jiv/burn-watch", "burning worker on n-1", "/w2", "t", std::nullopt, std::nullopt);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(std::holds_alternative<Filed>(*elsewhere)) << "another cwd is another task";

  auto open = open_tasks(journal);
  ASSERT_TRUE(open) << open.error();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].run, "cmd");
  EXPECT_EQ((*open)[0].node, "n-1");
  // The second task was filed with no run, which reads back as an empty string.
  EXPECT_EQ((*open)[1].run, "");

  // The same lane and key are also open in /w2; the close must leave that task alone.
  ASSERT_TRUE(close(journal, "jiv/burn-watch", "burning worker on n-1", "/w", "progress", "jiv/burn-watch"));
  open = open_tasks(journal);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].cwd, "/w2");
  ASSERT_TRUE(close(journal, "jiv/burn-watch", "nothing open", "/w", "x", "y")) << "nothing to close is success";

  // Task has no member for the reason or the closer, so the fold cannot show them. The raw row is
  // searched instead, which also pins the order of its members.
  const std::string rows = event_store::journal_text(journal, {"fleet_task", "fleet_task_closed"});
  EXPECT_NE(rows.find(R"("type":"fleet_task_closed","source":"daemon","data":{"task_id":")" + id +
                      R"(","reason":"progress","closed_by":"jiv/burn-watch"}})"),
            std::string::npos)
      << rows;
  auto refiled = file_once(journal, "jiv/burn-watch", "burning worker on n-1", "/w", "text", std::nullopt, std::nullopt);
  ASSERT_TRUE(refiled);
  EXPECT_TRUE(std::holds_alternative<Filed>(*refiled)) << "a closed task can be filed again";
}

TEST(FleetTaskFile, AnUnreadableJournalIsAnError) {
  const fs::path journal = t::tree() / "questions.jsonl";
  // A directory at the journal's path makes the read fail. A journal that does not exist yet is
  // different: the test above files into one and succeeds.
  fs::create_directories(journal);
  auto filed = file_once(journal, "l", "k", "/w", "t", std::nullopt, std::nullopt);
  EXPECT_FALSE(filed);
  EXPECT_FALSE(close(journal, "l", "k", "/w", "r", "c"));
}

// Only a task whose node is done or superseded is closed by its node.
TEST(FleetTaskSweep, NodeClosedTasksAreThoseOnADoneOrSupersededNode) {
  const std::vector<Task> open = {
      Task{"ft-1", "", "", "", "", "", "n-done", ""},   Task{"ft-2", "", "", "", "", "", "", ""},
      Task{"ft-3", "", "", "", "", "", "n-sup", ""},    Task{"ft-4", "", "", "", "", "", "n-open", ""},
      Task{"ft-5", "", "", "", "", "", "n-unknown", ""},
  };
  // The entry for the empty name is a trap: ft-2 has no node, and a plain lookup of its empty node
  // would find "done" and close it. The node of ft-5 has no entry at all and must not count as
  // finished.
  const std::map<std::string, std::string> statuses = {
      {"n-done", "done"}, {"n-sup", "superseded"}, {"n-open", "in_progress"}, {"", "done"}};
  EXPECT_EQ(node_closed_task_ids(open, statuses), (std::vector<std::string>{"ft-1", "ft-3"}));
}

TEST(FleetTaskSweep, LegacyQuestionsAreOpenMachineNotices) {
  auto asked = [](const std::string& id, const std::string& q) {
    return nlohmann::ordered_json{{"type", "operator_question"}, {"data", {{"question_id", id}, {"question", q}}}}
        .dump();
  };
  auto closed = [](const std::string& id) {
    return nlohmann::ordered_json{{"type", "operator_question_closed"}, {"data", {{"question_id", id}}}}.dump();
  };
  // Four of the ten ids must drop out: q-space has a blank before its tag, q-heal is closed later,
  // q-plain is an ordinary question and q-pr lacks the # after PR. The second q-reap row carries
  // plain text, so q-reap stays only if its first filing decides. The blanks around the q-stale
  // row must not hide it.
  const std::string text = asked("q-reap", "[reap-hold: w1] held") + "\r\n" +
                           asked("q-space", " [reap-hold: w2] held") + "\n" + asked("q-heal", "heal: PR 12 red") +
                           "\n" + closed("q-heal") + "\n" + "{operator_question not json\n" +
                           asked("q-nudge", "pr-nudge: PR #7 quiet") + "\n" +
                           asked("q-reap", "a later filing of the same id is not read") + "\n" +
                           asked("q-plain", "Which database?") + "\n" + asked("q-lead", "[lead-escalation: t] x") +
                           "\n  " + asked("q-stale", "[watchdog-stale: w] x") + "  \n" +
                           asked("q-friction", "[watchdog-friction: w] x") + "\n" +
                           asked("q-unfinished", "[watchdog-unfinished-work: w] x") + "\n" +
                           asked("q-pr", "pr-nudge: PR 7 without its hash") + "\n";
  EXPECT_EQ(legacy_question_ids(text), (std::vector<std::string>{"q-reap", "q-nudge", "q-lead", "q-stale",
                                                                 "q-friction", "q-unfinished"}));
}

}  // namespace
}  // namespace jiv::fleet_task
