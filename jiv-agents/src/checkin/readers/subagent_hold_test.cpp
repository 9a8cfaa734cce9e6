/*
 * Checks the hold reader against real files in a temporary tree: small builders write a lead
 * transcript and subagent files with chosen modification times, and the tests then call held_idle
 * or reading with a fixed `now`. The cases cover which subagents are held, their order and JSON
 * shape, and the difference between a failure and an empty result. The threshold setting and the
 * extraction of stop ids are tested directly, without a transcript.
 */
#include "checkin/readers/subagent_hold.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::subagent_hold {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;

// The trailing newline lets rows be joined with + into a transcript, in the order in which the
// statuses are meant to arrive.
std::string notification(const std::string& id, const std::string& status) {
  Json row = {{"type", "user"},
              {"message", {{"content", "<task-notification><task-id>" + id + "</task-id><status>" + status +
                                           "</status></task-notification>"}}}};
  return row.dump() + "\n";
}

// The content is an array holding one tool use, the shape Scan::line looks for; a plain string
// there would yield no stop.
std::string task_stop(const std::string& id) {
  Json row = {{"type", "assistant"},
              {"message",
               {{"content", Json::array({{{"type", "tool_use"}, {"name", "TaskStop"}, {"input", {{"task_id", id}}}}})}}}};
  return row.dump() + "\n";
}

// A subagent transcript last written `idle` seconds before `now`.
void subagent(const fs::path& transcript, const std::string& id, std::int64_t idle,
              std::chrono::system_clock::time_point now, const std::optional<std::string>& name = std::nullopt) {
  // The path is put together here rather than taken from subagents_dir, so a change in that
  // function's layout makes these tests fail.
  fs::path dir = transcript.parent_path() / transcript.stem() / "subagents";
  fs::path file = dir / ("agent-" + id + ".jsonl");
  write_file(file, "{}\n");
  auto when = now - std::chrono::seconds(idle);
  // Set after the write, which would otherwise leave the file with the current time.
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
  if (name) write_file(dir / ("agent-" + id + ".meta.json"), Json{{"name", *name}}.dump());
}

TEST(SubagentHolds, HeldWhenFinishedUnstoppedAndStillLongEnough) {
  // One instant both stamps the files and goes to held_idle, so the 600 and 599 cases do not
  // depend on how long the test takes.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name, lines;
    std::int64_t idle;
    std::optional<std::string> meta;
    bool held;
  };
  // The malformed TaskStop row still contains the quoted word, so it passes the substring check
  // and is dropped at the parse. An idle of -60 dates the file a minute after `now`, which the
  // reader counts as 0 seconds.
  std::vector<Case> cases = {
      {"completed at the threshold", notification("t", "completed"), 600, std::nullopt, true},
      {"one second short", notification("t", "completed"), 599, std::nullopt, false},
      {"failed", notification("t", "failed"), 900, std::nullopt, true},
      {"still running", notification("t", "running"), 900, std::nullopt, false},
      {"a later status replaces", notification("t", "completed") + notification("t", "running"), 900, std::nullopt,
       false},
      {"a later completion replaces", notification("t", "running") + notification("t", "completed"), 900, std::nullopt,
       true},
      {"no notification", "{}\n", 9000, std::nullopt, false},
      {"stopped by id", notification("t", "completed") + task_stop("t"), 900, std::nullopt, false},
      {"stopped by name", notification("t", "completed") + task_stop("scout"), 900, "scout", false},
      {"a bad TaskStop line is ignored", notification("t", "completed") + "{\"TaskStop\" nope\n", 900, std::nullopt,
       true},
      {"written in the future", notification("t", "completed"), -60, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a directory of its own, so the subagent file "t" of one case cannot show up in
    // another.
    fs::path transcript = tree() / ("case" + std::to_string(n++)) / "session.jsonl";
    write_file(transcript, c.lines);
    subagent(transcript, "t", c.idle, now, c.meta);
    auto held = held_idle(transcript, now, 600);
    // The error text is read only when the assertion fails, that is, when there is an error to
    // read.
    ASSERT_TRUE(held) << c.name << ": " << held.error();
    EXPECT_EQ(held->size(), c.held ? 1u : 0u) << c.name;
  }
}

