#include "daemon/arms/worker_wake_arm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::worker_wake_arm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;

// The tick rows of the home's journal, as their data objects.
std::vector<Json> rows(const fs::path& home) {
  std::vector<Json> out;
  const std::string text = event_store::journal_text(home / "events.jsonl", {"control_plane_tick"});
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    auto v = Json::parse(text.substr(at, nl - at), nullptr, false);
    if (v.is_object() && v["type"] == "control_plane_tick") out.push_back(v["data"]);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(WorkerWakeArm, EveryPassIsARowAFailureUnreadableWithItsText) {
  const fs::path home = t::tree() / "root" / "agents";
  fs::create_directories(home);
  run_with(paths::AgentsHome::at(home), [](const fs::path&) -> Result<std::uint64_t, std::string> { return 0u; });
  run_with(paths::AgentsHome::at(home), [](const fs::path&) -> Result<std::uint64_t, std::string> { return 3u; });
  run_with(paths::AgentsHome::at(home),
           [](const fs::path&) -> Result<std::uint64_t, std::string> { return Err(std::string("registry: torn")); });
  auto got = rows(home);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dump(),
            R"({"arm":"worker_wake","scheduler":"daemon","acted":0,"interval_s":60,"skip_reason":null,"detail":null})");
  EXPECT_EQ(got[1]["acted"], 3);
  EXPECT_EQ(got[2].dump(),
            R"({"arm":"worker_wake","scheduler":"daemon","acted":0,"interval_s":60,"skip_reason":"unreadable","detail":"registry: torn"})");
  EXPECT_FALSE(fs::exists(t::tree() / "root" / "events.jsonl")) << "the rows land in the home's journal alone";
}

}  // namespace
}  // namespace jiv::worker_wake_arm
