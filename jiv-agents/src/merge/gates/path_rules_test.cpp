/*
 * Pins the path, ledger, origin and ordering rules with literal inputs, so no fixture or command
 * is needed. The cases sit at the edges where a looser rule would still look right, such as
 * blanks, letter case, duplicates and near-miss types.
 */
#include "merge/gates/path_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::merge_gates {
namespace {

using json_text::Json;
using Paths = std::vector<std::string>;

TEST(PrFileLines, TrimmedNonEmptyLinesInOrder) {
  EXPECT_EQ(pr_file_lines("src/a.cpp\r\n  docs/x.md  \n\n\t\nb\n"), (Paths{"src/a.cpp", "docs/x.md", "b"}));
  EXPECT_EQ(pr_file_lines(" \n\r\n\n"), Paths{});
  EXPECT_EQ(pr_file_lines(""), Paths{});
}

TEST(Overlap, SharedCodePathsDocumentationAside) {
  // "docs/" counts as documentation but "docs" does not, and ".md" must be the very end of the
  // path. "./" becomes empty once its prefix is gone, and an empty path is not documentation.
  for (auto [path, doc] : std::vector<std::pair<const char*, bool>>{
           {"README.md", true},
           {"./notes/plan.md", true},
           {" docs/guide.txt", true},
           {"docs/", true},
           {"docs", false},
           {"src/x.md.bak", false},
           {"src/docs/x.txt", false},
           {"", false},
           {"./", false},
       })
    EXPECT_EQ(is_doc_path(path), doc) << path;

  // src/a.rs appears twice on the left but once in the result, and the shared README.md is left
  // out.
  EXPECT_EQ(overlaps({"src/b.rs", "src/a.rs", "README.md", "x", "src/a.rs"}, {"src/a.rs", "README.md", "src/b.rs", "y"}),
            (Paths{"src/a.rs", "src/b.rs"}));
  EXPECT_EQ(overlaps({"README.md", "docs/a.txt"}, {"docs/a.txt", "README.md"}), Paths{});
  EXPECT_EQ(overlaps({" src/a.rs"}, {"src/a.rs"}), Paths{}) << "untrimmed texts are compared";
  // Byte order puts capitals first: B, Z, then a.
  EXPECT_EQ(overlaps({"B", "a", "Z"}, {"a", "Z", "B"}), (Paths{"B", "Z", "a"}));
}

TEST(LedgerEntries, OnlyTheIntegerNumberOfThePr) {
  std::vector<Json> entries;
  for (const char* t : {R"({"pr_number":12,"n":1})", R"({"pr_number":"12","n":2})", R"({"pr_number":-12,"n":3})",
                        R"({"n":4})", R"({"pr_number":12.0,"n":5})", R"({"pr_number":13,"n":6})",
                        R"({"pr_number":12,"n":7})", R"([12])"})
    entries.push_back(*json_text::parse(t));
  // Only entries 1 and 7 remain: the string "12", -12, the floating-point 12.0, a missing number,
  // 13 and a bare array all drop out.
  auto mine = ledger_entries_of_pr(entries, 12);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["n"], 1);
  EXPECT_EQ(mine[1]["n"], 7);
  EXPECT_TRUE(ledger_entries_of_pr(entries, 99).empty());
}

TEST(OriginSegments, CutAtSlashesAndColons) {
  struct Case {
    const char* url;
    Paths segments;
  };
  // The user part stays in its segment ("git@host"), a port becomes its own segment, and the empty
  // pieces around "//" vanish.
  for (const auto& c : std::vector<Case>{
           {"git@github.com:acme/tools.git", {"git@github.com", "acme", "tools"}},
           {" https://github.com/acme/tools.git/ ", {"https", "github.com", "acme", "tools"}},
           {"https://github.com/acme/tools//", {"https", "github.com", "acme", "tools"}},
           {"ssh://git@host:22/acme/tools", {"ssh", "git@host", "22", "acme", "tools"}},
           {"tools.git", {"tools"}},
           {"", {}},
       }) {
    EXPECT_EQ(origin_segments(c.url), c.segments) << c.url;
  }
}

// The directory plays no part, so /t/A comes before the files in /s. A name that is a prefix of
// another comes first: a.png before a.png.2.
TEST(ShotOrder, ByteOrderOfNamesAPrefixFirst) {
  EXPECT_EQ(in_shot_order({"/s/b.png", "/s/a.png.2", "/s/B.png", "/s/a.png", "/t/A"}),
            (std::vector<std::filesystem::path>{"/t/A", "/s/B.png", "/s/a.png", "/s/a.png.2", "/s/b.png"}));
}

}  // namespace
}  // namespace jiv::merge_gates
