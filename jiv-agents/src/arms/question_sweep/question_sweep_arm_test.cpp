/*
 * Runs whole passes over real journals in a temporary home and checks the close rows, the
 * `question_sweep` event and the stamp they leave. The fixture keeps the real reader and append
 * function but replaces the backlog statuses with a map the test fills, so no backlog is needed.
 * Tests seed rows, call `pass` at a chosen second, and read the journals back with `rows`. Later
 * passes in a test build on the rows and stamp of earlier ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "arms/question_sweep/question_sweep_arm.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::question_sweep::arm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// This second is 2027-01-15T08:00:00Z, the `ts` the close rows are expected to carry.
constexpr std::int64_t kNow = 1'800'000'000;

// The members are initialised in this order and each path is built from `home`, so `home` has to
// stay first and `events` ahead of `emitter`.
struct Fixture {
  fs::path home = tree() / "state" / "agents";
  fs::path questions = provider_cap::questions_path(home);
  fs::path events = home / "events.jsonl";
  events::EventEmitter emitter{events, "daemon"};
  std::map<std::string, std::string> statuses;
  Deps deps;
  Fixture() {
    fs::create_directories(home);
    // Reads `statuses` when the pass runs, so a test may fill it after the fixture is built. The
    // lambda holds `this`; a copied fixture would still read the original's map.
    deps.reader = [this](const fs::path& cwd, const fs::path& h) {
      Facts f = read_facts(cwd, h);
      f.statuses = statuses;
      return f;
    };
  }
  // Seeds through the same append function the arm uses by default, so the rows have the form a
  // pass will read. The source "test" tells them from the rows the daemon writes.
  void row(const std::string& type, Json data) {
    ASSERT_TRUE(provider_cap::append_questions_row(
        questions, Json{{"ts", "2026-12-01T00:00:00Z"}, {"type", type}, {"source", "test"}, {"data", data}}));
  }
  // The node is left out altogether when empty, which gives a question tied to no backlog node.
  void question(const std::string& id, const std::string& text, const std::string& node = "") {
    Json d{{"question_id", id}, {"question", text}};
    if (!node.empty()) d["node"] = node;
    row("operator_question", d);
  }
  void task(const std::string& id, const std::string& node) {
    Json d{{"task_id", id}, {"lane", "jiv/burn-watch"}, {"key", id}, {"cwd", "/w"}, {"text", "t"}};
    if (!node.empty()) d["node"] = node;
    row("fleet_task", d);
  }
  // The pass reports in the event journal while its close rows go to the questions journal, so the
  // type decides which file is read. Lines that do not parse are dropped without an exception.
  std::vector<Json> rows(const std::string& type) const {
    std::vector<Json> out;
    std::istringstream in(event_store::journal_text(type == "question_sweep" ? events : questions, {type}));
    for (std::string line; std::getline(in, line);) {
      const Json r = Json::parse(line, nullptr, false);
      if (!r.is_discarded() && r.value("type", "") == type) out.push_back(r);
    }
    return out;
  }
  bool pass(std::int64_t now = kNow) { return question_sweep_in(home, emitter, now, deps); }
};

TEST(QuestionSweep, AStampYoungerThanSixHoursHoldsThePass) {
  Fixture f;
  f.question("q-reap", "[reap-hold: w1] held");
  // One second short of the period: 21599 is held, and 21600 further down runs. The newline here
  // and the leading space there also show that the stamp is trimmed before it is parsed.
  write_file(f.home / "question-sweep.stamp", std::to_string(kNow - 21599) + "\n");
  EXPECT_FALSE(f.pass());
  EXPECT_TRUE(f.rows("question_sweep").empty());
  write_file(f.home / "question-sweep.stamp", " " + std::to_string(kNow - 21600));
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(f.rows("question_sweep").size(), 1u);
  EXPECT_EQ(read_file(f.home / "question-sweep.stamp"), std::to_string(kNow));
}

// Which questions and tasks one pass closes, and the rows and event it leaves.
TEST(QuestionSweep, APassClosesWhatItsNodeOrItsOriginNoLongerNeeds) {
  Fixture f;
  // Superseded counts as closed just as done does; in_progress does not.
  f.statuses = {{"n-sup", "superseded"}, {"n-done", "done"}, {"n-open", "in_progress"}};
  f.task("ft-sup", "n-sup");
  // A task without a node has nothing that could close it, so it must survive the pass.
  f.task("ft-none", "");
  f.task("ft-open", "n-open");
  f.question("q-node", "Which schema?", "n-done");
  f.question("q-reap", "[reap-hold: w1] held");
  // The leading space keeps this text from matching as a machine notice, so the question stays
  // open: the marker must be at the very start.
  f.question("q-space", " [reap-hold: w2] held");
  f.question("q-gone", "[watchdog-stale: w3] x");
  // Already closed before the pass, so a second close row for it would be a duplicate.
  f.row("operator_question_closed", Json{{"question_id", "q-gone"}});
  EXPECT_TRUE(f.pass());

  const auto task_closes = f.rows("fleet_task_closed");
  ASSERT_EQ(task_closes.size(), 1u);
  EXPECT_EQ(task_closes[0]["data"].dump(),
            R"({"task_id":"ft-sup","reason":"node-closed","closed_by":"question-sweep"})");
  EXPECT_EQ(task_closes[0]["source"], "daemon");
  EXPECT_EQ(task_closes[0]["ts"], "2027-01-15T08:00:00Z");
  std::vector<std::string> closes;
  // Leaves out the q-gone row seeded above, whose source is "test", and keeps what the pass itself
  // appended.
  for (const auto& r : f.rows("operator_question_closed"))
    if (r["source"] == "daemon") closes.push_back(r["data"].dump());
  EXPECT_EQ(closes, (std::vector<std::string>{
                        R"({"question_id":"q-node","answer":"","reason":"node-closed","closed_by":"question-sweep"})",
                        R"({"question_id":"q-reap","answer":"","reason":"moved-to-fleet-task","closed_by":"question-sweep"})"}));
  const auto events = f.rows("question_sweep");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"].dump(),
            R"({"closed":1,"tasks_closed":1,"legacy_moved":1,"outcome":"closed","ids":["q-node"],)"
            R"("task_ids":["ft-sup"],"legacy_ids":["q-reap"],"errors":[]})");

  // The next pass, six hours on, finds nothing left: "none", and the stamp moves.
  EXPECT_FALSE(f.pass(kNow + 21600));
  // The statuses have not changed. The rows the first pass appended are what take these ids out of
  // the open set.
  EXPECT_EQ(f.rows("question_sweep").back()["data"].dump(),
            R"({"closed":0,"tasks_closed":0,"legacy_moved":0,"outcome":"none"})");
  EXPECT_EQ(read_file(f.home / "question-sweep.stamp"), std::to_string(kNow + 21600));
}

TEST(QuestionSweep, OneFailedAppendIsPartialAndKeepsTheStamp) {
  Fixture f;
  f.statuses = {{"n-1", "done"}};
  f.task("ft-a", "n-1");
  f.task("ft-b", "n-1");
  f.question("q-heal", "heal: PR 12 red");
  // 30000 seconds old, so the pass is due, and a value the later check can tell from a fresh
  // stamp.
  write_file(f.home / "question-sweep.stamp", std::to_string(kNow - 30000));
  // A copy taken before the member is replaced; the wrapper calls it for every row except ft-a's.
  const auto real = f.deps.append;
  f.deps.append = [real](const fs::path& journal, const Json& row) -> Result<void, std::string> {
    if (row["data"].value("task_id", "") == "ft-a") return Err(std::string("disk full"));
    return real(journal, row);
  };
  EXPECT_TRUE(f.pass());
  const auto data = f.rows("question_sweep").back()["data"];
  EXPECT_EQ(data["outcome"], "partial");
  EXPECT_EQ(data["task_ids"].dump(), R"(["ft-b"])");
  EXPECT_EQ(data["legacy_ids"].dump(), R"(["q-heal"])");
  EXPECT_EQ(data["errors"].dump(), R"(["task ft-a: disk full"])");
  // The old stamp is still there, which is what lets the pass five seconds later run instead of
  // waiting six hours.
  EXPECT_EQ(read_file(f.home / "question-sweep.stamp"), std::to_string(kNow - 30000));

  // The next tick runs again and closes only what is still open.
  f.deps.append = real;
  EXPECT_TRUE(f.pass(kNow + 5));
  const auto again = f.rows("question_sweep").back()["data"];
  EXPECT_EQ(again["outcome"], "closed");
  // ft-b and q-heal were closed by the first pass and are not closed again.
  EXPECT_EQ(again["task_ids"].dump(), R"(["ft-a"])");
  EXPECT_EQ(again["legacy_ids"].dump(), "[]");
  EXPECT_EQ(read_file(f.home / "question-sweep.stamp"), std::to_string(kNow + 5));
}

}  // namespace
}  // namespace jiv::question_sweep::arm
