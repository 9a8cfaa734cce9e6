/*
 * Checks both directions of the resume forms, the judgement of registry rows and the handling of
 * the child's reply. Most tests are tables whose cases run under a `SCOPED_TRACE`, so a failure
 * names its case. Some use forms written in the test, while others go through the declared forms
 * and so also fail when a shipped form changes. No child process is started: replies are made up
 * as `CapturedRun` values.
 */
#include "mux/agents/resume_forms.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::resume_argv {
namespace {

using agents_view::AttachForm;
using agents_view::RegistryAgent;
using R = proto::AgentNoPaneReason;

// The second list is the command to run before the harness; left empty, the filled tokens are
// returned without a shell around them.
AttachForm form(Argv tokens, Argv pre = {}) { return AttachForm{std::move(tokens), std::move(pre)}; }

TEST(ResumeArgv, FillsTheFormOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::optional<AttachForm> form;
    // When set, the case expects success and `error` is ignored; when unset, the call must fail
    // with exactly that text.
    std::optional<Argv> argv;
    std::string error;
  } cases[] = {
      {"twice", form({"x", "{session_id}", "--again", "{session_id}"}), Argv{"x", "s1", "--again", "s1"}, ""},
      {"other placeholder after the id", form({"claude", "--resume", "{session_id}", "{model}"}), std::nullopt,
       "claude resume form names {model}; only {session_id} can be filled"},
      {"no id", form({"claude", "--continue"}), std::nullopt, "claude resume form fills no session id"},
      {"empty token kept", form({"claude", "", "{session_id}"}), Argv{"claude", "", "s1"}, ""},
      {"no form", std::nullopt, std::nullopt, "claude has no resume form; session s1 is not resumable"},
      {"pre_exec", form({"codex", "resume", "{session_id}", "--remote", "unix://"}, {"codex", "app-server", "daemon", "start"}),
       Argv{"sh", "-c", "'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' 's1' '--remote' 'unix://'"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is "claude" in all cases, even for the codex tokens, because it only words the
    // errors and does not choose the form here.
    auto got = resume_argv_from_form(c.form, "claude", "s1");
    if (c.argv) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.argv);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Pins the declared forms themselves. For codex the preparing command makes the result a `sh -c`
// line, while claude and cursor-agent come back as plain words.
TEST(ResumeArgv, TheShippedFormsEqualTheContract) {
  EXPECT_EQ(resume_argv_for("claude", "s1").value(), (Argv{"claude", "--resume", "s1"}));
  EXPECT_EQ(resume_argv_for("cursor-agent", "s1").value(), (Argv{"cursor-agent", "--resume", "s1", "--trust"}));
  EXPECT_EQ(resume_argv_for("codex", "s1").value(),
            (Argv{"sh", "-c", "'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' 's1' '--remote' 'unix://'"}));
  EXPECT_FALSE(resume_argv_for("zcode", "s1"));
  EXPECT_TRUE(resume_form("gemini"));
  EXPECT_FALSE(resume_form("jivane"));
}

TEST(ResumeTarget, ReadsTheSessionAPaneResumes) {
  struct Case {
    // In the first case the program is at index 2 after `env` and the assignment, `--resume` is
    // found at 5 and the session is read at 6. The `sh -c` case gives none because the program
    // seen is `sh`; the quoted codex command inside its argument is not parsed.
    Argv argv;
    std::optional<std::string> target;
  } cases[] = {
      {{"env", "JIV_NODE=task1", "/opt/bin/claude", "--model", "x", "--resume", "abc"}, "abc"},
      {{"claude", "--resume", "--verbose"}, std::nullopt},
      {{"claude", "--resume", "--fork"}, std::nullopt},
      {{"claude", "--resume"}, std::nullopt},
      {{"claude", "--resume", "a=b"}, std::nullopt},
      {{"nosuch", "--resume", "abc"}, std::nullopt},
      {{"sh", "-c", "'codex' 'resume' 'abc'"}, std::nullopt},
      {{"A=1", "gemini", "--resume", "g1"}, "g1"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Calling `back()` on an empty vector is undefined, and the last case has an empty argv.
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    EXPECT_EQ(resume_target_from_argv(c.argv), c.target);
  }
  // The placeholder must not follow the program directly.
  auto tight = [](std::string_view) { return std::optional<AttachForm>(form({"x", "{session_id}"})); };
  // The placeholder is at index 1 here, below the required 2, so `abc` is not accepted as a
  // session.
  EXPECT_FALSE(resume_target_with({"x", "abc"}, tight));
}

TEST(ResumeDisposition, ReasonsInOrder) {
  // The starting row is resumable: it has a harness and a session and has exited. Each case
  // changes what it needs, so the expected reason comes from that change.
  auto base = [] {
    RegistryAgent r;
    r.name = "w1";
    r.harness = "claude";
    r.harness_session_id = "s1";
    r.exited = true;
    return r;
  };
  struct Case {
    const char* name;
    // Clearing `exited` is what brings liveness into play. The "live unmeasured" case does just
    // that and relies on a new row's liveness being Unmeasured.
    std::function<void(RegistryAgent&)> edit;
    PaneEvidence panes;
    bool has_form;
    std::optional<R> want;
  } cases[] = {
      {"exited with a session", [](auto&) {}, {}, true, std::nullopt},
      {"one live detached pane", [](auto& r) { r.exited = false, r.liveness = agents_view::Liveness::Dead; }, {1, false},
       true, R::live_paneless},
      {"two detached panes", [](auto&) {}, {2, false}, true, std::nullopt},
      {"a running pane of the session", [](auto&) {}, {0, true}, true, R::live_paneless},
      {"no harness", [](auto& r) { r.harness.reset(); }, {}, true, R::missing_harness},
      {"no form", [](auto&) {}, {}, false, R::unsupported_harness},
      {"no session", [](auto& r) { r.harness_session_id.reset(); }, {}, true, R::missing_session_id},
      {"claude uuid stands in", [](auto& r) { r.harness_session_id.reset(), r.claude_session_uuid = "u"; }, {}, true,
       std::nullopt},
      {"live unmeasured", [](auto& r) { r.exited = false; }, {}, true, R::liveness_unmeasured},
      {"live alive", [](auto& r) { r.exited = false, r.liveness = agents_view::Liveness::Alive; }, {}, true,
       R::live_paneless},
      {"live dead", [](auto& r) { r.exited = false, r.liveness = agents_view::Liveness::Dead; }, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh row for each case, so that one edit does not carry over into the next.
    auto r = base();
    c.edit(r);
    EXPECT_EQ(row_resume_disposition(r, c.panes, c.has_form), c.want);
  }
  EXPECT_EQ(disposition_text(R::liveness_unmeasured), "liveness was never measured");
  EXPECT_EQ(disposition_text(R::unsupported_harness), "harness cannot resume sessions");
  EXPECT_EQ(disposition_text(R::missing_harness), "harness is missing");
}

TEST(WorkerFacts, NeedsAHarnessAndASession) {
  RegistryAgent r;
  r.name = "w1";
  r.harness = "codex";
  EXPECT_FALSE(worker_facts(r));
  // The Claude uuid is enough for a worker identity while no harness session id is set; once s1 is
  // set below, it takes the place of u1.
  r.claude_session_uuid = "u1";
  EXPECT_EQ(worker_facts(r), (HeldWorker{"w1", "codex", "u1", ""}));
  r.harness_session_id = "s1";
  r.cwd = "/p";
  EXPECT_EQ(worker_facts(r), (HeldWorker{"w1", "codex", "s1", "/p"}));
}

TEST(ResumeReply, AnswersFallbacksAndTheCodexRefusal) {
  using dispatch_launch::CapturedRun;
  // Two fallbacks, one usable and one an error, because a failed run shows its own message only
  // when the fallback fails too.
  const Result<Argv, std::string> local = Argv{"claude", "--resume", "s1"};
  const Result<Argv, std::string> none = Err(std::string("claude has no resume form"));
  // Derives the success flag from the exit code, so code 0 is the only successful run these cases
  // build.
  auto run = [](int code, std::string out, std::string err = "") {
    return std::optional<CapturedRun>(CapturedRun{std::move(out), std::move(err), code == 0, code, false});
  };
  // The reply has `--add-dir /w`, which the local form lacks, so the comparison shows that the
  // child's answer is preferred and not marked as fallback.
  EXPECT_EQ(read_resume_reply(run(0, R"({"argv":["claude","--resume","s1","--add-dir","/w"]})"), true, "claude", local)
                .value(),
            (ResumeAnswer{{"claude", "--resume", "s1", "--add-dir", "/w"}, false}));
  // Code 3 is an error even though a usable local form is passed in. With stderr empty the
  // built-in sentence is returned; in the next check the first line with text replaces it,
  // trimmed.
  EXPECT_EQ(read_resume_reply(run(3, ""), true, "codex", local).error(),
            "resume argv: the codex route cannot ride this door; resume it with `jiv agents resume <row>`");
  EXPECT_EQ(read_resume_reply(run(3, "", "\n route: codex \n"), true, "codex", local).error(), "route: codex");
  struct Case {
    std::optional<CapturedRun> run;
    bool started;
    std::string error;
  } cases[] = {
      {std::nullopt, false, "resume argv for claude: jiv-agents unavailable"},
      {std::nullopt, true, "resume argv for claude: timed out"},
      {run(1, ""), true, "resume argv for claude: refused"},
      {run(1, "", "no such row\n"), true, "no such row"},
      {run(0, "{}"), true, "resume argv for claude: no argv in reply"},
      {run(0, R"({"argv":[1]})"), true, "resume argv for claude: empty argv"},
  };
  // Each failed run is read twice: with the usable fallback its error disappears behind the local
  // argv, and with the failing one the run's own error is returned, not the fallback's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(read_resume_reply(c.run, c.started, "claude", local).value(), (ResumeAnswer{*local, true}));
    EXPECT_EQ(read_resume_reply(c.run, c.started, "claude", none).error(), c.error);
  }
}

TEST(ResumeArgvCommand, PositionalWordsFollowTheOptionEnd) {
  EXPECT_EQ(resume_argv_command("/b/jiv-agents", "claude", "s-1", "/p", true).value(),
            (Argv{"/b/jiv-agents", "resume-argv", "--cwd", "/p", "--json", "--cd", "--", "claude", "s-1"}));
  // Eight words without `--cd`: the program, `resume-argv`, `--cwd` and its value, `--json`, `--`,
  // the harness and the session.
  EXPECT_EQ(resume_argv_command("/b/jiv-agents", "claude", "s1", "/p", false).value().size(), 8u);
  EXPECT_EQ(resume_argv_command("j", "claude", "-s1", "/p", false).error(),
            "resume argv: refusing the label -s1, which reads as an option");
  // The harness is checked like the session, so a name that looks like an option is refused as
  // well.
  EXPECT_FALSE(resume_argv_command("j", "--cd", "s1", "/p", false));
}

}  // namespace
}  // namespace jiv::mux_agents::resume_argv
