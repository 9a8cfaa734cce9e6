// The query from key/value pairs and the card filter it drives.
#include <gtest/gtest.h>

#include "board/backlog_model/board.h"
#include "board/backlog_model/records.h"
#include "board/backlog_model/testing/fixtures.h"

namespace jiv::backlog_model {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using testing::inputs_of;

TEST(QueryPairs, DefaultsListsAndScalars) {
  auto q = Query::from_pairs({});
  ASSERT_TRUE(q);
  // No pairs must give the same query as a default-constructed one.
  EXPECT_EQ(*q, Query{});
  auto filled = Query::from_pairs(Pairs{{"type", "epic"},
                                        {"status", "ready"},
                                        {"status", "ready"},
                                        {"tag", ""},
                                        {"view", ""},
                                        {"lanes", ""},
                                        {"all", "TRUE"},
                                        {"q", "sort:title-desc x"},
                                        {"unknown", "kept out"}});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->kind, (std::vector<std::string>{"epic"}));
  // The repeated status pair is stored once.
  EXPECT_EQ(filled->status, (std::vector<std::string>{"ready"}));
  EXPECT_TRUE(filled->tag.empty());
  EXPECT_EQ(filled->view, View::kanban);
  EXPECT_EQ(filled->lanes, LanesBy::project);
  // Only an empty value, "true" or "1" switches this on, so "TRUE" leaves it off.
  EXPECT_FALSE(filled->all);
  // The sort is lifted out of the search text, with a leading minus for descending, while q keeps
  // the text as typed.
  EXPECT_EQ(filled->sort, "-title");
  EXPECT_EQ(filled->q, "sort:title-desc x");
  EXPECT_NE(to_text(*filled).find(R"("kind":["epic"])"), std::string::npos);
  // The second, empty q undoes both the text and the sort set by the first.
  auto cleared = Query::from_pairs(Pairs{{"q", "sort:title"}, {"q", ""}, {"all", ""}});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->q);
  EXPECT_FALSE(cleared->sort);
  EXPECT_TRUE(cleared->all);
  EXPECT_EQ(Query::from_pairs(Pairs{{"view", "list"}, {"lanes", "none"}, {"all", "1"}})->view, View::list);
}

TEST(QueryPairs, TheThreeRefusals) {
  // View names are case-sensitive, and the valid project pair before the bad one does not rescue
  // the result.
  auto view = Query::from_pairs(Pairs{{"project", "web"}, {"view", "List"}});
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "unknown view 'List'; use kanban or list");
  auto lanes = Query::from_pairs(Pairs{{"lanes", "team"}});
  ASSERT_FALSE(lanes);
  EXPECT_EQ(lanes.error(), "unknown lanes 'team'; use project, epic or none");
  auto grammar = Query::from_pairs(Pairs{{"status", "ready"}, {"q", "sort:nonsense"}});
  ASSERT_FALSE(grammar);
  // The wording belongs to the search language, so only its presence is checked.
  EXPECT_FALSE(grammar.error().empty());
}

TEST(KeepsQuery, StructuredFiltersThenSearch) {
  // A three-level chain: E is the parent of k, and k is the parent of g. Only k has a project and
  // tags.
  auto in = inputs_of({R"({"id":"E","title":"Epic"})", R"({"id":"k","parent":"E","project":"web","tags":["x"]})",
                       R"({"id":"g","parent":"k","title":"grandchild"})"});
  const auto refs = board_refs(in);
  const auto cards = all_cards(in, refs);
  // Joins the ids of the kept cards in card order, so one string shows both which cards passed and
  // their sequence.
  auto kept = [&](const Query& q, const search_query::Parsed* parsed = nullptr) {
    std::string out;
    for (const auto& c : cards)
      if (keeps_query(in, refs, c, refs.at(c.id), q, parsed)) out += c.id;
    return out;
  };
  Query epic;
  epic.epic = {"E"};
  // The epic filter keeps the epic itself and its direct child, but not the grandchild g.
  EXPECT_EQ(kept(epic), "Ek");
  Query project;
  project.project = {"web"};
  EXPECT_EQ(kept(project), "k") << "a card without a project is dropped";
  Query tag;
  tag.tag = {"x", "y"};
  // One matching value is enough: k has x but not y.
  EXPECT_EQ(kept(tag), "k");
  Query lead;
  lead.lead = {"ada"};
  // No card has a lead, so a lead filter keeps none.
  EXPECT_EQ(kept(lead), "");
  auto parsed = search_query::parse("grandchild", false, 0);
  ASSERT_TRUE(parsed);
  // An empty Query filters nothing, which leaves the search text alone to pick g by its title.
  EXPECT_EQ(kept(Query{}, &*parsed), "g");
  // A card without a row still reaches the filter, and fails early without its fields.
  Card orphan;
  // The null row passed below must not be read before the project filter has turned the card away.
  orphan.id = "zz";
  EXPECT_FALSE(keeps_query(in, refs, orphan, nullptr, project, &*parsed));
}

}  // namespace
}  // namespace jiv::backlog_model
