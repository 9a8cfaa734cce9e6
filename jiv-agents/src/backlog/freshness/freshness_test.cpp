#include "backlog/freshness/freshness.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::freshness {
namespace {

using V = std::vector<std::string>;

TEST(PathTokens, TableOfTexts) {
  struct Case {
    const char* text;
    V tokens;
  } cases[] = {
      {"src/lib.rs:42", {"src/lib.rs"}},
      {"(see /etc/hosts.)", {"etc/hosts"}},
      {"../docs/", {"../docs"}},
      {"a/b", {"a/b"}},
      {"a/", {}},
      {"README.md", {}},
      {"see src/a.rs, /etc/x/ and README.md", {"etc/x", "src/a.rs"}},
      // A leading slash never starts a token; a lone "//" keeps nothing.
      {"//", {}},
      {"/a/b", {"a/b"}},
      // Non-ASCII bytes end a token; sorted and without repeats.
      {"z/y caf\xc3\xa9/x a/b z/y", {"a/b", "z/y"}},
      {"`docs/b.md` and \"src/a.rs\"", {"docs/b.md", "src/a.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_tokens(c.text), c.tokens) << c.text;
}

TEST(PrsInSubjects, WordsThatAreReferences) {
  struct Case {
    const char* text;
    V refs;
  } cases[] = {
      {"Merge pull request #12 from someone/ab-1f2e-fix", {"#12"}},
      {"Fix it (#12)", {}},
      {"lone # counts", {"#"}},
      {"#7 again #7\nand #8 #9x", {"#7", "#8"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prs_in_subjects(c.text), c.refs) << c.text;
}

TEST(DiffLine, StatusAndCitedPath) {
  struct Case {
    const char* line;
    std::optional<PathChange> change;
  } cases[] = {
      {"M\tsrc/a.rs", PathChange{"src/a.rs", 'M', {}}},
      {"D\tdocs/old.md", PathChange{"docs/old.md", 'D', {}}},
      // A rename names the old path: the one the plan cited.
      {"R086\tdocs/old.md\tdocs/new.md", PathChange{"docs/old.md", 'R', {}}},
      {"C100\ta/b\tc/d", PathChange{"a/b", 'C', {}}},
      {"T\ta/b", std::nullopt},
      {"U\ta/b", std::nullopt},
      {"\ta/b", std::nullopt},
      {"M a/b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_diff_line(c.line), c.change) << c.line;
}

TEST(RecordedSha, FrontMatterReading) {
  struct Case {
    const char* text;
    std::optional<std::string> sha;
  } cases[] = {
      {"---\nmain_sha: abc1234\n---\nbody", "abc1234"},
      {"---\r\nmain_sha: abc1234\r\n---\r\n", "abc1234"},
      // Double quotes come off first, then single quotes: "'x'" gives x, '"x"' keeps its double quotes.
      {"---\nmain_sha: \"'abc1234def'\"\n---\n", "abc1234def"},
      {"---\nmain_sha: '\"abc1234def\"'\n---\n", "\"abc1234def\""},
      // Nested under another key still counts; an empty value is passed over.
      {"---\ncode_index:\n  main_sha: \"\"\n  main_sha: beef\n---\n", "beef"},
      {"---\nmain_sha: \"\"\n---\n", std::nullopt},
      {"---\ntitle: x\n---\nmain_sha: abc1\n", std::nullopt},
      {"main_sha: abc1234\n", std::nullopt},
      {"---", std::nullopt},
      {"  ---\nmain_sha: abc1234\n", std::nullopt},
      {"---\nmain_shax: abc1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recorded_sha(c.text), c.sha) << c.text;
}

TEST(RecordedSha, OnlyHexObjectNamesReachGit) {
  for (const char* ok : {"abcd", "ABCDEF0123", "0123456789abcdef0123456789abcdef01234567"})
    EXPECT_TRUE(sha_form_ok(ok)) << ok;
  for (const char* bad : {"abc", "--output=/tmp/x", "-abcd", "HEAD", "abcd^{tree}", "abcd efgh",
                          "0123456789abcdef0123456789abcdef012345678", ""})
    EXPECT_FALSE(sha_form_ok(bad)) << bad;
}

TEST(LineOf, VerdictAndEvidence) {
  EXPECT_EQ(line_of(Json{{"verdict", "holds"}, {"evidence", "2 cited"}}, "premise"), "premise: holds - 2 cited");
  EXPECT_EQ(line_of(Json{{"verdict", "fresh"}, {"evidence", ""}}, "plan"), "plan: fresh");
  EXPECT_EQ(line_of(Json{{"verdict", 3}}, "plan"), "plan: unmeasured:no verdict");
}

// The stamp forms a row may carry that the graph store itself never keeps: an
// offset-less stamp is read as UTC, a bare date or another offset is judged as
// written; a real repository with an origin/main and a change dated 2024-06-01.
TEST(Premise, SinceFromTheCreatedStamp) {
  namespace fs = std::filesystem;
  const fs::path work = testing::tree() / "work";
  fs::create_directories(work / "src");
  testing::write_file(work / "src/a.rs", "a\n");
  const std::string g = "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false -C '" + work.string() + "' ";
  const std::string at = "GIT_AUTHOR_DATE=2024-06-01T00:00:00Z GIT_COMMITTER_DATE=2024-06-01T00:00:00Z ";
  ASSERT_EQ(std::system((g + "init -q -b main && " + g + "add -A && " + at + g + "commit -qm 'Add a #7' && " + g +
                         "update-ref refs/remotes/origin/main HEAD")
                            .c_str()),
            0);
  struct Case {
    const char* created;
    Json verdict;
  } cases[] = {
      {"2024-05-01T10:00:00",
       {{"verdict", "changed"}, {"evidence", "changed since 2024-05-01T10:00:00+00:00: src/a.rs (#7)"}}},
      {" 2024-05-01T10:00:00.5 ",
       {{"verdict", "changed"}, {"evidence", "changed since 2024-05-01T10:00:00.500+00:00: src/a.rs (#7)"}}},
      {"2024-06-01T02:00:01+02:00",
       {{"verdict", "holds"}, {"evidence", "1 cited path(s) exist, none changed since 2024-06-01T02:00:01+02:00"}}},
      {"2024-05-01", {{"verdict", "unmeasured:created_at unreadable"}, {"evidence", "no comparable created_at"}}},
  };
  for (const auto& c : cases) {
    Json row = {{"id", "ab-1234"}, {"status", "ready"}, {"details", "fix src/a.rs"}, {"created_at", c.created}};
    EXPECT_EQ(premise_verdict(work, "ab-1234", row), c.verdict) << c.created;
  }
  Json no_stamp = {{"id", "ab-1234"}, {"details", "fix src/a.rs"}, {"created_at", 5}};
  EXPECT_EQ(premise_verdict(work, "ab-1234", no_stamp)["verdict"], "unmeasured:created_at unreadable");
}

}  // namespace
}  // namespace jiv::backlog::freshness
