// The queue, contain and supersede writes on a real store: what each writes,
// what it refuses with which exit code, and that a refusal writes nothing.

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/workflows.h"

namespace workflows_test {

namespace wf = jiv::backlog::workflows;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;

// Keeps the array's order and copies elements as they are, numbers and strings included, so tests
// can feed in rows that are not objects. Tests that compare addresses rely on the returned list
// not growing afterwards.
Rows parse_rows(const char* text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// Reads the whole store again on each call, so a test sees what was persisted and not what the
// step held in memory. A missing row comes back as JSON null; a failed read also records a test
// failure.
Json stored(const char* id) {
  auto rows = gs::read_rows(graph());
  EXPECT_TRUE(rows);
  const Json* r = rows ? gs::find_row(*rows, id) : nullptr;
  return r ? *r : Json(nullptr);
}

// Serialises all rows into one string that serves as a fingerprint: the refusal tests take it
// before and after a call, and equal strings mean that no row changed. A failed read gives an
// empty string.
std::string version() {
  auto rows = gs::read_rows(graph());
  return rows ? gs::to_python_json(Json(*rows)) : "";
}

TEST(FindNode, ExactIdThenUniqueShortPrefix) {
  Rows rows = parse_rows(R"([{"id":"ab-12345678"},{"id":"ab-12999999"},{"id":"ab-77777777"}])");
  // Only the third id begins with "ab-7", so the short form resolves. "ab-1" begins the first two
  // ids and therefore resolves to nothing instead of picking one.
  EXPECT_EQ(*wf::find_node(rows, "ab-7"), rows[2]);
  EXPECT_EQ(wf::find_node(rows, "ab-1"), nullptr);           // ambiguous
  EXPECT_EQ(wf::find_node(rows, "ab-1234567890"), nullptr);  // past ten bytes
  EXPECT_EQ(wf::find_node(rows, "xy-7"), nullptr);
  EXPECT_EQ(*wf::find_node(rows, "ab-12345678"), rows[0]);
}

TEST(FindNode, AmbiguousPrefixNamesEveryMatchInRowOrder) {
  Rows rows = parse_rows(R"([{"id":"ab-2a"},{"id":"zz-1"},{"id":"ab-1b"},{"id":"ab-1"}])");
  struct Case {
    std::string query;
    const Json* found;
    std::string err;
  };
  // The expected results are addresses inside `rows`, so the list must not be resized while the
  // cases are in use.
  const std::vector<Case> cases = {
      {"ab-", nullptr, "[graph] ambiguous prefix 'ab-' matches: ab-2a, ab-1b, ab-1\n"},
      {"ab-1", &rows[3], ""},  // the exact id wins over the longer ids it begins
      {"ab-1b", &rows[2], ""},
      {"ab-9", nullptr, ""},
      {"zz-", nullptr, ""},  // a prefix other than the default only matches exactly
      {"ab-2a0000000", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ::testing::internal::CaptureStderr();
    // The lookup goes through const rows here, and the result is compared by address: it has to be
    // the very row in the list, not an equal copy. The captured text is fetched before the checks
    // because fetching also ends the capture, which the next case starts anew.
    const Json* found = wf::find_node(static_cast<const Rows&>(rows), c.query);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(found, c.found);
  }
}

TEST(RowPredicates, TruthyRule) {
  // The rule is narrower than the usual notion of an empty value: zero, 0.0, an empty string, an
  // empty list and an empty object all count as set. Only false, null and an absent key count as
  // unset.
  const Json row = Json::parse(
      R"({"zero": 0, "empty": "", "list": [], "obj": {}, "no": false, "null": null, "yes": true, "f": 0.0})");
  for (const char* key : {"zero", "empty", "list", "obj", "yes", "f"}) EXPECT_TRUE(wf::truthy_field(row, key)) << key;
  for (const char* key : {"no", "null", "absent"}) EXPECT_FALSE(wf::truthy_field(row, key)) << key;
  // A row that is not an object answers false for a key instead of failing.
  EXPECT_FALSE(wf::truthy_field(Json::array(), "zero"));
}

TEST(RowPredicates, ChildrenAllClosed) {
  struct Case {
    std::string name, children;
    bool closed;
  };
  // Two conditions show in these cases. At least one child must be closed in its own right, so an
  // empty list or a list of only superseded children is not enough. Beyond that, one live child is
  // enough to block, unless this very node supersedes it.
  const std::vector<Case> cases = {
      {"no children", "[]", false},
      {"one done child", R"([{"id":"c","completed_at":"t"}])", true},
      {"a live child blocks", R"([{"id":"c","completed_at":"t"},{"id":"d"}])", false},
      {"a live child this node supersedes does not block",
       R"([{"id":"c","completed_at":"t"},{"id":"d","superseded_by":"p","supersession":{}}])", true},
      {"only superseded children", R"([{"id":"c","status":"superseded","completed_at":"t"}])", false},
      {"only replaced children", R"([{"id":"c","superseded_by":"x"}])", false},
      {"a deferred child counts as closed", R"([{"id":"c","deferred_at":"t"}])", true},
  };
  // The id matters: in the fourth case child d is live but has `superseded_by` "p", which is this
  // node, so d does not block and the closed child c decides the answer.
  const Json node = Json::parse(R"({"id":"p"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> kids;
    for (auto& k : Json::parse(c.children)) kids.push_back(k);
    EXPECT_EQ(wf::children_all_closed(node, kids), c.closed);
  }
  // A node without a text id blocks on a live child that names no one.
  EXPECT_FALSE(wf::children_all_closed(Json::parse(R"({"id":3})"), {Json::parse(R"({"superseded_by":"","supersession":{}})")}));
}

TEST(RowPredicates, PrRefSetByNumberThenLowerSlug) {
  Rows rows = parse_rows(R"([
    {"id":"ab-1","pr_number":12,"pr_url":"https://github.com/Owner/Repo/pull/12",
     "additional_prs":[{"number":3,"url":"https://github.com/o/x/pull/3"},{"number":2.0},{"number":12},"junk"]},
    {"id":"ab-1","pr_number":99},
    {"id":"ab-2","pr_number":12}])");
  using K = wf::PrRefKey;
  // The first ab-1 row gives {12, "owner/repo"} from its own number and URL, with the slug
  // lowered, then {3, "o/x"} and {12, ""} from the additional entries, where a missing URL leaves
  // the slug empty. The entry 2.0 is no integer and "junk" is no object, so both drop out. The
  // second ab-1 row, with 99, is not read.
  EXPECT_EQ(wf::pr_ref_set(rows, "ab-1"), (std::set<K>{{3, "o/x"}, {12, ""}, {12, "owner/repo"}}));
  EXPECT_EQ(wf::pr_ref_set(rows, "ab-2"), (std::set<K>{{12, ""}}));
  EXPECT_TRUE(wf::pr_ref_set(rows, "ab-3").empty());
}

TEST(RowPredicates, NormalizePlanPath) {
  // The order of the steps shows in the results. Outer blanks go first, then everything from the
  // "#", then trailing slashes. So " a/b.md #x" keeps the blank that stood before the "#", while
  // "a/#b" loses the slash that the cut left at its end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" a/b.md #x", "a/b.md "}, {"plans/x.md#sec", "plans/x.md"}, {"  dir///  ", "dir"},
      {"#only", ""},             {"a/#b", "a"},                     {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(wf::normalize_plan_path(in), out) << in;
}

// The lookup the batched steps share finds what `find_row` would, one id at a time.
TEST(FirstRows, EachIdGetsItsFirstObjectRow) {
  // The rows mix in what must not match: a bare number, a bare string "a", and a row whose id is
  // the number 7, which the text id "7" does not find.
  Rows rows = parse_rows(R"([{"id":"a","n":1},5,{"id":7},{"id":"b"},{"id":"a","n":2},"a"])");
  std::vector<std::string> ids{"a", "b", "zz", "a", "7"};
  auto found = wf::first_rows(rows, ids);
  // Five ids are asked for, but "a" is asked for twice and "zz" and "7" have no row, which leaves
  // entries for "a" and "b" only. Ids without a row are absent from the map, not mapped to null.
  EXPECT_EQ(found.size(), 2u);
  for (const auto& id : ids) {
    // `find_row` is the reference: for each id the map must hold the same address, or no entry
    // where `find_row` returns null.
    Json* want = gs::find_row(rows, id);
    auto it = found.find(id);
    EXPECT_EQ(it == found.end() ? nullptr : it->second, want) << id;
  }
  EXPECT_EQ(found.at("a"), &rows[0]);
}

TEST(Queue, StampsAndRestampsAndRefusesAsAWhole) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"ab-00000001","title":"One"},{"id":"ab-00000002","title":"Two"}])"));
  ASSERT_OK(wf::queue_nodes(graph(), {"ab-00000001"}, std::string("soon")));
  Json first = stored("ab-00000001");
  // Asserted and not just expected, since the restamp check further down means little if the first
  // call stamped nothing.
  ASSERT_TRUE(first["queued_at"].is_string());
  EXPECT_EQ(first["queued_reason"], "soon");
  // Queuing again restamps and drops the old reason.
  ASSERT_OK(wf::queue_nodes(graph(), {"ab-00000001"}, std::nullopt));
  EXPECT_TRUE(stored("ab-00000001")["queued_reason"].is_null());

  auto before = version();
  // The first id is valid and the second resolves to nothing. All ids must resolve before one row
  // is stamped, so the valid node stays unqueued as well, and the error names only the id that
  // failed.
  auto r = wf::queue_nodes(graph(), {"ab-00000002", "ab-0000009"}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "feature(s) not found: ab-0000009");
  EXPECT_EQ(version(), before);
  // The key may be present with null, so only a text value counts as a stamp.
  EXPECT_FALSE(stored("ab-00000002").contains("queued_at") && stored("ab-00000002")["queued_at"].is_string());
}

