/*
 * Checks the machine sample end to end, from raw readings through counting and parsing to the JSON
 * form that readers take back by member name. Most tests build a `Sources` of fixed answers, point
 * the proc root at a small made-up tree and call `probe::read`, so the expected figures don't
 * depend on the host. The parsers and the JSON form are also called directly, with no reading
 * behind them. The tick reading of one sample is the input of the next, which is why the share
 * tests pass a previous reading as well as a new one.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "daemon/machine_watch/probe.h"
#include "fleet/capacity/machine_sample.h"
#include "fleet/census/census_verb.h"
#include "os/machine/testing/proc_root.h"
#include "os/process_proof/process_proof.h"

namespace probe = jiv::machine_sample::probe;
namespace t = jiv::testing;
using jiv::json_text::Json;
using probe::CpuTicks;
using probe::ProcRow;

namespace {

// Every row gets parent 1, so tests that use this helper vary only the pid, state, command and CPU
// percent. Fields not set here keep the defaults of `ProcRow`.
ProcRow sample_row(std::uint32_t pid, char state, std::string command, double cpu = 0) {
  ProcRow r;
  r.pid = pid;
  r.ppid = 1;
  r.state = state;
  r.cpu_percent = cpu;
  r.command = std::move(command);
  return r;
}

// Sources that read nothing of this machine: the given census, platform program
// outputs by their arguments, and the given tick reading.
probe::Sources made_up(std::vector<ProcRow> rows, std::optional<CpuTicks> ticks,
                       std::map<std::string, std::string> outputs = {}) {
  // The lambdas capture by copy, so the returned sources stay valid after the arguments are gone
  // and give the same answer on every call.
  probe::Sources s;
  s.census = [rows] { return rows; };
  s.cpu_ticks = [ticks] { return ticks; };
  s.cores = [] { return std::optional<double>(8.0); };
  // An output is looked up by the whole command line, joined with single spaces, for example
  // "sysctl -n hw.memsize". A command that isn't in the map gives none, which is how a source
  // reports a program that cannot start, so the default empty map stands for a host without these
  // tools.
  s.run = [outputs](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
    std::string key = program;
    for (const auto& a : args) key += " " + a;
    auto it = outputs.find(key);
    if (it == outputs.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// Spelled out by hand and not derived from the code under test, so that a renamed, moved, added or
// dropped member fails a test. The order matters as much as the names.
const char* const kKeys[] = {"sample_id",
                             "load_1m",
                             "load_5m",
                             "load_15m",
                             "cores",
                             "busy_fraction",
                             "sys_fraction",
                             "busy_window_s",
                             "runnable",
                             "processes",
                             "zombies",
                             "cargo_processes",
                             "test_processes",
                             "compressor_gb",
                             "compressed_gb",
                             "swap_used_gb",
                             "swap_total_gb",
                             "total_mem_gb",
                             "live_rows",
                             "leads",
                             "workers",
                             "verdict",
                             "busy_band",
                             "load_band_per_core",
                             "runaway_load_band_per_core",
                             "runaway_load_hold_seconds",
                             "hot_escalation_seconds",
                             "took_ms",
                             "sessions",
                             "unresolved",
                             "top_rss",
                             "top_names",
                             "top_parents",
                             "sessions_error",
                             "mux_issues"};

// Collects the keys in iteration order, so comparing the result with `kWantKeys` checks the order
// of the members and not just which ones exist.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A vector and not the raw array, so that EXPECT_EQ compares the elements and prints both lists
// when they differ.
const std::vector<std::string> kWantKeys(std::begin(kKeys), std::end(kKeys));

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so a
// caller's loop goes on to its next case, and `text` tells which case failed.
void expect_same_pair(const std::optional<std::pair<double, double>>& got,
                      const std::optional<std::pair<double, double>>& want, const std::string& text) {
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  // Both sides are known to be absent here, and going on would dereference empty optionals.
  if (!want) return;
  EXPECT_DOUBLE_EQ(got->first, want->first) << text;
  EXPECT_DOUBLE_EQ(got->second, want->second) << text;
}

// Each test passes its own directory name, so a registry written for one test isn't read by
// another.
jiv::paths::AgentsHome empty_home(const char* name) { return jiv::paths::AgentsHome::at(t::tree() / name); }

}  // namespace

// Without a previous reading there is nothing to subtract from, so the shares and their window are
// null. The new ticks must still be kept, or the second sample would have no starting point
// either.
TEST(MachineSample, FirstSampleHasNoSharesButKeepsItsTicks) {
  const auto proc = t::tree() / "proc-first";
  t::write_file(proc / "loadavg", "1.50 2.25 3.00 2/300 99\n");
  // No platform program answers here, so these kB figures are the ones used: 16777216 kB is 16
  // GiB, total swap is 2 GiB, and used swap is 2097152 - 524288 = 1572864 kB, or 1.5 GiB.
  t::write_file(proc / "meminfo", "MemTotal: 16777216 kB\nSwapTotal: 2097152 kB\nSwapFree: 524288 kB\n");
  jiv::machine::testing::ProcRootScope scope(proc);
  const auto s = probe::read(empty_home("home-first"), std::nullopt, made_up({}, CpuTicks{5, 2, 9}));
  EXPECT_EQ(s.cpu_ticks, (CpuTicks{5, 2, 9}));
  const Json j = s.to_json();
  EXPECT_EQ(keys_of(j), kWantKeys);
  for (const char* k : {"busy_fraction", "sys_fraction", "busy_window_s", "compressor_gb", "compressed_gb", "verdict"})
    EXPECT_TRUE(j[k].is_null()) << k;
  EXPECT_DOUBLE_EQ(j["load_1m"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(j["load_15m"].get<double>(), 3.0);
  // The kernel's swap and memory figures stand in for the platform's report.
  EXPECT_DOUBLE_EQ(j["swap_total_gb"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(j["swap_used_gb"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(j["total_mem_gb"].get<double>(), 16.0);
  // Compared as text because a numeric comparison would also accept 8. The member has to stay a
  // float in the JSON, even when its value is whole.
  EXPECT_EQ(j["cores"].dump(), "8.0");
  // An empty census and an unreadable registry count zero, never absent.
  for (const char* k : {"processes", "runnable", "zombies", "cargo_processes", "test_processes", "live_rows", "leads",
                        "workers"})
    EXPECT_EQ(j[k], 0) << k;
  // With no rows these lists are empty arrays and not null, so a reader can tell "nothing found"
  // from "not measured".
  for (const char* k : {"top_names", "top_parents", "mux_issues"}) EXPECT_EQ(j[k], Json::array()) << k;
  EXPECT_TRUE(j["took_ms"].is_number_unsigned());
  EXPECT_EQ(s.throttle_minutes, 60u);
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The line after
  // it looks for this process's id behind a dash.
  EXPECT_EQ(j["sample_id"].get<std::string>().rfind("ms-", 0), 0u);
  EXPECT_NE(j["sample_id"].get<std::string>().find("-" + std::to_string(::getpid())), std::string::npos);
}

// The shares are differences between two cumulative readings, divided by the ticks that passed.
// System time is already part of busy, so the total is busy plus idle: 600 + 400 = 1000 ticks,
// giving 600 / 1000 = 0.6 busy and 150 / 1000 = 0.15 system. A counter that went back, or a total
// of zero, gives no shares at all.
TEST(MachineSample, TickDeltas) {
  struct Case {
    const char* what;
    CpuTicks prev, now;
    std::optional<double> busy, sys;
  };
  // Each failing case changes as little as it can. Idle drops by one in the second, system drops
  // by one in the third, and in the fourth nothing moves, which would otherwise divide by zero.
  const Case cases[] = {
      {"a thousand ticks", {1000, 300, 9000}, {1600, 450, 9400}, 0.6, 0.15},
      {"idle went back", {1000, 300, 9000}, {1600, 450, 8999}, std::nullopt, std::nullopt},
      {"system went back", {1000, 300, 9000}, {1600, 299, 9400}, std::nullopt, std::nullopt},
      {"no tick passed", {1000, 300, 9000}, {1000, 300, 9000}, std::nullopt, std::nullopt},
  };
  const auto proc = t::tree() / "proc-ticks";
  t::write_file(proc / "meminfo", "");
  jiv::machine::testing::ProcRootScope scope(proc);
  for (const auto& c : cases) {
    const auto s = probe::read(empty_home("home-ticks"), c.prev, made_up({}, c.now));
    // The window is set whenever both readings exist, even if the shares are rejected. It is a
    // fixed 300 seconds and not the time between the two calls.
    EXPECT_EQ(s.busy_window_s, 300.0) << c.what;
    EXPECT_EQ(s.cpu_ticks, c.now) << c.what;  // the new reading is kept either way
    // Has to be an ASSERT, since the branch below dereferences the fraction.
    ASSERT_EQ(s.busy_fraction.has_value(), c.busy.has_value()) << c.what;
    if (c.busy) {
      EXPECT_NEAR(*s.busy_fraction, *c.busy, 1e-12) << c.what;
      EXPECT_NEAR(*s.sys_fraction, *c.sys, 1e-12) << c.what;
    } else {
      // The two shares stand or fall together: idle going back also drops the system share,
      // although the system counter itself grew.
      EXPECT_FALSE(s.sys_fraction) << c.what;
    }
    // No load file under the root: the three loads are absent.
    EXPECT_FALSE(s.load_1m) << c.what;
  }
  // No tick reading at all: nothing of the shares, not even the window.
  const auto none = probe::read(empty_home("home-ticks"), CpuTicks{1, 1, 1}, made_up({}, std::nullopt));
  // The previous reading alone is of no use. It isn't carried over into `cpu_ticks` either, so the
  // sample after this one starts afresh.
  EXPECT_FALSE(none.busy_window_s);
  EXPECT_FALSE(none.cpu_ticks);
}

// The rows come in pairs of near misses, such as `cargo` beside `cargo-watch`, `pytest` beside
// `pytest-xdist`, and a lower-case hash beside an upper-case one. Loosening a match to a prefix or
// to any letter case changes a count below.
TEST(MachineSample, CountingRulesAndTopCpu) {
  const std::vector<ProcRow> rows = {
      sample_row(1, 'R', "/usr/bin/cargo build", 5),
      sample_row(2, 'S', "/work/target/debug/deps/jiv_core-0123456789abcdef --nocapture", 50),
      sample_row(3, 'S', "python3 -m pytest tests/", 50),
      sample_row(4, 'Z', "/usr/local/bin/pytest -x", 1),
      sample_row(5, 'S', "pytest-xdist", 90),
      sample_row(6, 'S', "/rustup/toolchains/stable/bin/rustc --crate-name x", 2),
      sample_row(7, 'S', "/work/target/debug/build/x/build-script-build", 3),
      sample_row(8, 'S', "/work/target/release/deps/core-0123456789ABCDEF", 0),  // upper-case hex: not a test
      sample_row(9, 'S', "", 0),
      sample_row(10, 'R', "cargo-watch", 0),
  };
  const auto proc = t::tree() / "proc-count";
  t::write_file(proc / "meminfo", "");
  jiv::machine::testing::ProcRootScope scope(proc);
  const auto s = probe::read(empty_home("home-count"), std::nullopt, made_up(rows, std::nullopt));
  // The row with the empty command still counts as a process. The zombie is counted here too, and
  // again among the test processes, so the counts overlap and don't add up to the total.
  EXPECT_EQ(s.processes, 10u);
  EXPECT_EQ(s.runnable, 2u);
  EXPECT_EQ(s.zombies, 1u);
  // `cargo-watch` is left out, because the program name has to match as a whole.
  EXPECT_EQ(s.cargo_processes, 3u);  // cargo, rustc and a build script
  EXPECT_EQ(s.test_processes, 3u);   // the deps binary, the module switch and the full path
  ASSERT_EQ(s.top_cpu.size(), 3u);
  EXPECT_EQ(s.top_cpu[0].pid, 5u);
  EXPECT_EQ(s.top_cpu[1].pid, 2u);  // equal percentages keep census order
  EXPECT_EQ(s.top_cpu[2].pid, 3u);
  EXPECT_EQ(s.rows.size(), rows.size());
  // Ten rows give nine names: the empty command has none to offer, and the other nine all differ.
  // The limit of ten names isn't reached.
  EXPECT_EQ(s.top_names->size(), 9u);
}

// The state column may carry flags after the letter, as in "R+" and "Ss". Comparing the whole
// column with "R" would miss the first row and leave `runnable` at 0.
TEST(MachineSample, StateLetterIsTheFirstCharacter) {
  // A `ps` listing's state column, as the census reads it.
  const auto rows = jiv::census::components::parse_ps_table(
                        "PID PPID STAT ELAPSED %CPU RSS COMMAND\n"
                        "1 0 R+ 00:01 0.0 10 a\n2 1 S 00:01 0.0 10 b\n3 1 Ss 00:01 0.0 10 c\n4 1 Z 00:01 0.0 0 d\n")
                        .rows;
  ASSERT_EQ(rows.size(), 4u);
  const auto proc = t::tree() / "proc-state";
  t::write_file(proc / "meminfo", "");
  jiv::machine::testing::ProcRootScope scope(proc);
  const auto s = probe::read(empty_home("home-state"), std::nullopt, made_up(rows, std::nullopt));
  EXPECT_EQ(s.runnable, 1u);
  EXPECT_EQ(s.zombies, 1u);
  EXPECT_EQ(s.processes, 4u);
}

// Both sources are present and disagree on purpose: the proc tree says 1 MiB of memory and swap,
// with no swap used, while the programs say 16 GiB and 2 GiB. Only the programs' figures may show
// up in the sample.
TEST(MachineSample, PlatformReportsWinWhenTheyParse) {
  const std::map<std::string, std::string> outputs = {
      {"vm_stat",
       "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free: 100.\n"
       "Pages stored in compressor: 262144.\nPages occupied by compressor: 65536.\n"},
      {"sysctl -n vm.swapusage", "total = 2048.00M  used = 1536.00M  free = 512.00M  (encrypted)\n"},
      {"sysctl -n hw.memsize", "17179869184\n"},
  };
  const auto proc = t::tree() / "proc-platform";
  t::write_file(proc / "meminfo", "MemTotal: 1024 kB\nSwapTotal: 1024 kB\nSwapFree: 1024 kB\n");
  jiv::machine::testing::ProcRootScope scope(proc);
  const Json j = probe::read(empty_home("home-platform"), std::nullopt, made_up({}, std::nullopt, outputs)).to_json();
  // 262144 stored pages of 16384 bytes are 4 GiB before compression. The 65536 pages they occupy
  // are 1 GiB, which is the memory the compressor itself takes.
  EXPECT_DOUBLE_EQ(j["compressed_gb"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(j["compressor_gb"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(j["swap_total_gb"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(j["swap_used_gb"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(j["total_mem_gb"].get<double>(), 16.0);
}

// Reads the same home twice, first with a broken registry and then with a good one, so a reading
// must not depend on what the earlier one found.
TEST(MachineSample, LiveRegistryRowsSplitIntoLeadsAndWorkers) {
  const auto home = empty_home("home-registry");
  const auto proc = t::tree() / "proc-registry";
  t::write_file(proc / "meminfo", "");
  // A registry that is not JSON counts no rows.
  t::write_file(home.path() / "registry.json", "{not json");
  jiv::machine::testing::ProcRootScope scope(proc);
  const auto s = probe::read(home, std::nullopt, made_up({}, std::nullopt));
  EXPECT_EQ(s.live_rows, 0u);
  EXPECT_EQ(s.leads, 0u);
  EXPECT_EQ(s.workers, 0u);

  // Rows of this very process count as live; a failed row does not.
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto start = jiv::process_proof::process_start_time(me);
  // The start time goes into every row, so without it the rows could not be built. Together with
  // the pid it tells this process from a later one that reuses the number.
  ASSERT_TRUE(start);
  const auto row = [&](const char* name, const char* status, std::optional<int> level) {
    Json r{{"name", name}, {"cwd", "/w"}, {"harness", "codex"}, {"status", status}, {"substrate", "pane"},
           {"pid", me},    {"pid_start_time", *start}};
    // The member is left out and not written as null when there is no level, and such a row counts
    // as a worker.
    if (level) r["role_level"] = *level;
    return r;
  };
  // All four rows name the same running process, so "gone" is dropped for its status alone. Its
  // level of 1 must not add a second lead.
  const Json rows = Json::array({row("lead", "idle", 1), row("worker-a", "busy", std::nullopt),
                                 row("worker-b", "ready", std::nullopt), row("gone", "failed", 1)});
  t::write_file(home.path() / "registry.json", Json{{"schema_version", 40}, {"agents", rows}}.dump());
  const auto live = probe::read(home, std::nullopt, made_up({}, std::nullopt));
  EXPECT_EQ(live.live_rows, 3u);
  EXPECT_EQ(live.leads, 1u);
  EXPECT_EQ(live.workers, 2u);
}

// The three arguments replace whatever the sample holds: `busy_band` starts at 0.8 and must come
// out as 0.9. They are set in place, so the order of the keys stays as it was.
TEST(MachineSample, ToDataSetsTheVerdictMembersInPlace) {
  probe::MachineSample s;
  s.busy_band = 0.8;
  s.cores = 8;
  s.runnable = 3;
  const Json j = s.to_data("calm", 0.9, 10.0);
  const auto keys = keys_of(j);
  EXPECT_EQ(keys, kWantKeys);
  // Positions count from zero, so `verdict` is the 22nd member. Appending it at the end instead
  // would fail here.
  EXPECT_EQ(keys[21], "verdict");
  EXPECT_EQ(keys[22], "busy_band");
  EXPECT_EQ(j["verdict"], "calm");
  EXPECT_DOUBLE_EQ(j["busy_band"].get<double>(), 0.9);
  // Text comparisons again: floats keep their ".0", while a count such as `runnable` is written
  // without one.
  EXPECT_EQ(j["load_band_per_core"].dump(), "10.0");
  EXPECT_EQ(j["cores"].dump(), "8.0");
  EXPECT_EQ(j["runnable"].dump(), "3");
  // A band that is not finite is written as null.
  EXPECT_TRUE(s.to_data("hot", std::nan(""), 10.0)["busy_band"].is_null());
  // The same rule holds for a measured member as for a band, since JSON has no form for infinity
  // or NaN.
  s.load_1m = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(s.to_json()["load_1m"].is_null());
}

// The result is (compressor, compressed), the reverse of the order of the lines in the text. A
// good text needs a page size and both counts. One line without a colon, or with a count that
// isn't a number, rejects the whole text even if the reader has no use for that line.
TEST(MachineSample, VmStatTexts) {
  const std::string head = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n";
  struct Case {
    std::string text;
    std::optional<std::pair<double, double>> want;
  };
  const Case cases[] = {
      {head + "Pages stored in compressor: 262144.\nPages occupied by compressor: 65536.\n", std::pair{1.0, 4.0}},
      {head + "Pages stored in compressor: 1.\nPages occupied by compressor: 1.\nPages stored in compressor: 262144.\r\n"
              "Pages occupied by compressor:   +65536..",
       std::pair{1.0, 4.0}},  // the later line wins; trailing full stops and a "+" are allowed
      {head + "Pages stored in compressor: 262144.\nno colon here\nPages occupied by compressor: 65536.\n",
       std::nullopt},
      {head + "Pages stored in compressor: 262144.\n", std::nullopt},                      // one count only
      {head + "Pages free: x\nPages stored in compressor: 1.\nPages occupied by compressor: 1.\n", std::nullopt},
      {"Mach Virtual Memory Statistics: (page size of bytes)\nPages stored in compressor: 1.\n", std::nullopt},
      {"no page size\nPages stored in compressor: 1.\nPages occupied by compressor: 1.\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    expect_same_pair(probe::parse_vm_stat_memory(c.text), c.want, c.text);
  }
}

// A value stands two words after its label, past the "=", and loses its "M" before it is parsed. A
// total of 0 counts as no reading, so a host without swap gives none and not a pair of zeros.
TEST(MachineSample, SwapUsageTexts) {
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> want;
  };
  const Case cases[] = {
      {"total = 2048.00M  used = 1536.00M  free = 512.00M  (encrypted)", std::pair{2048.0, 1536.0}},
      {"total = 0.00M  used = 0.00M  free = 0.00M  (encrypted)", std::nullopt},
      {"total = 2048.00M  used = 1536.00M  total = 4096.00M", std::pair{4096.0, 1536.0}},  // the last one wins
      {"total = 2048.00M used =", std::nullopt},  // used has nothing two words on
      {"total = M used = 5M", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    expect_same_pair(probe::parse_swapusage_mb(c.text), c.want, c.text);
  }
}

// The fields are user, nice, system, idle and I/O wait. Busy is 100 + 20 + 30 = 150, system is 30
// and idle is 400; the 50 ticks of I/O wait count in neither busy nor idle. The `cpu0` line must
// not be added to the totals.
TEST(MachineSample, HostReadingFromProc) {
  const auto proc = t::tree() / "proc-host";
  t::write_file(proc / "stat", "cpu  100 20 30 400 50 0 0 0 0 0\ncpu0 1 1 1 1 1\n");
  t::write_file(proc / "meminfo", "");
  jiv::machine::testing::ProcRootScope scope(proc);
  probe::Sources s = made_up({}, std::nullopt);
  // An empty function selects the host's own reader for this one source, while the other three
  // stay made up.
  s.cpu_ticks = nullptr;  // the host's reader, under the made-up root
  const auto got = probe::read(empty_home("home-host"), std::nullopt, s);
  EXPECT_EQ(got.cpu_ticks, (CpuTicks{150, 30, 400}));
}

// Asserts only what holds on any host, so the figures are lower bounds. The second sample's shares
// aren't checked, because the two readings may be so close that no tick passed between them.
TEST(MachineSample, ThisMachine) {
  // The host's own sources: this test process is in the census and the kernel gives ticks.
  const auto first = probe::read(empty_home("home-real"), std::nullopt);
  ASSERT_TRUE(first.cpu_ticks);
  EXPECT_GE(first.processes.value_or(0), 1u);
  EXPECT_GE(first.cores.value_or(0), 1.0);
  const auto me = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(std::any_of(first.rows.begin(), first.rows.end(), [&](const ProcRow& r) { return r.pid == me; }));
  const auto second = probe::read(empty_home("home-real"), first.cpu_ticks);
  EXPECT_EQ(second.busy_window_s, 300.0);
  EXPECT_EQ(keys_of(second.to_json()), kWantKeys);
}

// A round trip between writer and reader: the data goes into an event, the event becomes one line
// of text, and the capacity code finds the row again. It catches a member renamed on one side
// only.
TEST(MachineSample, TheCapacityReaderReadsWhatToDataWrites) {
  probe::MachineSample s;
  s.sample_id = "ms-1700000000000-42";
  s.cores = 8;
  s.busy_fraction = 0.5;
  s.load_15m = 6.4;
  s.total_mem_gb = 16;
  const Json envelope{{"ts", "2027-01-01T00:00:00Z"}, {"type", "machine_sample"}, {"source", "daemon"},
                      {"data", s.to_data("calm", 0.9, 10.0)}};
  const auto got = jiv::machine_sample::newest_row(envelope.dump() + "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "ms-1700000000000-42");
  EXPECT_EQ(got->second["verdict"], "calm");
  // The reader turns the fraction into whole percent text, so 0.5 becomes "50" without a sign.
  EXPECT_EQ(jiv::machine_sample::percent(&got->second["busy_fraction"]), "50");
}
