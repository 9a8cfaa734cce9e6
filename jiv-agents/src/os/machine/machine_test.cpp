/*
 * Checks the /proc parsers on literal texts, then the readers that feed them from files, and last
 * the load-scaled time bound. The readers run against a made-up tree through ProcRootScope and
 * against the machine's real /proc. Real figures differ between machines, so those checks compare
 * with a second reading, or ask only for a result or a range.
 */
#include "os/machine/machine.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/machine/testing/proc_root.h"

namespace machine = jiv::machine;
namespace t = jiv::testing;

TEST(Machine, MeminfoFigures) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> available, swap_total, swap_free, total = std::nullopt;
  };
  // The wanted figures are in bytes, so 4194304 kB is 4194304 * 1024 = 4294967296. Rows that
  // expect no total leave the last member to its default.
  const Case cases[] = {
      {"MemTotal: 100 kB\nMemAvailable:   4194304 kB\nSwapTotal: 2048 kB\nSwapFree: 1024 kB\n", 4294967296ull, 2097152,
       1048576, 102400},
      {"MemTotal: 16x kB\n", std::nullopt, std::nullopt, std::nullopt},  // a malformed total stays absent
      {"MemAvailable: 12x kB\nSwapTotal: 0 kB\n", std::nullopt, 0, std::nullopt},  // a bad figure stays absent
      {"MemFree: 10 kB\n", std::nullopt, std::nullopt, std::nullopt},              // no counted line
      {"MemAvailable: 10 kB extra\n", std::nullopt, std::nullopt, std::nullopt},
      {"MemAvailable: 10\n", 10, std::nullopt, std::nullopt},  // without a unit the figure is bytes
  };
  for (const auto& c : cases) {
    auto m = machine::parse_meminfo(c.text);
    EXPECT_EQ(m.available, c.available) << c.text;
    EXPECT_EQ(m.swap_total, c.swap_total) << c.text;
    EXPECT_EQ(m.swap_free, c.swap_free) << c.text;
    EXPECT_EQ(m.total, c.total) << c.text;
  }
}