TEST(Unqueue, ListsNodesThatWereNotQueuedAndLeavesNulls) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"ab-00000001","title":"One"},{"id":"ab-00000002","title":"Two"}])"));
  ASSERT_OK(wf::queue_nodes(graph(), {"ab-00000001"}, std::string("x")));
  // The list starts with a leftover entry to show that the call replaces its content: afterwards
  // it holds just the node that had not been queued, without "stale".
  std::vector<std::string> not_queued{"stale"};
  ASSERT_OK(wf::unqueue_nodes(graph(), {"ab-00000001", "ab-00000002"}, not_queued));
  EXPECT_EQ(not_queued, std::vector<std::string>{"ab-00000002"});
  for (const char* id : {"ab-00000001", "ab-00000002"}) {
    Json row = stored(id);
    // Presence is asserted before the value is read, because indexing a mutable JSON object with a
    // missing key inserts null, and the null checks below would then pass for an absent member.
    // Both nodes must carry the key, even the one that was never queued.
    ASSERT_TRUE(row.contains("queued_at")) << id;
    EXPECT_TRUE(row["queued_at"].is_null());
    EXPECT_TRUE(row["queued_reason"].is_null());
  }
}

// One refusal of the contain step. In the cases below exit 3 stands for an owner that does not
// resolve, 1 for a request that contradicts itself, and 2 for a graph state that forbids the
// adoption.
struct ContainCase {
  const char* name;
  const char* rows;
  const char* owner;
  std::vector<std::string> children;
  int exit_code;
  const char* message;  // the refusal, or the warning when exit 0
};

