// The cutover save against a running daemon: the incident armed, the daemon
// stopped through its own status answer, the bundle written with the daemon down.
#include "daemon_support.h"

#include "fleet/incident/fleet_incident.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

TEST(CutoverSaveVerb, ARunningDaemonIsStoppedBeforeTheStoresAreCopied) {
  pid_t daemon = start_daemon();
  ASSERT_GT(daemon, 0);
  DaemonReaper reaper;
  const fs::path out = tree() / "bundle";
  auto r = run({bin("jiv-agents").string(), "fleet-incident", "cutover", "save", "--out", out.string(),
                "--idle-timeout", "0"},
               daemon_env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("cutover: daemon stopped (pid " + std::to_string(daemon)), std::string::npos) << r.out;
  EXPECT_FALSE(alive(daemon));
  EXPECT_NE(r.out.find("cutover: bundle " + out.string() + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out / "manifest.json"));
  auto v = fleet_incident::read_at(agents_home() / "fleet-stop.json");
  ASSERT_TRUE(std::holds_alternative<fleet_incident::Stopped>(v));
  EXPECT_EQ(std::get<fleet_incident::Stopped>(v).record.changed_by, "cutover");
}

}  // namespace
}  // namespace jiv::testing
