#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mail/inject/mail_inject_verb.h"
#include "registry/state/update.h"

namespace jiv::mail_inject {
namespace {

namespace t = jiv::testing;

// A Codex thread whose app-server starts every turn; its row is asking the
// operator something, which only the typing lanes wait on.
TEST(CodexLane, DeliversThroughTheThreadWithoutAQuietWait) {
  t::EnvScope env{{{"CODEX_HOME", (t::tree() / "codex").string()},
                   {"JIV_WORKER_ADD_DIRS", std::nullopt},
                   {"XDG_CACHE_HOME", std::nullopt}}};
  fakes::FakeAppServer server(t::tree() / "codex" / "app-server-control" / "app-server-control.sock");
  server.set_script([](const std::string&, const std::string& method, const std::string& id) {
    if (method == "initialize") return std::vector<fakes::AppFrame>{fakes::AppFrame::of(R"({"id":"init","result":{}})")};
    if (method == "thread/read")
      return std::vector<fakes::AppFrame>{fakes::AppFrame::of(R"({"id":)" + id + R"(,"result":{"thread":{"cwd":""}}})")};
    return std::vector<fakes::AppFrame>{fakes::AppFrame::of(R"({"id":)" + id + R"(,"result":{"turn":{"id":"turn-1"}}})")};
  });
  state::RegistryEntry e;
  e.name = "cx";
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = "th-1";
  e.status = state::AgentStatus::Live;
  state::InsideLegReport leg;
  leg.state = state::InsideLegState::Blocked;
  leg.reason = "approve?";
  leg.received_at = "2099-01-01T00:00:00Z";
  e.inside_leg = leg;
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                   [&](state::Registry& r) { r.agents = {e}; }));
  int sleeps = 0;
  VerbServices s;
  s.quiet.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  s.read_stdin = []() -> Result<std::string, std::string> { return std::string("$ make test"); };
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  std::vector<std::string> args{"--session", "th-1", "--harness", "codex", "--sender", "alice"};
  const int code = run_mail_inject_with(args, s);
  std::cout.rdbuf(old);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.str(), "{\"delivered\":true,\"reason\":\"delivered\"}\n");
  EXPECT_EQ(sleeps, 0);
  bool turn = false;
  for (const auto& m : server.received()) turn = turn || m.find("\"turn/start\"") != std::string::npos;
  EXPECT_TRUE(turn);
  auto audit = event_store::journal_text(paths::AgentsHome::from_env().events_jsonl(), {"agent_raw_inject"});
  EXPECT_NE(audit.find(R"("harness":"codex","lane":"codex-daemon","confirmed":true,"verb":null,"self_send":false,"sender":"alice")"),
            std::string::npos)
      << audit;
}

}  // namespace
}  // namespace jiv::mail_inject