TEST(ContainStep, RefusalsAndWarnings) {
  // Several cases also fix the order of the checks. With owner and child both unresolved only the
  // owner is reported. With k2 named before k1, k2 is checked while k1 is still its child, so it
  // is refused. The five grandchildren show the cut in the message: the count is full, but only
  // three ids are listed.
  const ContainCase cases[] = {
      {"owner and child unresolved: only the owner",
       R"([{"id":"ab-00000001"}])",
       "ab-0000009",
       {"ab-0000008"},
       3,
       "Error: owner not found: ab-0000009\n"},
      {"named twice",
       R"([{"id":"ab-00000001"},{"id":"ab-11111111"}])",
       "ab-00000001",
       {"ab-11111111", "ab-111"},
       1,
       "Error: node ab-11111111 is named twice (ab-11111111 and ab-111); two spellings of one id resolve to the "
       "same node\n"},
      {"owner as its own child",
       R"([{"id":"ab-00000001"},{"id":"ab-00000002"}])",
       "ab-00000001",
       {"ab-00000002", "ab-00000001"},
       1,
       "Error: contain names the owner ab-00000001 itself\n"},
      {"cycle",
       R"([{"id":"o","parent":"c"},{"id":"c"}])",
       "o",
       {"c"},
       2,
       "Error: adopting c into o would create a cycle\n"},
      {"five grandchildren",
       R"([{"id":"o"},{"id":"c"},{"id":"g1","parent":"c"},{"id":"g2","parent":"c"},{"id":"g3","parent":"c"},{"id":"g4","parent":"c"},{"id":"g5","parent":"c"}])",
       "o",
       {"c"},
       2,
       "Error: o adopts c, which has 5 child(ren) (g1, g2, g3...); containment is one level, so they would stay "
       "dispatchable and open their own PRs while their parent closed. Adopt the children individually, or re-parent "
       "them out first\n"},
      {"a child's own child named after it",
       R"([{"id":"o"},{"id":"k1","parent":"k2"},{"id":"k2"}])",
       "o",
       {"k2", "k1"},
       2,
       "Error: o adopts k2, which has 1 child(ren) (k1); containment is one level, so they would stay dispatchable "
       "and open their own PRs while their parent closed. Adopt the children individually, or re-parent them out "
       "first\n"},
      {"open PR mid-flight",
       R"([{"id":"o"},{"id":"c","pr_number":12,"status":"ready"}])",
       "o",
       {"c"},
       2,
       "Error: o adopts c, which has an open PR (#12) and has not landed; it is its own delivery unit mid-flight. "
       "Adopting it would hang open work under the group, and the epic would close over it when the group merges. "
       "Let it land first, or drop it from the adopt list\n"},
      {"zero cost counts",
       R"([{"id":"o"},{"id":"c","cost_usd":0,"status":"ready"}])",
       "o",
       {"c"},
       2,
       "Error: o adopts c, which has accrued cost and has not landed; it is its own delivery unit mid-flight. "
       "Adopting it would hang open work under the group, and the epic would close over it when the group merges. "
       "Let it land first, or drop it from the adopt list\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    // A new state for each case, because the step reports its exit code and messages through it
    // and an earlier refusal would carry over.
    wf::ContainState state;
    state.err = &err;
    // Answers that no worker holds the node, which keeps the claim store out of these cases and
    // leaves the rows alone to decide the outcome.
    state.worker = [](std::string_view) { return std::optional<std::string>(); };
    Rows rows = parse_rows(c.rows);
    auto step = wf::contain_write(c.owner, c.children, {}, state);
    ASSERT_OK_AND_ASSIGN(auto answer, step(rows));
    // A refusal is no error for the store: the step returns a normal result that asks for no
    // write, and the reason travels in `state.exit_code` and the text in `err`.
    EXPECT_EQ(answer, gs::StepAnswer::no_change);
    EXPECT_EQ(state.exit_code, c.exit_code);
    EXPECT_EQ(err.str(), c.message);
  }
}

TEST(ContainStep, DoneChildWithPrZeroIsAdoptedUnmarked) {
  std::ostringstream err;
  wf::ContainState state;
  state.err = &err;
  state.worker = [](std::string_view) { return std::optional<std::string>(); };
  // Each child takes another path. c is done and carries a PR number, and 0 still counts as one. m
  // has leftovers from an earlier containment. k is already parented to o and lacks only the mark.
  Rows rows = parse_rows(
      R"([{"id":"o"},{"id":"c","status":"done","pr_number":0},{"id":"m","containment_surfaces":["a"],"released_from":"x"},{"id":"k","parent":"o"}])");
  ASSERT_OK_AND_ASSIGN(auto answer, wf::contain_write("o", {"c", "m", "k"}, {}, state)(rows));
  EXPECT_EQ(answer, gs::StepAnswer::write);
  // All three are listed as contained, c included, although c only gets the parent link and a
  // warning instead of the `contained_in` mark.
  EXPECT_EQ(state.contained, (std::vector<std::string>{"c", "m", "k"}));
  ASSERT_EQ(state.warnings.size(), 1u);
  EXPECT_EQ(state.warnings[0],
            "warning: contained c into o but did NOT mark it contained: it carries PR #0, so it is its own delivery "
            "unit and is not closed by the owner's merge");
  EXPECT_EQ(rows[1]["parent"], "o");
  EXPECT_FALSE(rows[1].contains("contained_in"));
  // A marked child loses surfaces it had when the verb names none.
  EXPECT_EQ(rows[2]["contained_in"], "o");
  EXPECT_FALSE(rows[2].contains("containment_surfaces"));
  EXPECT_TRUE(rows[2]["released_from"].is_null());
  EXPECT_EQ(rows[3]["contained_in"], "o");
}

// Children are checked on the rows as the earlier ones left them: a child
// adopted first is no longer a child of the one after it.
TEST(ContainStep, AnEarlierAdoptionFreesALaterChild) {
  std::ostringstream err;
  wf::ContainState state;
  state.err = &err;
  state.worker = [](std::string_view) { return std::optional<std::string>(); };
  // k1 starts under k2. Naming k1 first moves it to o, so k2 has no children left when its turn
  // comes; the reverse order is refused in the table above. The short form "ab-555" is resolved
  // and reported by its full id.
  Rows rows = parse_rows(R"([{"id":"o"},{"id":"k1","parent":"k2"},{"id":"k2"},{"id":"ab-55555555","parent":"o"}])");
  ASSERT_OK_AND_ASSIGN(auto answer, wf::contain_write("o", {"k1", "k2", "ab-555"}, {"src/a"}, state)(rows));
  EXPECT_EQ(answer, gs::StepAnswer::write);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(state.contained, (std::vector<std::string>{"k1", "k2", "ab-55555555"}));
  // Starts at 1 to skip the owner, which must not become its own parent.
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["parent"], "o") << rows[i].dump();
    EXPECT_EQ(rows[i]["contained_in"], "o") << rows[i].dump();
    EXPECT_EQ(rows[i]["containment_surfaces"], Json::array({"src/a"}));
  }
}

