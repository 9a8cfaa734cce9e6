/*
 * Exercises the manifest writer and its path rule against real files in a test tree. The usual
 * case writes a manifest, calls set_manifest_fields or set_manifest_shape, and compares the whole
 * file with the expected text, so a misplaced line fails as surely as a wrong value. Refusals are
 * checked by their exact message and by the manifest staying unchanged. The lock file is observed
 * too: its mode, its presence afterwards, and the bounded wait when another holder has it.
 */
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "os/file_lock/file_lock.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::lead_state {
namespace {

namespace fs = std::filesystem;

fs::path space() { return jiv::testing::tree() / "space"; }
// Builds the location by hand instead of asking manifest_path, so the tests also pin the layout
// leads/{scope}.md.
fs::path manifest(const std::string& scope) { return space() / "leads" / (scope + ".md"); }

// In the fourth case b comes first in the caller's list and is last set to 2, hence "b: 2" above
// "a: 1". In the windows case the line ends become bare line feeds and the missing final one is
// added, while the carriage return inside the value stays.
TEST(SetManifestFields, ReplacesTheFirstLineInPlaceAndInsertsTheRestAfterTheOpening) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string after;
  } cases[] = {
      {"insert", "---\njiv_id: t\n---\nbody\n", {{"term", "2"}}, "---\nterm: 2\njiv_id: t\n---\nbody\n"},
      {"replace first only",
       "---\njiv_id: t\nterm: 1\nterm: 3\n---\nterm: body\n",
       {{"term", "2"}},
       "---\njiv_id: t\nterm: 2\nterm: 3\n---\nterm: body\n"},
      {"a body line is never the field",
       "---\njiv_id: t\n---\nterm: span:1h\n",
       {{"term", "span:2h"}},
       "---\nterm: span:2h\njiv_id: t\n---\nterm: span:1h\n"},
      {"later value wins, caller order",
       "---\njiv_id: t\n---\n",
       {{"b", "1"}, {"a", "1"}, {"b", "2"}},
       "---\nb: 2\na: 1\njiv_id: t\n---\n"},
      {"windows line ends",
       "---\r\njiv_id: t\r\nterm: 1\r\n---\r\nbody",
       {{"q", "\rv"}},
       "---\nq: \rv\njiv_id: t\nterm: 1\n---\nbody\n"},
  };
  for (const auto& c : cases) {
    jiv::testing::write_file(manifest("b"), c.before);
    // The padded scope still reaches b.md, because the path is built from the trimmed scope.
    auto r = set_manifest_fields(space(), " b ", c.fields, std::nullopt);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(jiv::testing::read_file(manifest("b")), c.after) << c.what;
  }
  // The lock file outlives the call, and only its owner can read or write it.
  EXPECT_EQ(jiv::testing::mode_of(space() / "leads/b.md.lock"), 0600u);
}

TEST(SetManifestFields, KeepsTheManifestsModeAndLeavesNoTemporaryBehind) {
  jiv::testing::write_file(manifest("b"), "---\njiv_id: t\n---\n");
  ::chmod(manifest("b").c_str(), 0644);
  ASSERT_TRUE(set_manifest_fields(space(), "b", {{"term", "1"}}, std::nullopt));
  EXPECT_EQ(jiv::testing::mode_of(manifest("b")), 0644u);
  std::vector<std::string> names;
  // Listing the directory catches a leftover temporary whatever its name; the lock file is
  // expected to stay.
  for (const auto& e : fs::directory_iterator(space() / "leads")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.md", "b.md.lock"}));
}

TEST(SetManifestFields, WaitsABoundedTimeForAnotherWriter) {
  jiv::testing::write_file(manifest("b"), "---\njiv_id: t\n---\n");
  // A wait of zero is enough while nobody else holds the lock. The result must stay in scope
  // through the call below, which has to find the lock taken.
  auto held = file_lock::lock_exclusive(manifest_lock_path(manifest("b")), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // flock locks belong to the open file, so a second open in this process waits too.
  auto r = set_manifest_fields(space(), "b", {{"term", "1"}}, std::nullopt, std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("b.md.lock still held"), std::string::npos) << r.error();
  EXPECT_EQ(jiv::testing::read_file(manifest("b")), "---\njiv_id: t\n---\n");
}

TEST(SetManifestShape, AcceptsThreeWordsAndRefusesOthers) {
  jiv::testing::write_file(manifest("b"), "---\njiv_id: t\nshape: pass\n---\n");
  auto ok = set_manifest_shape(space(), "b", "team", std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "team");
  EXPECT_EQ(jiv::testing::read_file(manifest("b")), "---\njiv_id: t\nshape: team\n---\n");
  // Matching is case-sensitive, and the refusal comes before any file is opened.
  auto bad = set_manifest_shape(space(), "b", "Pass", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "shape must be pass or org, got \"Pass\"");
}

// The cases stop at three different checks: the newline scan, the session comparison made under
// the lock, and the path rule. One manifest serves them all, so it is compared after each.
TEST(SetManifestFields, RefusalsLeaveTheManifestAsItWas) {
  const std::string text = "---\njiv_id: t\nharness_session_id: \"s-1\"\n---\n";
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
  // The session the manifest names is accepted, so the mismatch alone caused the refusal above.
  // The file holds the value in quotes, yet it is compared without them.
  EXPECT_TRUE(set_manifest_fields(space(), "b", {{"term", "1"}}, "s-1"));
  // This manifest has front matter but no jiv_id, and the parser does not accept it without one.
  jiv::testing::write_file(manifest("c"), "---\nscope: c\n---\n");
  auto r = set_manifest_fields(space(), "c", {{"term", "1"}}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "manifest unreadable: " + manifest("c").string());
}

// The last case needs an explicit length: a plain literal would stop at the NUL and pass the valid
// scope a. A single dot inside a name is allowed, two in a row are not.
TEST(ManifestPath, RefusesScopesThatLeaveTheLeadsDirectory) {
  struct Case {
    std::string scope;
    std::optional<std::string> file;
  } cases[] = {
      {" api ", "api.md"},   {"a.b", "a.b.md"},      {"", std::nullopt},
      {"  ", std::nullopt},  {"..", std::nullopt},   {"a..b", std::nullopt},
      {"a/b", std::nullopt}, {"a\\b", std::nullopt}, {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = manifest_path(space(), c.scope);
    if (!c.file) {
      ASSERT_FALSE(p) << c.scope;
      EXPECT_EQ(p.error(), "unsafe lead scope for manifest path: " + text::debug_quoted(text::trim(c.scope)));
      continue;
    }
    ASSERT_TRUE(p) << c.scope;
    EXPECT_EQ(*p, space() / "leads" / *c.file);
  }
}

// Even the leads directory must be absent afterwards, which holds only while the manifest check
// comes before the directory and the lock are made.
TEST(SetManifestFields, NeverCreatesAManifestOrItsLock) {
  auto r = set_manifest_fields(space(), "missing", {{"term", "1"}}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no manifest at " + manifest("missing").string() +
                           "; declare a field only on a team you have armed with `jiv agents org init --scope`.");
  EXPECT_FALSE(fs::exists(space() / "leads"));
}

}  // namespace
}  // namespace jiv::lead_state
