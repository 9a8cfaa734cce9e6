// The dependents advance after a close: which rows are dependents, the
// records made of them, the projection child, and each dependent converged
// in graph order or skipped with its reason.
#include "backlog/advance/dependents.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "backlog/advance/testing/world.h"
#include "backlog/advance_base/testing/seams.h"
#include "backlog/dispatch/testing/seams.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::advance_pass::dependents_test {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
namespace dt = advance_dispatch::testing;
using Json = nlohmann::ordered_json;
using SpawnAnswer = Result<advance_dispatch::Spawned, advance::SpawnFailure>;
using V = std::vector<std::string>;

// A graph, the journal, project "app" mapped to a root, the projection child
// logging its arguments, and each launch answered by the test.
struct World : advance_verb::testing::World {
  // The base class is built before this member, so the constructor has to spell the same path
  // again for the shell script. The two spellings must stay equal, or the tests would read a file
  // the child does not write.
  fs::path projected = t::tree() / "projected.txt";
  // The held-questions child answers an empty map; `plan-project` logs its words.
  World()
      : advance_verb::testing::World(true, true,
                                     "#!/bin/sh\nif [ \"$1\" = plan-project ]; then printf '%s\\n' \"$@\" >> '" +
                                         (t::tree() / "projected.txt").string() +
                                         "'; exit 3; fi\necho '{\"status\":\"ok\",\"answer\":{}}'\n") {}
  V launched;
  // Stands in for a real launch. It gives back the claim named in the request, records the node
  // and its directory joined by `@`, and answers with an id made by dropping the first three
  // characters: `ab-ready` becomes `sready`. An id shorter than three characters would make substr
  // throw.
  dt::SpawnScope spawn{[this](const advance_dispatch::SpawnRequest& req) -> SpawnAnswer {
    (void)claim_store::release(req.claim_key, req.claim_holder, std::nullopt, std::nullopt);
    launched.push_back(req.node_id + "@" + req.cwd);
    return advance_dispatch::Spawned{"s" + req.node_id.substr(3), Json::object()};
  }};

  // Queries with an empty type list and filters by type here, returning the `data` part of each
  // match in query order.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line)["data"]);
    return out;
  }
};

// The defaults make a row that qualifies once `blocked_by` names the closed node, so graph_rows
// can change one trait at a time.
Json row(const std::string& id, const Json& blocked_by, const std::string& status = "ready") {
  const std::string now = time_text::rfc3339_seconds(time_text::now());
  return Json{{"id", id},         {"title", "t " + id}, {"status", status},     {"project", "app"},
              {"blocked_by", blocked_by}, {"created_at", now}, {"touched_at", now}};
}

// The rows cover the branches of the dependents rule. With `ab-a` closed, four qualify: ab-ready,
// ab-persisted, ab-idea and ab-noproj. Their order here is the order the tests expect back, so
// moving a row changes the expectations.
std::vector<Json> graph_rows() {
  const Json by_a = Json::array({"ab-a"});
  Json closed = row("ab-a", Json::array(), "done");
  closed["completed_at"] = time_text::rfc3339_seconds(time_text::now());
  std::vector<Json> rows{closed};
  rows.push_back(row("ab-ready", by_a));
  // Its status alone would rule it out; persisted_status lets it in. The foreign project makes it
  // cross-project, and no workspace is mapped for it.
  Json persisted = row("ab-persisted", by_a, "blocked");
  persisted["persisted_status"] = "ready";
  persisted["project"] = "other";
  persisted["slug"] = "the-slug";
  persisted["model"] = "opus";
  rows.push_back(persisted);
  rows.push_back(row("ab-idea", Json::array({"ab-a"}), "idea"));
  // Ready and blocked by the closed node, so the pr_number without completed_at is what keeps it
  // out.
  Json in_review = row("ab-review", by_a);
  in_review["pr_number"] = 12;
  rows.push_back(in_review);
  rows.push_back(row("ab-parent", by_a));
  // Blocked by nothing itself, it turns `ab-parent` into a node with a child. It also comes after
  // that parent, so the test depends on parents being gathered before rows are filtered.
  Json child = row("ab-child", Json::array());
  child["parent"] = "ab-parent";
  rows.push_back(child);
  // The blocker is bare text instead of an array, so it is passed over even though it equals the
  // closed id.
  rows.push_back(row("ab-text", Json("ab-a")));
  // The row a selection guard turns away, on account of its contained_in.
  Json contained = row("ab-contained", by_a);
  contained["contained_in"] = "ab-elsewhere";
  rows.push_back(contained);
  // `ab-ax` begins with the closed id and 7 is not text; neither may count as a match.
  rows.push_back(row("ab-other", Json::array({"ab-ax", 7})));
  // Qualifies as a dependent but cannot be dispatched; the cwd is there to show that it does not
  // replace a project.
  Json noproj = row("ab-noproj", by_a);
  noproj.erase("project");
  noproj["cwd"] = "/somewhere";
  rows.push_back(noproj);
  return rows;
}

