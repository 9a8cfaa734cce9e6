/*
 * Checks how tick rows fold into arm statuses and how a status prints as one text line. The
 * folding tests build rows with `tick`, run them through `arms_from_rows` at a chosen `now` and
 * pick one arm with `named`. The line tests skip the fold and mostly fill an `ArmStatus` by hand,
 * so that one flag at a time can be set. Times are offsets from the fixed `kBase`, which makes
 * each expected age an exact number that does not depend on the clock.
 */
#include "loops/tick_ledger/arms.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::tick_ledger {
namespace {

using OJson = nlohmann::ordered_json;

// 2025-01-01T00:00:00Z
constexpr std::uint64_t kBase = 1735689600;

std::string stamp(std::uint64_t secs) { return time_text::rfc3339_like_from_secs(secs); }

// Keys in `extra` overwrite the defaults of the same name, so a case can replace `acted` or
// `scheduler` as well as add a key such as `skip_reason`.
OJson tick(const std::string& arm, std::uint64_t at, OJson extra = OJson::object()) {
  OJson data = {{"arm", arm}, {"scheduler", "daemon"}, {"acted", 1}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  return {{"ts", stamp(at)}, {"type", "control_plane_tick"}, {"data", data}};
}

// Returns a copy, so callers may pass a temporary vector. A missing arm records a non-fatal
// failure and yields a default status, so the expectations after it still run and may fail too.
ArmStatus named(const std::vector<ArmStatus>& all, const std::string& arm) {
  for (const auto& s : all)
    if (s.arm == arm) return s;
  ADD_FAILURE() << "no status for " << arm;
  return {};
}

TEST(ArmFold, NoRowsGivesEveryTableArmUnobservedInOrder) {
  auto all = arms_from_rows({}, kBase);
  // Fatal on purpose: the loop below uses the same index for `KNOWN_ARMS`, so the sizes must agree
  // first.
  ASSERT_EQ(all.size(), 25u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& s = all[i];
    EXPECT_EQ(s.arm, KNOWN_ARMS[i].arm);
    EXPECT_EQ(s.producer_evidence, ProducerEvidence::unobserved) << s.arm;
    EXPECT_EQ(s.skip_reason, "never") << s.arm;
    EXPECT_FALSE(s.age_s) << s.arm;
    EXPECT_EQ(s.scheduler, std::string(KNOWN_ARMS[i].scheduler)) << s.arm;
    EXPECT_EQ(s.interval_s, KNOWN_ARMS[i].interval_s) << s.arm;
    EXPECT_FALSE(s.stale || s.failing) << s.arm;
    // Being unobserved is enough to need attention, although the arm is neither stale nor failing.
    // No switch value has been read yet, so nothing silences it.
    EXPECT_TRUE(needs_attention(s)) << s.arm;
  }
  EXPECT_EQ(all.front().arm, "worker_wake");
  EXPECT_EQ(all.back().arm, "heal");
  EXPECT_EQ(named(all, "heal").arm_key, "auto_heal.enabled");
  EXPECT_EQ(named(all, "arm_watch").reader, "jiv agents loops table");
  EXPECT_EQ(upstream_of("auto_continue"), "pr_watch_merge");
  EXPECT_EQ(upstream_of("slot_login_health"), "slot_cutover");
  EXPECT_FALSE(upstream_of("worker_wake"));
  EXPECT_FALSE(upstream_of("no_such_arm"));
}

TEST(ArmFold, TheNewestReadableTickWinsAndEqualStampsTakeTheLaterRow) {
  std::vector<OJson> rows = {
      tick("reap", kBase, {{"detail", "first"}}),
      tick("reap", kBase, {{"detail", "second"}}),
      tick("reap", kBase - 10, {{"detail", "older, later in the journal"}}),
      // Skipped: a space for the T, no data object, no arm string, another type, a non-object.
      {{"ts", "2025-01-01 00:00:10Z"}, {"type", "control_plane_tick"}, {"data", {{"arm", "reap"}, {"detail", "space"}}}},
      {{"ts", stamp(kBase + 20)}, {"type", "control_plane_tick"}, {"data", "reap"}},
      {{"ts", stamp(kBase + 20)}, {"type", "control_plane_tick"}, {"data", {{"arm", 3}}}},
      {{"ts", stamp(kBase + 20)}, {"type", "other"}, {"data", {{"arm", "reap"}}}},
      OJson("line"),
  };
  // The age of 30 shows that the malformed rows were dropped: a row stamped `kBase + 20` would
  // have given 10, and the one with a space for the T would have given 20.
  const auto& s = named(arms_from_rows(rows, kBase + 30), "reap");
  EXPECT_EQ(s.detail, "second");
  EXPECT_EQ(s.age_s, 30u);
  EXPECT_EQ(s.last_ts, stamp(kBase));
  EXPECT_EQ(s.acted, 1u);
  EXPECT_EQ(s.scheduler, "daemon");

  // An offset is not read: 10:00+02:00 is 10:00 UTC; a stamp before 1970 is 0.
  OJson offset = tick("retire", 0);
  // At `now` = 10:00 UTC the clock digits alone give age 0. Applying the offset would make the
  // tick 08:00 UTC and its age 7200.
  offset["ts"] = "2025-01-01T10:00:00+02:00";
  OJson before = tick("merge_close", 0);
  // The stamp reads as 0, so the age equals the whole of `now`, with no wrap of the unsigned
  // value.
  before["ts"] = "1969-12-31T23:59:59Z";
  auto all = arms_from_rows({offset, before}, kBase + 36000);
  EXPECT_EQ(named(all, "retire").age_s, 0u);
  EXPECT_EQ(named(all, "merge_close").age_s, kBase + 36000);
  // Index 10 is the place of `reap` in the table. `now` lies 100 seconds before the tick, and an
  // unclamped unsigned subtraction would give a huge age.
  EXPECT_EQ(arms_from_rows({tick("reap", kBase + 100)}, kBase)[10].age_s, 0u) << "a future tick is 0 seconds old";
}

// The limit is strict: an arm is stale once its age exceeds the limit, not when it reaches it. For
// the watchdog 6 x 600 = 3600 is still fine and 3601 is stale; for `worker_wake` 2 x 60 = 120 is
// fine and 121 is stale. With an interval of 0 there is no limit at all, however old the tick.
TEST(ArmFold, StaleAfterTwoMissedIntervalsAndTheWatchdogAfterSix) {
  struct Case {
    const char* arm;
    std::uint64_t age;
    OJson extra;
    bool stale;
  } cases[] = {
      {"watchdog", 3600, {{"interval_s", 600}}, false},
      {"watchdog", 3601, {{"interval_s", 600}}, true},
      {"worker_wake", 120, OJson::object(), false},
      {"worker_wake", 121, OJson::object(), true},
      {"worker_wake", 121, {{"interval_s", 600}}, false},  // the tick's own interval rules
      {"worker_wake", 121, {{"interval_s", -1}}, true},    // a bad one falls back to the table's
      {"stop_hook", 1'000'000, OJson::object(), false},
      {"reap", 1'000'000, {{"interval_s", 0}}, false},
  };
  for (const auto& c : cases) {
    const auto& s = named(arms_from_rows({tick(c.arm, kBase, c.extra)}, kBase + c.age), c.arm);
    EXPECT_EQ(s.stale, c.stale) << c.arm << " at " << c.age << " with " << c.extra.dump();
  }
}

// The failing time runs from the newest good tick, not from the first failure. Here the good
// "idle" tick is at `kBase` and the timeout at `kBase + 20`, so at `kBase + 50` the answer is 50,
// not 30. Without a good tick the start is unknown and the value stays empty, while `failing` is
// still set.
TEST(ArmFold, FailingCountsFromTheLastGoodTick) {
  auto alone = named(arms_from_rows({tick("reap", kBase, {{"skip_reason", "error"}})}, kBase + 50), "reap");
  EXPECT_TRUE(alone.failing);
  EXPECT_FALSE(alone.failing_for_s) << "no good tick in the journal";
  auto after = named(arms_from_rows({tick("reap", kBase, {{"skip_reason", "idle"}}),
                                     tick("reap", kBase + 20, {{"skip_reason", "timeout"}})},
                                    kBase + 50),
                     "reap");
  EXPECT_TRUE(after.failing);
  EXPECT_EQ(after.failing_for_s, 50u);
  EXPECT_FALSE(named(arms_from_rows({tick("reap", kBase, {{"skip_reason", "Error"}})}, kBase), "reap").failing)
      << "reasons compare exactly";
  for (const char* r : {"error", "timeout", "failures", "next-error", "env_broken", "spawn-failed", "budget_spent",
                        "sweep_failed", "wake_failed", "notify_failed", "select-unmeasured", "grant_queue_timeout",
                        "registry_unreadable", "team_read_incomplete"})
    EXPECT_TRUE(is_failing_reason(r)) << r;
}

TEST(ArmFold, OtherArmsFollowTheTableInByteOrder) {
  // This row carries neither scheduler nor interval, and the table has no entry to supply them, so
  // the status ends with no scheduler and interval 0.
  OJson bare = {{"ts", stamp(kBase)}, {"type", "control_plane_tick"}, {"data", {{"arm", "Zed"}}}};
  auto all = arms_from_rows({tick("zulu", kBase, {{"interval_s", 5}}), bare}, kBase + 1);
  ASSERT_EQ(all.size(), 27u);
  // Upper case sorts before lower case in byte order, so "Zed" comes first although its row was
  // given last.
  EXPECT_EQ(all[25].arm, "Zed");
  EXPECT_EQ(all[26].arm, "zulu");
  EXPECT_FALSE(all[25].scheduler);
  EXPECT_EQ(all[25].interval_s, 0u);
  EXPECT_EQ(all[26].scheduler, "daemon");
  EXPECT_EQ(all[26].interval_s, 5u);
  EXPECT_FALSE(all[26].arm_key || all[26].reader);
}

TEST(ArmFold, UnmeasuredRetriesAreKeptForTwoIntervals) {
  // The row aged 3600 is kept and the one aged 3700 is dropped, so the edge of the two-interval
  // window belongs to it.
  const std::uint64_t now = kBase + 10'000;
  auto retry = [&](std::uint64_t age, OJson detail) {
    return tick("auto_continue", now - age, {{"skip_reason", "select-unmeasured"}, {"detail", detail}});
  };
  auto all = arms_from_rows({retry(3700, "project=old"), retry(3600, "project=edge"), retry(100, "no token"),
                             retry(100, "project=alpha"), retry(100, nullptr)},
                            now);
  const auto& s = named(all, "auto_continue");
  // Five rows give three retries: the old one is dropped, and the text without a project and the
  // null detail both become project "-", which is kept once. Older stamps come first.
  ASSERT_EQ(s.retries.size(), 3u);
  EXPECT_EQ(s.retries[0].project, "edge");
  EXPECT_EQ(s.retries[1].project, "-") << "of equal stamps the projects go in byte order";
  EXPECT_EQ(s.retries[2].project, "alpha");
  EXPECT_EQ(s.retries[2].ts, stamp(now - 100));
  EXPECT_TRUE(s.failing) << "an unmeasured retry is failing";
  EXPECT_FALSE(s.failing_for_s);
  OJson j = s.json();
  // The 21 fixed keys plus `retries`, which is present here because the list is not empty.
  ASSERT_EQ(j.size(), 22u);
  EXPECT_EQ(j["retries"].dump(), R"([{"project":"edge","ts":")" + stamp(now - 3600) +
                                     R"("},{"project":"-","ts":")" + stamp(now - 100) + R"("},{"project":"alpha","ts":")" +
                                     stamp(now - 100) + R"("}])");
}

