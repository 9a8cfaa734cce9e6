#include "claims/verbs/refresh.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/cli/claim_cli.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"

namespace claim_refresh_test {

namespace cf = jiv::claim_cli::refresh;
namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace ct = jiv::claims::testing;
namespace fs = std::filesystem;
namespace t = jiv::testing;

using Run = t::Captured;

Run refresh(const std::vector<std::string>& args) {
  return t::captured([&](std::ostream& o, std::ostream& e) { return cf::run(args, o, e); });
}

fs::path dir() { return *jiv::claims_root::global_claims_dir(); }

claims::ClaimRecord stored(const std::string& key) {
  auto rec = cs::read(key, jiv::claims_root::claims_root_for(key));
  if (!rec || !*rec) {
    ADD_FAILURE() << "no stored claim for " << key;
    return {};
  }
  return **rec;
}

// A lease that ran out an hour ago, with no process behind it.
claims::ClaimRecord expired(const std::string& key, const std::string& holder) {
  auto r = ct::ttl_claim(key, holder, claims::now_ms() - 2 * 3'600'000);
  r.expires_at = claims::now_ms() - 3'600'000;
  return r;
}

std::string usage(const std::string& message) {
  return "Usage: jiv agents claim refresh [OPTIONS] KEY\nTry 'jiv agents claim refresh --help' for help.\n\n" +
         message + "\n";
}

TEST(ClaimRefresh, RefusalsOfTheArgumentsChangeNothing) {
  const auto held = ct::ttl_claim("build:x", "a");
  ASSERT_OK(ct::seed(dir(), {held}));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, usage("Error: Missing argument 'KEY'.")},
      {{"--holder", "a"}, usage("Error: Missing argument 'KEY'.")},
      {{"build:x"}, usage("Error: Missing option '--holder'.")},
      {{"build:x", "--holder"}, usage("Error: Option '--holder' requires an argument.")},
      {{"build:x", "--holder", "a", "--ttl"}, usage("Error: Option '--ttl' requires an argument.")},
      {{"build:x", "--holder", "a", "--ttl", "soon"},
       usage("Error: Invalid value: invalid TTL format: 'soon' (use '30m', '1h', '3600s')")},
      {{"build:x", "--holder", "a", "--metadata", "{}"}, "jiv-agents: claim: unknown flag --metadata\n"},
      {{"build:x", "build:y", "--holder", "a"}, "jiv-agents: claim: unexpected extra argument build:y\n"},
      {{"", "--holder", "a"}, "validation error: key and holder must be non-empty\n"},
      {{"build:x", "--holder", ""}, "validation error: key and holder must be non-empty\n"},
      {{"build:x", "--holder", "a", "--ttl", "30s"}, "validation error: ttl_ms=30000 out of range [60000, 86400000]\n"},
      {{"build:x", "--holder", "a", "--ttl", "25h"},
       "validation error: ttl_ms=90000000 out of range [60000, 86400000]\n"},
      {{"repo:x", "--holder", "a", "--ttl", "0"}, "validation error: ttl_ms must be positive\n"},
      {{"repo:x", "--holder", "a", "--ttl", "30s"}, "validation error: ttl_ms=30000 out of range [60000, 86400000]\n"},
  };
  for (const auto& [args, want] : cases) {
    auto r = refresh(args);
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_EQ(r.err, want) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(stored("build:x"), held);
}

struct Case {
  const char* name;
  std::vector<claims::ClaimRecord> seeded;
  std::vector<std::string> args;
  int code;
  std::string out, err;
  bool renewed = false;  ///< the seeded claim got a new expiry
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    if (fs::exists(*cs::database_path_from_directory(dir()))) ASSERT_OK(ct::store_sql(dir(), "DELETE FROM claims"));
    ASSERT_OK(ct::seed(dir(), c.seeded));
    const std::int64_t before = claims::now_ms();
    auto r = refresh(c.args);
    const std::int64_t after = claims::now_ms();
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.seeded.empty()) {
      EXPECT_EQ(r.out, c.out) << c.name;
      continue;
    }
    auto now = stored(c.seeded[0].key);
    if (!c.renewed) {
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(now, c.seeded[0]) << c.name;
      continue;
    }
    // The store stamps the new expiry between the command's start and its end.
    ASSERT_TRUE(now.expires_at) << c.name;
    const std::int64_t ttl = std::find(c.args.begin(), c.args.end(), "2h") != c.args.end() ? 7'200'000 : 60'000;
    EXPECT_GE(*now.expires_at, before + ttl - 1) << c.name;
    EXPECT_LE(*now.expires_at, after + ttl + 1) << c.name;
    const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    EXPECT_EQ(r.out, json ? jiv::claim_cli::claim_json_string(now) + "\n"
                          : "refreshed: " + now.key + " (new expires_at=" + std::to_string(*now.expires_at) + ")\n")
        << c.name;
  }
}

