/*
 * Checks the badges, the claims behind them and the hold marks against records written to disk. A
 * forked child serves as the claim holder, because the code under test probes a real pid and
 * compares its real start with the time the claim was acquired. Loop ages count back from a fixed
 * time, while claim times follow the child's start, so the two can be set independently. Hold
 * marks need just files and rows in memory.
 */
#include "mux/rows/badges.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/event_store/append.h"
#include "mail/inject/hold_store.h"
#include "os/process_proof/process_proof.h"

namespace jiv::agents_view {
namespace badges_test {

namespace fs = std::filesystem;

constexpr uint64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

// A child that lives until the test ends, standing in for a claim's holder.
struct Holder {
  // The fork happens before the constructor's body, which therefore runs in both processes; the
  // child sees 0 here.
  pid_t pid = fork();
  Holder() {
    if (pid == 0) {
      pause();
      // Ends the child at once if pause returns, so that it cannot go on to run the tests a second
      // time.
      _exit(0);
    }
  }
  ~Holder() {
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise stay a zombie whose pid still exists.
    waitpid(pid, nullptr, 0);
  }
  int64_t start_ms() const {
    // Process starts are in microseconds and claim times in milliseconds.
    return static_cast<int64_t>(*process_proof::process_start_time(static_cast<uint32_t>(pid)) / 1000);
  }
};

void loop_check(const std::string& session, uint64_t secs_before_now) {
  std::string ts = time_text::rfc3339_like_from_secs(kNow - secs_before_now);
  // Position 19 is just behind the seconds: `2026-01-01T00:00:00Z` becomes
  // `2026-01-01T00:00:00.000Z`.
  ts.insert(19, ".000");
  std::string line =
      R"({"ts":")" + ts + R"(","type":"loop_check","source":"target","data":{"session_id":")" + session + R"("}})";
  ASSERT_OK(event_store::append_envelope(events_journal_path(), line));
}

void claim(const std::string& node, const std::string& holder, int pid, int64_t acquired_at,
           std::optional<std::string> machine = std::nullopt) {
  auto r = claims::testing::pid_claim("node:" + node, holder, pid, acquired_at);
  // Replaces whatever id the fixture set. Left out, the record has no machine id and is matched by
  // its host name.
  r.machine_id = std::move(machine);
  ASSERT_OK(claims::testing::seed(*claims_root::global_claims_dir(), {r}));
}

TEST(TruthBadges, LoopCheckAgesOfALiveClaimingSession) {
  Holder h;
  struct Case {
    std::string node, session;
    uint64_t age;
    std::optional<std::string> badge;
  };
  // 59 and 60 lie on either side of the change from seconds to minutes, 1800 and 1801 on either
  // side of the window's end.
  const Case cases[] = {
      {"n-1a01", "S1", 42, "loop 42s ago"},   {"n-1a02", "S2", 59, "loop 59s ago"}, {"n-1a03", "S3", 60, "loop 1m ago"},
      {"n-1a04", "S4", 1800, "loop 30m ago"}, {"n-1a05", "S5", 1801, std::nullopt},
  };
  std::string agents;
  for (const auto& c : cases) {
    // Acquired one second after the child started, so the child can be the process that took the
    // claim.
    claim(c.node, "target-session:" + c.session, h.pid, h.start_ms() + 1000);
    loop_check(c.session, c.age);
    // The agent's name wraps the node id, as in `w-n-1a01`, so the lookup must first recover the
    // id from the name.
    agents += std::string(agents.empty() ? "" : ",") + R"({"name":"w-)" + c.node + "\"}";
  }
  auto badges = build_truth_badges("{\"agents\":[" + agents + "]}", kNow);
  for (const auto& c : cases) {
    auto it = badges.find("w-" + c.node);
    EXPECT_EQ(it == badges.end() ? std::nullopt : std::optional(it->second), c.badge) << c.node;
  }
  EXPECT_TRUE(build_truth_badges("not json", kNow).empty());
}

TEST(TruthBadges, WhatIsNoLiveClaim) {
  Holder h;
  const fs::path dir = *claims_root::global_claims_dir();
  // The valid claim comes first; those after it change one thing at a time, so a refusal points to
  // that difference.
  claim("n-2b01", "target-session:S", h.pid, h.start_ms() + 1000);
  EXPECT_EQ(live_claim_session(dir, "n-2b01"), "S");
  claim("n-2b02", "worker-name", h.pid, h.start_ms() + 1000);
  claim("n-2b03", "target-session:", h.pid, h.start_ms() + 1000);
  claim("n-2b04", "target-session:S", h.pid, h.start_ms() - 60'000);  // the pid's process came later
  claim("n-2b05", "target-session:S", h.pid, h.start_ms() + 1000, "another-machine");
  claim("n-2b06", "target-session:S", claims::testing::dead_pid(), kNow * 1000);
  // n-2b99 was never claimed and stands for a missing record.
  for (const char* node : {"n-2b02", "n-2b03", "n-2b04", "n-2b05", "n-2b06", "n-2b99"})
    EXPECT_FALSE(live_claim_session(dir, node)) << node;
}

// Row a alone has neither a state nor an exit. Row b must keep its reason as well as its state.
TEST(TruthBadges, OverlayLeavesStatedAndExitedRows) {
  std::vector<RegistryAgent> rows(3);
  rows[0].name = "a";
  rows[1].name = "b";
  rows[1].state = WorkState::Blocked;
  rows[1].state_reason = "prompt";
  rows[2].name = "c";
  rows[2].exited = true;
  overlay_truth_badges(rows, {{"a", "loop 1s ago"}, {"b", "loop 1s ago"}, {"c", "loop 1s ago"}});
  EXPECT_EQ(rows[0].state, WorkState::Working);
  EXPECT_EQ(rows[0].state_reason, "loop 1s ago");
  EXPECT_EQ(rows[1].state, WorkState::Blocked);
  EXPECT_EQ(rows[1].state_reason, "prompt");
  EXPECT_FALSE(rows[2].state);
}

TEST(HoldMarks, ConversationHoldsUntilItsTime) {
  auto hold = [](const std::string& key, uint64_t until, const std::string& source) {
    testing::write_file(
        mail_hold::hold_dir() / (key + ".json"),
        R"({"until":")" + time_text::rfc3339_like_from_secs(until) + R"(","source":")" + source + "\"}");
  };
  // SES_X below is expected to find this lower-case file, and ses_AbC the one in its own mixed
  // case.
  hold("ses_x", kNow + 60, "conversation");
  hold("ses_AbC", kNow + 60, "conversation");
  // Ends exactly at the time asked about, which no longer counts as held.
  hold("now", kNow, "conversation");
  hold("other", kNow + 60, "operator");
  // A valid hold one directory above the hold directory: the session `../x` would come out held if
  // its id were used as a path.
  testing::write_file(mail_hold::hold_dir().parent_path() / "x.json",
                      R"({"until":"2099-01-01T00:00:00Z","source":"conversation"})");
  struct Case {
    std::string session;
    bool bus_only;
    bool held;
  };
  // The row for ses_x has a running hold but is not bus-only, so it stays unmarked.
  const Case cases[] = {{"SES_X", true, true},  {"ses_AbC", true, true}, {"now", true, false},
                        {"other", true, false}, {"ses_x", false, false}, {"../x", true, false}};
  for (const auto& c : cases) {
    std::vector<RegistryAgent> rows(1);
    rows[0].harness_session_id = c.session;
    rows[0].bus_only = c.bus_only;
    hold_marks::overlay_hold_marks(rows, kNow);
    EXPECT_EQ(rows[0].held, c.held) << c.session;
  }
}

}  // namespace badges_test
}  // namespace jiv::agents_view
