/*
 * Pins the decisions of classify with tables of inputs and expected answers, where a failing row
 * names its input. The rows sit on the edges of each rule: option values that look like
 * selections, loads on either side of a threshold, budgets at both ends of the lease. Some tests
 * change state of the whole process, such as the current directory and the SIGTERM handler, and
 * put it back before they end so that later tests are not affected.
 */
#include "fleet/test_run/classify.h"

#include <csignal>
#include <limits>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::test_run {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// The pytest rows need a real file and directory, because a bare word decides only when it exists:
// "tests/test_a.py" makes the run narrow, "tests" makes it whole and "missing.py" is passed over.
// The same file after "-k" is an option's value and changes nothing.
TEST(Classify, WhichRunsSelectAWholeSuite) {
  // Relative selections are looked up from the current directory.
  const fs::path was = fs::current_path();
  fs::current_path(tree());
  write_file(tree() / "tests" / "test_a.py", "def test_x(): pass\n");
  // "cargo build" and "cargo nextest list" are no test runs to the cargo parser, so they reach the
  // default answer, whole.
  struct Case {
    std::vector<std::string> argv;
    bool whole;
  } cases[] = {
      {{"cargo", "test"}, true},
      {{"/usr/bin/cargo", "t"}, true},
      {{"cargo", "test", "--", "name"}, false},
      {{"cargo", "test", "--", "--skip", "slow"}, true},
      {{"cargo", "test", "--", "--nocapture"}, true},
      {{"cargo", "test", "--test", "t"}, false},
      {{"cargo", "test", "--test=t"}, false},
      {{"cargo", "test", "-p", "pkg"}, true},
      {{"cargo", "test", "-p", "pkg", "--lib"}, true},
      {{"cargo", "test", "-p", "pkg", "name"}, false},
      {{"cargo", "test", ""}, false},
      {{"cargo", "+nightly", "nextest", "run", "-E", "test(x)"}, false},
      {{"cargo", "+nightly", "nextest", "r", "--filter-expr=test(x)"}, false},
      {{"cargo", "nextest", "run", "--partition", "count:1/2"}, true},
      {{"cargo", "nextest", "list"}, true},
      {{"cargo", "build"}, true},
      {{"pytest", "tests/test_a.py"}, false},
      {{"pytest", "tests"}, true},
      {{"pytest", "-k", "expr"}, true},
      {{"pytest", "-k", "tests/test_a.py"}, true},
      {{"pytest", "missing.py", "tests"}, true},
      {{"pytest", "tests/nowhere.py::test_x"}, false},
      {{"pytest-3", "-x"}, true},
      {{"python3", "-m", "pytest", "a::b"}, false},
      {{"python3", "-m", "pytest", "-q", "tests"}, true},
      {{"python3", "-m", "unittest"}, true},
      {{"python3", "-m"}, true},
      {{"python", "script.py"}, true},
      {{"python3.12", "-u", "-m", "pytest", "tests/test_a.py"}, false},
      {{"python3"}, true},
      {{"./run-tests.sh", "one"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make an empty argument visible, as in [cargo][test][].
    for (const auto& w : c.argv) shown += "[" + w + "]";
    EXPECT_EQ(selects_whole_suite(c.argv), c.whole) << shown;
  }
  // EXPECT_EQ does not leave the test, so this line is reached even after a failed row.
  fs::current_path(was);
}

// "depsfoo" shows that "deps" must be a whole path component, while "rustdoctest" may be just the
// start of one.
TEST(Classify, TestProgramsAreWhatCargoBuiltAsTests) {
  const std::pair<const char*, bool> cases[] = {
      {"/src/a/target/debug/deps/a-1f2e", true},
      {"target/debug/deps/a-1f2e", true},
      {"/tmp/rustdoctestXYZ/rust_out", true},
      {"/src/a/target/debug/a", false},
      {"/src/depsfoo/target/debug/a", false},
      {"deps", true},
  };
  for (const auto& [program, test] : cases) EXPECT_EQ(is_test_program(program), test) << program;
}

// Near misses such as "1 " and "true" must not count, and nullopt stands for the variable being
// unset.
TEST(Classify, TheFullSuiteLaneIsExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"0", false}, {"", false}, {"1 ", false}, {"true", false}};
  for (const auto& [value, full] : cases) {
    jiv::testing::EnvScope e("JIV_TEST_FULL", value);
    EXPECT_EQ(full_suite_lane(), full) << value.value_or("<unset>");
  }
}