TEST(SubagentHolds, LongestIdleFirstAndOnlyAgentTranscripts) {
  const auto now = std::chrono::system_clock::now();
  fs::path transcript = tree() / "s" / "lead.jsonl";
  std::string lines;
  for (std::string id : {"a", "b", "c"}) lines += notification(id, "completed");
  // Two notifications on one line, each with its own status.
  lines += R"({"type":"user","message":{"content":"<task-notification><task-id>d</task-id><status>failed</status></task-notification> <task-notification><task-id>e</task-id><status>completed</status></task-notification>"}})"
           "\n";
  write_file(transcript, lines);
  subagent(transcript, "a", 700, now);
  subagent(transcript, "b", 5000, now, "builder");
  subagent(transcript, "c", 700, now);
  subagent(transcript, "d", 800, now);
  // Finished but only 100 seconds idle, so e is the one of the five that is left out of the count
  // of 4.
  subagent(transcript, "e", 100, now);
  fs::path dir = tree() / "s" / "lead" / "subagents";
  // The first file lacks the "agent-" prefix and the second the ".jsonl" suffix; neither may add a
  // row.
  write_file(dir / "other-x.jsonl", "{}\n");
  write_file(dir / "agent-x.json", "{}\n");
  auto v = reading(transcript, now, 600);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ((*v)["held_idle"], 4);
  const Json& held = (*v)["held"];
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(held[0].dump(), R"({"id":"b","name":"builder","status":"completed","idle_secs":5000})");
  EXPECT_EQ(held[1]["id"], "d");
  EXPECT_EQ(held[1]["status"], "failed");
  EXPECT_TRUE(held[2]["name"].is_null());
  // a and c tie at 700 and may be listed in either order, so only their idle times are checked,
  // not their ids.
  EXPECT_EQ(held[2]["idle_secs"], 700);
  EXPECT_EQ(held[3]["idle_secs"], 700);
}

TEST(SubagentHolds, FailuresAndAMissingSubagentsDirectory) {
  const auto now = std::chrono::system_clock::now();
  fs::path missing = tree() / "none.jsonl";
  auto gone = reading(missing, now, 600);
  ASSERT_FALSE(gone);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // system's reason after it varies and is left open.
  EXPECT_EQ(gone.error().rfind("transcript " + missing.string() + " unreadable: ", 0), 0u) << gone.error();

  fs::path lone = tree() / "lone.jsonl";
  // The task is finished, but there is no subagents directory, so the answer is an empty list and
  // not a failure.
  write_file(lone, notification("t", "completed"));
  auto empty = reading(lone, now, 600);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"held_idle":0,"held":[]})");

  fs::path odd = tree() / "odd.jsonl";
  write_file(odd, "");
  // A plain file where the directory should be makes opening it fail with an error other than "no
  // such file", which has to surface.
  write_file(tree() / "odd" / "subagents", "a file, not a directory");
  auto bad = reading(odd, now, 600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("subagents dir " + (tree() / "odd" / "subagents").string() + " unreadable: ", 0), 0u)
      << bad.error();
}

TEST(SubagentHolds, TheLiveThresholdSetting) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  // Fractions round up (90.2 to 91, 0.001 to 1) and 1e30 is clamped to the largest 64-bit value.
  // Zero, negative, non-finite, empty and non-numeric settings fall back to 600.
  std::vector<Case> cases = {{std::nullopt, 600}, {"90.2", 91},   {" 30 ", 30},  {"0", 600},
                             {"-5", 600},         {"inf", 600},   {"nan", 600},  {"soon", 600},
                             {"1e30", 18446744073709551615ull},   {"0.001", 1}, {"", 600}};
  for (const auto& c : cases) {
    EnvScope env("JIV_SUBAGENT_LIVE_SECONDS", c.value);
    EXPECT_EQ(live_threshold(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(SubagentHolds, TaskStopIdsOfOneMessage) {
  Json content = Json::parse(R"([{"type":"tool_use","name":"TaskStop","input":{"task_id":"a"}},
    {"type":"tool_use","name":"Bash","input":{"task_id":"b"}},
    {"type":"text","name":"TaskStop","input":{"task_id":"c"}},
    {"type":"tool_use","name":"TaskStop","input":{"task_id":7}},
    {"type":"tool_use","name":"TaskStop","input":{"task_id":"d"}}])");
  // b belongs to another tool, c is not a tool use, and the numeric 7 is not a string id. The
  // valid d after them is still found.
  EXPECT_EQ(taskstop_ids(content), (std::vector<std::string>{"a", "d"}));
  // Content that is not an array gives no ids.
  EXPECT_TRUE(taskstop_ids(Json::object()).empty());
}

}  // namespace
}  // namespace jiv::subagent_hold
