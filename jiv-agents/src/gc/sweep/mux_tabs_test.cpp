#include "gc/sweep/mux_tabs.h"

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::gc {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using reap_render::MuxSweepRan;
using reap_render::MuxSweepUnread;

// The `jiv` stand-in's logged runs of the prune, as their argument words.
std::vector<std::vector<std::string>> prune_runs() {
  // The log is read afresh on each call, so a test can poll this while a prune is still running.
  std::vector<std::vector<std::string>> out;
  std::istringstream in(t::read_file(t::tree() / "fake" / "calls.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto argv = nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>();
    // The size is checked first because other logged calls may have fewer than three words.
    if (argv.size() > 2 && argv[1] == "workspace" && argv[2] == "prune") out.push_back(argv);
  }
  return out;
}

// A project whose configuration sets the join budget.
fs::path project(std::uint64_t budget_secs) {
  // Each call writes the same file again, so the last budget given is the one in force.
  const auto dir = t::tree() / "project";
  t::write_file(dir / ".jiv" / "config.toml",
                "[agents]\nsingle_flight_join_budget_seconds = " + std::to_string(budget_secs) + "\n");
  return dir;
}

TEST(MuxTabSweep, TheArgumentWords) {
  using W = std::vector<std::string>;
  // The whole list is compared, order included, since the flight key is made from these words.
  EXPECT_EQ(mux_prune_args(false, false), (W{"mux", "workspace", "prune", "--tabs-only", "--json"}));
  EXPECT_EQ(mux_prune_args(true, true),
            (W{"mux", "workspace", "prune", "--tabs-only", "--include-used-shells", "--json", "--dry-run"}));
  EXPECT_EQ(mux_prune_args(false, true),
            (W{"mux", "workspace", "prune", "--tabs-only", "--include-used-shells", "--json"}));
}

TEST(MuxTabSweep, ADryAndARealPruneAreTwoFlights) {
  t::write_file(t::tree() / "fake" / "answers" / "mux-prune",
                R"({"tabs_closed":2,"tabs_would_close":0,"tabs_close_named":["a","b"],"sessions_unreachable":[]})");
  t::JivStandIn jiv;
  const auto root = t::tree() / "claims";
  // The two calls differ only in the trailing --dry-run, which gives them different keys, so
  // neither may answer for the other.
  auto real = mux_tab_sweep(root, project(30), false, true);
  auto dry = mux_tab_sweep(root, project(30), true, true);
  ASSERT_TRUE(std::holds_alternative<MuxSweepRan>(real));
  EXPECT_EQ(std::get<MuxSweepRan>(real).closed, 2u);
  EXPECT_EQ(std::get<MuxSweepRan>(real).tabs_close_named, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(std::holds_alternative<MuxSweepRan>(dry));
  auto runs = prune_runs();
  ASSERT_EQ(runs.size(), 2u);
  // A real prune ends with --json because --dry-run, when asked for, is added after it.
  EXPECT_EQ(runs[0].back(), "--json");
  EXPECT_EQ(runs[1].back(), "--dry-run");
}

// Two callers at once: the second joins the first one's flight and gets its receipt.
TEST(MuxTabSweep, TwoConcurrentCallersRunOnePrune) {
  t::write_file(t::tree() / "fake" / "answers" / "mux-prune",
                R"({"tabs_closed":1,"tabs_would_close":0,"tabs_close_named":["x"],"sessions_unreachable":[]})");
  // The two-second delay keeps the first prune running while the second caller arrives; the
  // 60-second budget below leaves both of them ample time.
  t::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_PRUNE_DELAY_MS", "2000"}});
  const auto root = t::tree() / "claims";
  const auto dir = project(60);
  auto first = std::async(std::launch::async, [&] { return mux_tab_sweep(root, dir, false, true); });
  // The second asks once the first one's prune is running.
  ASSERT_TRUE(t::eventually([] { return !prune_runs().empty(); }));
  // Same words and same claims root as the first call, which is what makes it join that flight.
  auto second = mux_tab_sweep(root, dir, false, true);
  auto a = first.get();
  ASSERT_TRUE(std::holds_alternative<MuxSweepRan>(a));
  ASSERT_TRUE(std::holds_alternative<MuxSweepRan>(second));
  EXPECT_EQ(std::get<MuxSweepRan>(second).tabs_close_named, (std::vector<std::string>{"x"}));
  // A single logged run shows that the second receipt came from the first caller's prune and not
  // from one of its own.
  EXPECT_EQ(prune_runs().size(), 1u);
}

// A malformed receipt comes from a run that exited with 0, so it keeps code 0 and has no message.
// For exit 2 only the first error line is kept, without its carriage return. A signal or a timeout
// leaves no exit code at all.
TEST(MuxTabSweep, EachFailureIsTheUnreadCase) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::int32_t> code;
    std::string message;  ///< a trailing "…" matches a prefix
  } cases[] = {
      {"a malformed receipt", {{"FAKE_JIV_PRUNE_GARBAGE", "closed some tabs\n"}}, 0, ""},
      {"exit 2", {{"FAKE_JIV_PRUNE_EXIT", "2"}, {"FAKE_JIV_PRUNE_STDERR", "workspace locked\r\nsecond line\n"}}, 2,
       "workspace locked"},
      {"a signal", {{"FAKE_JIV_PRUNE_CRASH", "1"}}, std::nullopt, "…"},
      {"a hung jiv", {{"FAKE_JIV_PRUNE_DELAY_MS", "60000"}}, std::nullopt, "mux workspace prune timed out after 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t::JivStandIn jiv(c.knobs);
    // The hung case sleeps 60 seconds against this budget of 2, so the prune is cut off and the
    // message names 2s.
    auto got = mux_tab_sweep(t::tree() / "claims", project(2), false, false);
    ASSERT_TRUE(std::holds_alternative<MuxSweepUnread>(got));
    const auto& unread = std::get<MuxSweepUnread>(got);
    EXPECT_EQ(unread.exit_code, c.code);
    // Only the bare mark skips the comparison; every other message has to match in full.
    if (std::string(c.message) != "…") {
      EXPECT_EQ(unread.stderr_first, c.message);
    }
  }
}

TEST(MuxTabSweep, AProgramThatCannotStartIsAFailureWithoutACode) {
  // The path does not exist, so no process starts and there is no exit status to report.
  t::EnvScope env("JIV_BIN", (t::tree() / "no-such-jiv").string());
  auto got = mux_tab_sweep(t::tree() / "claims", project(30), false, false);
  ASSERT_TRUE(std::holds_alternative<MuxSweepUnread>(got));
  EXPECT_EQ(std::get<MuxSweepUnread>(got).exit_code, std::nullopt);
  // The reason only has to be present; its wording is left open.
  EXPECT_FALSE(std::get<MuxSweepUnread>(got).stderr_first.empty());
}

}  // namespace
}  // namespace jiv::gc
