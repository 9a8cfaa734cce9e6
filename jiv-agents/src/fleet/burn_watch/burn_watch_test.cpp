// Waking a session: the mail leg, the queued mail, the resume that follows an
// undelivered mail; and the command runner's limits, statuses and failures.
#include "fleet/burn_watch/burn_watch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::burn_watch {
namespace {

namespace t = jiv::testing;
using Argv = std::vector<std::string>;

// The argument list wake_with_text must build for sender "jiv/x", word for word. "--" stands
// before the agent and the text, so neither can be taken for an option.
Argv mail_of(const std::string& agent, const std::string& text) {
  return {"jiv", "agents", "mail", "send", "--from-name", "jiv/x", "--origin", "scheduler", "--", agent, text};
}

TEST(WakeWithText, MailThenResumeWhenTheMailWasNotDelivered) {
  const Argv mail = mail_of("s-1", "wake up");
  const Argv resume{"jiv", "agents", "resume", "s-1", "--message", "wake up"};
  const Argv resume_queued{"jiv", "agents", "resume", "s-1", "--message-already-queued", "--message", "wake up"};
  // Each case gives the mail's result, the resume's result and the calls expected, in order. In
  // the case of exit 2 with a durable line, the exit code rules out delivery although the phrase
  // is there, but "durable" still counts, so the resume carries --message-already-queued.
  const struct {
    std::string name;
    CommandResult mail;
    bool busy;
    CommandResult resume;
    Wake want;
    std::vector<Argv> calls;
  } cases[] = {
      {"delivered", {"delivered (hosted) to s-1\n", "", 0}, false, {}, {true, "mail", ""}, {mail}},
      {"the status line before blank lines", {"notice: slow bus\n  delivered (hosted)  \n \n\t\n", "", 0}, false, {},
       {true, "mail", ""}, {mail}},
      {"delivered on an earlier line only", {"delivered (hosted) to s-1\nmore", "", 0}, false, {"", "", 0},
       {true, "resume", ""}, {mail, resume}},
      {"the error stream is not read", {"sent\n", "delivered (hosted)\n", 0}, false, {"", "", 0},
       {true, "resume", ""}, {mail, resume}},
      {"durable, not busy", {"notice\nqueued (durable)\n", "", 0}, false, {"", "", 0}, {true, "resume", ""},
       {mail, resume_queued}},
      {"durable and busy", {"notice\nqueued (durable)\n", "", 0}, true, {}, {false, "durable", ""}, {mail}},
      {"durable whatever the exit", {"durable: queued for s-1", "", 3}, true, {}, {false, "durable", ""}, {mail}},
      {"exit 2 is no delivery", {"delivered (hosted)", "boom", 2}, true, {"", "", 0}, {true, "resume", ""},
       {mail, resume}},
      {"exit 2 with a durable line", {"delivered (hosted), durable", "", 2}, false, {"", "", 0},
       {true, "resume", ""}, {mail, resume_queued}},
      {"nothing could run",
       {"", "loop-check: jiv/burn-watch: mail", 1},
       false,
       {"", "loop-check: jiv/burn-watch: resume", 1},
       {false, "resume", "loop-check: jiv/burn-watch: resume"},
       {mail, resume}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Argv> calls;
    // Stands in for the real runner: the first call gets the mail's result and a later one the
    // resume's. The call is recorded before the size is checked, so the first one sees a size of
    // 1. The comparison of `calls` catches an extra or missing command.
    auto run = [&](const Argv& argv, const std::filesystem::path& cwd) {
      EXPECT_TRUE(cwd.empty());
      calls.push_back(argv);
      return calls.size() == 1 ? c.mail : c.resume;
    };
    const Wake w = wake_with_text("s-1", "wake up", c.busy, "jiv/x", run);
    EXPECT_EQ(w.delivered, c.want.delivered);
    EXPECT_EQ(w.leg, c.want.leg);
    EXPECT_EQ(w.detail, c.want.detail);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(WakeWithText, WordsThatReadAsOptionsStayWords) {
  std::vector<Argv> calls;
  CommandResult mail{"queued (durable)\n", "", 0};
  auto run = [&](const Argv& argv, const std::filesystem::path&) {
    calls.push_back(argv);
    return calls.size() == 1 ? mail : CommandResult{"", "", 0};
  };
  // A text that begins with "-" is one word after the fence, and the value of --message.
  Wake w = wake_with_text("s-1", "--force now", false, "jiv/x", run);
  EXPECT_TRUE(w.delivered);
  EXPECT_EQ(calls, (std::vector<Argv>{mail_of("s-1", "--force now"),
                                      {"jiv", "agents", "resume", "s-1", "--message-already-queued", "--message",
                                       "--force now"}}));
  // An agent name that begins with "-" is mailed behind the fence and never resumed.
  calls.clear();
  // The mail is queued but the agent is not busy, so a resume would be next. The name is refused
  // at that point, and the single recorded call shows that no resume ran.
  w = wake_with_text("-rf", "hi", false, "jiv/x", run);
  EXPECT_FALSE(w.delivered);
  EXPECT_EQ(w.leg, "resume");
  EXPECT_NE(w.detail.find("\"-rf\""), std::string::npos) << w.detail;
  EXPECT_EQ(calls, (std::vector<Argv>{mail_of("-rf", "hi")}));
  calls.clear();
  // With a busy agent the queued mail ends the wake before the name is looked at, so the leg is
  // "durable" and not a refusal.
  w = wake_with_text("-rf", "hi", true, "jiv/x", run);
  EXPECT_EQ(w.leg, "durable");
  EXPECT_EQ(calls.size(), 1u);
}

TEST(RunCommand, TheLimitFollowsTheWords) {
  // The words count by position: "resume" as the second word gets the default of 30 seconds, and
  // "mail" needs "send" right after it to get 110.
  const struct {
    Argv argv;
    int secs;
  } cases[] = {
      {{"jiv"}, 30},
      {{"jiv", "agents"}, 30},
      {{"jiv", "agents", "resume", "s-1", "--message", "x"}, 180},
      {mail_of("s-1", "x"), 110},
      {{"jiv", "agents", "mail", "list"}, 30},
      {{"jiv", "agents", "mail"}, 30},
      {{"jiv", "resume", "agents"}, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(time_limit(c.argv).count(), c.secs) << c.argv.size();
}

TEST(RunCommand, ExitCodesOutputAndCommandsThatCannotRun) {
  const std::filesystem::path dir = t::tree();
  CommandResult r = run_command({"/bin/sh", "-c", "pwd; echo err >&2; exit 3"}, dir);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, dir.string() + "\n");
  EXPECT_EQ(r.err, "err\n");
  r = run_command({"/bin/sh", "-c", "pwd"}, {});
  EXPECT_EQ(r.out, std::filesystem::current_path().string() + "\n") << "the empty directory is the current one";
  // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8 and comes back as
  // U+FFFD, the bytes EF BF BD. The expected literal is split before "b" because "\xBDb" would be
  // read as one longer hex escape. Output written before the kill is kept.
  r = run_command({"/bin/sh", "-c", "printf 'a\\377b'; kill -9 $$"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a\xEF\xBF\xBD" "b");
  // A program that cannot be started ends as a result with status 1 and a diagnostic in `err`, not
  // as an exception, so callers need only look at the result.
  r = run_command({(dir / "no-such-program").string()}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err.rfind("loop-check: jiv/burn-watch: external read 'jiv/burn-watch' outcome=", 0), 0u) << r.err;
}

TEST(RunCommand, TheJivStandInKilledOrHanging) {
  const std::string jiv = t::fake_bin("jiv").string();
  t::EnvScope e({{"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                 {"FAKE_JIV_RUNDOWN_KILL", "half a rundown"},
                 {"FAKE_JIV_HANG", std::nullopt}});
  // Killed by a signal: status 1, what it wrote kept.
  CommandResult r = run_command({jiv, "agents", "org", "rundown"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "half a rundown");
  // A mail send that never ends is killed at its limit (lowered here), and the
  // diagnostic line stands for its output.
  t::EnvScope hang("FAKE_JIV_HANG", "1");
  // Through run_command this command would get 110 seconds, since its third and fourth words are
  // "mail" and "send". Only the prefix of the diagnostic is compared, up to the word "timeout",
  // which tells this failure from other outcomes.
  r = run_command_within({jiv, "agents", "mail", "send", "--", "s-1", "hi"}, {}, std::chrono::seconds(2));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err.rfind("loop-check: jiv/burn-watch: external read 'jiv/burn-watch' outcome=timeout", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace jiv::burn_watch