TEST(Contain, WritesOnTheStoreWithSurfaces) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"o","title":"Owner"},{"id":"c","title":"Child"}])"));
  std::ostringstream err;
  wf::ContainState state;
  state.err = &err;
  // The worker lookup is left at its default here, so the call runs the whole way through the
  // store. The result is the exit code itself, and the collected message is printed if it is not
  // 0.
  EXPECT_EQ(wf::contain_nodes(graph(), "o", {"c"}, {"src/a.cpp"}, state), 0) << err.str();
  Json c = stored("c");
  EXPECT_EQ(c["contained_in"], "o");
  EXPECT_EQ(c["parent"], "o");
  EXPECT_EQ(c["containment_surfaces"], Json::parse(R"(["src/a.cpp"])"));
}

TEST(Contain, AWorkerThatClaimsAfterTheStepIsSeenUnderTheLock) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"o","title":"Owner"},{"id":"c","title":"Child"}])"));
  auto before = version();
  std::ostringstream err;
  wf::ContainState state;
  state.err = &err;
  // Counts the worker lookups for the single child: the first comes from the step and the second
  // from the check under the lock. The answer changes between the two, so the refusal below can
  // only come from the second lookup.
  int asked = 0;
  // Free while the step looks, claimed by the time the lock is held.
  state.worker = [&](std::string_view id) -> std::optional<std::string> {
    ++asked;
    if (asked == 1) return std::nullopt;
    return std::string("claude:s-9 on ") + std::string(id);
  };
  EXPECT_EQ(wf::contain_nodes(graph(), "o", {"c"}, {}, state), 2);
  EXPECT_EQ(asked, 2);
  EXPECT_NE(err.str().find("Error: o adopts c, which is being built right now by claude:s-9 on c;"), std::string::npos)
      << err.str();
  // The step had already accepted the child when the second lookup refused it, yet nothing of that
  // adoption may reach the store.
  EXPECT_EQ(version(), before);
}

