#include "mail/inject/hold_verb.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_store.h"
#include "mail/inject/testing/hold_fixture.h"

namespace t = jiv::testing;
using namespace jiv::mail_hold;
using namespace jiv::mail_hold::testing;
using jiv::time_text::testing::FixedClock;
using std::chrono::seconds;

namespace {

struct Run {
  int code;
  std::string out, err;
};

// The verb, with `input` as its standard input (none: a terminal).
Run run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  std::ostringstream out, err;
  VerbIo io{out, err, std::move(input)};
  int code = run_mail_hold(args, io);
  return {code, out.str(), err.str()};
}

// The hold release the verb starts goes to the stand-in front end.
struct HoldTest : ::testing::Test {
  t::EnvScope env{{{"JIV_PY", t::fake_bin("jiv-py").string()}, {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}};
  FixedClock clock{kNow};
  HoldTest() { std::filesystem::create_directories(t::tree() / "fake"); }
};

const std::string kKey = kSid;  // a session id is its own identity key

TEST_F(HoldTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "mail-hold: --session <session-id> is required\n"},
      {{"--session"}, "mail-hold: --session <session-id> is required\n"},
      {{"--session", "s1", "--off", "--session"}, "mail-hold: --session <session-id> is required\n"},
      {{"frob"}, "mail-hold: unknown argument \"frob\"\n"},
      {{"--session", "s1", "--hold"}, "mail-hold: unknown argument \"--hold\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // A value flag takes the next word whatever it looks like.
  EXPECT_EQ(run({"--status-line", "--off"}).out, "--off: no hold - mail delivers normally\n");
}

TEST_F(HoldTest, ManualArmWindowsAndCeilings) {
  struct Case {
    std::vector<std::string> extra;
    std::int64_t window;
    bool wall;
  };
  const std::vector<Case> cases = {
      {{}, 300, false},
      {{"--minutes", "0"}, 1, false},
      {{"--minutes", "ten"}, 300, false},
      {{"--minutes", "-3"}, 1, false},
      {{"--minutes", "+2", "--kind", "wall"}, 120, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--arm", "k1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto clock = read_clock("k1");
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->window_s, c.window);
    EXPECT_EQ(clock->until, kNow + seconds(c.window));
    EXPECT_EQ(clock->clock_kind, c.wall ? "wall" : "idle");
    EXPECT_EQ(clock->ceiling, c.wall ? std::nullopt : std::optional<Instant>(kNow + seconds(2 * c.window)));
    EXPECT_EQ(clock->source, std::nullopt);
  }
  auto huge = run({"--arm", "k1", "--minutes", "99999999999999999"});
  EXPECT_EQ(huge.code, 2);
  auto odd = run({"--arm", "k1", "--kind", "sometimes"});
  EXPECT_EQ(odd.code, 2);
  EXPECT_EQ(odd.err.rfind("mail-hold: arm failed: ", 0), 0u) << odd.err;
}

TEST_F(HoldTest, ClockReadingsAndDescriptions) {
  ASSERT_TRUE(write_clock("second", kNow + seconds(90), 300, "idle", kNow + seconds(600), "conversation"));
  EXPECT_EQ(run({"--read", "first"}).out, "");
  EXPECT_EQ(run({"--read-first", "first", "second"}).out, clock_json(*read_clock("second")) + "\n");
  EXPECT_EQ(
      run({"--describe", "first", "second"}).out,
      R"({"lapsed":false,"remaining":"~2m","source":"conversation","clock_kind":"idle","until":"2027-03-01T10:01:30Z"})"
      "\n");
  EXPECT_EQ(run({"--describe", "first", "third"}).out,
            R"({"lapsed":false,"remaining":null,"source":null,"clock_kind":null,"until":null})"
            "\n");
  clock.advance(seconds(90));
  EXPECT_EQ(
      run({"--describe", "second"}).out,
      R"({"lapsed":true,"remaining":null,"source":"conversation","clock_kind":"idle","until":"2027-03-01T10:01:30Z"})"
      "\n");
  EXPECT_EQ(run({"--clear", "second"}).code, 0);
  EXPECT_FALSE(read_clock("second"));
  EXPECT_EQ(run({"--clear", "second"}).code, 0);
  EXPECT_EQ(run({"--extend", "second"}).out, "");
}

TEST_F(HoldTest, StatusLines) {
  ASSERT_TRUE(write_clock("talk", kNow - seconds(5), 120, "wall", std::nullopt, "conversation"));
  ASSERT_TRUE(write_clock("wall", kNow + seconds(30), 300, "wall", std::nullopt, std::nullopt));
  ASSERT_TRUE(write_clock("idle", kNow + seconds(400), 300, "idle", kNow + seconds(600), std::nullopt));
  ASSERT_TRUE(write_clock("stale", kNow, 300, "idle", std::nullopt, std::nullopt));
  struct Case {
    std::string key;
    std::optional<std::string> policy;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"talk", std::nullopt, "talk: no hold - mail delivers normally"},
      {"talk", "direct", "talk: no hold - mail delivers normally"},
      {"none", "bus-only", "none: holding mail, no expiry (hand-stamped bus-only)"},
      {"talk", "bus-only",
       "talk: holding mail, machine-armed while you talk (wall clock, fixed deadline 09:59:55 UTC), lifts about 2 min "
       "after your answer"},
      {"wall", "bus-only", "wall: holding mail, wall clock, fixed deadline 10:00:30 UTC, lifts in ~30s"},
      {"idle", "bus-only", "idle: holding mail, quiet minutes idle clock, ceiling 10:10:00 UTC, lifts in ~7m"},
      {"stale", "bus-only",
       "stale: holding mail, but the clock disagrees with the delivery gate - run `jiv agents mail hold --off` to "
       "clear it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--status-line", c.key};
    if (c.policy) args.insert(args.end(), {"--policy", *c.policy});
    auto r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.line + "\n");
  }
}

