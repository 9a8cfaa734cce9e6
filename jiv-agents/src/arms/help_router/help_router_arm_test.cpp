/*
 * Drives the sweep and its gate with chosen times instead of the clock. The fixture writes real
 * route rows to a journal in the test tree, while commands are recorded instead of run and rung 1
 * of the ladder has a fixed holder. The sweep tests place rows just before and at their limits and
 * look at the mails sent and the climbed rows appended. The gate test collects the spawned jobs
 * and runs them by hand, so it decides how long a sweep lasts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arms/help_router/help_router_arm.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "journal/event_store/journal_text.h"

namespace jiv::help_router::arm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;
using jiv::testing::write_file;

// A fixed present; rows are dated relative to it, so an age such as kNow - 599 reads directly as
// seconds.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kHolder = "11111111-2222-3333-4444-555555555555";
const std::string kWaitText =
    "help-router: your wait backoff elapsed. Re-check the condition you were waiting on; if it cleared, carry on, "
    "else re-emit <help class=\"wait\"> with fresh evidence.";

std::string ts(std::int64_t secs) {
  return time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::seconds(secs)));
}

// Holds the journal, the reminder memory and the recorded calls of one test. The lambdas in deps
// capture this, so the fixture must stay where it was built.
struct Fixture {
  fs::path home = tree() / "agents";
  fs::path root = tree() / "repo";
  fs::path projects = tree() / "claude-projects";
  // Declared after projects because its initializer reads that path; transcripts are then looked
  // up in the test tree.
  jiv::testing::EnvScope env{"JIV_CLAUDE_PROJECTS_DIR", projects.string()};
  Reminded reminded;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::uint32_t> rungs;
  Deps deps;
  Fixture() {
    fs::create_directories(root);
    fs::create_directories(home);
    deps.run = [this](const std::vector<std::string>& argv, const fs::path&) {
      calls.push_back(argv);
      // The reply looks like a successful delivery.
      return burn_watch::CommandResult{"delivered (hosted)\n", "", 0};
    };
    deps.ladder = [this](const std::optional<std::string>& node, std::string_view asker, std::uint32_t at,
                         const fs::path& cwd) {
      rungs.push_back(at);
      // Only rung 1 is answered here; other positions go to the real ladder.
      if (at == 1) return help_router::LadderStep{help_router::LadderStep::Kind::holder, "lead-1"};
      return help_router::ladder_at(node, asker, at, cwd);
    };
  }
  // Without a time the row has no "ts", and with an empty node it has no "node".
  void route(const std::string& run, Json data, std::optional<std::int64_t> at, const std::string& node = "n-1") {
    Json row{{"type", "help_route"}, {"source", "help-router"}, {"run", run}};
    if (at) row["ts"] = ts(*at);
    if (!node.empty()) row["node"] = node;
    row["data"] = std::move(data);
    auto appended = claims::append_event_line(home / "events.jsonl", row);
    ASSERT_TRUE(appended) << appended.error();
  }
  void sweep_at(std::int64_t now) {
    // Only the calls are cleared, so each sweep's wakes are seen alone, while the reminders last
    // as they do within one daemon life.
    calls.clear();
    sweep(home, root, now, reminded, deps);
  }
  std::vector<Json> climbed() const {
    std::vector<Json> out;
    std::istringstream in(event_store::journal_text(home / "events.jsonl", {"help_route"}));
    for (std::string line; std::getline(in, line);) {
      Json r = Json::parse(line, nullptr, false);
      if (r.is_object() && r.contains(Json::json_pointer("/data/route")) && r["data"]["route"] == "climbed")
        out.push_back(r);
    }
    return out;
  }
  // The texts the wakes sent (the last word of each mail).
  std::vector<std::pair<std::string, std::string>> mails() const {
    std::vector<std::pair<std::string, std::string>> out;
    // A mail command ends with its addressee and its text, hence the last two words; other
    // commands are passed over.
    for (const auto& c : calls)
      if (c.size() > 4 && c[1] == "agents" && c[2] == "mail") out.emplace_back(c[c.size() - 2], c.back());
    return out;
  }
};

TEST(HelpRouterSweep, ATimerIsRemindedOnceWhenItsBackoffIsDue) {
  Fixture f;
  // One second short of its 120, so the first sweep leaves it alone and the one at kNow + 1
  // reminds it.
  f.route("run-w", Json{{"class", "wait"}, {"route", "timer"}, {"to", "sess-w"}, {"backoff_secs", 120}}, kNow - 119);
  // Carries no backoff, so the default of 300 seconds applies and is reached exactly at kNow.
  f.route("run-b", Json{{"class", "budget"}, {"route", "timer"}, {"to", "sess-b"}}, kNow - 300);
  f.sweep_at(kNow);
  ASSERT_EQ(f.mails().size(), 1u) << "119 s of a 120 s backoff is not due; the budget's 300 s default is";
  EXPECT_EQ(f.mails()[0].first, "sess-b");
  EXPECT_EQ(f.mails()[0].second,
            "help-router: your budget resume is due. The run was cut on its budget cap; resume from the resume "
            "receipt with the same cap. If the resumed run trips the cap again, the route asks the lead instead of "
            "you.");
  EXPECT_EQ(f.calls[0], (std::vector<std::string>{"jiv", "agents", "mail", "send", "--from-name", "jiv/help-router",
                                                  "--origin", "scheduler", "--", "sess-b", f.mails()[0].second}));
  // run-w turns due now, while run-b is still the latest row of its key and is held back by the
  // reminder memory.
  f.sweep_at(kNow + 1);
  EXPECT_EQ(f.mails(), (std::vector<std::pair<std::string, std::string>>{{"sess-w", kWaitText}}));
  f.sweep_at(kNow + 61);
  EXPECT_TRUE(f.calls.empty()) << "a due timer row is reminded once per daemon life";
  EXPECT_TRUE(f.climbed().empty());
}

TEST(HelpRouterSweep, AnUnreadQuestionClimbsOneRungOnce) {
  Fixture f;
  f.route("run-q", Json{{"class", "stuck"}, {"route", "off-session"}, {"delivery", "queued"}, {"to", "lead-0"},
                        {"turn", "t-9"}},
          kNow - 599);
  f.sweep_at(kNow);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.climbed().empty()) << "599 s queued is not stale yet";
  // The row is now exactly 600 seconds old, the first age at which it climbs.
  f.sweep_at(kNow + 1);
  const auto rows = f.climbed();
  ASSERT_EQ(rows.size(), 1u);
  // The JSON type keeps insertion order, so comparing the dumps also checks the order of the
  // fields; node comes last because climb adds it after data.
  EXPECT_EQ(rows[0].dump(), Json({{"ts", ts(kNow + 1)},
                                  {"v", 1},
                                  {"type", "help_route"},
                                  {"source", "help-router"},
                                  {"run", "run-q"},
                                  {"data",
                                   {{"class", "stuck"}, {"route", "climbed"}, {"to", "lead-0"}, {"ladder", 1},
                                    {"turn", "t-9"}}},
                                  {"node", "n-1"}})
                                .dump());
  EXPECT_EQ(f.rungs, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(f.mails(), (std::vector<std::pair<std::string, std::string>>{
                           {"lead-1", "help-router: a question climbed the ladder (run run-q, class stuck). The holder "
                                      "never read the delivery; a ruling is owed."}}));
  // Far past the limit again, but the latest row of the key now has the route "climbed", on which
  // the sweep does not act.
  f.sweep_at(kNow + 5000);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.climbed().size(), 1u) << "the climbed row supersedes the stale one";
}

TEST(HelpRouterSweep, AtTheTopOfTheLadderTheUserIsAsked) {
  Fixture f;
  // The user question is filed through the loop's `jiv`.
  jiv::testing::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{
      {"JIV_LOOPCHECK_JIV_BIN", jiv::testing::fake_bin("jiv").string()}});
  // At rung 2 the question climbs to 3, which the fixture leaves to the real ladder. The holder
  // has no transcript in the test tree, so the handed delivery counts as unread.
  f.route("run-top", Json{{"class", "ci-red"}, {"route", "off-session"}, {"delivery", "handed"}, {"to", kHolder},
                          {"ladder", 2}},
          kNow - 600, "");
  f.sweep_at(kNow);
  const auto rows = f.climbed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["ladder"], 3);
  EXPECT_FALSE(rows[0].contains("node"));
  EXPECT_TRUE(f.mails().empty()) << "nobody holds rung 3";
  const std::string asked = jiv::testing::read_file(tree() / "fake" / "calls.jsonl");
  EXPECT_NE(asked.find("question lease expired on every rung"), std::string::npos) << asked;
  EXPECT_NE(asked.find(R"("inbox","outstanding","ask")"), std::string::npos) << asked;
}

TEST(HelpRouterSweep, AReadDeliveryAndAnOlderRowOfTheKeyNeverClimb) {
  Fixture f;
  write_file(f.projects / "-w-repo" / (kHolder + ".jsonl"),
             std::string(300000, 'x') + "\n{\"from\":\"jiv/help-router|run-read\"}\n");
  f.route("run-read", Json{{"class", "stuck"}, {"route", "off-session"}, {"delivery", "handed"}, {"to", kHolder}},
          kNow - 5000);
  // Two rows of one key: the later in time counts, whatever their order.
  f.route("run-two", Json{{"class", "held"}, {"route", "in-session"}, {"to", "self"}}, kNow - 100);
  // Appended last but dated earlier, so it must not replace the in-session row, which needs no
  // follow-up. If file order decided, this stale queued row would climb.
  f.route("run-two", Json{{"class", "held"}, {"route", "off-session"}, {"delivery", "queued"}, {"to", "lead-0"}},
          kNow - 5000);
  f.sweep_at(kNow);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.climbed().empty());
  // Without the run in its tail the same handed delivery climbs.
  write_file(f.projects / "-w-repo" / (kHolder + ".jsonl"), "{\"from\":\"jiv/help-router|other\"}\n");
  f.sweep_at(kNow);
  ASSERT_EQ(f.climbed().size(), 1u);
  EXPECT_EQ(f.climbed()[0]["run"], "run-read");
}

// A tick during a long sweep starts nothing but still moves the last start,
// so the next sweep may start a period after that skipped tick.
TEST(HelpRouterGate, ATickDuringASweepMovesTheLastStart) {
  Fixture f;
  Arm arm(f.root);
  std::vector<std::function<void()>> jobs;
  // The job is stored and not run, so the sweep stays in flight until the test calls it.
  const auto spawn = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto tick = [&](int s) { arm.maybe_tick(f.home, t0 + std::chrono::seconds(s), spawn, f.deps); };
  tick(0);
  ASSERT_EQ(jobs.size(), 1u) << "the first tick sweeps at once";
  EXPECT_TRUE(arm.in_flight());
  // At 59 seconds the period stops the tick and nothing is recorded. At 60 the period has passed,
  // so the start moves even though the running sweep blocks a new one.
  tick(59);
  tick(60);
  EXPECT_EQ(jobs.size(), 1u) << "no second sweep while one runs";
  jobs[0]();
  EXPECT_FALSE(arm.in_flight());
  // Only 59 seconds after the start recorded at 60, although 119 after the sweep that really ran.
  tick(119);
  EXPECT_EQ(jobs.size(), 1u) << "the skipped tick at 60 s was recorded as the last start";
  // A full period after the tick at 60, with the flag cleared by the finished job, so a second
  // sweep starts.
  tick(120);
  EXPECT_EQ(jobs.size(), 2u);
  jobs[1]();
}

}  // namespace
}  // namespace jiv::help_router::arm