TEST(Contain, ALiveNodeClaimInTheClaimStoreRefusesTheChild) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"o","title":"Owner"},{"id":"c","title":"Child"}])"));
  // Checked before the claim is taken, so that the later match must come from the claim this test
  // makes.
  EXPECT_EQ(wf::live_worker("c"), std::nullopt);
  jiv::claims::AcquireOpts opts;
  opts.identity = jiv::claims::Identity{"ses_abc", "opencode"};
  // The claim carries the pid of the test process, which is running for the whole test, so the
  // claim counts as live.
  opts.pid = getpid();
  // The claim key is the node id behind "node:", while `live_worker` takes the bare id and answers
  // with the holder's name.
  ASSERT_TRUE(jiv::claims::acquire("node:c", "builder-7", opts).acquired());
  EXPECT_EQ(wf::live_worker("c"), "builder-7");
  auto before = version();
  std::ostringstream err;
  wf::ContainState state;  // the real claim store
  state.err = &err;
  EXPECT_EQ(wf::contain_nodes(graph(), "o", {"c"}, {}, state), 2);
  EXPECT_NE(err.str().find("which is being built right now by builder-7"), std::string::npos) << err.str();
  EXPECT_EQ(version(), before);
}

TEST(Supersede, LinksRecordsAndFreesChildren) {
  // The seed covers the separate outcomes: `supersedes` holds text where a list is needed, k1
  // shares the old node's plan while k2 has none, and "inside" is contained in the old node
  // without being its child.
  jiv::graph_test::seed(parse_rows(
      R"([{"id":"new","title":"New","supersedes":"junk"},{"id":"old","title":"Old","plan_path":"plans/old.md"},{"id":"k1","title":"K1","parent":"old","plan_path":"plans/old.md"},{"id":"k2","title":"K2","parent":"old"},{"id":"inside","title":"In","contained_in":"old"}])"));
  std::ostringstream err;
  wf::SupersedeState state;
  state.err = &err;
  // The reason is only blanks and is treated as not given: the stored record checked below has no
  // `reason` member.
  wf::SupersedeInput in{"new", "old", "the old plan", {"src/x"}, std::string("   "), false};
  auto refused = wf::supersede_node(graph(), in, state);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(err.str().find("Error: cannot supersede old: it still has 2 live child(ren): k1, k2."), std::string::npos)
      << err.str();
  // Same input and state as the refused run, now with force. The two live children no longer stop
  // the write; they are detached from the old node instead.
  in.force = true;
  auto run = wf::supersede_node(graph(), in, state);
  ASSERT_EQ(run.exit_code, 0) << err.str();
  EXPECT_TRUE(run.written);
  EXPECT_FALSE(run.publish_refused);
  // The text "junk" is dropped, not turned into a list element, so the list holds the old id
  // alone.
  EXPECT_EQ(stored("new")["supersedes"], Json::parse(R"(["old"])"));
  Json old = stored("old");
  EXPECT_EQ(old["superseded_by"], "new");
  // The node tables keep no null members; the step's own object is checked below.
  EXPECT_EQ(gs::to_python_json(old["supersession"]),
            gs::to_python_json(Json::parse(
                R"({"successor":"new","cause":"the old plan","surfaces":["src/x"],"matched_surfaces":[]})")));
  // `cleared` holds the children whose parent link was removed, `released` those whose containment
  // was lifted. `replan` is the part of `cleared` whose plan path differs from the old node's, so
  // k1, which shares plans/old.md, is left out.
  EXPECT_EQ(state.cleared, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(state.replan, std::vector<std::string>{"k2"});
  EXPECT_EQ(state.released, std::vector<std::string>{"inside"});
  EXPECT_TRUE(stored("k1")["parent"].is_null());
  EXPECT_FALSE(stored("inside").contains("contained_in"));
  // The order is old node first, then its successor, the reverse of the order in the input.
  EXPECT_EQ(state.pair, std::make_pair(std::string("old"), std::string("new")));
}

TEST(Supersede, RefusalsUseExitOne) {
  // The last two cases show that the presence of a value in `superseded_by` decides, not its
  // content: true is refused and printed as "?", and an empty string is refused and printed as
  // nothing.
  struct Case {
    const char* rows;
    const char* message;
  } cases[] = {
      {R"([{"id":"old"}])", "Error: new node new not found\n"},
      {R"([{"id":"new"}])", "Error: old node old not found\n"},
      {R"([{"id":"new"},{"id":"old","status":"done"}])",
       "Error: cannot supersede old: it is already shipped (status=done). Open a follow-up node instead.\n"},
      {R"([{"id":"new"},{"id":"old","superseded_by":true}])",
       "Error: cannot supersede old: it is already superseded by ?. Resolve the existing supersede chain first.\n"},
      {R"([{"id":"new"},{"id":"old","superseded_by":""}])",
       "Error: cannot supersede old: it is already superseded by . Resolve the existing supersede chain first.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    std::ostringstream err;
    wf::SupersedeState state;
    state.err = &err;
    Rows rows = parse_rows(c.rows);
    ASSERT_OK_AND_ASSIGN(auto answer, wf::supersede_write({"new", "old", "c", {"s"}, {}, false}, state)(rows));
    EXPECT_EQ(answer, gs::StepAnswer::no_change);
    EXPECT_EQ(state.exit_code, 1);
    EXPECT_EQ(err.str(), c.message);
  }
}

// The step finds the two nodes and the old node's children in one walk; the
// whole-set helpers, run one after another as separate passes over the rows,
// must come to the same rows and lists. The cases hold what the walk could
// miss: a child id twice (the first row of it is the one released and whose
// plan counts), a second `parent` member naming the old node (the first one
// counts), the old node twice, a completed child, a contained child, a short
// reference, and a non-object row.
TEST(Supersede, TheOneWalkWritesWhatTheWholeSetPassesWrite) {
  struct Case {
    const char* rows;
    const char* new_ref;
    const char* old_ref;
    bool force;
  } cases[] = {
      {R"([{"id":"new"},{"id":"old","plan_path":"p/old.md"},{"id":"k1","parent":"other","plan_path":"p/k.md"},
           {"id":"k1","parent":"old"},{"id":"k2","parent":"old","completed_at":"2025-01-01T00:00:00Z"},
           {"id":"c1","parent":"old","contained_in":"old","pr_number":7},{"id":"c2","contained_in":"old"},
           {"id":"k3","parent":"old","plan_path":"p/old.md"},{"id":"far","parent":"k3"},"not an object",
           {"id":"old","title":"Second row of old"}])",
       "new", "old", true},
      {R"([{"id":"new"},{"id":"old"},{"id":"k1","parent":"old"},{"id":"k2","parent":"old","deferred_at":"x"},
           {"id":"c1","parent":"old","contained_in":"old"}])",
       "new", "old", false},
      {R"([{"id":"ab-new1"},{"id":"ab-old1"},{"id":"k1","parent":"ab-old1"},{"id":"k2","contained_in":"ab-old1"}])",
       "ab-new", "ab-old", true},
      {R"([{"id":"new"},{"id":"new","supersedes":["x"]},{"id":"old"},{"id":"k1","parent":"x"}])", "new", "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    Rows rows = parse_rows(c.rows);
    // Two `parent` members, one naming the old node, in both orders.
    for (bool first : {true, false}) {
      Json twice = Json::object({{"id", first ? "dup1" : "dup2"}});
      // Appends to the member list directly, because assigning by key would overwrite the first
      // `parent` instead of adding a second one.
      auto& members = twice.get_ref<Json::object_t&>();
      members.emplace_back("parent", Json(first ? c.old_ref : "elsewhere"));
      members.emplace_back("parent", Json(first ? "elsewhere" : c.old_ref));
      rows.push_back(twice);
    }
    // Copied before the step runs, so the step and the reference passes start from equal rows.
    Rows whole = rows;

    std::ostringstream err;
    wf::SupersedeState state;
    state.err = &err;
    wf::SupersedeInput in{c.new_ref, c.old_ref, "cause", {"s"}, std::string("why"), c.force};
    ASSERT_OK_AND_ASSIGN(auto answer, wf::supersede_write(in, state)(rows));

    // The whole-set passes.
    const std::string new_id = *gs::entry_id(*wf::find_node(whole, c.new_ref));
    // The references may be short forms such as "ab-old", so the passes below work with the full
    // id of the row found.
    const std::string old_id = *gs::entry_id(*wf::find_node(whole, c.old_ref));
    auto live = wf::live_child_ids(whole, old_id);
    // Reached by the second case: force is off and k1 is live. The refusal must give the number
    // and the ids in the order the helper lists them, and must leave the rows untouched.
    if (!live.empty() && !c.force) {
      EXPECT_EQ(answer, gs::StepAnswer::no_change);
      std::string listed;
      for (const auto& id : live) listed += (listed.empty() ? "" : ", ") + id;
      EXPECT_NE(err.str().find(std::to_string(live.size()) + " live child(ren): " + listed + "."), std::string::npos)
          << err.str();
      EXPECT_EQ(rows, whole);
      continue;
    }
    ASSERT_EQ(answer, gs::StepAnswer::write) << err.str();
    Json* nrow = gs::find_row(whole, new_id);
    // In the fourth case only the second "new" row has a `supersedes` list. The lookup returns the
    // first row, so the list starts empty and the second row keeps its ["x"].
    Json list = nrow->contains("supersedes") ? (*nrow)["supersedes"] : Json::array();
    list.push_back(old_id);
    (*nrow)["supersedes"] = list;
    // The supersession record is copied from the step's own result, since the helpers do not build
    // it. This comparison therefore says nothing about its content, which the rerun test below
    // checks in full.
    Json* orow = gs::find_row(whole, old_id);
    (*orow)["superseded_by"] = new_id;
    (*orow)["supersession"] = (*gs::find_row(rows, old_id))["supersession"];
    // Taken from the old node's first row. In the first case that is p/old.md, so k3, which has
    // the same path, does not belong in the replan list.
    const auto old_plan = gs::s_str(*orow, "plan_path");
    auto released = wf::release_contained_children(whole, old_id);
    auto cleared = wf::release_parented_children(whole, old_id);
    std::vector<std::string> replan;
    for (const auto& id : cleared)
      if (gs::s_str(*gs::find_row(whole, id), "plan_path") != old_plan) replan.push_back(id);

    EXPECT_EQ(rows, whole);
    EXPECT_EQ(state.released, released);
    EXPECT_EQ(state.cleared, cleared);
    EXPECT_EQ(state.replan, replan);
    EXPECT_EQ(state.pair, std::make_pair(old_id, new_id));
  }
}

