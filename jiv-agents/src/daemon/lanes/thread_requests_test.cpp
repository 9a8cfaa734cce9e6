/*
 * Checks the requests a thread lane sends, the reading of a turn-start reply, the three time
 * settings and the roots a turn is granted. Start, resume, steer and interrupt requests are
 * compared as whole strings, so key order and absent keys count as much as values. The turn
 * policies, replies and settings are tables walked by one loop, with a label to tell which case
 * failed. Settings and the cache root reach the code through environment variables, so a test must
 * set up its scope before it calls the function that reads them.
 */
#include "daemon/lanes/thread_requests.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::lanes {
namespace {

using codex_posture::CodexApprovalPolicy;
using codex_posture::CodexPosture;
using codex_posture::CodexSandboxMode;

// The first field stays empty throughout, as these tests vary only the sandbox mode and the
// approval policy.
CodexPosture posture(CodexSandboxMode s, CodexApprovalPolicy a = CodexApprovalPolicy::Never) { return {"", s, a}; }

TEST(ThreadRequests, thread_start_and_resume_carry_only_what_was_given) {
  const Json empty = Json::object();
  const Json config = Json::parse(R"({"model_reasoning_summary":"auto","x":1})");
  const auto ws = posture(CodexSandboxMode::WorkspaceWrite);
  // Model, project id and config are all given but empty, and must leave no key behind, just as if
  // they were absent.
  EXPECT_EQ(
      thread_start_request_with_options(1, "/w", std::string(), ws, std::string(), &empty),
      R"({"id":1,"method":"thread/start","params":{"cwd":"/w","sandbox":"workspace-write","approvalPolicy":"never"}})");
  EXPECT_EQ(
      thread_start_request_with_options(1, "/w", std::string("gpt-5"),
                                        posture(CodexSandboxMode::ReadOnly, CodexApprovalPolicy::OnRequest),
                                        std::string("proj-1"), &config),
      R"({"id":1,"method":"thread/start","params":{"cwd":"/w","sandbox":"read-only","approvalPolicy":"on-request","model":"gpt-5","projectId":"proj-1","config":{"model_reasoning_summary":"auto","x":1}}})");
  // Here nothing is given the other way, by an absent model and a null config.
  EXPECT_EQ(
      thread_resume_request_with_options(1, "thr-1", "/w", std::nullopt,
                                         posture(CodexSandboxMode::DangerFullAccess, CodexApprovalPolicy::Untrusted),
                                         nullptr),
      R"({"id":1,"method":"thread/resume","params":{"threadId":"thr-1","excludeTurns":true,"cwd":"/w","sandbox":"danger-full-access","approvalPolicy":"untrusted"}})");
}

// A resolved policy wins over the posture, which decides only when the resolved pointer is null.
// The three resolved cases pair the policy with a different sandbox mode, so using the wrong
// source would show.
TEST(ThreadRequests, the_turn_policy_follows_the_resolved_sandbox_then_the_posture) {
  const Json ws_resolved = Json::parse(R"({"type":"workspaceWrite","writableRoots":["/a"],"networkAccess":false})");
  const Json ro_resolved = Json::parse(R"({"type":"readOnly"})");
  const Json untyped = Json::parse(R"({"writableRoots":[]})");
  struct Case {
    const char* name;
    const Json* resolved;
    CodexSandboxMode mode;
    std::vector<std::string> roots;
    const char* policy;  // null: no sandboxPolicy key
  };
  // In the first case "/a" is already listed, so only "/b" is appended, and networkAccess turns
  // from false to true. The next two have "/b" to grant as well, yet stay as they are because
  // their type is not workspaceWrite.
  const std::vector<Case> cases = {
      {"resolved workspace write gains the roots it lacks",
       &ws_resolved,
       CodexSandboxMode::ReadOnly,
       {"/a", "/b"},
       R"({"type":"workspaceWrite","writableRoots":["/a","/b"],"networkAccess":true})"},
      {"another resolved type is sent unchanged",
       &ro_resolved,
       CodexSandboxMode::WorkspaceWrite,
       {"/b"},
       R"({"type":"readOnly"})"},
      {"a resolved policy without a type is sent unchanged",
       &untyped,
       CodexSandboxMode::WorkspaceWrite,
       {"/b"},
       R"({"writableRoots":[]})"},
      {"full access never lists roots",
       nullptr,
       CodexSandboxMode::DangerFullAccess,
       {"/b"},
       R"({"type":"dangerFullAccess"})"},
      {"workspace write without roots sends none", nullptr, CodexSandboxMode::WorkspaceWrite, {}, nullptr},
      {"read only with roots",
       nullptr,
       CodexSandboxMode::ReadOnly,
       {"/b"},
       R"({"type":"readOnly","writableRoots":["/b"],"networkAccess":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Json::parse(
        turn_start_request_json_full(5, "thr-1", "hi", std::string("high"), c.roots, c.resolved, posture(c.mode)));
    EXPECT_EQ(req["params"]["input"].dump(), R"([{"type":"text","text":"hi"}])");
    EXPECT_EQ(req["params"]["effort"], "high");
    // The absent key is looked for with contains, since operator[] on this non-const value would
    // insert a null under it.
    if (c.policy)
      EXPECT_EQ(req["params"]["sandboxPolicy"].dump(), c.policy);
    else
      EXPECT_FALSE(req["params"].contains("sandboxPolicy"));
  }
  EXPECT_EQ(
      turn_steer_request_json(3, "thr-1", "t1", "more"),
      R"({"id":3,"method":"turn/steer","params":{"threadId":"thr-1","expectedTurnId":"t1","input":[{"type":"text","text":"more"}]}})");
  EXPECT_EQ(turn_interrupt_request_json(4, "thr-1", "t1"),
            R"({"id":4,"method":"turn/interrupt","params":{"threadId":"thr-1","turnId":"t1"}})");
}

TEST(ThreadRequests, the_turn_start_reply_gives_the_turn_id_or_the_reason) {
  // An empty error message counts as no message, and an empty turn id as no id.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"id":2,"result":{"turn":{"id":"t9"}}})", "ok t9"},
      {R"({"id":2,"error":{"message":"busy"}})", "err busy"},
      {R"({"id":2,"error":{"message":""}})", "err unknown app-server error"},
      {R"({"id":2,"error":{}})", "err unknown app-server error"},
      {R"({"id":2,"result":{"turn":{"id":""}}})", "err turn id was not confirmed"},
      {R"({"id":2,"result":{}})", "err turn id was not confirmed"},
  };
  for (const auto& [reply, want] : cases) {
    auto r = parse_turn_start_response_value(Json::parse(reply));
    // The "ok" or "err" prefix lets one comparison check both the side of the result and its text.
    EXPECT_EQ(r ? "ok " + *r : "err " + r.error(), want) << reply;
  }
}

