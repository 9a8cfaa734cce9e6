/*
 * Drives the stop verb against a real registry file in the test home and checks both the answer
 * and the row left behind. Rows are written first, a request is sent, and the row is then read
 * back from disk. The codex test replaces the daemon's thread operations with fakes, so it can
 * choose whether the interrupt succeeds without any codex process.
 */
#include "daemon/stop/stop_body.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "daemon/probes/codex_thread_end.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace {

using Json = json_text::Json;

// Each call builds a fresh context from the environment, so a test shares state between requests
// only through the files under the home directory and the installed thread operations.
Ctx ctx() {
  auto home = paths::AgentsHome::from_env();
  return Ctx{std::nullopt, home, Emitter{home.events_jsonl(), "daemon"}, {}, std::nullopt, {}, {}};
}

protocol::Request stop_req(Json params) {
  protocol::Request r;
  r.id = 7;
  r.method = "agent.stop";
  r.params = std::move(params);
  return r;
}

void put(const state::RegistryEntry& row) {
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                  [&](state::Registry& reg) { reg.agents.push_back(row); });
  ASSERT_TRUE(w.has_value()) << w.error().message();
}

// A live row with no short id, pane or host mode, so the harness alone picks the lane until a test
// sets more. The session id follows from the name: "cx" gets "s-cx".
state::RegistryEntry row_of(const std::string& name, const std::string& harness) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = harness;
  r.harness_session_id = "s-" + name;
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

// Reads the file again instead of reusing the row passed to `put`, so changes made by the stop are
// seen. A row that is not found comes back as a default entry.
state::RegistryEntry stored(const std::string& name) {
  auto reg = state::load_registry(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(reg.has_value());
  const auto* row = reg ? reg->find(name) : nullptr;
  return row ? *row : state::RegistryEntry{};
}

// The last case has a valid name and a `cross_project` that is not a boolean. It is read as false
// rather than refused, so the request gets as far as the lookup and fails there.
TEST(StopBody, ParametersAreCheckedBeforeTheRegistry) {
  struct Case {
    Json params;
    protocol::ErrorCode code;
    std::string prefix;
  } cases[] = {
      {Json::object(), protocol::ErrorCode::invalid_params, "missing `name`"},
      {Json{{"name", 5}}, protocol::ErrorCode::invalid_params, "missing `name`"},
      {Json{{"name", nullptr}}, protocol::ErrorCode::invalid_params, "missing `name`"},
      {Json{{"name", ""}}, protocol::ErrorCode::invalid_params, "empty agent token; accepted forms"},
      {Json{{"name", "x"}, {"cross_project", "yes"}}, protocol::ErrorCode::invalid_params, "no agent matching 'x'"},
  };
  for (const auto& c : cases) {
    auto r = stop_body(ctx(), stop_req(c.params));
    ASSERT_TRUE(r.error) << c.params.dump();
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(r.error->code, c.code) << c.params.dump();
    EXPECT_EQ(r.error->message().rfind(c.prefix, 0), 0u) << r.error->message();
  }
}

TEST(StopBody, TheHarnessNameIsMatchedExactly) {
  auto upper = row_of("u1", "Claude");
  put(upper);
  // "Claude" is no Claude row: no lane reaches it.
  auto r = stop_body(ctx(), stop_req(Json{{"name", "u1"}}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (Json{{"stopped", false}, {"provider", "Claude"}, {"no_op", true}}));
  // "claude" takes the Claude lane, which finds no id and no provable process.
  put(row_of("c1", "claude"));
  auto l = stop_body(ctx(), stop_req(Json{{"name", "c1"}}));
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->code, protocol::ErrorCode::invalid_status);
  EXPECT_EQ(l.error->message().rfind("agent c1 is claude but has no short id and no live process to stop.", 0), 0u);
  // A refused stop must not mark the row as exited.
  EXPECT_EQ(stored("c1").status, state::AgentStatus::Live);
}

TEST(StopBody, CodexThreadEndDecidesTheAnswerAndTheRow) {
  auto t = row_of("cx", "codex");
  // This host mode is what makes the codex row count as a thread, so the stop goes through the
  // operations installed below.
  t.host_mode = "interactive";
  put(t);
  std::string interrupt_label = "interrupted";
  bool answer_kept = true;
  CodexThreadOps ops;
  ops.hosted = [](const Ctx&, const std::string&) { return true; };
  ops.ensure = [](const Ctx&, const state::RegistryEntry&) -> Result<void, std::string> { return {}; };
  // Captures by reference, so flipping `answer_kept` later changes the answer of the operations
  // already installed.
  ops.interrupt = [&](const Ctx&, const std::string&, std::chrono::milliseconds) {
    return answer_kept ? InterruptAnswer{InterruptAnswer::Kind::still_running, {}}
                       : InterruptAnswer{InterruptAnswer::Kind::interrupted, interrupt_label};
  };
  ops.shutdown = [](const Ctx&, const std::string&) {};
  ops.remove = [](const Ctx&, const std::string&) {};
  install_codex_thread_ops(ops);

  auto kept = handle_stop(ctx(), stop_req(Json{{"name", "cx"}}));
  ASSERT_TRUE(kept.result);
  // The whole object is compared, which also shows that `handle_stop` added no claims to a stop
  // that did not happen.
  EXPECT_EQ(*kept.result,
            (Json{{"stopped", false}, {"backend", "codex-thread"}, {"interrupt", "timeout-turn-still-running"}}));
  EXPECT_EQ(stored("cx").status, state::AgentStatus::Live);

  // The same row is stopped again; this works only because the first attempt left it live, as an
  // exited row would be answered without reaching the thread.
  answer_kept = false;
  auto done = handle_stop(ctx(), stop_req(Json{{"name", "cx"}}));
  ASSERT_TRUE(done.result);
  EXPECT_EQ((*done.result)["stopped"], true);
  EXPECT_EQ((*done.result)["interrupt"], "interrupted");
  EXPECT_TRUE(done.result->contains("claims"));  // the session's claims were looked for
  auto row = stored("cx");
  EXPECT_EQ(row.status, state::AgentStatus::Exited);
  ASSERT_TRUE(row.stop.has_value());
  EXPECT_EQ(row.stop->reason, "codex-thread");
  EXPECT_TRUE(row.exited_at.has_value());
  // The earlier operations refer to locals of this test, so they are replaced with self-contained
  // ones before those locals go out of scope.
  install_codex_thread_ops(CodexThreadOps{
      [](const Ctx&, const std::string&) { return false; },
      [](const Ctx&, const state::RegistryEntry&) -> Result<void, std::string> { return Err(std::string("none")); },
      [](const Ctx&, const std::string&, std::chrono::milliseconds) { return InterruptAnswer{}; },
      [](const Ctx&, const std::string&) {}, [](const Ctx&, const std::string&) {}});
}

}  // namespace
}  // namespace jiv::daemon