TEST(ClaimRefresh, TheCheckedRoadOfAGlobalKey) {
  const auto path = claims::claim_path("build:x", jiv::claims_root::claims_root_for("build:x"))->string();
  const auto own_pid = ct::local_claim("build:x", static_cast<std::int32_t>(getpid()));
  run_cases({
      {"a live lease is extended by a minute",
       {ct::ttl_claim("build:x", "a")},
       {"build:x", "--holder", "a"},
       0,
       "",
       "",
       true},
      {"by the given TTL, as the claim's JSON line",
       {ct::ttl_claim("build:x", "a")},
       {"build:x", "--holder", "a", "--ttl", "2h", "--json"},
       0,
       "",
       "",
       true},
      {"no claim", {}, {"build:x", "--holder", "a"}, 3, "", "claim missing: " + path + "\n"},
      {"another holder's claim",
       {ct::ttl_claim("build:x", "b")},
       {"build:x", "--holder", "a"},
       4,
       "",
       "holder mismatch: claim 'build:x': holder mismatch (expected 'a', got 'b')\n"},
      {"a claim that lives with its process",
       {own_pid},
       {"build:x", "--holder", "worker"},
       0,
       "no-op for PID-liveness claim: build:x\n",
       ""},
      {"the same, as JSON",
       {own_pid},
       {"build:x", "--holder", "worker", "-J"},
       0,
       "{\"key\":\"build:x\",\"refreshed\":false,\"reason\":\"pid_liveness\"}\n",
       ""},
      {"an expired claim of a dead holder is not brought back",
       {expired("build:x", "a")},
       {"build:x", "--holder", "a"},
       2,
       "",
       "validation error: claim 'build:x' expired and its holder reads dead; refusing to resurrect it\n"},
  });
}

TEST(ClaimRefresh, TheLocalRoadOfARepositoryKey) {
  const auto path = claims::claim_path("repo:x", std::nullopt)->string();
  const auto own_pid = ct::local_claim("repo:x", static_cast<std::int32_t>(getpid()));
  const std::string noop = "no-op for PID-liveness claim: repo:x\n";
  run_cases({
      {"a live lease is extended by a minute",
       {ct::ttl_claim("repo:x", "a")},
       {"repo:x", "--holder", "a"},
       0,
       "",
       "",
       true},
      {"with a TTL the claim is not read first",
       {ct::ttl_claim("repo:x", "a")},
       {"repo:x", "--holder", "a", "--ttl", "2h"},
       0,
       "",
       "",
       true},
      // The store's renew extends only the holder's own row.
      {"another holder's claim", {ct::ttl_claim("repo:x", "b")}, {"repo:x", "--holder", "a"}, 0, noop, ""},
      {"another holder's claim, with a TTL",
       {ct::ttl_claim("repo:x", "b")},
       {"repo:x", "--holder", "a", "--ttl", "2h"},
       0,
       noop,
       ""},
      {"no claim", {}, {"repo:x", "--holder", "a"}, 3, "", "claim missing: " + path + "\n"},
      {"a claim that lives with its process", {own_pid}, {"repo:x", "--holder", "worker"}, 0, noop, ""},
      {"an expired claim",
       {expired("repo:x", "a")},
       {"repo:x", "--holder", "a"},
       2,
       "",
       "validation error: claim 'repo:x' expired and cannot be refreshed\n"},
      // A TTL skips the lookup of a live claim, but never brings a dead one back.
      {"an expired claim, with a TTL",
       {expired("repo:x", "a")},
       {"repo:x", "--holder", "a", "--ttl", "2h"},
       2,
       "",
       "validation error: claim 'repo:x' expired and cannot be refreshed\n"},
  });
}

TEST(ClaimRefresh, AnUnreadableClaimIsReportedAsOne) {
  ASSERT_OK(ct::seed(dir(), {ct::ttl_claim("build:x", "a"), ct::ttl_claim("repo:x", "a")}));
  ASSERT_OK(ct::store_sql(dir(), "UPDATE claims SET metadata = '[1]'"));
  auto checked = refresh({"build:x", "--holder", "a"});
  EXPECT_EQ(checked.code, 3);
  EXPECT_EQ(checked.err.rfind("corrupted claim: ", 0), 0u) << checked.err;
  EXPECT_EQ(std::count(checked.err.begin(), checked.err.end(), '\n'), 1) << checked.err;
  // The status lookup prints its own line on the process's stderr before the command's.
  ::testing::internal::CaptureStderr();
  auto local = refresh({"repo:x", "--holder", "a"});
  const std::string status_line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(local.code, 3);
  EXPECT_EQ(status_line.rfind("claim status repo:x: ", 0), 0u) << status_line;
  EXPECT_EQ(local.err, "corrupted claim: repo:x\n");
}

TEST(ClaimRefresh, AClaimsDirectoryThatIsAFileChangesNothing) {
  const fs::path root = t::tree() / "cr";
  t::write_file(root / ".jiv" / "claims", "not a directory");
  t::EnvScope env("JIV_CLAIMS_ROOT", root.string());
  auto local = refresh({"repo:x", "--holder", "a", "--ttl", "2h"});
  EXPECT_EQ(local.code, 3);
  EXPECT_EQ(local.err.rfind("native verdict unavailable: jiv-agents claim renew failed: ", 0), 0u) << local.err;
  EXPECT_EQ(std::count(local.err.begin(), local.err.end(), '\n'), 1) << local.err;
  auto checked = refresh({"build:x", "--holder", "a"});
  EXPECT_EQ(checked.code, 3);
  EXPECT_EQ(checked.err.rfind("corrupted claim: ", 0), 0u) << checked.err;
  EXPECT_EQ(t::read_file(root / ".jiv" / "claims"), "not a directory");
}

}  // namespace claim_refresh_test
