#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::lead_state {
namespace {

namespace fs = std::filesystem;

fs::path space() { return jiv::testing::tree() / "space"; }
fs::path manifest(const std::string& scope) { return space() / "leads" / (scope + ".md"); }

TEST(SetManifestFields, ReplacesTheFirstLineInPlaceAndInsertsTheRestAfterTheOpening) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string after;
  } cases[] = {
      {"insert", "---\nrole_scope: b\n---\nbody\n", {{"term", "2"}}, "---\nterm: 2\nrole_scope: b\n---\nbody\n"},
      {"replace first only", "---\nterm: 1\n---\nterm: body\n", {{"term", "2"}}, "---\nterm: 2\n---\nterm: body\n"},
      {"later value wins, caller order",
       "---\nx: 0\n---\n",
       {{"b", "1"}, {"a", "1"}, {"b", "2"}},
       "---\nb: 2\na: 1\nx: 0\n---\n"},
      {"windows line ends", "---\r\nterm: 1\r\n---\r\nbody", {{"q", "\rv"}}, "---\nq: \rv\nterm: 1\n---\nbody\n"},
  };
  for (const auto& c : cases) {
    jiv::testing::write_file(manifest("b"), c.before);
    auto r = set_manifest_fields(space(), " b ", c.fields, std::nullopt);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(jiv::testing::read_file(manifest("b")), c.after) << c.what;
  }
  EXPECT_TRUE(fs::exists(space() / "leads/b.md.lock"));
}

TEST(SetManifestFields, RefusalsLeaveTheManifestAsItWas) {
  const std::string text = "---\nharness_session_id: \"s-1\"\n---\n";
  jiv::testing::write_file(manifest("b"), text);
  struct Case {
    std::string scope;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> expected;
    std::string error;
  } cases[] = {
      {"b",
       {{"term", "a\nb"}},
       std::nullopt,
       "refusing to write \"term\": its value contains a newline, which the hand-rolled frontmatter cannot quote "
       "safely."},
      {"b",
       {{"term", "1"}},
       "s-2",
       "refusing to rewrite \"b\": the manifest names session s-1, not s-2. Re-read with `jiv agents org` before "
       "touching anything."},
      {"a/b", {{"term", "1"}}, std::nullopt, "unsafe lead scope for manifest path: \"a/b\""},
  };
  for (const auto& c : cases) {
    auto r = set_manifest_fields(space(), c.scope, c.fields, c.expected);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(jiv::testing::read_file(manifest("b")), text);
  }
  EXPECT_TRUE(set_manifest_fields(space(), "b", {{"term", "1"}}, "s-1"));
}

TEST(SetManifestFields, NeverCreatesAManifestOrItsLock) {
  auto r = set_manifest_fields(space(), "missing", {{"term", "1"}}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no manifest at " + manifest("missing").string() +
                           "; declare a field only on a team you have armed with `jiv agents org init --scope`.");
  EXPECT_FALSE(fs::exists(space() / "leads"));
}

}  // namespace
}  // namespace jiv::lead_state
