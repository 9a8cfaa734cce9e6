/*
 * Checks the readings against faked surroundings. FakeJiv answers command lines from a map and
 * records them, which lets a test state both the result and which commands were run. The
 * control-plane tests instead put a small ps script on PATH and seed journals and claims in a
 * scratch tree. Expected texts are compared in full where the code builds them, and by prefix or
 * suffix where a parser message or an age would vary.
 */
#include "checkin/beat/fleet_readings.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "loops/arm_repair/testing/dead_flight.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::lead_checkin {
namespace {

namespace t = jiv::testing;

// Gives empty text for a success, so comparing with "" checks for success and prints the error
// when there is one.
std::string error_of(const ValueOrError& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
}
// Throws if the reading failed, and refers into its argument. A result read over several
// statements must therefore be kept in a variable, as v and read are below.
const Json& value_of(const ValueOrError& v) { return std::get<Json>(v); }

// A `jiv` that answers each command line with its standard output and error,
// and notes every command it was asked.
struct FakeJiv {
  // Keyed by the arguments joined with single spaces, such as "agents org drain core".
  std::map<std::string, VerbOutput> answers;
  std::vector<std::string> asked;
  JivRun run() {
    // Captures this, so the fake has to outlive the function it hands out. Answers changed later
    // are seen by runs made after the change.
    return [this](const std::vector<std::string>& args) -> Result<VerbOutput, std::string> {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      asked.push_back(line);
      auto it = answers.find(line);
      // An unknown command is a run that printed nothing and exited 1, not a failure to run. The
      // reading thus goes on to its own check of the output, as the drain of "other" shows.
      return it == answers.end() ? VerbOutput{"", 1, "unknown"} : it->second;
    };
  }
};

TEST(FleetReadings, Capacity) {
  FakeJiv jiv;
  jiv.answers["doctor footprint --json"] = {R"({"admission":{"verdict":"hold"},"unparsed_lines":3})", 0, ""};
  jiv.answers["agents gate-status"] = {
      R"({"verdict":"refused","reason":"cpu","rows":[{"name":"mem","verdict":"admit"},{"name":"cpu-share","verdict":"refuse"}],
          "lanes":{"quota_source":{"live":1},"codex":{"live":2,"cap":4,"quota":"ok"},"claude":{"live":1},"pi":{"live":1.5},"x":{"live":-1}}})",
      0, ""};
  auto v = r_capacity(jiv.run());
  ASSERT_EQ(error_of(v), "");
  // The footprint's "hold" differs from the cpu row's "refuse", hence disagree true. Of the five
  // members under lanes, quota_source goes by name, pi (1.5) and x (-1) for their counts, and the
  // two left are sorted, putting claude before codex.
  EXPECT_EQ(
      value_of(v).dump(),
      R"({"footprint":"hold","gate":"refused","gate_axis":"cpu","gate_cpu":"refuse","disagree":true,"unparsed_lines":3,"lanes":"claude 1/- unmeasured, codex 2/4 ok"})");

  struct Verdicts {
    const char* foot;
    const char* cpu;
    bool disagree;
  };
  // One pair per outcome: equal after translation, different, "undecidable" read as a refusal, and
  // an unknown word that allows no comparison.
  for (const auto& c : std::vector<Verdicts>{{"pass", "admit", false},
                                             {"hold", "refuse", true},
                                             {"undecidable", "refuse", false},
                                             {"maybe", "refuse", false}}) {
    jiv.answers["doctor footprint --json"] = {Json{{"admission", {{"verdict", c.foot}}}}.dump(), 0, ""};
    jiv.answers["agents gate-status"] = {Json{{"verdict", "accepted"},
                                              {"reason", "r"},
                                              {"rows", Json::array({Json{{"name", "cpu-share"}, {"verdict", c.cpu}}})}}
                                             .dump(),
                                         0, ""};
    auto r = r_capacity(jiv.run());
    EXPECT_EQ(value_of(r)["disagree"], c.disagree) << c.foot << " " << c.cpu;
    // The payload does have a reason, "r", but the gate accepted, so it is not reported.
    EXPECT_TRUE(value_of(r)["gate_axis"].is_null());
    EXPECT_EQ(value_of(r)["lanes"], "lanes unreadable");
  }

  // Cleared so that the check below sees the commands of the next run alone.
  jiv.asked.clear();
  // Blank output with two lines on standard error: the config notice must not be taken as the
  // cause.
  jiv.answers["doctor footprint --json"] = {"  \n", 1, "jiv config: notice\nfootprint: no sampler\n"};
  EXPECT_EQ(error_of(r_capacity(jiv.run())), "footprint unavailable: footprint: no sampler");
  EXPECT_EQ(jiv.asked, std::vector<std::string>{"doctor footprint --json"}) << "the gate is not asked";
  // An empty object is a valid footprint, so the run gets past it and the error that follows
  // belongs to the gate.
  jiv.answers["doctor footprint --json"] = {"{}", 0, ""};
  jiv.answers["agents gate-status"] = {"nope", 2, " gate down \n"};
  EXPECT_EQ(error_of(r_capacity(jiv.run())).rfind("gate payload did not parse: ", 0), 0u);
  EXPECT_NE(error_of(r_capacity(jiv.run())).find(": gate down"), std::string::npos);
}

