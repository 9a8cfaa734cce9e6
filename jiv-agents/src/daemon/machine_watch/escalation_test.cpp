/*
 * Drives the verdict step through timed sequences of made-up samples, then exercises the real
 * brake and runaway response on files in a test directory. In the Escalation tests a Watch keeps
 * one state across steps and a Recorder replaces both actions, so nothing is sent or reaped and
 * the tests see which action ran, with what message, and whether the throttle was set. The Brake
 * and RunawayResponse tests redirect the brake and question paths through environment variables
 * before they write.
 */
#include "daemon/machine_watch/escalation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "fleet/capacity/machine_watch.h"

namespace jiv::machine_watch::arm {
namespace escalation_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace probe = jiv::machine_sample::probe;
using json_text::Json;
using namespace std::chrono_literals;

// Well away from the clock's origin, so subtracting the one hour history window still gives a
// positive time.
const Instant kT0 = Instant{} + 500000s;

// The CPU share of 0.95 is over the default band of 0.9, while 8 jobs on 8 cores is only one per
// core. So this sample is hot through decide and starts the heat timer, not the load timer.
probe::MachineSample hot_sample() {
  probe::MachineSample s;
  s.busy_fraction = 0.95;
  s.cores = 8;
  s.load_1m = 8;  // one job per core: the load is not high
  s.load_15m = 8;
  s.processes = 300;
  return s;
}
probe::MachineSample loaded_sample() {
  auto s = hot_sample();
  s.load_1m = 40;  // five per core, over the threshold of four
  return s;
}
// Still one job per core, but with the CPU share well under the band.
probe::MachineSample calm_sample() {
  auto s = hot_sample();
  s.busy_fraction = 0.2;
  return s;
}
// Without a busy fraction the sample cannot be judged, and the verdict is unreadable.
probe::MachineSample unreadable_sample() {
  auto s = hot_sample();
  s.busy_fraction.reset();
  return s;
}

// Records what the step asked of its two actions.
struct Recorder {
  std::vector<std::string> notices;   ///< kind of each notice sent
  std::vector<std::string> runaways;  ///< message of each runaway response
  std::vector<bool> last_notice_set;  ///< whether `last_notice` was set when each notice was asked for
  // What the fake notice reports as sent. Setting it to 0 plays a notice that did not go out.
  std::uint64_t acted = 1;
  // The returned function holds a pointer to this Recorder, so it must not outlive it.
  NoticeAction notice() {
    return [this](MachineWatchState& st, const probe::MachineSample&, const std::string& message, Instant now,
                  const std::string& title, const std::string& kind, TickContext&) {
      notices.push_back(kind);
      // Recorded before last_notice is updated below, so it shows the throttle as the verdict step
      // left it.
      last_notice_set.push_back(st.last_notice.has_value());
      EXPECT_EQ(title, kind == "runaway" ? "Machine overloaded" : "Machine busy");
      // Only a sent notice stamps the time, which is what a later escalation has to clear.
      if (acted) st.last_notice = now;
      return WatchOutcome{"notified: " + message, kind, std::nullopt, acted};
    };
  }
  RunawayAction runaway() {
    return [this](const probe::MachineSample&, const std::string& message, TickContext&) {
      runaways.push_back(message);
    };
  }
};

struct Tick {
  std::chrono::seconds at;
  probe::MachineSample sample;
};

// One episode: state, recorder and context persist while step feeds in samples. Times are offsets
// from kT0 and should not go backwards within a test.
struct Watch {
  MachineWatchState st;
  Recorder rec;
  TickContext ctx{paths::AgentsHome::at(t::tree() / "esc-agents")};
  WatchOutcome step(const Tick& k) {
    return tick_machine_watch_with_thresholds(st, k.sample, kT0 + k.at, ctx, WatchThresholds{}, rec.notice(),
                                              rec.runaway());
  }
};

// Hot at 0s counts 1 of 2, the unreadable sample at 60s leaves that count in place, and hot at
// 120s makes it 2 and sends the notice. The calm sample then clears both the count and the heat
// timer.
TEST(Escalation, TheFirstHotTickIsNotedAndTheSecondReportedAcrossAnUnreadableOne) {
  Watch r;
  auto first = r.step({0s, hot_sample()});
  EXPECT_EQ(first.detail.rfind("1/2 hot: Machine busy:", 0), 0u) << first.detail;
  EXPECT_EQ(first.skip_reason, "debouncing");
  EXPECT_EQ(first.acted, 0u);
  auto unreadable = r.step({60s, unreadable_sample()});
  EXPECT_EQ(unreadable.verdict, "unreadable");
  EXPECT_EQ(unreadable.skip_reason, "machine_unreadable");
  EXPECT_EQ(r.st.hot_ticks, 1u);
  auto second = r.step({120s, hot_sample()});
  EXPECT_EQ(second.acted, 1u);
  EXPECT_EQ(r.rec.notices, std::vector<std::string>{"hot"});
  auto calm = r.step({180s, calm_sample()});
  EXPECT_EQ(calm.verdict, "calm");
  EXPECT_EQ(calm.skip_reason, "calm");
  EXPECT_EQ(r.st.hot_ticks, 0u);
  EXPECT_FALSE(r.st.hot_since);
}

// The load timer starts at 0s, so 599s is still hot and 600s is a runaway.
TEST(Escalation, AHeldLoadTurnsIntoARunawayAtTheHoldTime) {
  Watch r;
  for (auto at : {0s, 300s, 599s}) {
    SCOPED_TRACE(at.count());
    auto out = r.step({at, loaded_sample()});
    EXPECT_EQ(out.verdict, "hot");
    EXPECT_TRUE(r.rec.runaways.empty());
  }
  auto second = r.rec.notices;
  // Three hot ticks give two notices, since the one at 0s was only debounced.
  EXPECT_EQ(second, (std::vector<std::string>{"hot", "hot"}));
  auto out = r.step({600s, loaded_sample()});
  EXPECT_EQ(out.verdict, "runaway");
  ASSERT_EQ(r.rec.runaways.size(), 1u);
  // The busy share 0.95 of 8 cores is 7.6, shown as 8, and a load of 40 on 8 cores is the 5 jobs
  // per core.
  EXPECT_EQ(r.rec.runaways[0],
            "Machine overloaded: 8 of 8 cores busy (CPU 95.0%, brake needs over 90%), about 5 jobs per core waiting "
            "(fine is under 4) for 10 minutes");
  EXPECT_FALSE(r.rec.last_notice_set.back()) << "the first notice of an escalation is not throttled";
  EXPECT_TRUE(r.st.escalated);
  EXPECT_EQ(r.st.hot_ticks, 0u);
  EXPECT_FALSE(r.st.hot_since);
  // Still loaded: a runaway again, now under the throttle.
  r.step({900s, loaded_sample()});
  EXPECT_EQ(r.rec.runaways.size(), 2u);
  EXPECT_TRUE(r.rec.last_notice_set.back());
}

// The expected text goes through cut_chars as well, because the step shortens its detail the same
// way.
TEST(Escalation, TheHotMessageOfAHighLoadNamesWhenTestsPause) {
  Watch r;
  auto out = r.step({0s, loaded_sample()});
  EXPECT_EQ(out.detail,
            cut_chars("1/2 hot: Machine busy: 8 of 8 cores busy (CPU 95.0%), about 5 jobs per core waiting (fine is "
                      "under 4) for 0 seconds; tests pause at 10 minutes"));
  // Swap full with the load high before the hold time: hot, not a runaway.
  auto swap = loaded_sample();
  // Swap at 9 of 10 GB is a runaway by itself on a calm sample, as a later test shows. Here the
  // high load branch overrides that verdict until the hold time has passed.
  swap.swap_used_gb = 9;
  swap.swap_total_gb = 10;
  auto again = r.step({60s, swap});
  EXPECT_EQ(again.verdict, "hot");
  EXPECT_TRUE(r.rec.runaways.empty());
}

// Six ticks from 0s to 1500s stay hot, and the seventh at 1800s reaches the escalation time
// exactly. The load stays low throughout, so the heat timer alone causes the runaway.
TEST(Escalation, HeatThatLastsTheEscalationTimeIsARunawayOnEveryTickAfter) {
  Watch r;
  for (int i = 0; i < 6; ++i) r.step({std::chrono::seconds(300 * i), hot_sample()});
  EXPECT_TRUE(r.rec.runaways.empty());
  auto out = r.step({1800s, hot_sample()});
  EXPECT_EQ(out.verdict, "runaway");
  ASSERT_EQ(r.rec.runaways.size(), 1u);
  EXPECT_EQ(r.rec.runaways[0], "Machine overloaded: busy for 30 minutes and nothing has cooled it down");
  // This is where the heat path differs from the load path, which clears the timer.
  EXPECT_TRUE(r.st.hot_since) << "the heat's start is kept";
  r.step({2100s, hot_sample()});
  EXPECT_EQ(r.rec.runaways.size(), 2u);
}

// The loop's last tick, at 1800s, is the first runaway, and its notice is not sent, so escalated
// stays false.
TEST(Escalation, AnUnsentEscalationNoticeLeavesTheNextOneUnthrottled) {
  Watch r;
  r.rec.acted = 0;
  for (int i = 0; i <= 6; ++i) r.step({std::chrono::seconds(300 * i), hot_sample()});
  EXPECT_FALSE(r.st.escalated);
  // Set by hand, since the fake did not stamp it. The next step has to clear it again for the
  // check below to hold.
  r.st.last_notice = kT0;
  r.step({2100s, hot_sample()});
  EXPECT_FALSE(r.rec.last_notice_set.back());
}

// The ticks run to 1200s and the next comes at 1800s, a gap of exactly 600 seconds, which already
// counts. Without the reset, heat lasting since 0s would have become a runaway at this very tick.
TEST(Escalation, TenMinutesWithoutATickStartTheHeatAgain) {
  Watch r;
  for (int i = 0; i < 5; ++i) r.step({std::chrono::seconds(300 * i), hot_sample()});
  auto out = r.step({1200s + 600s, hot_sample()});
  EXPECT_EQ(out.detail.rfind("1/2 hot:", 0), 0u) << out.detail;
  EXPECT_EQ(r.st.hot_since, kT0 + 1800s);
  EXPECT_TRUE(r.rec.runaways.empty());
}

// Fourteen ticks at 0s to 780s leave the newest 12, so the oldest kept entry is the one from 120s.
TEST(Escalation, TheHistoryKeepsTheLastHourOfProcessCounts) {
  Watch r;
  for (int i = 0; i < 14; ++i) r.step({std::chrono::seconds(60 * i), calm_sample()});
  EXPECT_EQ(r.st.history.size(), 12u);
  EXPECT_EQ(r.st.history.front().first, kT0 + 120s);
  auto no_count = calm_sample();
  // A sample without a process count adds no entry, so the newest one stays at 780s.
  no_count.processes.reset();
  r.step({900s, no_count});
  EXPECT_EQ(r.st.history.size(), 12u);
  EXPECT_EQ(r.st.history.back().first, kT0 + 780s);
  // One second more than an hour after the newest entry, so the old ones all fall out of the
  // window and only this tick's count remains.
  r.step({780s + 3601s, calm_sample()});
  EXPECT_EQ(r.st.history.size(), 1u);
}

// Here the runaway comes from decide and not from a timer, so it is no escalation: the response
// runs, but last_notice stays set and escalated stays false.
TEST(Escalation, AVerdictRunawayIsHandledWithoutClearingTheThrottle) {
  Watch r;
  auto swap = calm_sample();
  swap.swap_used_gb = 9;
  swap.swap_total_gb = 10;
  r.st.last_notice = kT0 - 10s;
  r.st.hot_ticks = 1;
  auto out = r.step({0s, swap});
  EXPECT_EQ(out.verdict, "runaway");
  ASSERT_EQ(r.rec.runaways.size(), 1u);
  EXPECT_EQ(r.rec.runaways[0].rfind("Machine out of memory", 0), 0u);
  EXPECT_TRUE(r.rec.last_notice_set.back());
  EXPECT_FALSE(r.st.escalated);
  EXPECT_EQ(r.st.hot_ticks, 0u);
  // Back to normal swap with one mux issue, which is reported at once, without the two tick
  // debounce that hot has.
  auto mux = calm_sample();
  mux.mux_issues = Json::parse(R"([{"kind":"orphaned"}])");
  EXPECT_EQ(r.step({60s, mux}).verdict, "mux");
  EXPECT_EQ(r.rec.notices.back(), "mux");
}

// The whole text is compared, so key order and spacing are part of the check. 1700000000 plus 1800
// gives 1700001800. Absent values appear as null, but the two core fields are missing without a
// split.
TEST(Brake, TheRecordForASampleWithoutGroupsSwapOrSplit) {
  auto s = calm_sample();
  s.processes = 812;
  s.top_names = Json::array();
  EXPECT_EQ(brake_text(s, "Machine overloaded: x", 1700000000, std::nullopt),
            R"({"until_epoch":1700001800,"reason":"Machine overloaded: x","group":null,"processes":812,"swap_used_gb":null})");
  s.top_names = Json::parse(R"([{"name":"cc1","count":3,"ppid":1}])");
  s.swap_used_gb = 1.5;
  // The split is a pair of doubles, so the 7 is printed as 7.0.
  EXPECT_EQ(brake_text(s, "r", 0, std::pair<double, double>{2.5, 7}),
            R"({"until_epoch":0,"reason":"r","group":{"name":"cc1","count":3,"ppid":1},"processes":812,)"
            R"("swap_used_gb":1.5,"fleet_cores":2.5,"machine_cores":7.0})");
}

// Goes through three responses in turn: a fleet minority, a first runaway that places the hold,
// and a second one that finds the hold in force and writes the brake.
TEST(RunawayResponse, AFleetMinorityNeitherBrakesNorHoldsAndTheHoldDefersTheBrakeOneTick) {
  const fs::path dir = t::tree() / "response";
  t::EnvScope e({{"JIV_MACHINE_BRAKE", (dir / "machine-brake.json").string()},
                 {"JIV_MACHINE_LOAD_ASK", (dir / "ask.json").string()},
                 {"JIV_CONFIG", (dir / "config.toml").string()}});
  // The machine's own orphaned test binaries are not this test's to reap.
  std::size_t sweeps = 0;
  // Reports 3 reaped on the first call and 0 afterwards, which gives one response with a sweep
  // note and one without.
  const auto counted_sweep = [&sweeps](const fs::path&) -> std::size_t { return ++sweeps == 1 ? 3 : 0; };
  TickContext ctx(paths::AgentsHome::at(dir / "agents"), dir);
  ctx.sweep_orphans = counted_sweep;
  fs::create_directories(ctx.home.path());
  auto s = loaded_sample();
  ctx.fleet_minority = true;
  runaway_response(s, "Machine overloaded: drill", ctx);
  EXPECT_EQ(sweeps, 0u) << "a fleet minority sweeps nothing";
  // The sample carries no process rows, so there is no outside group to ask about and no note is
  // left.
  EXPECT_FALSE(ctx.action_note);
  EXPECT_FALSE(fs::exists(dir / "machine-brake.json"));
  EXPECT_FALSE(fs::exists(ctx.home.path() / "fleet-stop.json"));
  EXPECT_FALSE(ctx.hold_placed);

  ctx.fleet_minority = false;
  runaway_response(s, "Machine overloaded: drill", ctx);
  EXPECT_TRUE(ctx.hold_placed);
  EXPECT_EQ(ctx.action_note, "; reaped 3 orphan test binaries");
  ASSERT_TRUE(ctx.hold_text);
  EXPECT_EQ(ctx.hold_text->rfind("tests held first (generation 1, ", 0), 0u) << *ctx.hold_text;
  EXPECT_FALSE(fs::exists(dir / "machine-brake.json")) << "the brake waits for the next runaway tick";

  // A new context plays the next tick. It uses the same agents home, so the hold placed above is
  // still found.
  TickContext next(paths::AgentsHome::at(dir / "agents"), dir);
  next.sweep_orphans = counted_sweep;
  runaway_response(s, "Machine overloaded: again", next);
  EXPECT_EQ(sweeps, 2u);
  EXPECT_FALSE(next.action_note) << "a sweep that reaped nothing leaves no note";
  EXPECT_FALSE(next.hold_placed) << "the hold in force is not placed twice";
  ASSERT_TRUE(fs::exists(dir / "machine-brake.json"));
  // The mask keeps the permission bits and drops any others.
  EXPECT_EQ(t::mode_of(dir / "machine-brake.json") & 0777, 0600u);
  auto brake = json_text::parse(t::read_file(dir / "machine-brake.json"));
  ASSERT_TRUE(brake);
  EXPECT_EQ((*brake)["reason"], "Machine overloaded: again");
  ASSERT_TRUE(machine_watch::brake_holds());
  EXPECT_NE(machine_watch::brake_holds()->find("Machine overloaded: again"), std::string::npos);
}

// The brake's parent is a regular file, so the write fails whatever rights the test user has. A
// directory with its write permission removed would not stop root.
TEST(RunawayResponse, AnUnwritableBrakeFillsTheBrakeErrorSlot) {
  const fs::path dir = t::tree() / "response-denied";
  fs::create_directories(dir);
  t::write_file(dir / "not-a-dir", "x");
  t::EnvScope e("JIV_MACHINE_BRAKE", (dir / "not-a-dir" / "machine-brake.json").string());
  TickContext ctx(paths::AgentsHome::at(dir / "agents"), dir);
  write_brake(loaded_sample(), "r", ctx);
  ASSERT_TRUE(ctx.brake_error);
  EXPECT_EQ(ctx.brake_error->rfind((dir / "not-a-dir" / "machine-brake.json").string() + ": ", 0), 0u)
      << *ctx.brake_error;
}

// Another process reads the brake while every runaway tick rewrites it: each
// read holds the brake, never meeting a torn or missing file.
TEST(Brake, AReaderNeverMeetsATornBrakeWhileItIsRewritten) {
  const fs::path dir = t::tree() / "brake-race";
  fs::create_directories(dir);
  t::EnvScope e("JIV_MACHINE_BRAKE", (dir / "machine-brake.json").string());
  auto s = loaded_sample();
  s.top_names = Json::parse(R"([{"name":"cc1plus","count":40,"ppid":1}])");
  TickContext ctx(paths::AgentsHome::at(dir / "agents"), dir);
  // Written once before the fork, so the reader finds a brake on its very first read.
  write_brake(s, "Machine overloaded: first", ctx);
  ASSERT_FALSE(ctx.brake_error);
  const fs::path stop = dir / "stop";
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int bad = 0;
    long reads = 0;
    // At least 100 reads take place even if the writer finishes before the child gets going.
    while (!fs::exists(stop) || reads < 100) {
      if (!machine_watch::brake_holds()) ++bad;
      ++reads;
    }
    ::_exit(bad == 0 ? 0 : 1);
  }
  for (int i = 0; i < 300; ++i) write_brake(s, "Machine overloaded: tick " + std::to_string(i), ctx);
  // The reader loops until this file exists, so it has to be written before waitpid, which would
  // otherwise block for good.
  t::write_file(stop, "");
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a read met no brake";
  EXPECT_FALSE(ctx.brake_error);
}

}  // namespace escalation_test
}  // namespace jiv::machine_watch::arm