TEST(ArmFold, SwitchesReadFromConfigurationAndSilenceASwitchedOffArm) {
  auto all = arms_from_rows({tick("active_backlog", kBase)}, kBase + 100'000);
  // An arm outside the table gets no switch from the fold, so one is built directly and given a
  // key by hand to reach the case where its value cannot be read.
  all.push_back(arm_status("custom", std::nullopt, 0, std::nullopt, std::nullopt, kBase));
  all.back().arm_key = "custom.enabled";
  fill_arm_values(all, jiv::testing::tree());
  const auto& ab = named(all, "active_backlog");
  EXPECT_EQ(ab.arm_value, "false") << "no configuration file sets the switch";
  EXPECT_TRUE(ab.stale);
  // The arm is far past its interval and stays marked stale, but a switch value of "false" takes
  // it off the attention list.
  EXPECT_FALSE(needs_attention(ab));
  EXPECT_EQ(named(all, "custom").arm_value, "unreadable");
  EXPECT_FALSE(named(all, "reap").arm_value) << "an arm without a switch has no value";
}

TEST(ArmFold, JsonHasEveryKeyInOrderWithAbsentValuesAsNull) {
  ArmStatus s = arms_from_rows({}, kBase)[0];
  // The dump is compared as text, so a change in key order fails as well as a change in a value.
  // `line` is an empty string and not null, because it is filled by the later explanation pass.
  EXPECT_EQ(s.json().dump(),
            R"({"arm":"worker_wake","scheduler":"daemon","last_ts":null,"age_s":null,"acted":null,"skip_reason":"never",)"
            R"("detail":null,"interval_s":60,"producer_evidence":"unobserved","stale":false,"failing":false,)"
            R"("failing_for_s":null,"cause":null,"line":"","repair":null,"heal":null,"upstream":null,"arm_key":null,)"
            R"("arm_value":null,"reader":null,"starved":false})");
  EXPECT_EQ(s.json().size(), 21u);
}

TEST(ArmLine, TheStateWordIsTheFirstThatApplies) {
  // Observed, five seconds old and with no flags set: the plain "ok" state from which each case
  // departs. Cases that set two conditions fix which one wins.
  auto base = [] {
    ArmStatus s;
    s.arm = "reap";
    s.producer_evidence = ProducerEvidence::observed;
    s.age_s = 5;
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(ArmStatus&)> set;
    const char* word;
  } cases[] = {
      {"switched off, never ticked", [](ArmStatus& s) { s.arm_key = "k.enabled"; s.arm_value = "false"; s.producer_evidence = ProducerEvidence::unobserved; }, "unarmed"},
      {"unobserved", [](ArmStatus& s) { s.producer_evidence = ProducerEvidence::unobserved; s.stale = true; }, "UNOBSERVED"},
      {"upstream over stale", [](ArmStatus& s) { s.cause = "upstream_down"; s.stale = true; }, "UPSTREAM"},
      {"stale over failing", [](ArmStatus& s) { s.stale = true; s.failing = true; }, "STALE"},
      {"failing", [](ArmStatus& s) { s.failing = true; s.cause = "fleet_stop"; }, "FAIL"},
      {"fleet stop", [](ArmStatus& s) { s.cause = "fleet_stop"; }, "PAUSED"},
      {"loops paused", [](ArmStatus& s) { s.cause = "loops_paused"; s.starved = true; }, "PAUSED"},
      {"young daemon", [](ArmStatus& s) { s.cause = "daemon_young"; }, "pending"},
      {"starved", [](ArmStatus& s) { s.starved = true; }, "starved"},
      {"switched on", [](ArmStatus& s) { s.arm_key = "k.enabled"; s.arm_value = "true"; }, "ok"},
      {"healthy", [](ArmStatus&) {}, "ok"},
  };
  for (const auto& c : cases) {
    ArmStatus s = base();
    c.set(s);
    const std::string line = render_row(s);
    // The name is padded to 16 characters and followed by a space, so the state word starts at
    // offset 17 and runs to the next space.
    EXPECT_EQ(line.substr(17, line.find(' ', 17) - 17), c.word) << c.name << ": " << line;
  }
}

TEST(ArmLine, PiecesFollowTheAlignedColumns) {
  ArmStatus ok;
  ok.arm = "worker_wake";
  ok.producer_evidence = ProducerEvidence::observed;
  ok.age_s = 42;
  EXPECT_EQ(render_row(ok), "worker_wake      ok       42s ago");
  // 16 for the name, 5 for the state word and 10 for the age, with a space between the columns: 16
  // + 1 + 5 + 1 + 10 = 33.
  EXPECT_EQ(render_row(ok).size(), 33u);

  auto never = arms_from_rows({}, kBase)[0];
  EXPECT_EQ(render_row(never), "worker_wake      UNOBSERVED      never skip=never via=daemon");

  ArmStatus full;
  full.arm = "a_very_long_arm_name";
  full.producer_evidence = ProducerEvidence::observed;
  full.age_s = 12345678901;
  // Zero is a present value and prints as `acted=0`; the piece is left out when the value is
  // absent.
  full.acted = 0;
  full.skip_reason = "error";
  full.scheduler = "daemon";
  full.arm_key = "slot_cutover.enabled";
  full.arm_value = "true";
  full.detail = "boom";
  full.failing = true;
  EXPECT_EQ(render_row(full),
            "a_very_long_arm_name FAIL  12345678901s ago acted=0 skip=error via=daemon key=slot_cutover.enabled=true "
            "boom no_ok_in_journal")
      << "widths never cut a longer value";
  // A known duration replaces the `no_ok_in_journal` piece that a failing arm shows without one.
  full.failing_for_s = 90;
  full.arm_value.reset();
  EXPECT_EQ(render_row(full),
            "a_very_long_arm_name FAIL  12345678901s ago acted=0 skip=error via=daemon boom failing_for=90s")
      << "the key piece needs both the key and its value";

  ArmStatus wide;
  // The accented letter takes two bytes in UTF-8, so padding by bytes would leave the columns one
  // space short.
  wide.arm = "é_arm";
  wide.producer_evidence = ProducerEvidence::observed;
  wide.age_s = 1;
  EXPECT_EQ(render_row(wide), "é_arm            ok        1s ago") << "widths count characters";
}

}  // namespace
}  // namespace jiv::tick_ledger