TEST(FleetReadings, TeamWithAndWithoutTheRegistry) {
  FakeJiv jiv;
  jiv.answers["agents org --json"] = {
      R"({"summary":{"total":3,"splits":0},"teams":[{"holder":"ada","scope":"core","status":"live","agree":true},
          {"holder":"bo","scope":"ui","status":"live"},{"scope":"db","status":"stale","agree":false,"reason":"gone"}]})",
      0, ""};
  // A plain file where a directory is needed: no registry can be read at a path beneath it, which
  // forces the failing branch.
  t::write_file(t::tree() / "plain", "");
  auto v = r_team(jiv.run(), t::tree() / "plain" / "registry.json");
  ASSERT_EQ(error_of(v), "");
  const Json& team = value_of(v);
  EXPECT_EQ(team["total"], 3);
  EXPECT_TRUE(team["disagreements"].is_null());
  EXPECT_TRUE(team["double_ruled"].is_null());
  EXPECT_TRUE(team["stale_teamed"].is_null());
  ASSERT_TRUE(team["split_read_error"].is_string());
  // One line for the failed registry and two for teams. The team of "ada" is live and agrees, so
  // it gives none.
  ASSERT_EQ(team["anomalies"].size(), 3u);
  EXPECT_EQ(team["anomalies"][0], "team split read failed: " + team["split_read_error"].get<std::string>());
  EXPECT_EQ(team["anomalies"][1], R"("bo" scope "ui" status live agree None)");
  // The team has no holder, which leaves the text empty and the line starting with a space.
  EXPECT_EQ(team["anomalies"][2], R"( scope "db" status stale agree Some(false) (gone))");

  auto fine = r_team(jiv.run(), t::tree() / "agents" / "registry.json");
  ASSERT_EQ(error_of(fine), "");
  EXPECT_EQ(value_of(fine)["double_ruled"], 0);
  EXPECT_TRUE(value_of(fine)["split_read_error"].is_null());
  // With the registry loaded the failure line is gone and the two team lines remain.
  EXPECT_EQ(value_of(fine)["anomalies"].size(), 2u);

  jiv.answers["agents org --json"] = {"", 1, "org down"};
  EXPECT_EQ(error_of(r_team(jiv.run(), t::tree() / "plain" / "registry.json")).rfind("org payload did not parse: ", 0),
            0u);
}

TEST(FleetReadings, DrainAndStateRootDrift) {
  FakeJiv jiv;
  jiv.answers["agents org drain core"] = {R"({"undelivered":[{"node":"ab-1"}]})", 0, ""};
  EXPECT_EQ(value_of(r_drain(jiv.run(), "core")).dump(), R"([{"node":"ab-1"}])");
  jiv.answers["agents org drain core"] = {"{}", 0, ""};
  EXPECT_TRUE(value_of(r_drain(jiv.run(), "core")).is_null()) << "no undelivered member is a success";
  // No answer is set for "other", so the output is empty and the parse fails.
  EXPECT_EQ(error_of(r_drain(jiv.run(), "other")).rfind("drain payload did not parse: ", 0), 0u);

  const auto root = t::tree() / "root";
  // The inventory names plugin-stage alone, which leaves stray.txt undocumented.
  t::write_file(root / "plugin-stage/jiv/docs/state-root-inventory.md", "| `plugin-stage/` | the plugin |\n");
  t::write_file(root / "stray.txt", "");
  t::EnvScope env({{"JIV_RECLAIM_STATE_ROOT", root.string()}});
  auto drift = r_state_root_drift();
  ASSERT_EQ(error_of(drift), "");
  EXPECT_EQ(value_of(drift)["undocumented"], value_of(drift)["entries"].size());
  EXPECT_NE(value_of(drift)["entries"].dump().find("stray.txt"), std::string::npos) << value_of(drift).dump();
}

