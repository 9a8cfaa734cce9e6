// The Copeland count and its tie-breaks.
#include "backlog/triage/copeland.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage {
namespace {

Json V(const char* w, const char* l) { return {{"winner", w}, {"loser", l}}; }

std::string order_of(const std::vector<Json>& recs) {
  std::string s;
  for (const Json& r : recs)
    s += r["id"].get<std::string>() + ":" + std::to_string(r["wins"].get<int64_t>()) + "/" +
         std::to_string(r["losses"].get<int64_t>()) + "/" + std::to_string(r["net"].get<int64_t>()) + " ";
  return s;
}

TEST(Copeland, ScoresAndTieBreaks) {
  const TieBreaks ties = {{"A", {3, ""}}, {"B", {0, ""}}, {"C", {0, "2026-01-02"}}, {"D", {0, "2026-01-01"}}};
  struct Case {
    std::vector<std::string> ids;
    std::vector<Json> verdicts;
    std::optional<TieBreaks> ties;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // The example: the order holds whatever the table says.
           {{"A", "B", "C"}, {V("A", "B"), V("A", "C"), V("C", "B")}, ties, "A:2/0/2 C:1/1/0 B:0/2/-2 "},
           // Repeats count each time; repeated ids rank once.
           {{"A", "B", "A"}, {V("A", "B"), V("A", "B"), V("A", "B")}, std::nullopt, "A:3/0/3 B:0/3/-3 "},
           // Opposite verdicts cancel; then priority decides (B p0 before A p3).
           {{"A", "B"}, {V("A", "B"), V("B", "A")}, ties, "B:1/1/0 A:1/1/0 "},
           // Equal priority: the earlier created text, an empty one first.
           {{"C", "D", "B"}, {}, ties, "B:0/0/0 D:0/0/0 C:0/0/0 "},
           // Without a table, the id decides byte-wise.
           {{"N9", "N10"}, {}, std::nullopt, "N10:0/0/0 N9:0/0/0 "},
           // Self-verdicts, ids outside the set and malformed verdicts count for nothing.
           {{"A", "B"},
            {V("A", "A"), V("A", "Z"), Json("A>B"), Json::array({"A", "B"}), Json{{"winner", "A"}, {"loser", 5}},
             Json{{"winner", "B"}}},
            std::nullopt,
            "A:0/0/0 B:0/0/0 "},
           {{}, {V("A", "B")}, std::nullopt, ""},
       })
    EXPECT_EQ(order_of(copeland_rank(c.ids, c.verdicts, c.ties)), c.want);
  EXPECT_EQ(json_text::compact_dumps(copeland_rank({"A"}, {}, std::nullopt)[0]),
            R"({"id":"A","wins":0,"losses":0,"net":0})");
}

}  // namespace
}  // namespace jiv::backlog::triage