TEST(Supersede, ARerunAfterARefusedPublishReportsTheLocalWrite) {
  // The frame runs the step again after the shared primary refused a write
  // that already landed locally: the rerun finds its own supersession and
  // must not refuse it as someone else's.
  Rows rows = parse_rows(R"([{"id":"new"},{"id":"old"},{"id":"k","parent":"old"}])");
  std::ostringstream err;
  wf::SupersedeState state;
  state.err = &err;
  // The same step object, and with it the same state, is run twice. That state is what lets the
  // second run know the supersession as its own.
  auto step = wf::supersede_write({"new", "old", "cause", {"s"}, std::string("why"), true}, state);
  ASSERT_OK_AND_ASSIGN(auto first, step(rows));
  ASSERT_EQ(first, gs::StepAnswer::write);
  // The object in memory still has `verified_at` and `evidence_pr` as null, members that the
  // record read back from the store no longer has.
  EXPECT_EQ(
      gs::to_python_json(rows[1]["supersession"]),
      gs::to_python_json(Json::parse(
          R"({"successor":"new","cause":"cause","reason":"why","surfaces":["s"],"verified_at":null,"evidence_pr":null,"matched_surfaces":[]})")));
  ASSERT_OK_AND_ASSIGN(auto again, step(rows));
  EXPECT_EQ(again, gs::StepAnswer::no_change);
  EXPECT_EQ(state.exit_code, 0);
  EXPECT_TRUE(state.landed_before);
  // The rows no longer show k as a child of old by the second run, so the list has to survive from
  // the first run for the caller to report what was done.
  EXPECT_EQ(state.cleared, std::vector<std::string>{"k"});
  EXPECT_EQ(err.str(), "");

  // Another request's supersession is still refused.
  wf::SupersedeState other;
  // The request and the rows are the same, only the state is new. An equal request alone is not
  // enough: without the memory of an earlier write the supersession belongs to someone else.
  other.err = &err;
  ASSERT_OK_AND_ASSIGN(auto theirs,
                       wf::supersede_write({"new", "old", "cause", {"s"}, std::string("why"), true}, other)(rows));
  EXPECT_EQ(theirs, gs::StepAnswer::no_change);
  EXPECT_EQ(other.exit_code, 1);
}

TEST(Supersede, TheStoredSupersessionIsRecognisedOnFreshRows) {
  // The same recognition against rows read back from the store, as the
  // frame's next attempt would read them.
  jiv::graph_test::seed(parse_rows(R"([{"id":"new","title":"N"},{"id":"old","title":"O"}])"));
  std::ostringstream err;
  wf::SupersedeState state;
  state.err = &err;
  // No reason is given, so the stored record has fewer members than the one the step built. The
  // rerun must still recognise it, with both surfaces in place.
  wf::SupersedeInput in{"new", "old", "cause", {"a", "b"}, std::nullopt, false};
  ASSERT_EQ(wf::supersede_node(graph(), in, state).exit_code, 0) << err.str();
  // Puts the state where an attempt that answered with a write leaves it, so the step below runs
  // as a repeat and not as a first request.
  state.answered_write = true;
  auto rows = gs::read_rows(graph());
  ASSERT_OK(rows);
  ASSERT_OK_AND_ASSIGN(auto answer, wf::supersede_write(in, state)(*rows));
  EXPECT_EQ(answer, gs::StepAnswer::no_change);
  EXPECT_TRUE(state.landed_before);
  EXPECT_EQ(state.exit_code, 0);
}

}  // namespace workflows_test
