#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arms/codex_watch/codex_watch_arm.h"
#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"

namespace jiv::codex_watch::arm {
namespace {

namespace fs = std::filesystem;
using fakes::AppFrame;
using fakes::FakeAppServer;
using jiv::testing::tree;

// The settle wake of a Codex thread through a scripted app-server: an accepted
// turn and a turn whose acknowledgement was lost are taken, a refusal is not.
TEST(CodexWatchDeliver, ACodexThreadGetsATurnOnTheAppServer) {
  struct Case {
    const char* name;
    std::string turn;  // the turn/start reply; "close" drops the connection after the request
    std::optional<std::string> refusal;
  } cases[] = {
      {"accepted", R"({"id":{id},"result":{"turn":{"id":"turn-1"}}})", std::nullopt},
      {"turn start unacknowledged", "close", std::nullopt},
      {"refused", R"({"id":{id},"error":{"message":"busy"}})", "server-error: busy"},
  };
  for (const auto& c : cases) {
    const fs::path codex = tree() / c.name;
    jiv::testing::EnvScope env{{{"CODEX_HOME", codex.string()}, {"JIV_WORKER_ADD_DIRS", std::nullopt}}};
    FakeAppServer server{codex / "app-server-control" / "app-server-control.sock"};
    server.set_script([&](const std::string&, const std::string& method, const std::string& id) {
      if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":"init","result":{}})")};
      if (method == "thread/read") return std::vector<AppFrame>{AppFrame::of(R"({"id":)" + id + R"(,"result":{"thread":{}}})")};
      if (method != "turn/start") return std::vector<AppFrame>{};
      if (c.turn == "close") return std::vector<AppFrame>{{AppFrame::Kind::Close, "", 0}};
      std::string r = c.turn;
      r.replace(r.find("{id}"), 4, id);
      return std::vector<AppFrame>{AppFrame::of(r)};
    });
    SettleWatch w;
    w.harness = "codex";
    w.codex_thread_id = "th-1";
    w.session_id = "s-1";
    const auto got = deliver_settle(w, wake_text(42, "success"));
    if (c.refusal) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, "codex_daemon") << c.name;
    }
    bool carried = false;
    for (const auto& m : server.received())
      if (m.find("turn/start") != std::string::npos && m.find("PR #42 settled (success)") != std::string::npos)
        carried = true;
    EXPECT_TRUE(carried) << c.name;
  }
}

// Any other harness is mailed through `jiv`, then resumed: the route word of
// the wake that took it.
TEST(CodexWatchDeliver, OtherHarnessesAreMailedThenResumed) {
  SettleWatch w;
  w.harness = "claude";
  w.session_id = "s-2";
  jiv::testing::write_file(tree() / "fake" / "answers" / "mail-send", "delivered (hosted)\n");
  {
    jiv::testing::JivStandIn jiv;
    const auto got = deliver_settle(w, "wake up");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "mail");
  }
  {
    jiv::testing::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_EXIT", "1"}});
    EXPECT_FALSE(deliver_settle(w, "wake up")) << "neither the mail nor the resume took it";
  }
}

}  // namespace
}  // namespace jiv::codex_watch::arm