TEST_F(HoldTest, LiftOffRemovesReleaseReleases) {
  EXPECT_EQ(run({"--session", kSid, "--off"}).err, "mail-hold: no registry row carries session " + kSid + "\n");
  EXPECT_EQ(run({"--session", kSid, "--off"}).code, 3);
  seed_worker("bus-only");
  ASSERT_TRUE(write_clock(kKey, kNow + seconds(300), 300, "idle", std::nullopt, std::nullopt));
  auto off = run({"--session", "worker", "--off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(first_row_policy(), std::nullopt);
  EXPECT_FALSE(read_clock(kKey));
  seed_worker("bus-only");
  auto both = run({"--session", "worker", "--off", "--release"});
  EXPECT_EQ(both.code, 0) << both.err;
  auto lapsed = read_clock(kKey);
  ASSERT_TRUE(lapsed) << "--release writes a lapsed clock rather than removing it";
  EXPECT_EQ(lapsed->until, kNow - seconds(1));
  EXPECT_EQ(lapsed->clock_kind, "wall");
  EXPECT_EQ(lapsed->window_s, 1);
}

TEST_F(HoldTest, ConversationArmAndSelfStatus) {
  EXPECT_EQ(run({"--session", "ghost"}).code, 3);
  EXPECT_EQ(self_status("ghost").error(), "no registry row carries session ghost");
  seed_worker(std::nullopt);
  auto r = run({"--session", "worker"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "mail-hold: bus-only armed for " + kKey + " (conversation)\n");
  auto status = self_status("worker");
  ASSERT_TRUE(status) << status.error();
  auto doc = jiv::json_text::Json::parse(*status);
  EXPECT_EQ(doc["clock_live"], true);
  EXPECT_EQ(doc["delivery_policy"], "bus-only");
  EXPECT_EQ(doc["conversation"], true);
  // The gate comes before parking: the message is judged, not parked.
  auto g = run({"--session", "worker", "--gate", "--park"}, std::string("hello"));
  EXPECT_EQ(g.code, 0);
  EXPECT_EQ(jiv::json_text::Json::parse(g.out)["verdict"], "hold") << g.out;
  EXPECT_FALSE(std::filesystem::exists(*parked_dir(kKey) / "runner.pid"));
  // A manual hold is never overwritten by the conversation rules.
  ASSERT_TRUE(write_clock(kKey, kNow + seconds(600), 300, "idle", kNow + seconds(900), std::nullopt));
  EXPECT_EQ(run({"--session", "worker"}).out,
            "mail-hold: hold for " + kKey + " stands (the conversation rules never overwrite a manual hold)\n");
  EXPECT_EQ(
      *self_status("worker"),
      R"({"clock_live":true,"clock_until":"2027-03-01T10:10:00Z","delivery_policy":"bus-only","conversation":false})");
}

TEST_F(HoldTest, RenderDigest) {
  EXPECT_EQ(run({"--render-digest"}).err, "mail-hold: could not read held-mail render input\n");
  auto bad = run({"--render-digest"}, std::string(R"({"messages":[]})"));
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "mail-hold: invalid held-mail render input: missing field `held_for_s`\n");
  auto ok = run({"--render-digest"},
                std::string(R"({"held_for_s":120,"messages":[{"sender":"ada","sent_at":"t","id":"i","body":"hi"}]})"));
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_FALSE(ok.out.empty());
  EXPECT_NE(ok.out.back(), '\n') << "the block is written as rendered";
}

TEST(HoldRemaining, RoundsMinutesUpAndSecondsDown) {
  const std::vector<std::pair<long long, std::string>> cases = {{0, "~0s"},      {999, "~0s"},    {59'999, "~59s"},
                                                                {60'000, "~1m"}, {60'001, "~2m"}, {-5, "~0s"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(remaining_text(ms), want) << ms;
}

}  // namespace
