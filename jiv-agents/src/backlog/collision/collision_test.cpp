// Collision sets: path normalisation, shared roots and the transitive grouping.
#include "backlog/collision/collision.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace jiv::backlog::collision {
namespace {

using Groups = std::vector<std::set<std::string>>;

// The backslash and blank cases hold because only "/" splits pieces and trimming is left to the
// callers. In "a/../../b" the first ".." drops "a", the second finds nothing left to drop, and "b"
// remains.
TEST(NormalizeRel, FoldsSegmentsLexicallyAndTouchesNothingElse) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"./src//a.rs", "src/a.rs"}, {"/abs/x", "abs/x"}, {"../a", "a"},         {"a/../../b", "b"},
      {".", ""},                   {"..", ""},          {"src\\a.rs", "src\\a.rs"}, {" a.rs", " a.rs"},
      {"A/./B/", "A/B"},           {"", ""},            {".hidden/..x/a", ".hidden/..x/a"},
      {"a/.", "a"},                {"a/..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rel(c.in), c.out) << c.in;
}

// List order decides, not length: "docs/api/x.md" gives "docs" when "docs/" stands first and
// "docs/api" when that root does. "docsx/a.md" fails since the byte after the root must be "/",
// and "." normalises to an empty path, which matches no root.
TEST(MatchSharedRoot, TheFirstRootThatFitsTrimmed) {
  const std::vector<std::string> docs{"docs/"};
  const struct {
    std::string entry;
    std::vector<std::string> roots;
    std::optional<std::string> want;
  } cases[] = {
      {"docs", docs, "docs"},
      {"docs/a/b.md", docs, "docs"},
      {" `./docs/x.md` ", docs, "docs"},
      {"docsx/a.md", docs, std::nullopt},
      {"docs/api/x.md", {"docs/", "docs/api/"}, "docs"},
      {"docs/api/x.md", {"docs/api//", "docs/"}, "docs/api"},
      {".", docs, std::nullopt},
      {"docs/a.md", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_shared_root(c.entry, c.roots), c.want) << c.entry;
}

TEST(Partition, GroupsTransitivelyBySameFileOrSharedRoot) {
  const struct {
    const char* name;
    std::vector<PartitionItem> items;
    std::vector<std::string> roots;
    // Compared as a vector, so each case lists its groups in sorted order; "B" comes before "a"
    // byte-wise.
    Groups groups;
    // An item without a path still forms a group of its own, so "dots" and "none" are expected in
    // both fields.
    std::set<std::string> without;
  } cases[] = {
      {"a shared root links", {{"a", {"docs/a.md"}}, {"b", {"docs/b.md"}}}, {"docs/"}, {{"a", "b"}}, {}},
      {"no roots, no link", {{"a", {"docs/a.md"}}, {"b", {"docs/b.md"}}}, {}, {{"a"}, {"b"}}, {}},
      {"transitive", {{"A", {"x"}}, {"B", {"x", "y"}}, {"C", {"y"}}}, {}, {{"A", "B", "C"}}, {}},
      {"spellings of one path",
       {{"p", {"src/a.rs"}}, {"q", {"./src/a.rs"}}, {"r", {"`src/a.rs`"}}, {"s", {"src/b.rs"}}},
       {},
       {{"p", "q", "r"}, {"s"}},
       {}},
      {"no paths", {{"dots", {".", "/", ""}}, {"none", {}}, {"x", {"f"}}}, {}, {{"dots"}, {"none"}, {"x"}},
       {"dots", "none"}},
      {"one name twice is one member", {{"n", {"a"}}, {"m", {"b"}}, {"n", {"b"}}}, {}, {{"m", "n"}}, {}},
      {"byte order of groups", {{"a", {"1"}}, {"B", {"2"}}}, {}, {{"B"}, {"a"}}, {}},
      {"nothing", {}, {"docs/"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = partition(c.items, c.roots);
    EXPECT_EQ(got.groups, c.groups) << c.name;
    EXPECT_EQ(got.without_paths, c.without) << c.name;
    // The set indices split the items as the groups of names do.
    const auto sets = set_of_items(c.items, c.roots);
    // A wrong size must end the test here, as the loops below index `sets` by item.
    ASSERT_EQ(sets.size(), c.items.size()) << c.name;
    for (std::size_t i = 0; i < c.items.size(); ++i)
      for (std::size_t j = 0; j < c.items.size(); ++j) {
        const bool together = std::any_of(c.groups.begin(), c.groups.end(), [&](const auto& g) {
          return g.count(c.items[i].name) && g.count(c.items[j].name);
        });
        // Only equality of indices is checked, as their values carry no meaning. Both items named
        // "n" must agree, though one lists "a" and the other "b".
        EXPECT_EQ(sets[i] == sets[j], together) << c.name << ": " << c.items[i].name << ", " << c.items[j].name;
      }
  }
}

// From "a" the walk points "a" at its grandparent "c" and moves there, then reaches "d"; "b" is
// stepped over and keeps its parent.
TEST(PartitionFind, HalvesThePathItWalks) {
  std::map<std::string, std::string> parent{{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "d"}};
  EXPECT_EQ(find(parent, "a"), "d");
  EXPECT_EQ(parent["a"], "c");
  EXPECT_EQ(parent["c"], "d");
}

}  // namespace
}  // namespace jiv::backlog::collision
