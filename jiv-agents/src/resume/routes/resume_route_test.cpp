/*
 * Checks the route choice and the printed command against the packaged harness contract, not a
 * mock. The route tests call resume_route directly and compare variants or whole refusal texts.
 * The print tests go through print(), which resolves a route, captures both streams and returns
 * them with the exit code. A change to the packaged contract can therefore change the expected
 * texts here.
 */
#include "resume/routes/resume_route.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"

namespace jiv::resume_route {
namespace {

// The contract is loaded once and lives for the whole run, so the reference stays valid in every
// test.
const harness_capabilities::HarnessContract& contract() {
  static const auto c = *harness_capabilities::HarnessContract::packaged();
  return c;
}

// A route that is not a refusal gives an empty string, so a comparison with the expected text
// fails plainly without a null dereference.
std::string refusal(const ResumeRoute& r) {
  const auto* f = std::get_if<Refused>(&r);
  return f ? f->text : std::string();
}

TEST(ResumeRoute, ThreadRowsFollowTheConversionStanza) {
  const std::optional<std::string> thread("thread");
  EXPECT_TRUE(std::holds_alternative<ClientResume>(resume_route("claude", thread, false, false, "c", "U", contract())));
  // The terminal flag is true here on purpose: it must not turn a thread row into a Terminal
  // route.
  EXPECT_TRUE(std::holds_alternative<ServerResume>(resume_route("codex", thread, false, true, "x", "T", contract())));
  EXPECT_TRUE(std::holds_alternative<KeeperRebind>(resume_route("agy", thread, false, false, "a", "A", contract())));
  EXPECT_EQ(refusal(resume_route("pi", thread, false, false, "p1", "S", contract())),
            "jiv agents resume: p1: the pi keeper lane has no proven same-id revival yet ([harness.pi.keeper] does "
            "not carry resume_session_id); from a terminal, pi --session-id S resumes it by hand");
  EXPECT_EQ(refusal(resume_route("gemini", thread, false, false, "g1", "G", contract())),
            "jiv agents resume: g1: gemini is deprecated in favor of agy; there is nothing to convert");
  // An unknown harness is refused before the substrate or the terminal is considered, and this
  // message carries no agent name.
  EXPECT_EQ(refusal(resume_route("nope", thread, false, true, "z", "Z", contract())),
            "jiv agents resume: harness 'nope' resume not supported by this jiv version.");
}

TEST(ResumeRoute, OtherRowsNeedATerminalOrAClientResume) {
  // Both a mux pane and a terminal are given, which shows that the terminal takes precedence for
  // every one of these harnesses.
  for (const char* h : {"claude", "grok", "pi", "codex"})
    EXPECT_TRUE(std::holds_alternative<Terminal>(resume_route(h, std::nullopt, true, true, "n", "S", contract()))) << h;
  // The recorded pane refuses even a client-resume harness; the next check drops the pane, and the
  // same harness is allowed.
  EXPECT_EQ(refusal(resume_route("claude", std::string("pane"), true, false, "m1", "S", contract())),
            "jiv agents resume: m1: this exited row still records a mux pane; run jiv agents resume m1 from a "
            "terminal");
  EXPECT_TRUE(
      std::holds_alternative<ClientResume>(resume_route("claude", std::nullopt, false, false, "c", "S", contract())));
  EXPECT_EQ(refusal(resume_route("grok", std::nullopt, false, false, "k1", "K", contract())),
            "jiv agents resume: k1: the grok resume form is a terminal program and this caller has no terminal; run "
            "jiv agents resume k1 from a terminal");
}

TEST(ResumeRoute, InteractiveResumeSupport) {
  EXPECT_TRUE(interactive_resume_supported("pi"));
  EXPECT_TRUE(interactive_resume_supported("claude"));
  EXPECT_FALSE(interactive_resume_supported("zcode"));
  // A harness missing from the contract is answered with false, like one whose form is unusable.
  EXPECT_FALSE(interactive_resume_supported("no-such-harness"));
}

struct Printed {
  int code;
  std::string out, err;
};

// The route is resolved with no substrate, no pane and no terminal, so for many harnesses it is a
// refusal. The command must print regardless, as the route only words a failure to build the argv.
Printed print(const char* row_text, const std::string& harness, const std::string& sid,
              std::optional<std::string> cwd = std::nullopt) {
  auto row = *json_text::parse(row_text);
  auto route = resume_route(harness, std::nullopt, false, false, "given", sid, contract());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The name passed in is "given", unlike the names in the rows, so the output reveals which of
  // the two was used.
  int code = print_resume_command("given", row, harness, sid, cwd, paths::AgentsHome::from_env(), contract(), route);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

TEST(ResumeRoute, PrintedCommand) {
  auto pi = print(R"({"name":"p1","cwd":"/w","node":"n1"})", "pi", "S");
  EXPECT_EQ(pi.code, 0) << pi.err;
  EXPECT_EQ(pi.out, "cd /w && exec env JIV_AGENT_SELF=p1 JIV_AGENT_HARNESS=pi JIV_NODE=n1 pi --session-id S\n");
  // The explicit directory beats the row's /w and is quoted for its space; without a node the
  // JIV_NODE assignment is left out.
  EXPECT_EQ(print(R"({"name":"p1","cwd":"/w"})", "pi", "S", std::string("/o t")).out,
            "cd '/o t' && exec env JIV_AGENT_SELF=p1 JIV_AGENT_HARNESS=pi pi --session-id S\n");

  // The equals sign in the node would make the env assignment ambiguous, so the command is refused
  // and not printed without it.
  auto node = print(R"({"name":"p1","cwd":"/w","node":"n=1"})", "pi", "S");
  EXPECT_EQ(node.code, 13);
  EXPECT_EQ(node.err,
            "jiv agents resume: row identity token JIV_NODE=\"n=1\" cannot ride an env(1) assignment; refusing an "
            "unattributable resume\n");
  EXPECT_EQ(print(R"({"name":"a=b","cwd":"/w"})", "gemini", "G").code, 13);

  // The missing id is reported under the given name, since the row's display name is read only
  // after that check.
  auto none = print(R"({"name":"p1","cwd":"/w"})", "pi", "");
  EXPECT_EQ(none.code, 13);
  EXPECT_EQ(none.err, "jiv agents resume: agent 'given' has no recorded session_id for harness 'pi'.\n");
  auto no_cwd = print(R"({"name":"p1"})", "pi", "S");
  EXPECT_EQ(no_cwd.code, 13);
  EXPECT_NE(no_cwd.err.find("agent 'given' has no recorded cwd. the row is the resume handle"), std::string::npos);
}

TEST(ResumeRoute, PrintedClaudeCommandTakesTheFullSessionIdFirst) {
  // The row's directory really exists, and the expected line assumes that its path needs no shell
  // quoting.
  const std::string dir = testing::tree().string();
  struct Case {
    std::string row, want;
  } cases[] = {
      {R"({"name":"c1","claude_session_uuid":"UU","harness_session_id":"HH","short_id":"k1","cwd":")" + dir + "\"}",
       "UU"},
      {R"({"name":"c1","claude_session_uuid":"","harness_session_id":"HH","short_id":"k1","cwd":")" + dir + "\"}",
       "HH"},
      {R"({"name":"c1","harness_session_id":"","short_id":"k1","cwd":")" + dir + "\"}", "k1"},
  };
  // The caller passes "k1" each time, so "UU" and "HH" can only come from the row. Stderr is not
  // compared, which leaves room for a notice about the re-entry plan.
  for (const auto& c : cases) {
    auto p = print(c.row.c_str(), "claude", "k1");
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "cd " + dir + " && exec claude --resume " + c.want + "\n") << c.row;
  }
}

}  // namespace
}  // namespace jiv::resume_route
