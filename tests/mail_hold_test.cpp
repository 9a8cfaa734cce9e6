// The mail-hold verb as the built program answers it: a manual clock armed,
// read, described and shown in a status line; a session's hold lifted through
// its registry row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

ProcResult mail_hold(std::vector<std::string> args) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "mail-hold"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  // The release timer a hold starts goes to the stand-in front end.
  o.env["JIV_PY"] = fake_bin("jiv-py").string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  return run(argv, o);
}

TEST(MailHoldVerb, ArmReadDescribeStatusAndLift) {
  std::filesystem::create_directories(tree() / "fake");
  auto armed = mail_hold({"--arm", "worker-key", "--minutes", "10", "--kind", "wall"});
  ASSERT_EQ(armed.exit_code, 0) << armed.err;
  EXPECT_EQ(armed.out, "");
  auto read = mail_hold({"--read", "worker-key"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  auto clock = nlohmann::json::parse(read.out);
  EXPECT_EQ(clock["window_s"], 600);
  EXPECT_EQ(clock["clock_kind"], "wall");
  EXPECT_FALSE(clock.contains("ceiling"));
  auto described = nlohmann::json::parse(mail_hold({"--describe", "absent", "worker-key"}).out);
  EXPECT_EQ(described["lapsed"], false);
  EXPECT_EQ(described["remaining"], "~10m");
  auto line = mail_hold({"--status-line", "worker-key", "--policy", "bus-only"});
  EXPECT_EQ(line.out.rfind("worker-key: holding mail, wall clock, fixed deadline ", 0), 0u) << line.out;
  EXPECT_EQ(mail_hold({"--status-line", "worker-key"}).out, "worker-key: no hold - mail delivers normally\n");

  auto missing = mail_hold({"--session", "worker", "--off"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.err, "mail-hold: no registry row carries session worker\n");
  state::RegistryEntry r;
  r.name = "worker";
  r.harness = "claude";
  r.harness_session_id = "worker-key";
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  r.delivery_policy = "bus-only";
  ASSERT_TRUE(state::update_registry(paths::AgentsHome::shared_registry_json(),
                                     [&](state::Registry& reg) { reg.agents = {r}; }));
  auto off = mail_hold({"--session", "worker", "--off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(mail_hold({"--read", "worker-key"}).out, "") << "the clock is gone";
  EXPECT_EQ(mail_hold({"--frob"}).err, "mail-hold: unknown argument \"--frob\"\n");
}

}  // namespace
}  // namespace jiv::testing