TEST(CargoSlots, RunSlotKeysCountFromZero) {
  EXPECT_EQ(cargo_slot_keys(0), std::vector<std::string>{});
  EXPECT_EQ(cargo_slot_keys(3), (std::vector<std::string>{"test:cargo-run:0", "test:cargo-run:1", "test:cargo-run:2"}));
}

// "+2" at load 200 gives 2 where the load alone would give 0, so the override wins. "-1" at load
// 10 gives 3 and an empty text at load 200 gives 0, which are the load's answers, so an unreadable
// override is as good as none.
TEST(CargoSlots, TheCompileSlotCapIsTheOverrideElseTheLoad) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<std::string_view> override_text;
    std::optional<double> load;
    std::uint32_t cap;
  };
  const Case cases[] = {
      {std::nullopt, 0.0, 3},     {std::nullopt, 29.9, 3},   {std::nullopt, 30.0, 2},   {std::nullopt, 60.0, 2},
      {std::nullopt, 60.1, 1},    {std::nullopt, 150.0, 1},  {std::nullopt, 150.1, 0},  {std::nullopt, std::nullopt, 1},
      {std::nullopt, nan, 1},     {"0", 10.0, 0},            {"+2", 200.0, 2},          {"7", 200.0, 3},
      {"99999999999999999999999", 10.0, 3},  // an overflow does not parse: the load decides
      {"", 200.0, 0},             {"+", 200.0, 0},           {"-1", 10.0, 3},           {"2x", 45.0, 2},
      {" 1", 10.0, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_slot_cap(c.override_text, c.load), c.cap)
        << (c.override_text ? std::string(*c.override_text) : "<none>") << " at " << c.load.value_or(-1);
}

TEST(Lanes, EachYieldsToTheLanesBeforeIt) {
  // ASSERT rather than EXPECT, since the lines below index the table up to 4.
  ASSERT_EQ(lanes().size(), 5u);
  EXPECT_EQ(lanes()[3].label, "normal");
  // The normal lane is the one whose label and queue directory differ.
  EXPECT_EQ(lanes()[3].queue_dir, "queue");
  EXPECT_EQ(lanes()[4].queue_dir, "full");
  EXPECT_EQ(yields_to(0), std::vector<int>{});
  EXPECT_EQ(yields_to(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(yields_to(4), (std::vector<int>{0, 1, 2, 3}));
}

// 60 and 61 seconds sit on the lower edge and 86'400 on the upper one. UINT64_MAX checks that the
// cap comes before the multiplication by 1000, which would overflow.
TEST(SuiteClaim, TheLeaseIsTheBudgetBetweenAMinuteAndADay) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 60'000},           {10, 60'000},          {60, 60'000},
      {61, 61'000},          {1800, 1'800'000},     {86'400, 86'400'000},
      {200'000, 86'400'000}, {UINT64_MAX, 86'400'000},
  };
  for (const auto& [secs, ttl] : cases) EXPECT_EQ(suite_claim_ttl_ms(secs), ttl) << secs;
}

TEST(Events, OneEventIsOneLine) {
  EXPECT_EQ(event_line("7-ab", "suite_started", {{"pid", "42"}, {"birth", "0"}}, 1700000000),
            "test_run: suite_started run=7-ab ts=1700000000 pid=42 birth=0\n");
  // A time before the epoch is written as 0.
  EXPECT_EQ(event_line("7-ab", "suite_released", {}, -5), "test_run: suite_released run=7-ab ts=0\n");
  // The carriage return becomes a blank next to the blank already there, hence the two in the
  // expected line.
  EXPECT_EQ(event_line("r", "suite_leaked", {{"commands", "sh -c 'a\nb'\r x"}}, 1),
            "test_run: suite_leaked run=r ts=1 commands=sh -c 'a b'  x\n")
      << "a line break inside a value would forge a second event";
}

TEST(Signals, TheHandlerOnlyRecordsTheSignal) {
  RECEIVED_SIGNAL.store(0);
  auto was = std::signal(SIGTERM, record_signal);
  // raise returns only after the handler has run in this thread, so the load below needs no wait.
  std::raise(SIGTERM);
  EXPECT_EQ(RECEIVED_SIGNAL.load(), SIGTERM);
  std::signal(SIGTERM, was);
  // Cleared again because a wait loop in this process would take a leftover value for an
  // interruption.
  RECEIVED_SIGNAL.store(0);
}

}  // namespace
}  // namespace jiv::test_run
