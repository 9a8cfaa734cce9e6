// The bounded `jiv` view runner over the jiv stand-in: what a view printed, a
// failing or crashing view, a program that does not start, and a hung view
// whose whole process group is gone when the runner answers.
#include "checkin/records/jiv_verb.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::lead_checkin::testing_rows {
namespace {

namespace t = jiv::testing;

// The pid of every stand-in call, in order.
std::vector<pid_t> stand_in_pids() {
  std::vector<pid_t> out;
  std::istringstream in(t::read_file(t::tree() / "fake/calls.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto call = json_text::Json::parse(line);
    out.push_back(call.at("pid").get<pid_t>());
  }
  return out;
}

TEST(CheckinJivVerb, AnswersWhatTheViewPrintedWithItsExitCode) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {{},
       {"agents", "org", "--json"},
       "{\"summary\":{\"total\":0,\"splits\":0,\"disagreements\":0},\"teams\":[]}\n",
       "",
       0},
      {{{"FAKE_JIV_GATE_EXIT", "3"}, {"FAKE_JIV_GATE_STDERR", "gate: no lanes\n"}},
       {"agents", "gate-status"},
       "",
       "gate: no lanes\n",
       3},
      {{{"FAKE_JIV_FOOTPRINT_GARBAGE", "not json \xff"}},
       {"doctor", "footprint", "--json"},
       "not json \xef\xbf\xbd",
       "",
       0},
      {{{"FAKE_JIV_ORG_CRASH", "1"}}, {"agents", "org", "--json"}, "", "", -1},
      // Each view is scripted on its own: a failing gate leaves the footprint answering.
      {{{"FAKE_JIV_GATE_EXIT", "3"}},
       {"doctor", "footprint", "--json"},
       "{\"admission\":{\"verdict\":\"pass\"},\"unparsed_lines\":0}\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    t::JivStandIn fake(c.knobs);
    auto run = jiv_verb(c.args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, c.out) << c.args[1];
    EXPECT_EQ(run->err, c.err) << c.args[1];
    EXPECT_EQ(run->code, c.code) << c.args[1];
  }
}

TEST(CheckinJivVerb, AProgramThatCannotStartIsNamedWithTheSystemError) {
  t::EnvScope env("JIV_BIN", (t::tree() / "no-such-jiv").string());
  auto run = jiv_verb({"agents", "org", "--json"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), (t::tree() / "no-such-jiv").string() + ": No such file or directory (os error 2)");
}

TEST(CheckinJivVerb, AHungViewIsKilledWithEveryProcessOfItsGroup) {
  // The grandchild holds the output pipes open as well, as a view's own
  // children would.
  t::JivStandIn fake({{"FAKE_JIV_DRAIN_HANG", "1"}, {"FAKE_JIV_GRANDCHILD_MS", "600000"}});
  auto run = jiv_verb_within({"agents", "org", "drain", "a"}, 1);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), t::fake_bin("jiv").string() + ": timed out after 1 s; its process group was killed");
  auto pids = stand_in_pids();
  ASSERT_EQ(pids.size(), 1u);
  // A killed grandchild lingers as a zombie until init reaps it.
  bool gone = false;
  for (int attempt = 0; attempt < 250 && !gone; ++attempt) {
    gone = ::kill(-pids[0], 0) == -1 && errno == ESRCH;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "a process of the view's group is still alive";
}

}  // namespace
}  // namespace jiv::lead_checkin::testing_rows
