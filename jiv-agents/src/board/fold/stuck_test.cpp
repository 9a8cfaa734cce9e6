// What the org fold calls stuck, the line that sums it up, and the epic and
// idea loads against the caps beside the graph.
#include "board/fold/stuck.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::org_fold {
namespace {

namespace t = jiv::testing;
using json_text::Json;

// The least a fold needs for stuck_report to look at its nodes: the status `ok` and a node array.
Json folded(const char* nodes) {
  Json f = Json::object();
  f["status"] = "ok";
  f["nodes"] = Json::parse(nodes);
  return f;
}

// A null reason leaves the key out altogether, which makes stuck_report fall back on its own
// sentence.
Json unresolved(Json reason) {
  Json f = Json::object();
  f["status"] = "unresolved";
  if (!reason.is_null()) f["reason"] = std::move(reason);
  return f;
}

// The lists a node lands in, as "unclaimed,blocked,unproven_claim,in_review" names.
std::string lists_of(const Json& report) {
  std::string out;
  // The names follow this fixed order and not the order in which classify fills the lists, so a
  // node that is blocked and corrupted reads `blocked,unproven_claim`.
  for (const char* key : {"unclaimed", "blocked", "unproven_claim", "in_review"})
    if (!report[key].empty()) out += (out.empty() ? "" : ",") + std::string(key);
  return out;
}

// The pairs around each limit matter most: 1.1 hours is stuck and 1.0 is not, and a live claim
// excuses work in progress but not a review. A review needs a PR as well as age, and a status such
// as `design` is in no list however old the node is.
TEST(Stuck, ClassifiesEachOpenNodeByItsClaimAgeAndStatus) {
  const struct {
    const char* name;
    const char* node;
    const char* lists;
  } cases[] = {
      {"ready, no record, over an hour", R"({"status":"ready","claim_state":"no-record","age_hours":1.1})",
       "unclaimed"},
      {"ready at exactly an hour", R"({"status":"ready","claim_state":"no-record","age_hours":1.0})", ""},
      {"ready with no age", R"({"status":"ready","claim_state":"no-record","age_hours":null})", ""},
      {"ready with a stale claim is free", R"({"status":"ready","claim_state":"stale","age_hours":3})", "unclaimed"},
      {"ready without any claim text is free", R"({"status":"ready","claim_state":7,"age_hours":3})", "unclaimed"},
      {"in progress and live", R"({"status":"in_progress","claim_state":"live","age_hours":30})", ""},
      {"in progress and suspect is held", R"({"status":"in_progress","claim_state":"suspect","age_hours":30})", ""},
      {"in progress unheld", R"({"status":"in_progress","claim_state":"no-record","age_hours":2})", "unclaimed"},
      {"blocked and corrupted", R"({"status":"blocked","claim_state":"corrupted","age_hours":0.1})",
       "blocked,unproven_claim"},
      {"blocked and live, young", R"({"status":"blocked","claim_state":"live","age_hours":0})", "blocked"},
      {"ready and unreadable", R"({"status":"ready","claim_state":"unreadable","age_hours":9})", "unproven_claim"},
      {"in review with a PR, live", R"({"status":"in_review","claim_state":"live","age_hours":2,"pr_number":4})",
       "in_review"},
      {"in review without a PR", R"({"status":"in_review","claim_state":"live","age_hours":2,"pr_number":null})", ""},
      {"in review, PR, unproven",
       R"({"status":"in_review","claim_state":"unreadable","age_hours":2,"pr_number":4})", "unproven_claim"},
      {"in review, PR, young", R"({"status":"in_review","claim_state":"no-record","age_hours":0.5,"pr_number":4})",
       ""},
      {"design, old and free", R"({"status":"design","claim_state":"no-record","age_hours":90})", ""},
  };
  for (const auto& c : cases) {
    Json node = Json::parse(c.node);
    // Nodes without a text id are skipped by stuck_report, so every case needs one before its
    // lists mean anything.
    node["id"] = "n1";
    Json nodes = Json::array({node});
    const Json f = folded(nodes.dump().c_str());
    EXPECT_EQ(lists_of(stuck_report({&f})), c.lists) << c.name;
  }
}

TEST(Stuck, TheOrganisationClassifiesANodeOnceAndEachReasonOnce) {
  // The second r would be skipped even if it were stuck, because its id has been seen, and the
  // numeric id 5 is no usable id at all.
  const Json a = folded(
      R"([{"id":"x","status":"blocked","claim_state":"no-record","blocked_by":["y"]},)"
      R"({"id":"r","status":"ready","claim_state":"no-record","age_hours":2},{"id":"r","status":"ready"},{"id":5}])");
  // The second team lists x under another status: the first fold to list it decides.
  const Json b =
      folded(R"([{"id":"x","status":"ready","claim_state":"no-record","age_hours":5},{"id":"q","status":"blocked"}])");
  const Json gone = unresolved("no epic");
  const Json again = unresolved("no epic");
  const Json silent = unresolved(nullptr);
  // The order of the folds is part of the test: a comes before b, so x stays blocked. The repeated
  // `no epic` adds nothing, and the fold without a reason gives the fallback text.
  const Json report = stuck_report({&a, &gone, &b, &again, &silent});
  EXPECT_EQ(report.dump(),
            R"({"unclaimed":["r"],"blocked":[{"id":"x","blocked_by":["y"]},{"id":"q","blocked_by":null}],)"
            R"("unproven_claim":[],"in_review":[],"blind":["no epic","a team's scope fold did not run"],)"
            R"("threshold_minutes":60})");
  // Two nodes are blocked but one blocker is named, since q has a null `blocked_by`, which still
  // counts q and adds no name.
  EXPECT_EQ(stuck_line(report),
            "1 ready over 60m with no worker (r), 2 blocked (on y), could not answer: no epic, "
            "could not answer: a team's scope fold did not run");
}

TEST(Stuck, TheLineNamesEachListAndNothingWhenNothingIsStuck) {
  // With no folds, the report has all its lists empty, and the line is empty too, with no text
  // such as a zero count.
  EXPECT_EQ(stuck_line(stuck_report({})), "");
  // Each report holds only the keys its case needs, and the rest read as empty. Of seven ids five
  // are named and the others become `+2 more`. The blockers y, x, y and 3 come down to `x, y`, and
  // a `blocked_by` that is plain text names nothing.
  const struct {
    const char* name;
    const char* report;
    const char* line;
  } cases[] = {
      {"seven unclaimed", R"({"unclaimed":["a","b","c","d","e","f","g"]})",
       "7 ready over 60m with no worker (a, b, c, d, e, +2 more)"},
      {"blockers once each in byte order",
       R"({"blocked":[{"id":"p","blocked_by":["y","x"]},{"id":"q","blocked_by":["y",3]}]})",
       "2 blocked (on x, y)"},
      {"no blocker named", R"({"blocked":[{"id":"p","blocked_by":null},{"id":"q","blocked_by":"x"}]})",
       "2 blocked (on nothing named)"},
      {"every part in order",
       R"({"blind":["b1"],"in_review":["v"],"unproven_claim":["u","w"],"blocked":[{"id":"p","blocked_by":[]}],"unclaimed":["r"]})",
       "1 ready over 60m with no worker (r), 1 blocked (on nothing named), 2 with an unproven claim (u, w), "
       "1 in review over 60m (v), could not answer: b1"},
  };
  for (const auto& c : cases) EXPECT_EQ(stuck_line(Json::parse(c.report)), c.line) << c.name;
}

TEST(Stuck, TheAncestorClimbAddsEachParentOnceAndStops) {
  // The id c has two rows: the later one is followed in the climb, but both must be kept. `other`
  // has no link to c and has to drop out.
  std::vector<Json> rows;
  for (const char* r : {R"({"id":"c","parent":"b"})", R"({"id":"b","parent":"a"})", R"({"id":"a","parent":"c"})",
                        R"({"id":"z","parent":""})", R"({"id":"other"})", R"({"id":"c","parent":"b","last":true})"})
    rows.push_back(Json::parse(r));
  std::vector<std::string> kept;
  for (const auto& r : with_epic_load(rows, {"c"})) kept.push_back(r.dump());
  // The cycle c -> b -> a -> c ends, and every row of a kept id stays in row order.
  EXPECT_EQ(kept, (std::vector<std::string>{R"({"id":"c","parent":"b"})", R"({"id":"b","parent":"a"})",
                                            R"({"id":"a","parent":"c"})", R"({"id":"c","parent":"b","last":true})"}));
  // An empty parent is treated as no parent, so z brings only its own row.
  EXPECT_EQ(with_epic_load(rows, {"z"}).size(), 1u);

  // A chain of 70: the climb from its foot stops after 64 parents.
  std::vector<Json> chain;
  // n0 points to n1 and so on up to n69, which has no parent. Starting at n0, the climb adds n1 to
  // n64, so 65 rows remain and n65 to n69 are cut off by the limit and not by the end of the
  // chain.
  for (int i = 0; i < 70; ++i) {
    Json r = {{"id", "n" + std::to_string(i)}};
    if (i + 1 < 70) r["parent"] = "n" + std::to_string(i + 1);
    chain.push_back(r);
  }
  const auto climbed = with_epic_load(chain, {"n0"});
  ASSERT_EQ(climbed.size(), 65u);
  EXPECT_EQ(climbed.back()["id"], "n64");
}

TEST(Stuck, TheCapsComeFromTheBacklogTableBesideTheGraph) {
  // Zero turns either cap off, but a negative or non-integer idea cap falls back to the default of
  // 25. The epic cap has no default, so a value that is not an integer leaves it off. The source
  // tells a chosen cap from a default one.
  const struct {
    const char* name;
    const char* config;
    const char* shown;
  } cases[] = {
      {"nothing set", "", "epic - idea 25 default"},
      {"an epic cap and an idea cap", "[backlog]\nepic_max_open_children = 3\nmax_open_ideas = 7\n",
       "epic 3 idea 7 config"},
      {"ideas off, epic zero", "[backlog]\nepic_max_open_children = 0\nmax_open_ideas = 0\n", "epic - idea - off"},
      {"a negative idea cap", "[backlog]\nmax_open_ideas = -4\n", "epic - idea 25 default"},
      {"not integers", "[backlog]\nepic_max_open_children = \"3\"\nmax_open_ideas = 2.5\n",
       "epic - idea 25 default"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one configuration from reaching the next. Only
    // config.toml is written, since the caps need the graph's path and not the graph itself.
    const auto dir = t::tree() / ("g" + std::to_string(n++));
    t::write_file(dir / "config.toml", c.config);
    const Caps caps = caps_beside(dir / "graph.json");
    const std::string shown = "epic " + (caps.epic ? std::to_string(*caps.epic) : "-") + " idea " +
                              (caps.idea ? std::to_string(*caps.idea) : "-") + " " + caps.idea_source;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST(Stuck, AFoldedTeamGetsItsEpicAndIdeaLoads) {
  // c1 and i1 are e1's open children, giving 2; c2 is done and does not count. i1 is charged to
  // its epic, and i2 belongs to beta, outside the scope, so it must not show up among the ideas.
  std::vector<Json> rows;
  for (const char* r : {R"({"id":"e1","type":"epic","project":"alpha","status":"ready"})",
                        R"({"id":"c1","parent":"e1","project":"alpha","status":"ready"})",
                        R"({"id":"c2","parent":"e1","project":"alpha","status":"done"})",
                        R"({"id":"i1","parent":"e1","project":"alpha","status":"idea"})",
                        R"({"id":"i2","project":"beta","status":"idea"})"})
    rows.push_back(Json::parse(r));
  const Result<std::map<std::string, std::string>, std::string> projects = std::map<std::string, std::string>{};

  Json f = Json::object();
  // The key set beforehand shows that add_caps adds to a fold and leaves what is already there.
  f["stuck"] = Json::object();
  // Both caps equal the loads, 2 open children and 1 open idea, so this fixes that reaching a cap
  // is already full.
  add_caps(f, "alpha", 1, rows, projects, Caps{2, 1, "config"});
  EXPECT_EQ(f.dump(),
            R"({"stuck":{},"epics":[{"id":"e1","open_children":2,"full":true}],"epic_cap":2,)"
            R"("idea_cap":{"cap":1,"source":"config"},"ideas":[{"scope":"epic:e1","open_ideas":1,"full":true}]})");

  // The caps off: no cap shown, nothing full.
  Json off = Json::object();
  add_caps(off, "alpha", 1, rows, projects, Caps{std::nullopt, std::nullopt, "off"});
  EXPECT_EQ(off["epic_cap"], nullptr);
  EXPECT_EQ(off["idea_cap"].dump(), R"({"cap":null,"source":"off"})");
  EXPECT_EQ(off["ideas"][0]["full"], false);
  EXPECT_EQ(off["epics"][0]["full"], false);

  // A scope that does not compile adds nothing.
  Json bad = Json::object();
  // A scope of nothing but a separator and blanks names no team, so compiling it fails and the
  // fold must come back untouched.
  add_caps(bad, " , ", 1, rows, projects, Caps{2, 1, "config"});
  EXPECT_EQ(bad.dump(), "{}");
}

}  // namespace
}  // namespace jiv::org_fold
