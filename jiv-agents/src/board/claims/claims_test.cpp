/*
 * Checks which claims directories are found for a project and which claims become rows. Each test
 * points JIV_CLAIMS_ROOT at a place under its own tree, or removes it, so the outcome does not
 * hang on the claims of the machine it runs on. Only the last test writes claims; the others are
 * about directories.
 */
#include "board/claims/claims.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using jiv::json_text::Json;
namespace bc = jiv::org_board::claims;

namespace {

void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  auto r = t::run({"/usr/bin/env", "git", "init", "-q", dir.string()});
  // A failed ASSERT leaves only this helper, so the calling test is marked failed but carries on.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST(BoardClaims, NoClaimsRootAndNoRepositoryIsTheSourcesError) {
  // Without either variable there is no machine-wide root, and `lone` is no repository, so both
  // candidates drop out.
  t::EnvScope env({{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
  const fs::path lone = t::tree() / "lone";
  fs::create_directories(lone);
  EXPECT_TRUE(bc::claim_directories(lone).empty());
  const auto r = bc::read_claims(lone);
  EXPECT_EQ(r.error, "agents claim list: no claims root resolves");
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(r.value);
}

TEST(BoardClaims, OneDirectoryThroughALinkIsListedOnceUnderTheFirstSpelling) {
  const fs::path repo = t::tree() / "repo";
  git_init(repo);
  fs::create_directories(repo / ".jiv" / "claims");
  fs::create_directory_symlink(repo, t::tree() / "link");
  t::EnvScope env("JIV_CLAIMS_ROOT", (t::tree() / "link").string());
  // Both candidates resolve to the same real directory. The one through the link is expected
  // because the machine-wide candidate is looked at first.
  EXPECT_EQ(bc::claim_directories(repo), (std::vector<fs::path>{t::tree() / "link" / ".jiv" / "claims"}));
}

TEST(BoardClaims, AMissingCandidateIsStillListedUnderItsOwnPath) {
  const fs::path repo = t::tree() / "repo";
  git_init(repo);
  t::EnvScope env("JIV_CLAIMS_ROOT", (t::tree() / "nowhere").string());
  const auto dirs = bc::claim_directories(repo);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], t::tree() / "nowhere" / ".jiv" / "claims");
  // Only the last part is compared, since the repository root comes back in canonical form and may
  // be spelled differently from the test tree.
  EXPECT_EQ(dirs[1].filename(), "claims");
  const auto r = bc::read_claims(repo);
  ASSERT_FALSE(r.error) << *r.error;
  // Neither directory was created, yet the read succeeds with no rows.
  EXPECT_EQ(*r.value, Json::array());
}

TEST(BoardClaims, EveryNodeClaimIsARowStaleOnesIncluded) {
  const fs::path root = t::tree() / "claimsroot";
  t::EnvScope env("JIV_CLAIMS_ROOT", root.string());
  jiv::claims::AcquireOpts opts;
  opts.root = root;
  opts.pid = 999999;  // no such process: the claim reads stale or worse
  ASSERT_TRUE(jiv::claims::acquire("node:ab12", "claude:s1", opts).acquired());
  // A claim with another prefix in the same directory, there to be left out: two are acquired and
  // one row is expected.
  ASSERT_TRUE(jiv::claims::acquire("lane:x", "claude:s1", opts).acquired());
  const auto r = bc::read_claims_in({root / ".jiv" / "claims"});
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.value->size(), 1u) << *r.value;
  const Json& row = (*r.value)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "state", "holder", "host", "pid", "session_id", "acquired_at"}));
  EXPECT_EQ(row["key"], "node:ab12");
  EXPECT_EQ(row["holder"], "claude:s1");
  EXPECT_NE(row["state"], "live");
}
