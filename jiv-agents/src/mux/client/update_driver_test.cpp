// The update driver's flag machine: one probe at a time with requests folded
// into one follow-up, one upgrade at a time, a verdict that asks for a fresh
// probe, a landed probe that rebuilds an open sideline menu, and results
// dropped once the loop is gone.

#include "mux/client/update_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/view/view.h"

namespace jiv::client::update_menu {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace rc = release_check;

// The loop's side of both channels, with tasks held until the test runs them.
struct DriverRig {
  View view{40, 120, "s", LayoutView{}, t::tree() / "v" / "mux-view.json"};
  std::vector<std::function<void()>> tasks;
  std::vector<UpdateProbe> probes;
  std::vector<std::string> verdicts;
  std::vector<bool> upgrades;  // the via_brew of each upgrade run
  int probe_runs = 0;
  bool loop_gone = false;
  std::string verdict_line = "upgrade ok: done";

  UpdateWork work() {
    return UpdateWork{[this] {
                        ++probe_runs;
                        return UpdateProbe{UpdateFailed{"run " + std::to_string(probe_runs)}, rc::Unknown{}};
                      },
                      [this](bool via_brew, const rc::Sender& send) {
                        upgrades.push_back(via_brew);
                        (void)send(verdict_line);
                      }};
  }
  void pump() {
    pump_wants(
        view,
        [this](UpdateProbe p) {
          if (loop_gone) return false;
          probes.push_back(std::move(p));
          return true;
        },
        [this](std::string s) {
          if (loop_gone) return false;
          verdicts.push_back(std::move(s));
          return true;
        },
        [this](std::function<void()> task) { tasks.push_back(std::move(task)); }, work());
  }
  void run_tasks() {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& task : now) task();
  }
  void land_probes() {
    for (auto& p : probes) land_probe(view, std::move(p), std::nullopt);
    probes.clear();
  }
};

TEST(UpdateDriver, RequestsDuringAProbeFoldIntoOneFollowUp) {
  DriverRig r;
  r.pump();
  EXPECT_TRUE(r.tasks.empty());  // nothing wanted, nothing starts
  r.view.aux.update_check_wanted = true;
  r.pump();
  ASSERT_EQ(r.tasks.size(), 1u);
  EXPECT_TRUE(r.view.aux.update_probing);
  EXPECT_FALSE(r.view.aux.update_check_wanted);
  // The sideline menu opened twice while the probe runs.
  open_sideline_menu(r.view, {1, 1}, std::nullopt);
  r.pump();
  open_sideline_menu(r.view, {1, 1}, std::nullopt);
  r.pump();
  EXPECT_EQ(r.tasks.size(), 1u);
  r.run_tasks();
  ASSERT_EQ(r.probes.size(), 1u);
  r.land_probes();
  EXPECT_FALSE(r.view.aux.update_probing);
  ASSERT_TRUE(r.view.aux.last_update_probe);
  EXPECT_EQ(std::get<UpdateFailed>(r.view.aux.last_update_probe->update).text, "run 1");
  // Exactly one more probe follows, and then none.
  r.pump();
  EXPECT_EQ(r.tasks.size(), 1u);
  r.run_tasks();
  r.land_probes();
  r.pump();
  EXPECT_TRUE(r.tasks.empty());
  EXPECT_EQ(r.probe_runs, 2);
  EXPECT_EQ(std::get<UpdateFailed>(r.view.aux.last_update_probe->update).text, "run 2");
  // The menu stayed open through both landings.
  ASSERT_TRUE(r.view.aux.popup);
  EXPECT_TRUE(r.view.aux.popup->is_sideline_menu());
}

TEST(UpdateDriver, OneUpgradeAtATimeAndEveryVerdictAsksForAFreshProbe) {
  for (const char* line : {"upgrade ok: Updated jiv v1 -> v2", "upgrade failed (exit 2): no network"}) {
    DriverRig r;
    r.verdict_line = line;
    r.view.aux.pending_upgrade = true;
    r.pump();
    ASSERT_EQ(r.tasks.size(), 1u);
    EXPECT_FALSE(r.view.aux.pending_upgrade);
    EXPECT_TRUE(r.view.aux.upgrade_running);
    // A second request while the first runs waits; the turn starts nothing.
    r.view.aux.pending_upgrade = false;
    r.pump();
    EXPECT_EQ(r.tasks.size(), 1u);
    r.view.aux.pending_upgrade.reset();
    r.run_tasks();
    EXPECT_EQ(r.upgrades, std::vector<bool>{true});
    ASSERT_EQ(r.verdicts.size(), 1u);
    land_update_verdict(r.view, r.verdicts.front());
    EXPECT_FALSE(r.view.aux.upgrade_running);
    EXPECT_EQ(r.view.notice(), std::optional<std::string>(line));
    // The next turn probes the build the upgrade left.
    r.pump();
    ASSERT_EQ(r.tasks.size(), 1u);
    EXPECT_TRUE(r.view.aux.update_probing);
    r.run_tasks();
    EXPECT_EQ(r.probe_runs, 1);
    EXPECT_EQ(r.upgrades.size(), 1u);
  }
}