TEST(DirectDependents, TheRuleAndTheRecords) {
  World w;
  graph_test::seed_at(settings::graph_path(), graph_rows());
  auto deps = direct_dependents("ab-a", std::string("app"));
  ASSERT_TRUE(deps) << deps.error();
  V ids;
  for (const auto& d : *deps) ids.push_back(d["id"]);
  // In graph order: the persisted status speaks over the status, a pull request
  // in flight, a node with children and one a selection guard holds stay out,
  // a text `blocked_by` names nothing.
  EXPECT_EQ(ids, (V{"ab-ready", "ab-persisted", "ab-idea", "ab-noproj"}));
  ASSERT_EQ(deps->size(), 4u);
  // Comparing the whole dump pins the key order as well as the values, and shows absent fields
  // written as null.
  EXPECT_EQ((*deps)[1].dump(), R"({"id":"ab-persisted","project":"other","slug":"the-slug","cwd":null,"model":"opus",)"
                               R"("provider":null,"effort":null,"difficulty":null,"dispatch_verb":null,"cross_project":true})");
  // The seeded title is `t ab-ready`, with a space, so this is not the title fallback: the row has
  // a slug by the time it is read.
  EXPECT_EQ((*deps)[0]["slug"], "t-ab-ready");
  EXPECT_EQ((*deps)[0]["cross_project"], false);
  EXPECT_EQ((*deps)[3]["cross_project"], true) << "an absent project differs from app";
  // The graph is unchanged, so the fourth record's flag flips from true to false through the
  // project argument alone.
  auto none = direct_dependents("ab-a", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[3]["cross_project"], false) << "two absent projects are equal";
}

// ab-persisted has no mapped workspace and sits between two nodes that launch, which shows that a
// skip does not stop the walk.
TEST(AdvanceDependents, DispatchesInOrderSkipsWhatHasNoPlaceAndProjectsFirst) {
  World w;
  graph_test::seed_at(settings::graph_path(), graph_rows());
  auto results = advance_dependents("ab-a", std::string("app"), std::nullopt, w.journal, false, std::nullopt,
                                    std::nullopt, std::string("ac"));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].decision, "dispatched");
  EXPECT_EQ(results[1].reason, "unmapped-project");
  EXPECT_EQ(results[1].detail, "other");
  EXPECT_EQ(results[2].decision, "dispatched");
  EXPECT_EQ(results[3].reason, "no-project") << "a cwd does not make up for a missing project";
  EXPECT_EQ(w.launched, (V{"ab-ready@" + w.app.string(), "ab-idea@" + w.app.string()}));
  // The script prints each argument on its own line, so two lines mean two arguments: the verb and
  // one JSON array. It then exits 3, and the dispatches went on regardless. Nodes that end up
  // skipped are listed too, because projection comes before directories are resolved.
  EXPECT_EQ(t::read_file(w.projected), "plan-project\n[\"ab-ready\",\"ab-persisted\",\"ab-idea\",\"ab-noproj\"]\n");
  auto skipped = w.events("advance_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].dump(), R"({"reason":"unmapped-project","node_id":"ab-persisted","closed_node_id":"ab-a",)"
                               R"("rank":"env","detail":"other"})");
  auto dispatched = w.events("advance_dispatched");
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[0]["closed_node_id"], "ab-a");
}