TEST(ControlPlaneReading, ListsTheOverdueArmsAndFailsOnlyWithTheStuckWork) {
  const auto bin = t::tree() / "bin";
  // An elapsed time of 02:00:00 is 7200 s, past the 1800 s limit, and is reported as 2h in the
  // last attention line.
  t::write_file(bin / "ps", "#!/bin/sh\necho '  7 02:00:00 jiv backlog next'\n");
  std::filesystem::permissions(bin / "ps", std::filesystem::perms::owner_all);
  // PATH holds nothing but the scratch directory, so the processes of the real machine cannot
  // reach the result.
  t::EnvScope path("PATH", bin.string());
  const auto cwd = t::tree() / "proj";
  std::filesystem::create_directories(cwd);
  auto read = r_control_plane(cwd);
  ASSERT_EQ(error_of(read), "");
  const auto& attention = value_of(read)["attention"];
  ASSERT_TRUE(attention.is_array());
  // A scratch home has no ticks: every arm with a cadence is overdue (the arm
  // watch aside), each line trimmed, then the stuck work.
  ASSERT_GE(attention.size(), 2u);
  for (const auto& line : attention) {
    ASSERT_TRUE(line.is_string());
    const auto text = line.get<std::string>();
    EXPECT_FALSE(text.empty() || text.front() == ' ' || text.back() == ' ') << '"' << text << '"';
    EXPECT_EQ(text.find("arm_watch"), std::string::npos) << text;
  }
  EXPECT_EQ(attention.back(), "hung verb pid 7 2h jiv backlog next (over 1800s)");
  EXPECT_NE(attention.front().get<std::string>().find("worker_wake"), std::string::npos) << attention.dump();

  // Overdue arms alone do not fail the reading, but a failing ps does, and its error replaces the
  // whole attention list.
  t::write_file(bin / "ps", "#!/bin/sh\necho 'ps: bad' >&2\nexit 1\n");
  EXPECT_EQ(error_of(r_control_plane(cwd)), "ps exited 1: ps: bad");
}

TEST(ControlPlaneReading, AnOverdueDeadFlightHolderCarriesItsRelease) {
  const auto bin = t::tree() / "bin";
  // This ps lists no process, so no hung verb can follow the dead-holder finding that must come
  // last.
  t::write_file(bin / "ps", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / "ps", std::filesystem::perms::owner_all);
  t::EnvScope path("PATH", bin.string());
  // A flight held 2,000 s, past the failing threshold, by a process that is gone.
  const auto repo = t::tree() / "repo";
  t::EnvScope root("JIV_CLAIMS_ROOT", repo.string());
  const std::string holder = arm_repair::testing::seed_dead_flight(repo, "flight:n1", 2000);
  // The journal line has to name the same flight and holder as the seeded claim, since the repair
  // text is expected to carry both.
  t::write_file(tick_ledger::journals(paths::AgentsHome::from_env()).front(),
                arm_repair::testing::tick_line("pr_watch_sweep", "launchd:local.jiv.pr-watcher", 10, "held",
                                               "flight flight:n1 held by " + holder + " for 2000s", 600));
  const auto cwd = t::tree() / "proj";
  std::filesystem::create_directories(cwd);

  auto read = r_control_plane(cwd);
  ASSERT_EQ(error_of(read), "");
  const auto& attention = value_of(read)["attention"];
  std::string sweep;
  // If no line starts with the arm's name, sweep stays empty and the suffix check below fails with
  // the full list printed.
  for (const auto& line : attention)
    if (line.get<std::string>().rfind("pr_watch_sweep", 0) == 0) sweep = line.get<std::string>();
  EXPECT_TRUE(sweep.ends_with(" cause=dead_holder (the flight holder's pid is gone and nothing reacquires the scope) "
                              "repair: JIV_CLAIMS_ROOT=" + repo.string() + " jiv agents claim release flight:n1 --holder " +
                              holder + " heal=auto"))
      << attention.dump();
  // The finding itself follows the arms.
  EXPECT_EQ(attention.back().get<std::string>().rfind("dead holder flight:n1 holder " + holder, 0), 0u)
      << attention.dump();
}

}  // namespace
}  // namespace jiv::lead_checkin
