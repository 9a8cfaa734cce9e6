/*
 * Checks how reconcile brings a lane's open tasks in one directory in line with its latest report,
 * and the fleet-task door that takes such a report as one JSON request. The reconcile tests use a
 * journal under t::tree(), the door tests the one that belongs to the agents home of the
 * environment. Results are read back through fleet_rows, which gives the written rows in file
 * order, and open_ids, which gives what the fold leaves open. The door is called in-process for
 * its refusals and answers, and as the real binary for the race between several callers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/testkit/test_env.h"
#include "feed/fleet_task/door.h"
#include "feed/fleet_task/fleet_task.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "os/file_lock/file_lock.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::fleet_task {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// The door is given no journal path, so its tests have to work out from the environment where it
// will write.
fs::path env_journal() { return provider_cap::questions_path(paths::AgentsHome::from_env().path()); }

// Parsing into ordered_json keeps the members in the order they were written, which the row test
// below compares.
std::vector<Json> fleet_rows(const fs::path& journal) {
  std::vector<Json> rows;
  std::istringstream in(event_store::journal_text(journal, {"fleet_task", "fleet_task_closed"}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(Json::parse(line));
  return rows;
}

// EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
// that returns one. After a read error the test is marked failed and the list is empty.
std::vector<std::string> open_ids(const fs::path& journal) {
  auto open = open_tasks(journal);
  EXPECT_TRUE(open) << open.error();
  std::vector<std::string> ids;
  if (open)
    for (const auto& task : *open) ids.push_back(task.task_id);
  return ids;
}

TEST(FleetTaskPick, TheLanesTasksInOneDirectoryAndTheBoardObjects) {
  const std::vector<Task> open = {
      Task{"ft-1", "heal", "k1", "/w", "a", "", "", "t1"},
      Task{"ft-2", "heal", "k2", "/other", "b", "", "", "t2"},
      Task{"ft-3", "reap-keep", "k1", "/w", "c", "", "", "t3"},
      Task{"ft-4", "heal", "k3", "/w", "d", "r", "n-1", "t4"},
      Task{"ft-5", "heal", "k1", "/w/", "e", "", "", "t5"},
  };
  std::vector<std::string> picked;
  // ft-1 and ft-4 have different keys and are both picked. ft-2 is in another directory, ft-3 in
  // another lane, and ft-5 falls out because "/w/" is not the same string as "/w".
  for (const auto& task : tasks_of(open, "heal", "/w")) picked.push_back(task.task_id);
  EXPECT_EQ(picked, (std::vector<std::string>{"ft-1", "ft-4"}));
  EXPECT_TRUE(tasks_of(open, "Heal", "/w").empty());

  // Comparing the dumped text pins the order of the keys as well, and the default Task shows that
  // unset fields come out as empty strings, not null.
  const Json board = board_objects({Task{"ft-4", "heal", "k3", "/w", "d", "r", "n-1", "t4"}, Task{}});
  EXPECT_EQ(board.dump(), R"([{"id":"ft-4","lane":"heal","key":"k3","cwd":"/w","text":"d","run":"r","node":"n-1","ts":"t4"},)"
                          R"({"id":"","lane":"","key":"","cwd":"","text":"","run":"","node":"","ts":""}])");
}

TEST(FleetTaskReconcile, AKeyChangeSupersedesAndAnEmptyReportCloses) {
  const fs::path journal = t::tree() / "questions.jsonl";
  auto first = reconcile(journal, "L", "K1", "/d", "one", "run-1", false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outcome, "asked");
  EXPECT_TRUE(std::regex_match(first->id, std::regex("ft-[0-9a-f]{8}"))) << first->id;
  // Another lane's task in the same directory is none of L's business.
  ASSERT_TRUE(reconcile(journal, "M", "K9", "/d", "m", "", false));

  auto second = reconcile(journal, "L", "K2", "/d", "two", "", false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, "asked");
  EXPECT_NE(second->id, first->id);
  auto rows = fleet_rows(journal);
  // The four rows are the filings of K1, K9 and K2 and then the close of K1. With the filing ahead
  // of the close, a run that stops between the two leaves both tasks open instead of none.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2]["type"], "fleet_task") << "the new filing is written before the close";
  EXPECT_EQ(rows[3]["data"], (Json{{"task_id", first->id}, {"reason", "superseded"}, {"closed_by", "L"}}));

  // Counting rows catches what the open tasks cannot show, such as a close followed by an equal
  // filing.
  const std::size_t before = fleet_rows(journal).size();
  auto again = reconcile(journal, "L", "K2", "/d", "changed text", "x", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Reconciled{"duplicate", second->id}));
  EXPECT_EQ(fleet_rows(journal).size(), before) << "a duplicate writes nothing";
  auto open = open_tasks(journal);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  // Lane M's task was filed before K2, so it is at index 0 and L's kept task at index 1.
  EXPECT_EQ((*open)[1].text, "two") << "the kept task's text is not updated";

  // No open task has this key, yet L's task is closed: an empty report goes by lane and directory
  // alone. Its close row gives the reason "set-empty", where a change of key gives "superseded".
  auto cleared = reconcile(journal, "L", "ignored", "/d", "", "", true);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, (Reconciled{"closed", ""}));
  EXPECT_EQ(fleet_rows(journal).back()["data"],
            (Json{{"task_id", second->id}, {"reason", "set-empty"}, {"closed_by", "L"}}));
  auto none = reconcile(journal, "L", "K2", "/d", "", "", true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Reconciled{"none", ""}));
  EXPECT_EQ(open_ids(journal).size(), 1u) << "lane M's task stays";
}

TEST(FleetTaskReconcile, AFoundKeyClosesTheLanesOtherTasksThere) {
  const fs::path journal = t::tree() / "questions.jsonl";
  // file_once looks at the key too, so it lets one lane hold K1 and K2 in the same directory. That
  // gives reconcile a state with more than one task to cut down.
  auto a = file_once(journal, "L", "K1", "/d", "a", std::nullopt, std::nullopt);
  auto b = file_once(journal, "L", "K2", "/d", "b", std::nullopt, std::nullopt);
  auto c = file_once(journal, "L", "K1", "/elsewhere", "c", std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b && c);
  auto kept = reconcile(journal, "L", "K2", "/d", "b", "", false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Reconciled{"duplicate", std::get<Filed>(*b).task_id}));
  // Only the first task goes. The third has the same lane and key as the first but lies in another
  // directory, so it stays.
  EXPECT_EQ(open_ids(journal),
            (std::vector<std::string>{std::get<Filed>(*b).task_id, std::get<Filed>(*c).task_id}));
}

TEST(FleetTaskRows, RowsCarryTheirMembersInOrder) {
  const fs::path journal = t::tree() / "questions.jsonl";
  // Three filings cover the three shapes of a row: both optional values given, neither given, and
  // one made by reconcile.
  ASSERT_TRUE(file_once(journal, "heal", "k", "/w", "text", std::string("run-7"), std::string("n-1")));
  ASSERT_TRUE(file_once(journal, "heal", "k2", "/w", "text", std::nullopt, std::nullopt));
  ASSERT_TRUE(reconcile(journal, "L", "K", "/d", "t", "", false));
  const auto rows = fleet_rows(journal);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::vector<std::string>> keys;
  for (const auto& r : rows) {
    std::vector<std::string> envelope, data;
    for (const auto& [k, v] : r.items()) envelope.push_back(k);
    for (const auto& [k, v] : r["data"].items()) data.push_back(k);
    EXPECT_EQ(envelope, (std::vector<std::string>{"ts", "type", "source", "data"})) << r.dump();
    EXPECT_EQ(r["source"], "daemon");
    EXPECT_TRUE(std::regex_match(r["ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    keys.push_back(data);
  }
  // A value that was not given leaves its member out of the row altogether. Reconcile has no node
  // to pass on, so its row ends with run.
  EXPECT_EQ(keys[0], (std::vector<std::string>{"task_id", "lane", "key", "cwd", "text", "run", "node"}));
  EXPECT_EQ(keys[1], (std::vector<std::string>{"task_id", "lane", "key", "cwd", "text"}));
  EXPECT_EQ(keys[2], (std::vector<std::string>{"task_id", "lane", "key", "cwd", "text", "run"}));
  EXPECT_EQ(rows[2]["data"]["run"], "") << "reconcile writes the run even when empty";
}

TEST(FleetTaskReconcile, AnUnreadableJournalOrAHeldLockWritesNothing) {
  const fs::path dir = t::tree() / "questions.jsonl";
  fs::create_directories(dir);
  EXPECT_FALSE(reconcile(dir, "L", "K", "/d", "t", "", false));

  const fs::path journal = t::tree() / "q2" / "questions.jsonl";
  // The test holds the lock itself, so reconcile meets a holder that will not let go during the
  // call.
  auto held = file_lock::lock_exclusive(lock_path(journal), std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  // With no wait allowed, reconcile gives up at once instead of after the usual 20 s.
  set_lock_wait(std::chrono::milliseconds(0));
  auto busy = reconcile(journal, "L", "K", "/d", "t", "", false);
  // The wait is put back before the next ASSERT, since a failing ASSERT leaves the test and later
  // tests would then run with no wait.
  set_lock_wait(std::chrono::milliseconds(20000));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find(lock_path(journal).string()), std::string::npos) << busy.error();
  EXPECT_FALSE(fs::exists(journal));
}

struct DoorRan {
  int code;
  std::string out, err;
};

// Runs the door in-process with string streams for its output. A request of nullopt plays a stdin
// that cannot be read, while an empty string is a stdin that was read and held nothing.
DoorRan door(const std::vector<std::string>& args, const std::optional<std::string>& request) {
  std::ostringstream out, err;
  bool read = false;
  const int code = run_door(
      args,
      [&]() -> Result<std::string, std::string> {
        read = true;
        if (!request) return Err(std::string("could not read stdin"));
        return *request;
      },
      out, err);
  if (!args.empty()) {
    EXPECT_FALSE(read) << "arguments end the run before stdin is read";
  }
  return {code, out.str(), err.str()};
}

TEST(FleetTaskDoor, RefusalsAndTheirLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> request;
    int code;
    std::string out, err;
  };
  // This request is valid, so in the cases that pair it with arguments the arguments alone decide
  // the result.
  const std::string ask = R"({"op":"reconcile","lane":"L","key":"K","cwd":"/d"})";
  // Help wins over other arguments and exits 0; each other case exits 2 with one line on the error
  // stream. Bytes that are not UTF-8 get the same line as a failed read. JSON that is no object,
  // or has no op, is reported as an unknown op with an empty name, and quotes inside an op are
  // escaped in the message.
  for (const auto& c : std::vector<Case>{
           {{"--help"}, ask, 0, "usage: jiv-agents fleet-task (one JSON request on stdin: op=reconcile)\n", ""},
           {{"--op=reconcile", "-h"}, ask, 0, "usage: jiv-agents fleet-task (one JSON request on stdin: op=reconcile)\n",
            ""},
           {{"--op=reconcile"}, ask, 2, "", "jiv-agents fleet-task: unexpected arguments; the request rides stdin\n"},
           {{}, std::nullopt, 2, "", "jiv-agents fleet-task: could not read stdin\n"},
           {{}, "{\"op\":\"\xff\"}", 2, "", "jiv-agents fleet-task: could not read stdin\n"},
           {{}, "{not json", 2, "", "jiv-agents fleet-task: bad request\n"},
           {{}, "", 2, "", "jiv-agents fleet-task: bad request\n"},
           {{}, R"({"lane":"L"})", 2, "", "jiv-agents fleet-task: unknown op \"\"; expected reconcile\n"},
           {{}, R"(["reconcile"])", 2, "", "jiv-agents fleet-task: unknown op \"\"; expected reconcile\n"},
           {{}, R"({"op":"file \"it\""})", 2, "",
            "jiv-agents fleet-task: unknown op \"file \\\"it\\\"\"; expected reconcile\n"},
       }) {
    const auto r = door(c.args, c.request);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(env_journal())) << "no refusal writes a row";
}

TEST(FleetTaskDoor, ReconcilesOnTheQuestionsJournalOfTheAgentsHome) {
  const auto asked = door({}, R"({"op":"reconcile","lane":"L","key":"K1","cwd":"/d","text":"t","run":"r","empty":"yes"})");
  ASSERT_EQ(asked.code, 0) << asked.err;
  const Json answer = Json::parse(asked.out);
  EXPECT_EQ(answer["outcome"], "asked") << "an empty flag that is no boolean is false";
  // The answer is one compact line with the outcome first. The id is taken from the answer itself,
  // so the next check compares it with the journal.
  EXPECT_EQ(asked.out, R"({"outcome":"asked","id":")" + answer["id"].get<std::string>() + "\"}\n");
  EXPECT_EQ(open_ids(env_journal()), (std::vector<std::string>{answer["id"].get<std::string>()}));
  const auto dup = door({}, R"({"op":"reconcile","lane":"L","key":"K1","cwd":"/d"})");
  EXPECT_EQ(dup.out, R"({"outcome":"duplicate","id":")" + answer["id"].get<std::string>() + "\"}\n");
  // The key may be missing here because an empty report does not use it.
  const auto closed = door({}, R"({"op":"reconcile","lane":"L","cwd":"/d","empty":true})");
  EXPECT_EQ(closed.out, R"({"outcome":"closed","id":""})" "\n");

  // Puts a directory where the journal was, so that the read fails. Only the start of the error
  // line is compared, as the rest is the text of the underlying error.
  fs::remove(env_journal());
  fs::create_directories(env_journal());
  const auto broken = door({}, R"({"op":"reconcile","lane":"L","key":"K1","cwd":"/d"})");
  EXPECT_EQ(broken.code, 2);
  EXPECT_EQ(broken.err.rfind("jiv-agents fleet-task: ", 0), 0u) << broken.err;
  fs::remove_all(env_journal());
}

// Eight doors at once for one lane, key and directory: the lock beside the
// journal lets exactly one of them file.
TEST(FleetTaskDoor, EightConcurrentDoorsFileOneTask) {
  constexpr int kDoors = 8;
  // Sized up front so that each thread writes to its own element: nothing moves while they run and
  // no mutex is needed.
  std::vector<t::ProcResult> results(kDoors);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDoors; ++i)
    threads.emplace_back([&, i] {
      t::RunOptions o;
      o.input = R"({"op":"reconcile","lane":"heal","key":"PR 7","cwd":"/w","text":"rebase"})";
      o.timeout_ms = 120000;
      // Each door is a process of its own, so the lock has to hold between processes and not just
      // between threads.
      results[static_cast<std::size_t>(i)] = t::run({t::bin("jiv-agents").string(), "fleet-task"}, o);
    });
  // The threads are joined before any ASSERT, because leaving the test with a joinable thread
  // would end the whole program.
  for (auto& th : threads) th.join();
  int asked = 0, duplicate = 0;
  std::set<std::string> ids;
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json a = Json::parse(r.out);
    asked += a["outcome"] == "asked";
    duplicate += a["outcome"] == "duplicate";
    ids.insert(a["id"].get<std::string>());
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(duplicate, kDoors - 1);
  // The seven duplicates must name the id that the one successful filing got, so all eight answers
  // share a single id.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(open_ids(env_journal()), (std::vector<std::string>{*ids.begin()}));
}

}  // namespace
}  // namespace jiv::fleet_task
