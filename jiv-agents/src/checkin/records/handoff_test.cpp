// The scope key of the hand-off file names and the lookup of a team's newest
// hand-off document.
#include "checkin/records/handoff.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::lead_checkin::testing_rows {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(CheckinHandoff, ScopeKeys) {
  struct Case {
    std::string scope, key;
  };
  // "../x" keeps its dots and turns only the slash into a dash. The escaped bytes are two-byte
  // UTF-8 letters: two of them in a row between "a" and "z" give one dash, and a scope made of
  // them alone gives an empty key.
  const Case cases[] = {
      {"  Team A/B  ", "Team-A-B"},
      {"a, b", "a-b"},
      {"x -y", "x--y"},
      {"p1.v2_x", "p1.v2_x"},
      {"\xc3\xa9t\xc3\xa9", "t"},
      {"\xc3\xa9\xc3\xa0", ""},
      {"a\xc3\xa9\xc3\xa0z", "a-z"},
      {"--a//b--", "a-b"},
      {"../x", "..-x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_scope_key(c.scope), c.key) << c.scope;
}

// Sets the modification time explicitly, so the order of the files does not hang on how fast the
// test writes them.
void write_at(const fs::path& path, int seconds_ago) {
  t::write_file(path, "doc\n");
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(CheckinHandoff, TheNewestRegularFileOfTheScopeWins) {
  const fs::path dir = t::tree() / "handoffs";
  write_at(dir / "2026-12-01-role-ops.md", 10);
  write_at(dir / "2025-01-01-role-ops.md", 5);  // older by name, newer on disk
  // This file and the next are the newest of all, so a looser match on the key would pick one of
  // them.
  write_at(dir / "2026-12-31-role-ops-x.md", 0);
  write_at(dir / "2026-12-31-role-opsx.md", 0);
  // A directory with a matching name must be passed over, however new it is.
  fs::create_directories(dir / "2027-01-01-role-ops.md");
  auto doc = team_handoff_doc(dir, "ops");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, dir / "2025-01-01-role-ops.md");

  // A link is followed: to a regular file it is a candidate, dangling it is not.
  const fs::path linked = t::tree() / "linked";
  write_at(t::tree() / "outside.md", 0);
  write_at(linked / "old-role-ops.md", 60);
  fs::create_directories(linked);
  // The link takes the time of its target, which is newer than the 60 seconds of old-role-ops.md.
  // The path returned is that of the link, not of the target.
  fs::create_symlink(t::tree() / "outside.md", linked / "new-role-ops.md");
  fs::create_symlink(t::tree() / "missing.md", linked / "newest-role-ops.md");
  doc = team_handoff_doc(linked, "ops");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, linked / "new-role-ops.md");
}

TEST(CheckinHandoff, NoDocumentAndAnEmptyKeyAreRefusals) {
  const fs::path dir = t::tree() / "handoffs";
  EXPECT_EQ(team_handoff_doc(dir, "a").error(), "no canon handoff doc for scope a") << "no directory";
  t::write_file(dir / "2026-01-01-role-b.md", "x");
  // Wrong extension; the file after it has the right suffix but a byte that is not valid UTF-8 in
  // its name. Neither may count for "a".
  t::write_file(dir / "2026-01-01-role-a.txt", "x");
  t::write_file(dir / "2026-01-01-\xff-role-a.md", "x");
  // The key is trimmed, but the message repeats the scope as it was given, hence the two spaces.
  EXPECT_EQ(team_handoff_doc(dir, " a ").error(), "no canon handoff doc for scope  a ");
  EXPECT_EQ(team_handoff_doc(dir, "\xc3\xa9").error(), "empty scope names no canon doc");
  EXPECT_EQ(team_handoff_doc(dir, "b").value(), dir / "2026-01-01-role-b.md");
}

}  // namespace
}  // namespace jiv::lead_checkin::testing_rows
