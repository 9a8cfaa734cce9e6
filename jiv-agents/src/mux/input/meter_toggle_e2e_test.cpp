// The real jiv in a terminal against the scripted mux server: the resource
// meter's settings toggle starts the sampler, whose lines reach the status row,
// and stops it again, its tool killed.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"

namespace jiv::client {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

TEST(MeterToggleEndToEnd, TheSettingsToggleStartsAndStopsTheSampler) {
  const fs::path bin = t::tree() / "meter-bin";
  const fs::path pids = t::tree() / "vizira.pids";
  t::write_file(bin / "vizira", "#!/bin/sh\necho $$ >> '" + pids.string() +
                                    "'\nwhile echo '{\"cpu_usage_pct\": 0.234, \"sys_power\": 11.6}'; do sleep 0.2; done\n");
  fs::permissions(bin / "vizira", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::AttachedJiv s(testing::one_pane_layout(38, 92), "w ",
                         {.extra = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}});
  EXPECT_FALSE(s.h->find("│ meter:")) << "the meter is off by default";
  s.h->keys("\x02S");
  ASSERT_TRUE(s.h->wait_for_screen("resource meter (needs vizira)")) << s.h->screen();
  s.h->keys("jj\r");  // the resource meter is the third toggle
  // No capacity record in the test's agents home: the capacity reads as unknown.
  ASSERT_TRUE(s.h->wait_for_screen("│ CPU 23% busy · 12 W · cap unknown", 20s)) << s.h->screen();
  const std::string started = t::read_file(pids);
  ASSERT_FALSE(started.empty());
  const pid_t tool = std::stoi(started);
  s.h->keys("\r");  // the selection stays on the toggle
  EXPECT_TRUE(t::eventually([&] { return !s.h->find("CPU 23% busy"); }, 20s)) << s.h->screen();
  EXPECT_TRUE(t::eventually([&] { return ::kill(tool, 0) != 0; }, 20s)) << "the sampler's tool was killed";
  EXPECT_EQ(t::read_file(pids), started) << "one tool started";
  s.h->keys("\x1b");
  EXPECT_TRUE(t::eventually([&] { return !s.h->find("resource meter (needs vizira)"); }, 20s)) << s.h->screen();
  s.detach();
}

}  // namespace
}  // namespace jiv::client
