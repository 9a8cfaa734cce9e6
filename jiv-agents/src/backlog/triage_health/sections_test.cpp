// The orphan fold: candidates, the walk up through parents to an epic, and the rate.
#include "backlog/triage_health/sections.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage_health {
namespace {

using Json = json_text::Json;

triage::Entries rows(const char* text) {
  triage::Entries out;
  for (const Json& r : Json::parse(text)) out.push_back(r);
  return out;
}

TEST(OrphanFold, CandidatesWalksAndRate) {
  struct Case {
    const char* why;
    const char* entries;
    const char* nodes;
    double rate;
  };
  for (const Case& c : std::vector<Case>{
           {"under an epic, directly or through a feature",
            R"([{"id":"e","type":"epic","status":"done"},{"id":"f","type":"feature","parent":"e"},
                {"id":"t","type":"task","parent":"f"}])",
            "[]", 0.0},
           {"no parent, an unknown parent, and a cycle",
            R"([{"id":"a","type":"feature"},{"id":"b","type":"task","parent":"zz"},
                {"id":"c","type":"feature","parent":"d"},{"id":"d","type":"feature","parent":"c"}])",
            R"(["a","b","c","d"])", 1.0},
           {"one of three", R"([{"id":"a","type":"feature"},{"id":"e","type":"epic"},
                {"id":"b","type":"task","parent":"e"},{"id":"c","type":"task","parent":"e","orphan_ok":false}])",
            R"(["a"])", 0.3333},
           {"two of three", R"([{"id":"a","type":"feature"},{"id":"b","type":"task"},{"id":"e","type":"epic"},
                {"id":"c","type":"task","parent":"e","status":7}])",
            R"(["a","b"])", 0.6667},
           {"not candidates",
            R"([{"id":"a","type":"feature","orphan_ok":true},{"id":"b","type":"feature","status":"done"},
                {"id":"c","type":"epic"},{"id":"d","type":"bug"},{"id":"g","type":"task","orphan_ok":"yes"},
                {"id":"h","type":"task","status":"superseded"}])",
            "[]", 0.0},
           {"a candidate without a text id counts only below the line",
            R"([{"type":"feature"},{"id":5,"type":"task"},{"id":"a","type":"feature"},{"id":"e","type":"epic"},
                {"id":"b","type":"task","parent":"e"}])",
            R"(["a"])", 0.25},
           {"an id leads to its first scoped entry",
            R"([{"id":"x","type":"feature","status":"done"},{"id":"x","type":"feature"}])", "[]", 0.0},
       }) {
    const triage::Entries all = rows(c.entries);
    Orphans o = orphan_fold(all, id_map(all));
    EXPECT_EQ(o.nodes.dump(), c.nodes) << c.why;
    EXPECT_DOUBLE_EQ(o.rate, c.rate) << c.why;
  }
}

TEST(OrphanFold, TheWalkCrossesTheScope) {
  const triage::Entries all = rows(R"([{"id":"e","type":"epic","project":"other"},
      {"id":"f","type":"feature","parent":"e","project":"app"},{"id":"g","type":"feature","parent":"h"}])");
  const triage::Entries scoped = {all[1], all[2]};
  Orphans o = orphan_fold(scoped, id_map(all));
  EXPECT_EQ(o.nodes.dump(), R"(["g"])");
  EXPECT_DOUBLE_EQ(o.rate, 0.5);
  // Later entries win in the id map.
  const triage::Entries twice = rows(R"([{"id":"a","n":1},{"id":"a","n":2},{"id":3}])");
  const IdMap m = id_map(twice);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ((*m.at("a"))["n"], 2);
}

}  // namespace
}  // namespace jiv::backlog::triage_health