TEST(Machine, LoadavgAndCpuStat) {
  auto l = machine::parse_loadavg("2.50 1.25 0.75 3/812 4242\n");
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->load_1m, 2.5);
  EXPECT_DOUBLE_EQ(l->load_15m, 0.75);
  EXPECT_EQ(l->runnable, 3u);
  EXPECT_EQ(l->total, 812u);
  // In turn: no words at all, too few words, a first word that is no number, and a fourth word
  // without its slash.
  for (const char* bad : {"", "1 2 3", "a 1 1 1/2 3", "1 1 1 12 3"}) EXPECT_FALSE(machine::parse_loadavg(bad)) << bad;

  // The aggregate line adds up to 10 + 10 + 70 + 10 = 100, and taking off 70 idle and 10 iowait
  // leaves 20 busy. The cpu0 and cpu1 lines add only to the core count.
  auto c = machine::parse_cpu_stat(
      "cpu  10 0 10 70 10 0 0 0 0 0\ncpu0 5 0 5 35 5 0 0 0 0 0\ncpu1 5 0 5 35 5 0 0 0 0 0\n"
      "intr 1\nprocs_running 4\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cores, 2u);
  EXPECT_EQ(c->total_jiffies, 100u);
  EXPECT_EQ(c->busy_jiffies, 20u);  // idle and iowait are not work
  EXPECT_EQ(c->procs_running, 4u);
  EXPECT_EQ(c->user_nice_system_jiffies, 20u);
  EXPECT_EQ(c->system_jiffies, 10u);
  EXPECT_EQ(c->idle_jiffies, 70u);
  // Steal, irq and iowait are work for the busy total but not for user + nice + system.
  auto d = machine::parse_cpu_stat("cpu 100 20 30 400 50 6 7 8 0 0\ncpu0 1\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->user_nice_system_jiffies, 150u);
  EXPECT_EQ(d->system_jiffies, 30u);
  EXPECT_EQ(d->idle_jiffies, 400u);
  // 100 + 20 + 30 + 6 + 7 + 8; the 400 and the 50 stay out.
  EXPECT_EQ(d->busy_jiffies, 171u);
  EXPECT_FALSE(machine::parse_cpu_stat("cpu0 1 2 3 4 5\n"));         // no aggregate line
  EXPECT_FALSE(machine::parse_cpu_stat("cpu 1 2 3 4 5\nintr 3\n"));  // no core

  EXPECT_EQ(machine::parse_vmstat_pswpin("pgpgin 5\npswpin 77\npswpout 3\n"), 77u);
  EXPECT_EQ(machine::parse_vmstat_pswpin("pswpout 3\n"), std::nullopt);
}

TEST(Machine, ReadersFollowTheProcRoot) {
  auto root = t::tree() / "proc";
  t::write_file(root / "meminfo", "MemAvailable: 2048 kB\n");
  t::write_file(root / "loadavg", "1.00 1.00 1.00 1/10 7\n");
  t::write_file(root / "vmstat", "pswpin 9\n");
  // The override holds for the whole process, so it must end with this test or later ones would
  // read this tree.
  machine::testing::ProcRootScope proc(root);
  EXPECT_EQ(machine::read_meminfo().available, 2097152u);
  ASSERT_TRUE(machine::read_loadavg());
  EXPECT_EQ(machine::read_swapin_pages()->first, 9u);
  EXPECT_FALSE(machine::read_cpu_stat());  // no stat file under the root
}

TEST(Machine, NoVariableMovesTheReadingsOffProc) {
  // A tree whose figures no machine has: 64 cores and a 123456 kB swap.
  auto fake = t::tree() / "proc";
  std::string stat = "cpu 1 0 1 10 0 0 0 0 0 0\n";
  for (int i = 0; i < 64; ++i) stat += "cpu" + std::to_string(i) + " 1 0 1 10 0\n";
  t::write_file(fake / "stat", stat);
  t::write_file(fake / "meminfo", "MemAvailable: 1 kB\nSwapTotal: 123456 kB\nSwapFree: 0 kB\n");
  // Taken straight from /proc, without the readers under test, to have figures to compare them
  // with.
  auto real_cores = machine::parse_cpu_stat(t::read_file("/proc/stat"));
  auto real_swap = machine::parse_meminfo(t::read_file("/proc/meminfo")).swap_total;
  ASSERT_TRUE(real_cores);
  // If both trees held the same figure, the checks below would pass without showing which one was
  // read.
  ASSERT_NE(real_cores->cores, 64u);
  ASSERT_NE(real_swap, std::optional<std::uint64_t>(123456ull * 1024));
  // One round gives JIV_AGENT_SELF a value and the other gives it none; the root must be /proc in
  // both.
  for (std::optional<std::string> agent : {std::optional<std::string>("agent-1"), std::optional<std::string>()}) {
    t::EnvScope e({{"JIV_PROC_ROOT", fake.string()}, {"JIV_AGENT_SELF", agent}});
    EXPECT_EQ(machine::proc_root(), "/proc");
    EXPECT_EQ(machine::read_cpu_stat()->cores, real_cores->cores);
    // Total swap is compared rather than available memory, which changes from one read to the
    // next.
    EXPECT_EQ(machine::read_meminfo().swap_total, real_swap);
  }
}

TEST(Machine, RealProcIsReadable) {
  EXPECT_TRUE(machine::read_cpu_stat());
  EXPECT_TRUE(machine::read_loadavg());
}

// The bounds of the child reads that grow with the load: 30 s up to 150 s.
TEST(Machine, TheLoadScaledBound) {
  struct Case {
    std::optional<double> load;
    unsigned cpus;
    std::uint64_t want;
  };
  // With base 30 and cap 150, 12 on 2 processors gives factor 3 and 90, and 13.9 on 2 gives 3.475,
  // so 104.25 is cut to 104. Zero processors count as one, so a load of 8 gives factor 4 and 120.
  // A load of 0.1 on 8 would shrink the bound, but the factor stops at 1.
  const Case cases[] = {
      {4, 2, 30},  {40, 2, 150}, {8, 4, 30},   {24, 4, 90},          {100, 4, 150},
      {12, 2, 90}, {13.9, 2, 104}, {8, 0, 120}, {0.1, 8, 30}, {std::nullopt, 2, 30},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machine::load_scaled_secs(c.load, c.cpus, 30, 150), c.want) << c.load.value_or(-1) << "/" << c.cpus;
  // The load at this moment is not known to the test, so only the range can be checked.
  const auto now = machine::load_scaled_secs(30, 150);
  EXPECT_GE(now, 30u);
  EXPECT_LE(now, 150u);
}
