// The agreement fold: the key of each kind of change, and agreement by value.
#include "backlog/triage/consistency.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage {
namespace {

TEST(ConsistencyFold, KeysAndAgreement) {
  // The first run mixes in elements that must yield no key: an empty id, a bare string, a deferral
  // without an id, an empty group and `ids` that is not a list.
  const std::vector<Json> runs = {
      Json::parse(R"({"priority_changes":[{"id":"a","to":"p1"},{"id":"b","to":"p1"},{"id":"b","to":"p2"},
                       {"id":"c","to":"p1"},{"id":"d"},{"id":""},"x",{"id":"e","to":1}],
                      "dependencies":[{"from":"a","to":"b"},{},"x"],
                      "defer":[{"id":"a"},{"reason":"no id"}],
                      "duplicates":[{"ids":["b","a"]},{"ids":[]},{"ids":"a"}]})"),
      Json::parse(R"({"priority_changes":[{"id":"a","to":"p1"},{"id":"b","to":"p2"},{"id":"c","to":"P1"},
                       {"id":"d"},{"id":"e","to":1.0}],
                      "dependencies":[{"from":"a","to":"b"},{"from":"a","to":"b"}],
                      "defer":[{"id":"a"},{"id":"b"}],
                      "duplicates":[{"ids":["a","b"]}]})")};
  EXPECT_EQ(priority_map(runs[0])["b"], "p2") << "a later element wins";
  // Of the five priority ids, a, b and d agree, d because both runs lack `to`. The id c fails on
  // letter case, and e on 1 against 1.0. The empty dependency object of the first run gives the
  // lone "->", while the edge repeated in the second run counts once.
  EXPECT_EQ(json_text::compact_dumps(fold_consistency(runs)),
            R"({"priority":{"agree":3,"total":5,"disagreeing":["c","e"]},)"
            R"("dependencies":{"agree":1,"total":2,"disagreeing":["->"]},)"
            R"("defer":{"agree":1,"total":2,"disagreeing":["\"b\""]},)"
            R"("duplicates":{"agree":1,"total":1,"disagreeing":[]}})");
  // One run agrees with itself; a proposal without lists has no keys.
  EXPECT_EQ(json_text::compact_dumps(fold_consistency({Json::parse(R"({"priority_changes":5})")})),
            R"({"priority":{"agree":0,"total":0,"disagreeing":[]},"dependencies":{"agree":0,"total":0,"disagreeing":[]},)"
            R"("defer":{"agree":0,"total":0,"disagreeing":[]},"duplicates":{"agree":0,"total":0,"disagreeing":[]}})");
  EXPECT_EQ(presence_map(runs[0], "dependencies").count("\"a\"->\"b\""), 1u);
  // The first run lists this pair as b, a, so the shared key shows that groups are sorted.
  EXPECT_EQ(presence_map(runs[1], "duplicates").count("\"a\",\"b\""), 1u);
}

}  // namespace
}  // namespace jiv::backlog::triage
