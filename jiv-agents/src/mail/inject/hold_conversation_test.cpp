#include "mail/inject/hold_conversation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/testkit/test_env.h"
#include "mail/inject/testing/hold_fixture.h"
#include "base/time_text/testing/fixed_clock.h"
#include "home/paths/paths.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_rows.h"
#include "mail/inject/hold_store.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace state = jiv::state;
using namespace jiv::mail_hold;
using namespace jiv::mail_hold::testing;
using jiv::time_text::testing::FixedClock;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {


std::filesystem::path fake_dir() { return t::tree() / "fake"; }

// The front end is the stand-in, which notes each hold release it is asked for.
struct FrontEnd {
  t::EnvScope env{{{"JIV_PY", t::fake_bin("jiv-py").string()}, {"JIV_FAKE_DIR", fake_dir().string()}}};
  FrontEnd() { std::filesystem::create_directories(fake_dir()); }
};



// Appended, as the mux appends: the journal's store imports what it holds.
void witness_submit(int64_t at_ms, const std::string& sid = kSid) {
  std::ofstream(jiv::paths::AgentsHome::from_env().events_jsonl(), std::ios::app)
      << (R"({"ts":"2027-03-01T10:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s1","pane":"%3","via":"pane","resolution":"ok","harness_session":")" +
          sid + R"(","submit_ms":)" + std::to_string(at_ms) + "}}\n");
}

int64_t ms(Instant t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// The released handles, once the detached release timer has written them;
// `want` lines are awaited, a bounded number of times.
std::string released(size_t want) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = t::read_file(fake_dir() / "released-holds.txt");
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

}  // namespace

TEST(ConversationHold, ArmingLeavesManualHoldsAloneAndStartsOneTimer) {
  FrontEnd fe;
  FixedClock clock(kNow);
  const std::string key = identity_key(kSid);
  struct Case {
    std::string name;
    std::optional<std::string> policy;
    std::optional<std::string> kind;  // the clock found; none: no clock file
    std::optional<std::string> source;
    seconds left;
    ArmOutcome::Kind outcome;
    bool timer;
  } cases[] = {
      {"no policy, no clock", std::nullopt, std::nullopt, std::nullopt, seconds(0), ArmOutcome::Kind::Armed, true},
      {"hand-stamped bus-only", "bus-only", std::nullopt, std::nullopt, seconds(0),
       ArmOutcome::Kind::ManualHoldStands, false},
      {"live manual idle clock", "bus-only", "idle", std::nullopt, seconds(600), ArmOutcome::Kind::ManualHoldStands,
       false},
      {"lapsed manual clock", "bus-only", "idle", std::nullopt, seconds(-5), ArmOutcome::Kind::Armed, true},
      {"live conversation re-armed", "bus-only", "wall", "conversation", seconds(60), ArmOutcome::Kind::Armed, false},
  };
  size_t timers = 0;
  for (const auto& c : cases) {
    seed_worker(c.policy);
    std::filesystem::remove_all(hold_dir());
    if (c.kind) {
      ASSERT_TRUE(write_clock(key, kNow + c.left, 600, *c.kind, std::nullopt, c.source));
    }
    const auto before = read_clock(key);
    auto out = arm_conversation("worker");
    EXPECT_EQ(out.kind, c.outcome) << c.name;
    EXPECT_EQ(out.key, key) << c.name;
    if (c.outcome == ArmOutcome::Kind::Armed) {
      auto armed = read_clock(key);
      ASSERT_TRUE(armed) << c.name;
      EXPECT_EQ(clock_json(*armed),
                R"({"window_s":3600,"clock_kind":"wall","until":"2027-03-01T11:00:00Z","source":"conversation"})")
          << c.name;
      EXPECT_EQ(first_row_policy(), "bus-only") << c.name;
    } else {
      EXPECT_EQ(read_clock(key).has_value(), before.has_value()) << c.name;
      if (before) {
        EXPECT_EQ(clock_json(*read_clock(key)), clock_json(*before)) << c.name;
      }
    }
    if (c.timer) ++timers;
  }
  std::string lines;
  for (size_t i = 0; i < timers; ++i) lines += key + "\n";
  EXPECT_EQ(released(timers), lines);
  EXPECT_EQ(arm_conversation("nobody").kind, ArmOutcome::Kind::NoRow);
}

TEST(ConversationHold, OnlyAWitnessedOperatorPromptArms) {
  FrontEnd fe;
  FixedClock clock(kNow);
  struct Case {
    std::string prompt;
    std::optional<int64_t> submitted_ago_ms;
    bool arms;
  } cases[] = {
      {"please look at the failing test", 2'000, true},
      {"please look at the failing test", 31'000, false},
      {"please look at the failing test", std::nullopt, false},
      {"!ls -la", 2'000, false},
      {"/compact now", 2'000, false},
      {"$review this", 2'000, false},
      {"   ", 2'000, false},
      {"<system-reminder>x</system-reminder>", 2'000, false},
  };
  // Each case its own session: the journal only grows.
  int n = 0;
  for (const auto& c : cases) {
    const std::string sid = "4f2a9c1e-0000-4000-8000-00000000000" + std::to_string(n++);
    seed_worker(std::nullopt, "worker", sid);
    if (c.submitted_ago_ms) witness_submit(ms(kNow) - *c.submitted_ago_ms, sid);
    conversation_prompt("worker", c.prompt);
    EXPECT_EQ(read_clock(sid).has_value(), c.arms) << c.prompt;
    EXPECT_EQ(first_row_policy().has_value(), c.arms) << c.prompt;
  }
  // With a live conversation the look-back is an hour.
  const std::string key = identity_key(kSid);
  seed_worker("bus-only");
  ASSERT_TRUE(write_clock(key, kNow + minutes(1), 3600, "wall", std::nullopt, "conversation"));
  witness_submit(ms(kNow) - 40 * 60'000);
  conversation_prompt("worker", "and one more thing");
  EXPECT_EQ(read_clock(key)->until, kNow + minutes(60));
}

TEST(ConversationHold, ATurnEndOnlyShortensALiveConversation) {
  FixedClock clock(kNow);
  seed_worker("bus-only");
  const std::string key = identity_key(kSid);
  struct Case {
    std::string name;
    std::string kind;
    std::optional<std::string> source;
    seconds left;
    seconds after;
  } cases[] = {
      {"30 s before until", "wall", "conversation", seconds(30), seconds(30)},
      {"50 min before until", "wall", "conversation", minutes(50), seconds(120)},
      {"manual wall clock", "wall", std::nullopt, minutes(50), minutes(50)},
      {"manual idle clock", "idle", std::nullopt, minutes(50), minutes(50)},
      {"lapsed", "wall", "conversation", seconds(-1), seconds(-1)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_clock(key, kNow + c.left, 3600, c.kind, std::nullopt, c.source));
    conversation_turn_end("worker");
    auto after = read_clock(key);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->until, kNow + c.after) << c.name;
    EXPECT_EQ(after->source, c.source) << c.name;
  }
}
