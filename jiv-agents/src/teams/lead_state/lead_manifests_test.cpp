/*
 * Checks the manifest readers: the territory key, the identity taken from one file, the walk over
 * all spaces, the choice of superseded manifests and the cached lookup for a registry row. The
 * superseded cases work on text in memory, while the reading tests write real files so that
 * listing, names and encoding are exercised as well. The last test runs its cases through one
 * shared cache and then shows what that cache does not notice.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::lead_state {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Splitting " b , a,, a " gives b, a, an empty piece and a; the empty one is dropped and both a's
// stay. A scope of commas alone has the same empty key as the empty scope.
TEST(TerritoryKey, SortsTrimmedIdsAndKeepsDuplicates) {
  EXPECT_EQ(territory_key(" b , a,, a "), "a,a,b");
  EXPECT_EQ(territory_key("b,a"), territory_key("a, b"));
  EXPECT_EQ(territory_key(",,,"), "");
  EXPECT_EQ(territory_key(""), "");
}

// A missing jiv_id or missing front matter makes the whole identity absent, while a null or blank
// field only leaves its own member at the default.
TEST(ReadManifestIdentity, ReadsSessionShapeAndTheDeclaredTeam) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<LeadManifestIdentity> want;
  } cases[] = {
      {"defaults", "---\njiv_id: t\n---\n", LeadManifestIdentity{}},
      {"all three", "---\njiv_id: t\nharness_session_id: \"s-1\"\nshape: org\nrole_scope: api\n---\n",
       LeadManifestIdentity{"s-1", "org", true}},
      {"null session, empty shape and role",
       "---\njiv_id: t\nharness_session_id: null\nshape:\nrole_scope: \"\"\n---\n", LeadManifestIdentity{}},
      {"no jiv_id", "---\nharness_session_id: s-1\n---\n", std::nullopt},
      {"no front matter", "jiv_id: t\n", std::nullopt},
      {"not UTF-8", "---\njiv_id: \xff\n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = t::tree() / "m.md";
    t::write_file(p, c.text);
    auto got = read_manifest_identity(p);
    // Asserted, not just expected, so the dereferences below are reached only when both sides hold
    // a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->session, c.want->session) << c.what;
    EXPECT_EQ(got->shape, c.want->shape) << c.what;
    EXPECT_EQ(got->team_on_manifest, c.want->team_on_manifest) << c.what;
  }
  EXPECT_FALSE(read_manifest_identity(t::tree() / "missing.md"));
}

// The files are written out of order, so the order of the result comes from sorting. dir.md passes
// the name check but is no regular file to read; plain-file and d/leads cannot be listed and are
// passed over without ending the walk.
TEST(CollectLeadManifests, OrdersBySpaceThenFileAndSkipsWhatIsNotAManifest) {
  const fs::path root = t::tree() / "spaces";
  t::write_file(root / "b/leads/z.md", "z");
  t::write_file(root / "b/leads/a.md", "a");
  t::write_file(root / "b/leads/a.md.lock", "");
  t::write_file(root / "b/leads/a.md.tmp", "tmp");
  t::write_file(root / "b/leads/.a.md.tmp.7.1", "tmp");
  t::write_file(root / "b/leads/c.MD", "upper");
  fs::create_directories(root / "b/leads/dir.md");
  t::write_file(root / "a/leads/x.md", "x");
  t::write_file(root / "c/other.md", "no leads");
  t::write_file(root / "plain-file", "");
  t::write_file(root / "d/leads", "a file, not a directory");
  auto got = collect_lead_manifests(root);
  std::vector<std::pair<fs::path, std::string>> seen;
  for (const auto& e : got) seen.emplace_back(e.path, e.text);
  EXPECT_EQ(seen, (std::vector<std::pair<fs::path, std::string>>{
                      {root / "a/leads/x.md", "x"}, {root / "b/leads/a.md", "a"}, {root / "b/leads/z.md", "z"}}));
  EXPECT_TRUE(collect_lead_manifests(t::tree() / "missing").empty());
}

// The wanted set names the manifests that are superseded, not those that stay. In the last case a
// and c share session s, so c with stamp 3 displaces a with stamp 1, while b is alone in session
// u.
TEST(SupersededManifests, TheNewestCreationOfASessionStays) {
  // The paths are bare labels: superseded_manifests works from the text it is given and opens no
  // file.
  auto m = [](const char* name, const std::string& front) {
    return ManifestEntry{fs::path(name), "---\njiv_id: t\n" + front + "---\n"};
  };
  struct Case {
    const char* what;
    std::vector<ManifestEntry> entries;
    std::set<fs::path> want;
  } cases[] = {
      {"later wins",
       {m("a", "harness_session_id: s\ncreated_at: 2026-01-01T10:00:00Z\n"),
        m("b", "harness_session_id: s\ncreated_at: 2026-01-01T09:00:00Z\n")},
       {"b"}},
      {"ties all stay",
       {m("a", "harness_session_id: s\ncreated_at: 2026-01-01T10:00:00Z\n"),
        m("b", "harness_session_id: s\ncreated_at: 2026-01-01T10:00:00Z\n")},
       {}},
      {"a missing creation loses",
       {m("a", "harness_session_id: s\n"), m("b", "harness_session_id: s\ncreated_at: 2026-01-01T10:00:00Z\n")},
       {"a"}},
      {"an empty or quoted-empty session takes no part",
       {m("a", "harness_session_id:\ncreated_at: 1\n"), m("b", "harness_session_id: \"\"\ncreated_at: 2\n"),
        m("c", "harness_session_id: s\ncreated_at: 0\n")},
       {}},
      {"sessions are apart",
       {m("a", "harness_session_id: s\ncreated_at: 1\n"), m("b", "harness_session_id: u\ncreated_at: 2\n"),
        m("c", "harness_session_id: s\ncreated_at: 3\n")},
       {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(superseded_manifests(c.entries), c.want) << c.what;
}

// The first manifest pads its session with spaces inside the quotes, so the match with s-1 shows
// that the manifest's side is trimmed too.
TEST(RowHoldsManifestLiveTeam, AsksTheRowsOwnSpaceOnceAndFallsBackToTheClaudeSession) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  const fs::path leads = paths::space_dir(repo) / "leads";
  t::write_file(leads / "api.md", "---\njiv_id: t\nharness_session_id: \" s-1 \"\n---\n");
  t::write_file(leads / "web.md", "---\njiv_id: u\nharness_session_id: c-2\n---\n");
  state::RegistryEntry row;
  row.cwd = repo.string();
  struct Case {
    const char* what;
    std::optional<std::string> harness, cc;
    std::string cwd;
    bool want;
  } cases[] = {
      {"its harness session", "s-1", std::nullopt, repo.string(), true},
      {"the claude session when no harness one", std::nullopt, "c-2", repo.string(), true},
      {"a blank harness session hides the claude one", " ", "c-2", repo.string(), false},
      {"not named", "s-9", std::nullopt, repo.string(), false},
      {"no cwd", "s-1", std::nullopt, " ", false},
  };
  // Shared by the cases: the first fills it, later ones with a usable session and directory reuse
  // it, and blank ones return before reaching it.
  HolderCache cache;
  for (const auto& c : cases) {
    row.harness_session_id = c.harness;
    row.cc_session_id = c.cc;
    row.cwd = c.cwd;
    EXPECT_EQ(row_holds_manifest_live_team_cached(row, cache), c.want) << c.what;
  }
  // The cache holds what the first look read: a manifest written later is not seen.
  t::write_file(leads / "new.md", "---\njiv_id: v\nharness_session_id: s-9\n---\n");
  row.harness_session_id = "s-9";
  // The last case left a blank cwd, which would give false without asking the cache.
  row.cwd = repo.string();
  EXPECT_FALSE(row_holds_manifest_live_team_cached(row, cache));
  // One entry, since the rows that reached the cache all pointed at the same space.
  EXPECT_EQ(cache.size(), 1u);
  // A new cache reads the directory again and finds s-9, so the false above came from the cached
  // set and not from the row.
  HolderCache fresh;
  EXPECT_TRUE(row_holds_manifest_live_team_cached(row, fresh));
}

}  // namespace
}  // namespace jiv::lead_state