TEST(UpdateDriver, AProbeAndAnUpgradeStartInTheSameTurn) {
  DriverRig r;
  r.view.aux.update_check_wanted = true;
  r.view.aux.pending_upgrade = false;
  r.pump();
  EXPECT_EQ(r.tasks.size(), 2u);
  r.run_tasks();
  EXPECT_EQ(r.probe_runs, 1);
  EXPECT_EQ(r.upgrades, std::vector<bool>{false});
}

TEST(UpdateDriver, ResultsOfAGoneLoopAreDropped) {
  DriverRig r;
  r.view.aux.update_check_wanted = true;
  r.view.aux.pending_upgrade = true;
  r.pump();
  r.loop_gone = true;
  r.run_tasks();  // both tasks finish and find nobody listening
  EXPECT_TRUE(r.probes.empty());
  EXPECT_TRUE(r.verdicts.empty());
  EXPECT_EQ(r.probe_runs, 1);
}

// The tasks run on threads of their own and the loop hears of them only through the channels.
TEST(UpdateDriver, DetachedTasksReportThroughTheirChannels) {
  DriverRig r;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<UpdateProbe> probes;
  std::deque<std::string> verdicts;
  auto spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  r.view.aux.update_check_wanted = true;
  r.view.aux.pending_upgrade = true;
  UpdateWork work{[] { return UpdateProbe{UpdateReadiness{}, rc::Current{true}}; },
                  [](bool via_brew, const rc::Sender& send) { (void)send(via_brew ? "brew" : "uv"); }};
  pump_wants(
      r.view,
      [&](UpdateProbe p) {
        std::lock_guard<std::mutex> hold(mu);
        probes.push_back(std::move(p));
        cv.notify_all();
        return true;
      },
      [&](std::string s) {
        std::lock_guard<std::mutex> hold(mu);
        verdicts.push_back(std::move(s));
        cv.notify_all();
        return true;
      },
      spawn, work);
  std::unique_lock<std::mutex> hold(mu);
  ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(30), [&] { return !probes.empty() && !verdicts.empty(); }));
  EXPECT_EQ(probes.front().release, rc::ReleaseOutcome(rc::Current{true}));
  EXPECT_EQ(verdicts.front(), "brew");
}

// The real upgrade behind the task, against the installers' stand-ins: its one
// line lands as the notice and asks for a fresh probe, success or not.
TEST(UpdateDriver, TheRealUpgradeSendsItsOneLine) {
  const fs::path bin = t::tree() / "upgrade-bin";
  fs::create_directories(bin);
  fs::create_symlink(t::fake_bin("brew"), bin / "brew");
  fs::create_symlink(t::fake_bin("uv-bin/uv"), bin / "uv");
  t::write_file(t::tree() / "fake/brew/Cellar/jiv", "1.0\n");
  struct Case {
    bool via_brew;
    std::map<std::string, std::optional<std::string>> knobs;
    std::string line;
  };
  const std::vector<Case> cases = {
      {true, {{"FAKE_BREW_LATEST", "2.0"}}, "upgrade ok: 1.0 -> 2.0"},
      {false, {{"FAKE_UV_UPGRADE_EXIT", "2"}, {"FAKE_UV_UPGRADE_STDERR", "error: no network\n"}},
       "upgrade failed (exit 2): error: no network"},
  };
  for (const auto& c : cases) {
    auto env = c.knobs;
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["HOME"] = (t::tree() / "home").string();
    env["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
    t::EnvScope scope(env);
    DriverRig r;
    r.view.aux.pending_upgrade = c.via_brew;
    pump_wants(
        r.view, [](UpdateProbe) { return true; },
        [&](std::string s) {
          r.verdicts.push_back(std::move(s));
          return true;
        },
        [&](std::function<void()> task) { r.tasks.push_back(std::move(task)); }, real_update_work());
    ASSERT_EQ(r.tasks.size(), 1u);
    r.run_tasks();
    ASSERT_EQ(r.verdicts.size(), 1u) << c.line;
    EXPECT_EQ(r.verdicts.front(), c.line);
    land_update_verdict(r.view, r.verdicts.front());
    EXPECT_EQ(r.view.notice(), std::optional<std::string>(c.line));
    EXPECT_TRUE(r.view.aux.update_check_wanted);
    EXPECT_FALSE(r.view.aux.upgrade_running);
  }
}

}  // namespace
}  // namespace jiv::client::update_menu
