#include "fleet/cargo_orphans/cargo_orphans.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/probes.h"

namespace jiv::cargo_orphans {
namespace {

std::uint32_t gone_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

census::ProcessRow row(std::uint32_t pid, std::uint32_t ppid) { return {pid, ppid, "x"}; }

TEST(OwnerMetadata, TheLiveAncestorsBelowTheTopmost) {
  const auto me = static_cast<std::uint32_t>(getpid());
  const auto parent = static_cast<std::uint32_t>(getppid());
  const auto dead = gone_pid();
  const std::int64_t my_start = claims::probe_pid(me).start_ms;
  const std::uint32_t cargo = 4'000'000;  // beyond any real pid: only the table knows it

  EXPECT_FALSE(owner_metadata(cargo, {row(me, parent)}, false)) << "a pid not in the table has no owners";

  auto chain = owner_metadata(cargo, {row(cargo, dead), row(dead, me), row(me, parent), row(parent, 1)}, false);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->dump(), nlohmann::ordered_json({{"owner_chain", {{me, my_start}}}}).dump())
      << "the dead link is left out, and the topmost ancestor below process 1 too";

  auto top = owner_metadata(cargo, {row(cargo, me), row(me, 0)}, false);
  ASSERT_TRUE(top);
  EXPECT_TRUE((*top)["owner_chain"].empty());

  auto looped = owner_metadata(me, {row(me, me)}, false);
  ASSERT_TRUE(looped);
  EXPECT_EQ((*looped)["owner_chain"].size(), 32u) << "the walk stops after 32 steps";

  EXPECT_EQ(owner_metadata(cargo, {row(cargo, me)}, true)->dump(), R"({"owner_chain":[],"full_suite":true})")
      << "a whole-suite run's claims say so last";
}

TEST(OwnerMetadata, TheMachinesTableKnowsThisProcess) {
  auto mine = owner_metadata(static_cast<std::uint32_t>(getpid()), false);
  ASSERT_TRUE(mine);
  ASSERT_TRUE((*mine)["owner_chain"].is_array());
  if (getppid() > 1 && !(*mine)["owner_chain"].empty()) {
    EXPECT_EQ((*mine)["owner_chain"][0][0], static_cast<std::uint32_t>(getppid())) << "the nearest owner first";
  }
}

}  // namespace
}  // namespace jiv::cargo_orphans