// The quiet cases run first, while the journal holds no skip, so one check for no events covers
// both.
TEST(AdvanceDependents, StandsBackOrSkipsWhole) {
  World w;
  graph_test::seed_at(settings::graph_path(), graph_rows());
  {
    t::EnvScope off("JIV_AUTO_CONTINUE", "0");
    EXPECT_TRUE(advance_dependents("ab-a", std::string("app"), std::nullopt, w.journal, false, {}, {}, {}).empty());
  }
  {
    claims::AcquireOpts o;
    o.ttl_ms = 120000;
    o.identity = claims::Identity{};
    // The claim is filed under the parent process, which is not this test but is running alongside
    // it.
    o.pid = static_cast<std::int32_t>(::getppid());
    auto key = advance::walker_key();
    ASSERT_TRUE(key);
    ASSERT_TRUE(claims::acquire(*key, "walker:1", o).acquired());
    EXPECT_TRUE(advance_dependents("ab-a", std::string("app"), std::nullopt, w.journal, false, {}, {}, {}).empty());
    // Given back here, or the cases below would end at the walker check with an empty result.
    ASSERT_TRUE(claim_store::release(*key, "walker:1", std::nullopt, std::nullopt));
  }
  EXPECT_TRUE(w.events("advance_skipped").empty());
  EXPECT_FALSE(fs::exists(w.projected));

  // An absent project and an empty one must take the same branch.
  for (const std::optional<std::string>& project : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto r = advance_dependents("ab-a", project, std::nullopt, w.journal, false, {}, {}, {});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].reason, "closed-project-unknown");
    EXPECT_FALSE(r[0].node_id);
  }
  auto skipped = w.events("advance_skipped");
  ASSERT_FALSE(skipped.empty());
  // There is no node_id key, since the skip concerns the whole advance and not one dependent.
  EXPECT_EQ(skipped[0].dump(), R"({"reason":"closed-project-unknown","closed_node_id":"ab-a","rank":"env"})");
  EXPECT_TRUE(w.launched.empty());
  EXPECT_FALSE(fs::exists(w.projected)) << "nothing is projected before the dependents are known";
}

TEST(AdvanceDependents, AnUnreadableGraphIsOneSkip) {
  World w;
  // A state root that is a file: no store can be opened under it.
  const fs::path not_a_dir = t::tree() / "state-file";
  t::write_file(not_a_dir, "x");
  // The journal is passed by its own path, so the skip can be written and read back while the
  // graph store fails to open.
  t::EnvScope state("JIV_STATE_DIR", not_a_dir.string());
  auto r = advance_dependents("ab-a", std::string("app"), std::nullopt, w.journal, false, {}, {}, {});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].reason, "dependents-error");
  ASSERT_TRUE(r[0].detail);
  auto skipped = w.events("advance_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["detail"], advance::first_chars(*r[0].detail, 200));
  EXPECT_EQ(skipped[0]["rank"], "env");
}

TEST(ProjectUnblocked, AChildThatCannotRunOnlyWarns) {
  World w;
  ::testing::internal::CaptureStderr();
  // An empty list returns before the program is even looked up.
  project_unblocked({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no ids, no child";
  fs::path plain = t::tree() / "not-a-program";
  t::write_file(plain, "data\n");
  at::OwnProgramScope unrunnable(plain.string());
  ::testing::internal::CaptureStderr();
  project_unblocked({"ab-1"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can match at the very start alone, which makes this a prefix test; the
  // error text after it is left open.
  EXPECT_EQ(err.rfind("warning: unblocked-dependent projection failed: ", 0), 0u) << err;
  at::OwnProgramScope missing(std::string{});
  ::testing::internal::CaptureStderr();
  project_unblocked({"ab-1"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no program, no child";
}

}  // namespace
}  // namespace jiv::backlog::advance_pass::dependents_test
