#include "mail/inject/mail_inject_verb.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::mail_inject {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

constexpr char kAskingSession[] = "3f2a9c1e-0b4d-4c6f-8e2a-1234567890ab";

// Runs the verb with a clock that moves only when the verb sleeps.
struct VerbRun {
  int code = -1;
  std::string out;
  int sleeps = 0;
};

VerbRun run_verb(std::vector<std::string> args, std::string body) {
  VerbRun r;
  std::int64_t clock = 1767225610000;
  VerbServices s;
  s.quiet.now_ms = [&] { return clock; };
  s.quiet.sleep = [&](std::chrono::milliseconds d) {
    ++r.sleeps;
    clock += d.count();
  };
  s.read_stdin = [&]() -> Result<std::string, std::string> { return body; };
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  r.code = run_mail_inject_with(args, s);
  std::cout.rdbuf(old);
  r.out = out.str();
  return r;
}

}  // namespace

TEST(MailInjectVerb, AnAskingSessionIsWaitedOutAndNothingIsTyped) {
  state::RegistryEntry e;
  e.name = "w1";
  e.cwd = "/w";
  e.harness = "claude";
  e.harness_session_id = kAskingSession;
  e.status = state::AgentStatus::Live;
  state::InsideLegReport leg;
  leg.state = state::InsideLegState::Blocked;
  leg.seq = 1;
  leg.reason = "approve?";
  leg.received_at = "2026-01-01T00:00:05Z";
  e.inside_leg = leg;
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                   [&](state::Registry& r) { r.agents = {e}; }));
  for (auto lane : {std::vector<std::string>{}, std::vector<std::string>{"--harness", "pane"}}) {
    std::vector<std::string> args{"--session", kAskingSession};
    args.insert(args.end(), lane.begin(), lane.end());
    auto r = run_verb(args, "$ ls");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "{\"delivered\":false,\"reason\":\"session-asking: approve?\"}\n");
    EXPECT_EQ(r.sleeps, 30);
  }
  // Nothing was typed, so nothing was journaled.
  EXPECT_EQ(t::read_file(paths::AgentsHome::from_env().events_jsonl()).find("agent_raw_inject"), std::string::npos);
}

TEST(MailInjectVerb, ThePaneLaneNeedsItsPaneAfterTheWait) {
  auto r = run_verb({"--session", kAskingSession, "--harness", "pane"}, "$ ls");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"delivered\":false,\"reason\":\"pane lane needs --pane <session>:<pane-id>\"}\n");
  EXPECT_EQ(r.sleeps, 0);
}

TEST(MailInjectVerb, ParseTakesTheLastValueAndTheContractDelay) {
  std::vector<std::string> words{"--session", "a", "--session", "b", "-H", "agy", "--attempts", "+0", "--json"};
  auto parsed = parse_args(words);
  ASSERT_TRUE(std::holds_alternative<MailInjectArgs>(parsed));
  const auto& a = std::get<MailInjectArgs>(parsed);
  EXPECT_EQ(a.session, "b");
  EXPECT_EQ(a.lane, Lane::Keeper);
  EXPECT_EQ(a.attempts, 0u);
  EXPECT_EQ(a.enter_delay_ms, 800u);
  std::vector<std::string> max{"--session", "a", "--enter-delay-ms", "60000", "--harness", "grok"};
  EXPECT_EQ(std::get<MailInjectArgs>(parse_args(max)).enter_delay_ms, 60000u);
  std::vector<std::string> provider{"--session", "a", "--provider", "x"};
  EXPECT_TRUE(std::get<std::string>(parse_args(provider)).starts_with("--provider was split at the axis rename"));
}

}  // namespace jiv::mail_inject
