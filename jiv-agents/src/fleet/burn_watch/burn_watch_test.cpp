// Waking a session: the mail leg, the queued mail, the resume that follows an
// undelivered mail; and the command runner's statuses.
#include "fleet/burn_watch/burn_watch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::burn_watch {
namespace {

using Argv = std::vector<std::string>;

TEST(WakeWithText, MailThenResumeWhenTheMailWasNotDelivered) {
  const Argv mail{"jiv", "agents", "mail", "send", "--from-name", "jiv/x", "--origin", "scheduler", "s-1", "wake up"};
  const Argv resume{"jiv", "agents", "resume", "s-1", "--message", "wake up"};
  const Argv resume_queued{"jiv", "agents", "resume", "s-1", "--message-already-queued", "--message", "wake up"};
  const struct {
    std::string name;
    CommandResult mail;
    bool accept_queued;
    int resume_status;
    Wake want;
    std::vector<Argv> calls;
  } cases[] = {
      {"delivered", {"delivered (hosted) to s-1\n", "", 0}, false, 0, {true, "mail"}, {mail}},
      {"delivered on the last line after notices", {"notice: slow bus\ndelivered (hosted)\n  \n", "", 0}, false, 0,
       {true, "mail"}, {mail}},
      {"delivered on an earlier line only", {"delivered (hosted) to s-1\nmore", "", 0}, false, 0, {true, "resume"},
       {mail, resume}},
      {"queued on the last line", {"notice\nqueued (durable)\n", "", 0}, true, 0, {false, "durable"}, {mail}},
      {"queued and accepted", {"durable: queued for s-1", "", 0}, true, 0, {false, "durable"}, {mail}},
      {"queued, not accepted", {"durable: queued for s-1", "", 0}, false, 0, {true, "resume"}, {mail, resume_queued}},
      {"mail failed", {"delivered (hosted)", "boom", 2}, true, 0, {true, "resume"}, {mail, resume}},
      {"resume failed too", {"", "boom", 1}, false, 1, {false, "resume"}, {mail, resume}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Argv> calls;
    auto run = [&](const Argv& argv, const std::filesystem::path&) {
      calls.push_back(argv);
      return calls.size() == 1 ? c.mail : CommandResult{"", "", c.resume_status};
    };
    const Wake w = wake_with_text("s-1", "wake up", c.accept_queued, "jiv/x", run);
    EXPECT_EQ(w.delivered, c.want.delivered);
    EXPECT_EQ(w.leg, c.want.leg);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(RunCommand, ExitCodesOutputAndCommandsThatCannotRun) {
  const std::filesystem::path dir = jiv::testing::tree();
  CommandResult r = run_command({"/bin/sh", "-c", "pwd; echo err >&2; exit 3"}, dir);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, dir.string() + "\n");
  EXPECT_EQ(r.err, "err\n");
  r = run_command({"/bin/sh", "-c", "printf 'a\\377b'; kill -9 $$"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a\xEF\xBF\xBD" "b");
  r = run_command({(dir / "no-such-program").string()}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("no-such-program"), std::string::npos) << r.err;
  EXPECT_EQ(run_command({}, {}).status, 1);
}

}  // namespace
}  // namespace jiv::burn_watch
