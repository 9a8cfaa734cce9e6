#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/opencode/opencode_serve.h"
#include "drivers/opencode/serve_sessions.h"
#include "drivers/opencode/testing/serve_fixture.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mail/inject/mail_inject_verb.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"

namespace jiv::mail_inject {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::json;

// An OpenCode agent on the stand-in's loopback serve, steered by mail-inject.
class OpenCodeLane : public opencode_testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    const fs::path work = t::tree() / "work";
    fs::create_directories(work);
    opencode_serve::SpawnInputs in;
    in.home = home();
    in.name = "oc";
    in.from_name = "boss";
    in.cwd = work.string();
    auto spawned = opencode_serve::dispatch_opencode_serve(in);
    ASSERT_EQ(spawned.exit_code, 0) << spawned.stderr_text;
    sid_ = Json::parse(spawned.stdout_text)["session_id"];
    // The spawn's own turn and its answer, so that a late answer is never taken
    // for the steered text.
    ASSERT_EQ(messages_once(2).size(), 2u);
  }

  // The session's messages once there are at least `n`.
  Json messages_once(std::size_t n) const {
    auto serve = opencode_serve::ensure_serve(home());
    for (int i = 0; i < 400 && serve; ++i) {
      if (auto l = opencode_serve::fetch_messages(serve->base_url, serve->token, sid_); l && l->size() >= n) return *l;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return Json::array();
  }

  struct Run {
    int code = -1;
    std::string out;
  };
  Run inject(const std::string& body) const {
    VerbServices s;
    s.read_stdin = [body]() -> Result<std::string, std::string> { return body; };
    s.opencode_limit = std::chrono::seconds(2);
    std::vector<std::string> args{"--session", sid_, "--harness", "opencode", "--sender", "alice"};
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    Run r;
    r.code = run_mail_inject_with(args, s);
    std::cout.rdbuf(old);
    r.out = out.str();
    return r;
  }

  std::vector<Json> audits() const {
    std::vector<Json> out;
    std::istringstream in(
        event_store::journal_text(paths::AgentsHome::from_env().events_jsonl(), {"agent_raw_inject"}));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line)["data"]);
    return out;
  }

  std::string sid_;
};

TEST_F(OpenCodeLane, SteersTheSessionAndReportsATextThatNeverArrives) {
  auto r = inject("$ make test");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"delivered\":true,\"reason\":\"delivered\"}\n");
  // The steered text and the stand-in's answer to it.
  auto list = messages_once(4);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2]["info"]["role"], "user");
  EXPECT_NE(list[2]["parts"][0]["text"].get<std::string>().find("make test"), std::string::npos) << list[2];
  auto audit = audits();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["lane"], "serve-http");
  EXPECT_EQ(audit[0]["harness"], "opencode");
  EXPECT_EQ(audit[0]["confirmed"], true);

  // The writer exits without posting: no new message comes within the lane's
  // wait, and the text is reported as not delivered.
  knob("FAKE_OPENCODE_EXIT", "1");
  r = inject("$ make lint");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("{\"delivered\":false,\"reason\":\"opencode serve steering UNKNOWN for session " + sid_ +
                                ": no new message within 2s"))
      << r.out;
  EXPECT_EQ(messages_once(4).size(), 4u);
  audit = audits();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["confirmed"], false);
}

}  // namespace
}  // namespace jiv::mail_inject
