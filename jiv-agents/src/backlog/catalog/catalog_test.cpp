/*
 * Checks the catalog's two lookups, first on chosen words and then on the whole table. The walk
 * over the table shows that the lookups undo each other, and the last test pins the renamed words
 * and the group order. The expected values are written out by hand, so a change to the table has
 * to be repeated here.
 */
#include "backlog/catalog/catalog.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::backlog::commands {
namespace {

using Pair = std::optional<std::pair<std::string_view, std::string_view>>;

// Covers the ways a lookup can come back empty: an unknown group, an unknown action, an empty word
// on either side, and a capital letter, since matching is exact.
TEST(Catalog, ResolveCases) {
  struct Case {
    std::string_view group, action;
    std::optional<std::string_view> legacy;
  };
  for (const Case& c : std::vector<Case>{
           {"board", "open", "view"},
           {"board", "view", std::nullopt},  // a legacy word, not an action of board
           {"update", "priority", "reprioritize"},
           {"get", "node", "get"},
           {"add", "node", "add"},
           {"update", "node", "update"},
           {"add", "scoped", "new"},
           {"add", "plan", "intake"},
           {"triage", "run", "triage"},
           {"note", "state", "note"},
           {"move", "done", "done"},
           {"admin", "decide-reindex", "decide-reindex"},
           {"", "node", std::nullopt},
           {"get", "", std::nullopt},
           {"Board", "open", std::nullopt},
           {"board", "Open", std::nullopt},
           {"nope", "open", std::nullopt},
           {"list", "next", "next"},
       })
    EXPECT_EQ(resolve(c.group, c.action), c.legacy) << c.group << " " << c.action;
}

// `list`, `admin`, `move` and `link` are group words that no row carries as a legacy word, so they
// give nothing, while `note` is both and gives its `state` action.
TEST(Catalog, FromLegacyCases) {
  struct Case {
    std::string_view verb;
    Pair pair;
  };
  for (const Case& c : std::vector<Case>{
           {"reprioritize", std::pair{"update", "priority"}},
           {"done", std::pair{"move", "done"}},
           {"Done", std::nullopt},
           {"done ", std::nullopt},
           {"list", std::nullopt},
           {"admin", std::nullopt},
           {"move", std::nullopt},
           {"link", std::nullopt},
           {"", std::nullopt},
           {"notes", std::nullopt},
           {"view", std::pair{"board", "open"}},
           {"note", std::pair{"note", "state"}},
       }) {
    EXPECT_EQ(from_legacy(c.verb), c.pair) << c.verb;
    // The free function only passes the call on, and checking both keeps the two entry points
    // equal.
    EXPECT_EQ(Group::action_for_legacy(c.verb), c.pair) << c.verb;
  }
}

// Goes from each row's legacy word to its pair and back again, which fails if either lookup stops
// at a different row.
TEST(Catalog, EveryLegacyWordRoundTripsAndIsUnique) {
  std::set<std::string_view> seen;
  std::size_t actions = 0;
  for (const Group& g : groups())
    for (const Action& a : g.actions) {
      ++actions;
      // `insert` reports false in `second` when the word is already in the set, so a repeated
      // legacy word is named in the failure.
      EXPECT_TRUE(seen.insert(a.legacy).second) << a.legacy;
      Pair back = from_legacy(a.legacy);
      // An ASSERT rather than an EXPECT, because the next lines dereference `back`.
      ASSERT_TRUE(back) << a.legacy;
      EXPECT_EQ(*back, std::pair(g.name, a.name));
      EXPECT_EQ(resolve(back->first, back->second), a.legacy);
      // The result is the table's own string, not a copy.
      EXPECT_EQ(resolve(back->first, back->second)->data(), a.legacy.data());
    }
  // With 76 rows visited and 76 distinct words collected, no legacy word can stand twice.
  EXPECT_EQ(groups().size(), 11u);
  EXPECT_EQ(actions, 76u);
  EXPECT_EQ(seen.size(), 76u);
}

// Collects the rows whose two words differ; rows such as `done` for `done` are left out.
TEST(Catalog, RenamedWordsAndGroupOrder) {
  std::vector<std::pair<std::string_view, std::pair<std::string_view, std::string_view>>> renamed;
  for (const Group& g : groups())
    for (const Action& a : g.actions)
      if (a.legacy != a.name) renamed.push_back({a.legacy, {g.name, a.name}});
  using P = std::pair<std::string_view, std::string_view>;
  // Vectors compare in order, so the expected rows must follow the table: groups in catalog order,
  // then actions as listed in each group.
  EXPECT_EQ(renamed, (std::vector<std::pair<std::string_view, P>>{{"add", {"add", "node"}},
                                                                  {"new", {"add", "scoped"}},
                                                                  {"intake", {"add", "plan"}},
                                                                  {"get", {"get", "node"}},
                                                                  {"find", {"find", "text"}},
                                                                  {"update", {"update", "node"}},
                                                                  {"reprioritize", {"update", "priority"}},
                                                                  {"note", {"note", "state"}},
                                                                  {"board", {"board", "summary"}},
                                                                  {"view", {"board", "open"}},
                                                                  {"triage", {"triage", "run"}}}));
  // Splits the group words by whether they are also legacy words. Seven are, so they can stand
  // alone as a cataloged verb; the other four mean something to the catalog only with an action
  // behind them.
  std::vector<std::string_view> names, legacy_groups, plain_groups;
  for (const Group& g : groups()) {
    names.push_back(g.name);
    (from_legacy(g.name) ? legacy_groups : plain_groups).push_back(g.name);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"add", "get", "find", "list", "update", "note", "move", "link",
                                                  "board", "triage", "admin"}));
  EXPECT_EQ(legacy_groups, (std::vector<std::string_view>{"add", "get", "find", "update", "note", "board", "triage"}));
  EXPECT_EQ(plain_groups, (std::vector<std::string_view>{"list", "move", "link", "admin"}));
  // A group word that is a legacy word names that group's default action, except
  // `note`, whose legacy word belongs to its `state` action.
  for (std::string_view g : legacy_groups) EXPECT_EQ(from_legacy(g)->first, g);
}

}  // namespace
}  // namespace jiv::backlog::commands
