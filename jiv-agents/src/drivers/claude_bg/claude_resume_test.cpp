#include "drivers/claude_bg/claude_resume.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_home.h"

namespace jiv::claude_resume {
namespace {

using json_text::Json;
using Words = std::vector<std::string>;
const std::string kUuid = "0b5f2c1e-aaaa-4bbb-8ccc-000000000001";

struct Planned {
  std::variant<ResumePlan, int> plan;
  std::string err;
};

Planned plan_for(const std::string& row, std::optional<std::string> word) {
  auto home = claude_ask::ClaudeHome::from_env();
  int asked = 0;
  TruthState truth = [&](const std::string&) {
    ++asked;
    return word;
  };
  ::testing::internal::CaptureStderr();
  auto plan = claude_resume_argv(home, *json_text::parse(row), "c1", truth);
  return {std::move(plan), ::testing::internal::GetCapturedStderr()};
}

Words argv_of(const Planned& p) {
  const auto* plan = std::get_if<ResumePlan>(&p.plan);
  return plan ? plan->argv : Words{};
}

TEST(ClaudeResume, AFinishedSessionResumesInTheTerminal) {
  for (const char* word : {"done", "stalled"}) {
    auto p = plan_for(R"({"harness_session_id":")" + kUuid + R"(","short_id":"k1"})", word);
    EXPECT_EQ(argv_of(p), (Words{"claude", "--resume", kUuid})) << word;
    EXPECT_EQ(std::get<ResumePlan>(p.plan).session_id, kUuid);
    EXPECT_EQ(p.err, "jiv agents resume: c1 has exited - resuming in your terminal\n");
  }
  // The Claude session id wins over the harness one.
  auto uuid_first =
      plan_for(R"({"claude_session_uuid":" )" + kUuid + R"( ","harness_session_id":"other","short_id":""})", "done");
  EXPECT_EQ(argv_of(uuid_first), (Words{"claude", "--resume", kUuid}));
}

TEST(ClaudeResume, ALiveSessionIsAttachedByItsShortId) {
  auto p = plan_for(R"({"harness_session_id":")" + kUuid + R"(","short_id":"k1"})", "working");
  EXPECT_EQ(argv_of(p), (Words{"claude", "attach", "k1"}));
  EXPECT_EQ(std::get<ResumePlan>(p.plan).session_id, std::nullopt);
  EXPECT_EQ(p.err, "jiv agents resume: c1 is live\n");
}

TEST(ClaudeResume, Refusals) {
  struct Case {
    std::string row;
    std::optional<std::string> word;
    std::string err;
  } cases[] = {
      {R"({"harness_session_id":"k1-not-a-uuid","short_id":""})", "done",
       "jiv agents resume: c1 has no session id recorded; nothing to resume.\n"},
      {R"({"harness_session_id":")" + kUuid + R"("})", "your-move",
       "jiv agents resume: c1 is live but has no attach short_id (a pane worker); it is already running - drive it "
       "via its mux session, or re-spawn with `jiv agents spawn`.\n"},
      {R"({"harness_session_id":")" + kUuid + R"(","short_id":"k1"})", std::nullopt,
       "jiv agents resume: c1 liveness is inconclusive; refusing to open a second writer. Run 'jiv agents truth " +
           kUuid + "'.\n"},
  };
  for (const auto& c : cases) {
    auto p = plan_for(c.row, c.word);
    ASSERT_TRUE(std::holds_alternative<int>(p.plan)) << c.row;
    EXPECT_EQ(std::get<int>(p.plan), 13);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(ClaudeResume, TheRecordedRouteIsRestoredOrRefused) {
  auto settings = testing::tree() / "route.json";
  auto row = R"({"harness_session_id":")" + kUuid + R"(","route_settings_path":")" + settings.string() + "\"}";
  testing::write_file(settings, R"({"env":{"A":"","B":""}})");
  auto empty = plan_for(row, "done");
  EXPECT_EQ(std::get<int>(empty.plan), 13);
  EXPECT_EQ(empty.err, "jiv agents resume: c1 was launched on the route recorded at " + settings.string() +
                           ", and it records no route; refusing to relaunch it on the default account. Re-spawn with "
                           "an explicit --route/-P to choose one.\n");
  testing::write_file(settings, "not json");
  EXPECT_NE(plan_for(row, "done").err.find("and it cannot be read as a route settings file;"), std::string::npos);
  testing::write_file(settings, R"({"env":{"A":"","ANTHROPIC_BASE_URL":"http://r"}})");
  auto routed = plan_for(row, "done");
  EXPECT_EQ(argv_of(routed), (Words{"claude", "--settings", settings.string(), "--resume", kUuid}));
  EXPECT_EQ(routed.err, "jiv agents resume: restoring recorded route from " + settings.string() +
                            "\njiv agents resume: c1 has exited - resuming in your terminal\n");
}

TEST(ClaudeResume, AThreadWorkerWhoseSocketIsDownIsReseated) {
  auto home = claude_ask::ClaudeHome::from_env();
  testing::write_file(home.jobs_dir_for("k1") / "state.json", "{}");
  auto p = plan_for(R"({"substrate":"thread","harness_session_id":")" + kUuid + R"(","short_id":"k1"})", std::nullopt);
  EXPECT_EQ(argv_of(p), (Words{"claude", "--resume", kUuid}));
  EXPECT_EQ(p.err,
            "jiv agents resume: c1 is a thread worker whose job socket is down - re-seating it on the thread "
            "substrate (claude respawn, same session id)\n");
  auto no_id = plan_for(R"({"substrate":"thread","harness_session_id":"x","short_id":"k1"})", "done");
  EXPECT_EQ(std::get<int>(no_id.plan), 13);
}

TEST(ClaudeResume, AttachPointer) {
  auto home = claude_ask::ClaudeHome::from_env();
  auto row = *json_text::parse(R"({"harness_session_id":")" + kUuid + R"(","short_id":"k1"})");
  auto said = [](std::optional<std::string> w) { return TruthState([w](const std::string&) { return w; }); };
  EXPECT_EQ(claude_attach_pointer(home, row, "c1", said("done")),
            "c1 has exited - jiv agents resume c1 (continue it in your terminal)\nor: jiv agents spawn c1 --resume " +
                kUuid + " --substrate thread (detached worker)");
  EXPECT_EQ(claude_attach_pointer(home, row, "c1", said("working")), std::nullopt);
  auto no_uuid = *json_text::parse(R"({"harness_session_id":"k1x","short_id":"k1"})");
  EXPECT_EQ(claude_attach_pointer(home, no_uuid, "c1", said("done")), std::nullopt);
}

}  // namespace
}  // namespace jiv::claude_resume
