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

namespace jiv::backlog::triage_health {
namespace {

TEST(LinkChecks, UnverifiedSupersessions) {
  const char* succ = R"({"id":"s","completed_at":"2026-01-02T00:00:00Z","pr_number":42})";
  struct Case {
    std::string entry, successor, want;
  };
  const std::string base = R"({"id":"p","superseded_by":"s","supersession":)";
  for (const Case& c : std::vector<Case>{
           {base + R"({"surfaces":["A","B","A"],"matched_surfaces":["B"]}})", succ,
            R"([{"predecessor":"p","successor":"s","evidence_pr":42,"uncovered_surfaces":["A","A"]}])"},
           {base + R"({"verified_at":null,"surfaces":["A"],"matched_surfaces":["A"]}})", succ,
            R"([{"predecessor":"p","successor":"s","evidence_pr":42,"uncovered_surfaces":[]}])"},
           {base + R"({"surfaces":{"A":1}}})", succ,
            R"([{"predecessor":"p","successor":"s","evidence_pr":42,"uncovered_surfaces":[]}])"},
           {base + R"({"verified_at":"2026-01-03T00:00:00Z"}})", succ, "[]"},
           {base + R"([]})", succ, "[]"},
           {base + R"({}, "completed_at":"x"})", succ, "[]"},
           {base + R"({}})", R"({"id":"s","completed_at":"2026-01-02","pr_number":"42"})", "[]"},
           {base + R"({}})", R"({"id":"s","completed_at":"","pr_number":42})", "[]"},
           {base + R"({}})", R"({"id":"s","completed_at":"x","pr_number":4.0})", "[]"},
           {base + R"({}})", R"({"id":"other","completed_at":"x","pr_number":4})", "[]"},
       }) {
    const triage::Entries all = {Json::parse(c.entry), Json::parse(c.successor)};
    EXPECT_EQ(supersession_unverified({all[0]}, id_map(all)).dump(), c.want) << c.entry << " / " << c.successor;
  }
}

TEST(LinkChecks, BlockedByHeld) {
  const triage::Entries all = {
      Json::parse(R"({"id":"d","status":"deferred"})"), Json::parse(R"({"id":"c","completed_at":"x"})"),
      Json::parse(R"({"id":"o","status":""})"), Json::parse(R"({"id":"n1","blocked_reason":"unknown-dep:gone"})"),
      Json::parse(R"({"id":"n2","blocked_reason":"blocked-by-deferred:d"})"),
      Json::parse(R"({"id":"n3","blocked_reason":"blocked-by-deferred:c"})"),
      Json::parse(R"({"id":"n4","blocked_reason":"unknown-dep:o"})"),
      Json::parse(R"({"id":"n5","blocked_reason":"unknown-dep:a:b"})"),
      Json::parse(R"({"id":"x1","blocked_reason":"unknown-dep:"})"),
      Json::parse(R"({"id":"x2","blocked_reason":"Unknown-dep:d"})"),
      Json::parse(R"({"id":"x3","blocked_reason":"other:d"})"), Json::parse(R"({"id":"x4","blocked_reason":"d"})"),
      Json::parse(R"({"blocked_reason":"unknown-dep: d"})")};
  EXPECT_EQ(blocked_by_held(all, id_map(all)).dump(),
            R"([{"node":"n1","blocker":"gone","blocker_status":"missing"},)"
            R"({"node":"n2","blocker":"d","blocker_status":"deferred"},)"
            R"({"node":"n3","blocker":"c","blocker_status":"done"},)"
            R"({"node":"n4","blocker":"o","blocker_status":"open"},)"
            R"({"node":"n5","blocker":"a:b","blocker_status":"missing"},)"
            R"({"node":null,"blocker":" d","blocker_status":"missing"}])");
}

TEST(LinkChecks, StrandedByFailedBlocker) {
  const triage::Entries scoped = {
      Json::parse(R"({"id":"z","title":"Z","deferred_at":"t","deferred_reason":"auto-failure: crashed"})"),
      Json::parse(R"({"id":"f","deferred_at":"t","deferred_reason":"auto-failure:"})"),
      Json::parse(R"({"id":"q","deferred_at":null,"deferred_reason":"auto-failure: x"})"),
      Json::parse(R"({"id":"lonely","deferred_at":"t","deferred_reason":"auto-failure: x"})"),
      Json::parse(R"({"id":"m","deferred_at":"t","deferred_reason":"Auto-failure: x"})"),
      Json::parse(R"({"id":"a","title":"A","status":"done","blocked_by":["z","f","f","q","m"]})"),
      Json::parse(R"({"id":"b","blocked_by":["f"]})")};
  const auto deps = stranded_dependents(scoped);
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps.at("f"), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(stranded_by_failed_blocker(scoped, id_map(scoped)).dump(),
            R"([{"blocker":"f","blocker_title":null,"deferred_reason":"auto-failure:","dependents":[)"
            R"({"id":"a","title":"A","status":"done"},{"id":"a","title":"A","status":"done"},)"
            R"({"id":"b","title":null,"status":null}]},)"
            R"({"blocker":"z","blocker_title":"Z","deferred_reason":"auto-failure: crashed","dependents":[)"
            R"({"id":"a","title":"A","status":"done"}]}])");
}

}  // namespace
}  // namespace jiv::backlog::triage_health
