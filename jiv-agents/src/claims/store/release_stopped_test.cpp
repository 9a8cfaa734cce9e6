#include "claims/store/release_stopped.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/audit_events.h"
#include "claims/store/claim_db.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"

namespace jiv::claims::release_stopped {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

ClaimRecord claim(const std::string& key, const std::string& holder) {
  ClaimRecord r;
  r.schema_version = 2;
  r.key = key;
  r.holder = holder;
  r.acquired_at = 1000;
  r.host = claims::hostname();
  r.pid_unavailable = true;
  r.expires_at = 4'000'000'000'000;
  return r;
}

int32_t dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

TEST(ReleaseStopped, ReleasesTheSessionsClaimsAndKeepsWhatALiveProcessBacks) {
  fs::path dir = t::tree() / "claims";
  fs::create_directories(dir);
  auto conn = claim_store::open_directory(dir);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  std::vector<ClaimRecord> rows;
  rows.push_back(claim("node:1", "session:abc"));
  rows.push_back(claim("node:2", "target-session:abc"));
  rows.push_back(claim("node:3", "mux-placement:lane:3:abc"));
  rows.push_back(claim("node:4", "mux-placement:lane:abc:3"));
  rows.push_back(claim("node:5", "spawn-handover:abc"));
  rows.push_back(claim("node:6", "spawn-handover:w1"));
  rows.push_back(claim("node:7", "other"));
  rows.back().session_id = "abc";
  auto live = claim("node:8", "session:abc");
  live.schema_version = 1;
  live.pid_unavailable = false;
  live.expires_at = std::nullopt;
  live.pid = static_cast<int32_t>(getpid());
  rows.push_back(live);
  auto dead = live;
  dead.key = "node:9";
  dead.pid = dead_pid();
  rows.push_back(dead);
  auto remote = live;
  remote.key = "node:10";
  remote.host = "elsewhere.example";
  rows.push_back(remote);
  auto codex = live;
  codex.key = "node:11";
  codex.harness = "codex";  // its pid outlives the session
  rows.push_back(codex);
  for (const auto& r : rows) {
    auto ins = claim_store::insert_record(*conn, r);
    ASSERT_TRUE(ins.has_value()) << r.key << ": " << ins.error();
  }

  auto receipt = release_for_stopped_session({"w1", std::string(" abc ")}, {dir}, t::tree());
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  std::vector<std::string> released, kept;
  for (const auto& r : receipt->released) released.push_back(r.key);
  for (const auto& k : receipt->kept) kept.push_back(k.key + " " + k.observed);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released,
            (std::vector<std::string>{"node:1", "node:11", "node:2", "node:3", "node:6", "node:7", "node:9"}));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"node:10 off-host elsewhere.example",
                                            "node:8 pid " + std::to_string(getpid()) + " present"}));
  EXPECT_EQ(receipt->scanned, rows.size());
  auto j = receipt->to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"released", "kept", "scanned", "dirs", "read_dirs"}));

  // Without a session only the hand-over in the agent's name counts.
  auto again = release_for_stopped_session({"node", std::nullopt}, {dir}, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->released.empty());
}

}  // namespace
}  // namespace jiv::claims::release_stopped