TEST(ThreadRequests, time_settings_read_whole_milliseconds_and_stay_within_the_clock) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds refresh, interrupt, ask;
  };
  const milliseconds d45{45000}, d110{110000}, d90{90000};
  // A leading plus is accepted, but a minus, a leading space, a unit or an empty value gives the
  // default. Zero stands for the interrupt bound and the ask wait, while the refresh goes back to
  // 45 s.
  const std::vector<Case> cases = {
      {std::nullopt, d45, d110, d90},
      {"0", d45, milliseconds(0), milliseconds(0)},
      {"+1500", milliseconds(1500), milliseconds(1500), milliseconds(1500)},
      {"-5", d45, d110, d90},
      {" 5", d45, d110, d90},
      {"5ms", d45, d110, d90},
      {"", d45, d110, d90},
      // A value far past any sane wait is held at the longest setting, so a deadline made from it never wraps.
      {"18446744073709551615", kLongestSetting, kLongestSetting, kLongestSetting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testing::EnvScope env({{"JIV_THREAD_TURN_REFRESH_MS", c.value},
                           {"JIV_CODEX_INTERRUPT_BOUND_MS", c.value},
                           {"JIV_CODEX_ASK_WAIT_MS", c.value}});
    EXPECT_EQ(thread_turn_refresh(), c.refresh);
    EXPECT_EQ(interrupt_total_bound(), c.interrupt);
    EXPECT_EQ(ask_wait(), c.ask);
    EXPECT_GE(deadline_after(ask_wait()), std::chrono::steady_clock::now());
  }
  // Now plus the largest duration would overflow the clock's count, so the end of the clock is the
  // expected answer.
  EXPECT_EQ(deadline_after(std::chrono::steady_clock::duration::max()), std::chrono::steady_clock::time_point::max());
}

TEST(ThreadRequests, granted_roots_keep_the_extra_roots_and_add_the_cache_root_once) {
  auto cache = testing::tree() / "uvcache";
  // The directory must exist before canonical is called, as that throws for a missing path.
  std::filesystem::create_directories(cache);
  testing::EnvScope env({{"UV_CACHE_DIR", cache.string()}});
  auto canon = std::filesystem::canonical(cache).string();
  // The repeated "/s1" stays, because only the added roots are checked against the list. The cache
  // root is already there in canonical form, so it is not added again.
  auto roots = granted_roots(testing::tree(), {"/s1", "/s1", canon});
  EXPECT_EQ(roots, (std::vector<std::string>{"/s1", "/s1", canon}));
  // Without it among the extras, the cache root is appended last, in canonical form.
  roots = granted_roots(testing::tree(), {"/s1"});
  EXPECT_EQ(roots, (std::vector<std::string>{"/s1", canon}));
}

}  // namespace
}  // namespace jiv::lanes
