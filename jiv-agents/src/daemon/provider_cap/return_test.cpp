/*
 * Follows a capped lane back after its reset: one member is resumed as a canary, judged when its
 * survive window ends, and the others then return one per tick. Passes get a hand-built lane and a
 * fixed `now`; what links them is the return state file under home(), from which run_return_lane
 * picks its next step. Several ladder tests enter later, at return_tick_survived, with a ready
 * state. RecordingDeps takes the resumes and mails, and the checks compare the result string, the
 * journal rows for that `now` and the state left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/provider_cap/internal/lanes_testing.h"
#include "daemon/provider_cap/lanes.h"
#include "journal/event_store/journal_text.h"

namespace jiv::provider_cap::lanes {
namespace {

namespace t = jiv::testing;
using testing::rows_of;
using testing::shown;
using testing::text_of;
using agents_config::ProviderCapConfig;

constexpr std::int64_t kReset = 1768046400;  // 2026-01-10T12:00:00Z, when the cap passed
const std::string kLane = "anthropic:work";

CapMember capped(const std::string& name) {
  CapMember m;
  m.name = name;
  m.capped = true;
  return m;
}

// The default describes a lane whose reset passed at kReset. A lane without a reset has
// std::nullopt, which must not be read as epoch 0, or `now` would be far past the grace.
CapLane returning(std::vector<CapMember> members, std::optional<std::int64_t> passed = kReset) {
  CapLane l;
  l.lane = kLane;
  l.state = "returning";
  l.reset_passed_epoch = passed;
  l.members = std::move(members);
  return l;
}

// The zone is fixed because sleep_hours are wall-clock times: in another zone the night and
// morning ticks below could fall on the wrong side of 22:00-06:00.
ProviderCapConfig cfg(std::string mode = "ask") {
  ProviderCapConfig c;
  c.mode = std::move(mode);
  c.sleep_timezone = "UTC";
  return c;
}

fs::path home() { return t::tree() / "agents"; }

TEST(ReturnCandidates, CappedUnheldUnmovedSortedByBytesStably) {
  CapMember a1 = capped("a"), a2 = capped("a"), b = capped("b"), held = capped("h"), free = capped("f"),
            moved = capped("m"), upper = capped("B");
  a1.session_id = "first";
  a2.session_id = "second";
  held.held = "compacting";
  free.capped = false;
  // A move journaled in an earlier pass's file counts; another lane's does not.
  journal(home(), kLane, 100, Json{{"step", "spawn-confirmed"}, {"member", "m"}, {"successor", "pc-cap-cap"}});
  journal(home(), kLane, 200, Json{{"step", "spawn"}, {"member", "b"}});
  journal(home(), "anthropic:other", 100, Json{{"step", "spawn-confirmed"}, {"member", "b"}});
  const auto got = return_candidates(home(), returning({b, a1, held, free, moved, a2, upper}));
  std::vector<std::string> names, sids;
  for (const auto& m : got) {
    names.push_back(m.name);
    sids.push_back(m.session_id.value_or("-"));
  }
  // Byte order puts B (0x42) before a (0x61), where a sort that ignores case would put it beside
  // b. Of the seven members h, f and m drop out, and the two named a keep their input order.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "b"}));
  EXPECT_EQ(sids, (std::vector<std::string>{"-", "first", "second", "-"}));
}

// A return state counts only when its epoch is the integer of this reset. Epoch 5, a float of
// equal value or broken JSON is treated as no state, and the canary start runs. With the right
// epoch the verdict decides, and done gives return-state-unreadable, not a fresh start.
TEST(ReturnLane, GraceStaleStatesAndTheCanaryStart) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> passed;
    std::string state;
    // Seconds to wait after `passed`, raised to 120 when lower, with the end included: grace 60
    // still waits at kReset + 119, grace 120 starts at kReset + 120.
    std::int64_t grace;
    std::int64_t now;
    const char* state_file;  // nullptr: none
    bool resume_fails;
    std::string result;
  } cases[] = {
      {"no reset passed", std::nullopt, "returning", 120, kReset + 999, nullptr, false, "wait: not-returning"},
      {"not returning", kReset, "open", 120, kReset + 999, nullptr, false, "wait: not-returning"},
      {"one second inside the grace", kReset, "returning", 120, kReset + 119, nullptr, false, "wait: grace"},
      {"a grace below 120 is 120", kReset, "returning", 60, kReset + 119, nullptr, false, "wait: grace"},
      {"at the grace's end", kReset, "returning", 120, kReset + 120, nullptr, false, "canary-resumed"},
      {"a longer grace", kReset, "returning", 300, kReset + 200, nullptr, false, "wait: grace"},
      {"an earlier reset's state", kReset, "returning", 120, kReset + 500,
       R"({"epoch":5,"canary":"a","resumed_at":1,"verdict":"unknown"})", false, "canary-resumed"},
      {"a state that is not JSON", kReset, "returning", 120, kReset + 500, "{", false, "canary-resumed"},
      {"a float epoch is stale", kReset, "returning", 120, kReset + 500,
       R"({"epoch":1768046400.0,"verdict":"unknown"})", false, "canary-resumed"},
      {"a failed canary resume", kReset, "returning", 120, kReset + 500, nullptr, true, "wait: canary-unknown"},
      {"this reset's done verdict", kReset, "returning", 120, kReset + 500,
       R"({"epoch":1768046400,"verdict":"done"})", false, "wait: return-state-unreadable"},
      {"this reset's unknown verdict", kReset, "returning", 120, kReset + 500,
       R"({"epoch":1768046400,"verdict":"unknown"})", false, "wait: canary-unknown"},
      {"this reset's reopened verdict", kReset, "returning", 120, kReset + 500,
       R"({"epoch":1768046400,"verdict":"reopened"})", false, "wait: canary-reopened"},
  };
  t::JivStandIn jiv;
  for (const auto& c : cases) {
    fs::remove_all(home());
    auto lane = returning({capped("b"), capped("a")}, c.passed);
    lane.state = c.state;
    auto config = cfg();
    config.provider_outage_reset_grace_seconds = c.grace;
    if (c.state_file) t::write_file(return_state_path(home(), kLane), c.state_file);
    t::write_file(question_path(home(), kLane), R"({"question_id":"provider-cap:anthropic:work"})");
    t::write_file(decision_path(home(), kLane), R"({"answer":"wait"})");
    testing::RecordingDeps rec;
    // The failure is set on a although the lane lists b first, so it strikes just when the choice
    // by name makes a the canary.
    if (c.resume_fails) rec.resume_fails = {"a"};
    EXPECT_EQ(run_return_lane(home(), lane, config, c.now, rec.deps()), c.result) << c.what;
    const auto rows = rows_of(journal_path(home(), kLane, c.now));
    // A failed resume counts as a start too: the question is closed and the decision dropped
    // before anyone knows whether the canary lives.
    const bool started = c.result == "canary-resumed" || c.resume_fails;
    EXPECT_EQ(fs::exists(question_path(home(), kLane)), !started) << c.what << ": the start closes the question";
    EXPECT_EQ(fs::exists(decision_path(home(), kLane)), !started) << c.what << ": and drops the decision";
    if (c.result == "wait: grace") {
      EXPECT_EQ(rows, std::vector<Json>{Json({{"step", "return-wait"}, {"reason", "grace"}})});
    }
    if (c.result == "wait: not-returning") {
      EXPECT_FALSE(fs::exists(home() / "provider-cap" / "return-anthropic_work.json"));
    }
    if (c.result == "canary-resumed") {
      EXPECT_EQ(rec.calls, std::vector<std::string>{"resume a"}) << c.what << ": the first by name is the canary";
      EXPECT_EQ(rows, std::vector<Json>{Json({{"step", "canary-resumed"}, {"member", "a"}})}) << c.what;
      // Compared as text, so the key order is fixed as well. resumed already holds the canary,
      // which keeps the later trickle from resuming it twice.
      EXPECT_EQ(text_of(return_state_path(home(), kLane)),
                R"({"epoch":1768046400,"canary":"a","resumed_at":)" + std::to_string(c.now) +
                    R"(,"verdict":"pending","resumed":["a"]})")
          << c.what;
      const std::string closed = event_store::journal_text(questions_path(home()), {"operator_question_closed"});
      EXPECT_NE(closed.find("\"answer\":\"superseded-by-reset\""), std::string::npos) << closed;
      EXPECT_NE(closed.find("\"closed_by\":\"return ladder\""), std::string::npos) << closed;
    }
    if (c.resume_fails) {
      // There is no resumed list, since nobody came back. The verdict is unknown at once, so later
      // passes for this reset answer canary-unknown.
      EXPECT_EQ(text_of(return_state_path(home(), kLane)),
                R"({"epoch":1768046400,"canary":"a","resumed_at":)" + std::to_string(c.now) +
                    R"(,"verdict":"unknown","reason":"resume-failed: resume a failed"})");
      EXPECT_EQ(rows, std::vector<Json>{Json(
                          {{"step", "unknown"}, {"member", "a"}, {"reason", "resume-failed: resume a failed"}})});
      ASSERT_TRUE(t::eventually([] {
        return text_of(t::tree() / "fake" / "calls.jsonl").find("provider cap: canary resume failed") != std::string::npos;
      }));
      EXPECT_NE(text_of(t::tree() / "fake" / "calls.jsonl")
                    .find("lane anthropic:work: canary a could not be resumed (resume a failed). Run jiv agents "
                          "provider-cap status."),
                std::string::npos);
    }
  }
}

TEST(ReturnLane, NothingStrandedWritesNoState) {
  testing::RecordingDeps rec;
  CapMember done = capped("a");
  done.capped = false;
  // Two passes, because with no state file the second starts from scratch and must reach the same
  // outcome and journal row again.
  for (std::int64_t now : {kReset + 200, kReset + 400}) {
    EXPECT_EQ(run_return_lane(home(), returning({done}), cfg(), now, rec.deps()), "nothing-stranded");
    EXPECT_EQ(rows_of(journal_path(home(), kLane, now)),
              std::vector<Json>{Json({{"step", "return"}, {"outcome", "nothing-stranded"}})});
  }
  EXPECT_FALSE(fs::exists(return_state_path(home(), kLane)));
  EXPECT_TRUE(rec.calls.empty());
}

// The verdict falls at resumed_at + 900; at + 899 the state stays pending. To survive, the canary
// must be in the lane with a readable cap and newest turn, be uncapped, and have a turn strictly
// later than the resume. Failing one of these gives unknown with a reason.
TEST(ReturnLane, TheCanaryIsJudgedAfterItsSurviveWindow) {
  const std::int64_t resumed_at = kReset + 200, window = 15 * 60;
  const auto at = [](std::int64_t secs) { return epoch_to_rfc3339(secs); };
  struct Case {
    const char* what;
    bool present;
    // Times are compared as instants: 13:03:20+01:00 is 12:03:20Z, which is kReset + 200 and so
    // equal to resumed_at, no turn since. With the offset ignored it would look an hour newer and
    // the canary would survive.
    std::optional<std::string> newest, cap_unknown;
    bool still_capped;
    std::int64_t now;
    std::string result;
    std::optional<std::string> reason;  // of an unknown verdict
  } cases[] = {
      {"inside the window", true, at(resumed_at + 60), {}, false, resumed_at + window - 1, "wait: survive-window", {}},
      {"no turn since the resume", true, at(resumed_at), {}, false, resumed_at + window, "wait: canary-unknown",
       "no-turn-since-resume"},
      {"capped again", true, at(resumed_at + 1), {}, true, resumed_at + window, "wait: canary-unknown",
       "canary-renewed-429"},
      {"missing from the lane", false, {}, {}, false, resumed_at + window, "wait: canary-unknown", "canary-unreadable"},
      {"cap unknown", true, at(resumed_at + 1), "transcript-unreadable", false, resumed_at + window,
       "wait: canary-unknown", "canary-unreadable"},
      {"no newest turn", true, {}, {}, false, resumed_at + window, "wait: canary-unknown", "canary-unreadable"},
      {"an unreadable time", true, "yesterday", {}, false, resumed_at + window, "wait: canary-unknown",
       "canary-unreadable"},
      {"a turn with an offset", true, "2026-01-10T13:03:20+01:00", {}, false, resumed_at + window,
       "wait: canary-unknown", "no-turn-since-resume"},
      {"survived: the ladder runs in the same pass", true, at(resumed_at + 1), {}, false, resumed_at + window,
       "wait: veto-window", {}},
  };
  t::JivStandIn jiv;
  for (const auto& c : cases) {
    fs::remove_all(home());
    write_return_state(home(), kLane,
                       Json{{"epoch", kReset}, {"canary", "a"}, {"resumed_at", resumed_at}, {"verdict", "pending"},
                            {"resumed", {"a"}}});
    CapMember a = capped("a");
    a.capped = c.still_capped;
    a.newest_assistant = c.newest;
    a.cap_unknown = c.cap_unknown;
    std::vector<CapMember> members = {capped("b")};
    if (c.present) members.push_back(a);
    testing::RecordingDeps rec;
    EXPECT_EQ(run_return_lane(home(), returning(members), cfg(), c.now, rec.deps()), c.result) << c.what;
    const auto rows = rows_of(journal_path(home(), kLane, c.now));
    const auto state = read_return_state(home(), kLane).value();
    if (c.result == "wait: survive-window") {
      EXPECT_EQ(rows, std::vector<Json>{Json({{"step", "return-wait"}, {"reason", "survive-window"}})});
      EXPECT_EQ(state["verdict"], "pending");
    } else if (c.reason) {
      EXPECT_EQ(rows, std::vector<Json>{Json({{"step", "canary-verdict"}, {"verdict", "unknown"}, {"reason", *c.reason}})})
          << c.what;
      EXPECT_EQ(state.dump(), Json({{"epoch", kReset}, {"canary", "a"}, {"resumed_at", resumed_at}, {"verdict", "unknown"},
                                    {"resumed", {"a"}}, {"reason", *c.reason}})
                                  .dump())
          << c.what;
      EXPECT_TRUE(t::eventually([&] {
        return text_of(t::tree() / "fake" / "calls.jsonl").find("canary a reads " + *c.reason) != std::string::npos;
      })) << c.what;
    } else {
      ASSERT_GE(rows.size(), 2u);
      EXPECT_EQ(rows[0], Json({{"step", "canary-verdict"}, {"verdict", "survived"}}));
      EXPECT_EQ(rows[1]["step"], "announced");
      EXPECT_EQ(state["verdict"], "survived");
      // b is not resumed yet, because the veto window opens in this same pass.
      EXPECT_EQ(rec.calls.size(), 1u) << "the announcement only";
    }
  }
}

// The epoch plays no part: a pending state of epoch 3 is marked though the call passes kReset, and
// it keeps that epoch. A canary already judged keeps its verdict, and a lane without a state gets
// neither file nor row.
TEST(ReturnLane, AReopenedCapMarksOnlyAPendingCanary) {
  struct Case {
    const char* state;
    bool marked;
  } cases[] = {
      {R"({"epoch":3,"verdict":"pending"})", true},
      {R"({"epoch":1768046400,"verdict":"survived"})", false},
      {R"({"epoch":1768046400,"verdict":"unknown"})", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    if (c.state) t::write_file(return_state_path(home(), kLane), c.state);
    EXPECT_EQ(mark_reopened_if_pending(home(), kLane, kReset), c.marked) << (c.state ? c.state : "none");
    EXPECT_EQ(text_of(return_state_path(home(), kLane)),
              c.marked ? R"({"epoch":3,"verdict":"reopened"})" : (c.state ? c.state : "<none>"));
    EXPECT_EQ(rows_of(journal_path(home(), kLane, kReset)),
              c.marked ? std::vector<Json>{Json({{"step", "canary-verdict"}, {"verdict", "reopened"}})} : std::vector<Json>{});
  }
}

// ---- the ladder ----

Json survived_state() {
  // resumed holds a, so the trickle begins at b. announced_at and veto_until are absent, which
  // makes the next tick announce in ask mode outside sleep hours.
  return Json{{"epoch", kReset}, {"canary", "a"}, {"resumed_at", kReset}, {"verdict", "survived"}, {"resumed", {"a"}}};
}

// The count is the candidates not yet in resumed: a, b and c less a gives 2, and a count of 0 is
// still announced. The time is now + 600 cut to the minute: 22:13:20 gives 22:23:20, shown as
// 22:23Z, and 23:55 runs over midnight to 00:05Z.
TEST(ReturnLadder, TheAnnouncementNamesTheVetoTimeAndTheRemainingCount) {
  struct Case {
    std::int64_t now;
    std::vector<std::string> members;
    std::string text;
  } cases[] = {
      {1768003200 + 22 * 3600 + 13 * 60 + 20, {"a", "b", "c"},
       "anthropic:work is back. 2 sessions resume one per tick after 22:23Z. To hold them, run: jiv agents "
       "provider-cap decide anthropic:work --answer wait"},
      {1768003200 + 23 * 3600 + 55 * 60, {"a"},
       "anthropic:work is back. 0 sessions resume one per tick after 00:05Z. To hold them, run: jiv agents "
       "provider-cap decide anthropic:work --answer wait"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    std::vector<CapMember> members;
    for (const auto& n : c.members) members.push_back(capped(n));
    testing::RecordingDeps rec;
    EXPECT_EQ(return_tick_survived(home(), returning(members), cfg(), c.now, rec.deps(), survived_state()),
              "wait: veto-window");
    EXPECT_EQ(rec.calls, std::vector<std::string>{"mail " + c.text});
    const auto state = read_return_state(home(), kLane).value();
    EXPECT_EQ(state["announced_at"], c.now);
    EXPECT_EQ(state["veto_until"], c.now + 600);
    EXPECT_EQ(rows_of(journal_path(home(), kLane, c.now)),
              (std::vector<Json>{Json({{"step", "announced"}, {"veto_until", c.now + 600}}),
                                 Json({{"step", "return-wait"}, {"reason", "veto-window"}})}));
  }
}

// One lane object serves all ticks and its members stay capped, so progress shows only in the
// state's resumed list: at t0 + 604 b is passed over because it is listed there. The order is by
// name, though the lane lists c first.
TEST(ReturnLadder, VetoHoldTrickleAndCompletion) {
  const std::int64_t t0 = kReset + 1000;
  testing::RecordingDeps rec;
  // deps is taken once, yet later changes to rec.resume_fails take effect through it, so rec has
  // to outlive it.
  const auto deps = rec.deps();
  auto lane = returning({capped("c"), capped("a"), capped("b")});
  // The pass on which the canary survived announces; the window holds.
  EXPECT_EQ(return_tick_survived(home(), lane, cfg(), t0, deps, survived_state()), "wait: veto-window");
  const auto step = [&](std::int64_t now) {
    return run_return_lane(home(), lane, cfg(), now, deps);
  };
  EXPECT_EQ(step(t0 + 599), "wait: veto-window");
  // After the window a "wait" answer holds; "all" does not.
  t::write_file(decision_path(home(), kLane), R"({"answer":"wait"})");
  // At 599 seconds the window still holds; at 600 it is over and the answer counts. The decision
  // is read anew on each tick, so the new answer below lifts the hold.
  EXPECT_EQ(step(t0 + 600), "wait: operator-wait");
  EXPECT_EQ(rows_of(journal_path(home(), kLane, t0 + 600)),
            std::vector<Json>{Json({{"step", "return-wait"}, {"reason", "operator-wait"}})});
  t::write_file(decision_path(home(), kLane), R"({"answer":"all"})");
  rec.resume_fails = {"b"};
  EXPECT_EQ(step(t0 + 601), "wait: trickle-unknown");
  EXPECT_EQ(rows_of(journal_path(home(), kLane, t0 + 601)),
            std::vector<Json>{Json({{"step", "unknown"}, {"member", "b"}, {"reason", "resume-failed: resume b failed"}})});
  // b was not added to resumed, so it is tried again while c waits behind it. It succeeds at 603,
  // c follows at 604, and 605 finds nobody left.
  EXPECT_EQ(step(t0 + 602), "wait: trickle-unknown") << "a failing member blocks the ones after it";
  rec.resume_fails.clear();
  EXPECT_EQ(step(t0 + 603), "trickle-resumed");
  EXPECT_EQ(step(t0 + 604), "trickle-resumed");
  EXPECT_EQ(step(t0 + 605), "complete");
  EXPECT_EQ(rows_of(journal_path(home(), kLane, t0 + 605)),
            std::vector<Json>{Json({{"step", "return"}, {"outcome", "complete"}})});
  ASSERT_EQ(rec.calls.size(), 5u);
  EXPECT_TRUE(rec.calls[0].starts_with("mail anthropic:work is back. 2 sessions")) << rec.calls[0];
  EXPECT_EQ(std::vector<std::string>(rec.calls.begin() + 1, rec.calls.end()),
            (std::vector<std::string>{"resume b", "resume b", "resume b", "resume c"}));
  EXPECT_EQ(read_return_state(home(), kLane).value()["resumed"], Json({"a", "b", "c"}));
}

// Auto mode neither announces nor opens a veto window, and the wait answer on disk does not hold
// it.
TEST(ReturnLadder, AutoModeSkipsTheAnnouncementAndTheHold) {
  t::write_file(decision_path(home(), kLane), R"({"answer":"wait"})");
  testing::RecordingDeps rec;
  Json state = survived_state();
  // A stray value must not stop the lane: 7 is dropped, a and c still count as resumed, and b is
  // added at the end, so the list is in order of resumes and not of names.
  state["resumed"] = Json::array({"a", 7, "c"});
  auto lane = returning({capped("a"), capped("b"), capped("c")});
  EXPECT_EQ(return_tick_survived(home(), lane, cfg("auto"), kReset + 900, rec.deps(), state), "trickle-resumed");
  EXPECT_EQ(rec.calls, std::vector<std::string>{"resume b"});
  EXPECT_EQ(read_return_state(home(), kLane).value()["resumed"], Json({"a", "c", "b"})) << "the number is dropped";
}

// In sleep hours the ladder resumes without announcing: at 23:00 b comes back at once. At 07:00
// the state lists a and b but has no announced_at, so the announcement is due then, with 1 left to
// count.
TEST(ReturnLadder, SleepHoursDeferTheAnnouncementAndAFailedOneIsRetried) {
  auto sleepy = cfg();
  sleepy.sleep_hours = "22:00-06:00";
  const std::int64_t night = 1768003200 + 23 * 3600, morning = 1768003200 + 86400 + 7 * 3600;
  testing::RecordingDeps rec;
  auto lane = returning({capped("a"), capped("b"), capped("c")});
  EXPECT_EQ(return_tick_survived(home(), lane, sleepy, night, rec.deps(), survived_state()), "trickle-resumed");
  EXPECT_EQ(rec.calls, std::vector<std::string>{"resume b"});
  rec.mail_error = "team mail refused";
  auto state = read_return_state(home(), kLane).value();
  EXPECT_EQ(return_tick_survived(home(), lane, sleepy, morning, rec.deps(), state), "wait: announce-failed");
  EXPECT_EQ(rows_of(journal_path(home(), kLane, morning)),
            std::vector<Json>{Json({{"step", "unknown"}, {"reason", "announce-failed: team mail refused"}})});
  // Had announced_at been stored after the refused mail, the veto window would run out with nobody
  // told. Unchanged, the state makes the next tick announce again.
  EXPECT_EQ(read_return_state(home(), kLane).value(), state) << "a failed announcement changes nothing";
  rec.mail_error.reset();
  EXPECT_EQ(return_tick_survived(home(), lane, sleepy, morning + 1, rec.deps(), state), "wait: veto-window");
  EXPECT_TRUE(rec.calls.back().starts_with("mail anthropic:work is back. 1 sessions")) << rec.calls.back();
}

}  // namespace
}  // namespace jiv::provider_cap::lanes
