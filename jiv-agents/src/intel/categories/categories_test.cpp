/*
 * Checks the scoring on two levels. The first tests call load_facets, category_metrics,
 * resolve_metric, scorecard and the member helpers directly, with small rows and JSON built in
 * place. The CategoryRun tests write a fold, a run, facets and a graph into the test tree and send
 * them through run_categories_to, looking at exit code, output and error text. Both levels share
 * the builders at the top, whose default mtime and size have to agree between a row and its facet,
 * or the facet counts as stale.
 */
#include "intel/categories/categories.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::intel_insights {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The sampled sessions of the saved fold (a real `intel --json --sample all` run).
const std::string kA = "5a5a5a5a-0000-4000-8000-00000000000a";
const std::string kB = "5b5b5b5b-0000-4000-8000-00000000000b";
const std::string kC = "5c5c5c5c-0000-4000-8000-00000000000c";
// The facet key that CategoryRun writes. Both values must equal those of the sampled rows in the
// saved fold, otherwise its sessions turn up as "stale key".
constexpr std::uint64_t kMtime = 1798770333, kSize = 500;

// Parsed anew on each call, so a test may change its copy without touching another's.
Json saved_fold() { return Json::parse(t::read_file(t::source_path("tests/fixtures/intel/saved_fold.json"))); }

// The default mtime 1 and size 2 match facets written with facet_text(id, friction, 1, 2).
FoldRow row(const std::string& id, std::uint64_t mtime = 1, std::uint64_t size = 2) {
  FoldRow r;
  r.session = id;
  r.sampled = true;
  r.mtime = mtime;
  r.size = size;
  return r;
}

// Builds a facet file as read_facet accepts it: a key with session, mtime and size, and the
// friction word.
std::string facet_text(const std::string& id, const std::string& friction, std::uint64_t mtime, std::uint64_t size) {
  return Json{{"key", {{"session", id}, {"mtime", mtime}, {"size", size}}}, {"friction", friction}}.dump();
}

TEST(CategoryFacets, CurrentMissingInvalidStaleAndFirstReasons) {
  const fs::path dir = t::tree() / "facets";
  t::write_file(dir / "cur.json", facet_text("cur", "slow", 1, 2));
  // Off by the size alone, 3 against the row's 2; the next file is off by the mtime alone. Either
  // difference has to make a facet stale.
  t::write_file(dir / "old-size.json", facet_text("old-size", "slow", 1, 3));
  t::write_file(dir / "old-mtime.json", facet_text("whoever", "slow", 9, 2));
  // Valid JSON without a key, to reach the "invalid" reason and not a parse error.
  t::write_file(dir / "bad.json", R"({"friction":"slow"})");
  // Carries the key 5 and 5, so it is stale for the first row of that id and current for the
  // second.
  t::write_file(dir / "twice.json", facet_text("twice", "slow", 5, 5));
  // The ids "gone" and "bad" come back at the end with another key or the same one. They must not
  // be listed a second time.
  const auto f = load_facets({row("cur"), row("old-size"), row("old-mtime"), row("bad"), row("gone"),
                              row("twice", 1, 2), row("twice", 5, 5), row("gone", 5, 5), row("bad", 1, 2)},
                             dir);
  ASSERT_EQ(f.current.size(), 2u);
  EXPECT_EQ(f.current.at("cur").friction, "slow");
  EXPECT_TRUE(f.current.count("twice"));  // its second row matches the key
  // The order is that of first failure. "twice" failed too, on its first row, but is absent
  // because its second row was judged.
  EXPECT_EQ(f.unjudged, Json::parse(R"([{"session":"old-size","reason":"stale key"},
      {"session":"old-mtime","reason":"stale key"},
      {"session":"bad","reason":"invalid: missing field `key` at line 1 column 19"},
      {"session":"gone","reason":"missing"}])"));
}

// Each file below is a facet that would pass for a row with mtime 1 and size 2. If an id were
// looked up, it would show as judged or with another reason.
TEST(CategoryFacets, AnIdThatIsNoPlainFileNameIsNeverLookedUp) {
  const fs::path dir = t::tree() / "intel" / "facets";
  // Files a crafted id would reach, each a valid current facet.
  t::write_file(t::tree() / "intel" / "x.json", facet_text("x", "slow", 1, 2));
  t::write_file(dir / "a" / "b.json", facet_text("b", "slow", 1, 2));
  // The id "." plus ".json" gives this name, the id ".." the next one and the empty id the one
  // after. They lie inside the directory, yet such ids are refused by themselves.
  t::write_file(dir / "..json", facet_text(".", "slow", 1, 2));
  t::write_file(dir / "...json", facet_text("..", "slow", 1, 2));
  t::write_file(dir / ".json", facet_text("", "slow", 1, 2));
  t::write_file(t::tree() / "abs.json", facet_text("abs", "slow", 1, 2));
  // Joined to the facets directory, an absolute path replaces it, so this id would reach the file
  // just written outside.
  const std::string abs = (t::tree() / "abs").string();
  std::vector<FoldRow> rows;
  // The last id is built with an explicit length, since a plain literal would end at the NUL and
  // lose the part under test.
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string("."), std::string(".."),
                                std::string(""), abs, std::string("nul\0x", 5)})
    rows.push_back(row(id));
  const auto f = load_facets(rows, dir);
  EXPECT_TRUE(f.current.empty());
  // One entry per row, in row order, which the loop below relies on when it compares by index.
  ASSERT_EQ(f.unjudged.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(f.unjudged[i]["session"], rows[i].session);
    EXPECT_EQ(f.unjudged[i]["reason"], "missing") << rows[i].session;
  }
}

// Keeps the last row of a repeated id, the same way score builds its map.
std::map<std::string, FoldRow> rows_of(std::vector<FoldRow> rows) {
  std::map<std::string, FoldRow> out;
  for (auto& r : rows) out.insert_or_assign(r.session, r);
  return out;
}

// The description is made from the name, so a test can tell entries apart in the sorted output.
RunCategory category(const std::string& name, std::vector<std::string> sessions,
                     std::vector<RunSubcategory> subs = {}) {
  return RunCategory{name, "d-" + name, std::move(sessions), std::move(subs)};
}

TEST(CategoryMetrics, SharesAreTenthsRoundedHalfAwayFromZero) {
  // Halves decide the rounding: 1 of 16 is 62.5 tenths and 1 of 80 is 12.5, giving 6.3 and 1.3.
  // Rounding halves to even would give 6.2 and 1.2. A denominator of 0 gives 0.0, with or without
  // rows.
  struct Case {
    std::size_t n;
    std::uint64_t d;
    const char* printed;
  } cases[] = {{1, 3, "33.3"}, {2, 3, "66.7"}, {3, 3, "100.0"}, {3, 12, "25.0"}, {1, 8, "12.5"},
               {1, 16, "6.3"}, {1, 80, "1.3"}, {0, 0, "0.0"},   {2, 0, "0.0"}};
  for (const auto& c : cases) {
    std::vector<FoldRow> rows;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.n; ++i) {
      rows.push_back(row("s" + std::to_string(i)));
      names.push_back("s" + std::to_string(i));
    }
    const Json items = category_metrics({category("c", names)}, rows_of(rows), {}, {}, c.d);
    // A whole share has to stay a float, or 3 of 3 would print as 100 and not as 100.0.
    EXPECT_TRUE(items[0]["metrics"]["share_pct"].is_number_float());
    EXPECT_EQ(json_text::compact_dumps(items[0]["metrics"]["share_pct"]), c.printed) << c.n << "/" << c.d;
  }
  // A subcategory's share is taken in its parent's name count.
  const Json items = category_metrics({category("c", {"a", "b", "c"}, {RunSubcategory{"s", "", {"a"}}})},
                                      rows_of({row("a"), row("b"), row("c")}), {}, {}, 12);
  // Three rows of a denominator of 12. The subcategory has one of its parent's three names, so
  // 33.3, and not 8.3 as it would be against 12.
  EXPECT_EQ(items[0]["metrics"]["share_pct"], 25.0);
  const Json& sub = items[0]["subcategories"][0];
  EXPECT_EQ(sub["sessions"], 1);
  EXPECT_EQ(sub["share_pct"], 33.3);
  EXPECT_EQ(sub["metrics"]["share_pct"], 33.3);
}

TEST(CategoryMetrics, EveryMetricOverTheRowsItsNamesFind) {
  FoldRow a = row("a"), b = row("b"), c = row("c");
  // With a counted twice the values are 2, 9, 4, 2: total 17. Sorted they are 2, 2, 4, 9, and the
  // upper of the two middle values is the median, 4.
  a.tool_use = 2, b.tool_use = 9, c.tool_use = 4;
  a.commits = 1, c.commits = 2;
  // The negative duration counts as 0, twice, so the median of 0, 50, 0 is 0.
  a.duration_s = -20, b.duration_s = 50;  // c has none
  // The second number is the output count. Since c has no tokens, the output for the full list is
  // null, although a and b have theirs.
  a.tokens = session_activity::Tokens{1, 10, 0, 0};
  b.tokens = session_activity::Tokens{1, 5, 0, 0};
  // Three errors over two classes, counted twice for the repeated name: 6.
  a.tool_errors = std::map<std::string, std::uint64_t>{{"x", 2}, {"y", 1}};
  a.interruptions = 3;
  a.pr_number = 7, b.pr_number = 8;
  // The merged node counts once per listing of its session, so 2. The open node and the node
  // missing from the map add nothing.
  a.node = "merged-node", b.node = "open-node", c.node = "unknown-node";
  // One breach here, counted twice, and one in c make 3.
  a.relay = {{true}, {false}, {true}};
  c.relay = {{false}};
  std::map<std::string, Facet> facets{{"a", Facet{{}, "slow"}}, {"b", Facet{{}, "flaky"}}, {"c", Facet{{}, "slow"}}};
  const std::map<std::string, bool> merged{{"merged-node", true}, {"open-node", false}};
  // "zz" has no sampled row; "a" is listed twice and counts twice.
  const Json items =
      category_metrics({category("c", {"a", "b", "c", "zz", "a"})}, rows_of({a, b, c}), merged, facets, 3);
  // Four listings find a row against a denominator of 3, so the share goes above 100: 133.3.
  const Json want = Json::parse(R"({"sessions":4,"share_pct":133.3,"tool_use":{"total":17,"median":4},"commits":4,
      "duration_s":{"median":0},"tokens":{"output":null},"tool_errors":6,"interruptions":6,
      "prs":{"with_pr":3,"merged":2},"relay_breaches":3,"friction":{"flaky":1,"slow":3}})");
  EXPECT_EQ(items[0]["metrics"], want) << items[0]["metrics"].dump();
  // The order of the members is checked by itself, because it decides how the printed report
  // reads.
  std::vector<std::string> order;
  for (const auto& [k, v] : items[0]["metrics"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"sessions", "share_pct", "tool_use", "commits", "duration_s", "tokens",
                                             "tool_errors", "interruptions", "prs", "relay_breaches", "friction"}));
  // With tokens on every row the output is their sum; no rows at all give nulls.
  const Json both = category_metrics({category("c", {"a", "b"})}, rows_of({a, b}), {}, {}, 2);
  EXPECT_EQ(both[0]["metrics"]["tokens"]["output"], 15);
  // With two values the upper one is the median: 50 of 0 and 50, and 9 of 2 and 9 on the next
  // line.
  EXPECT_EQ(both[0]["metrics"]["duration_s"]["median"], 50);
  EXPECT_EQ(both[0]["metrics"]["tool_use"]["median"], 9);
  // The only name finds no row. Totals are then 0, while the medians and the token output are
  // null.
  const Json none = category_metrics({category("c", {"zz"})}, rows_of({a}), {}, {}, 1);
  EXPECT_EQ(none[0]["metrics"]["tool_use"], Json::parse(R"({"total":0,"median":null})"));
  EXPECT_EQ(none[0]["metrics"]["tokens"]["output"], nullptr);
  EXPECT_EQ(none[0]["metrics"]["duration_s"]["median"], nullptr);
}

TEST(CategoryMetrics, CategoriesBySessionsThenNameSubcategoriesInRunOrder) {
  std::vector<FoldRow> rows;
  for (int i = 0; i < 13; ++i) rows.push_back(row("s" + std::to_string(i)));
  // Gives n consecutive session names from a start, so the categories below share no session.
  const auto names = [](int from, int n) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; ++i) v.push_back("s" + std::to_string(i));
    return v;
  };
  const Json items = category_metrics(
      {category("beta", names(0, 4), {RunSubcategory{"z", "", {"s0"}}, RunSubcategory{"a", "", {"s1"}}}),
       category("Alpha", names(4, 4)), category("gamma", names(8, 5))},
      rows_of(rows), {}, {}, 13);
  // "gamma" leads with 5 sessions. The other two have 4 each and go by name, where the capital
  // letter sorts first. The subcategories z and a stay in the order of the run, unsorted.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "gamma");
  EXPECT_EQ(items[1]["name"], "Alpha");
  EXPECT_EQ(items[2]["name"], "beta");
  EXPECT_EQ(items[2]["description"], "d-beta");
  EXPECT_EQ(items[2]["subcategories"][0]["name"], "z");
  EXPECT_EQ(items[2]["subcategories"][1]["name"], "a");
}

TEST(CategoryMetricNames, ResolvedAgainstAFold) {
  // Mixes usable counts with ones that must add nothing: a friction count of -1, an item without
  // friction, and tool errors given as a text and as -1.
  const Json fold = Json::parse(R"({
    "categories":{"unjudged":[{"session":"x","reason":"missing"}],
      "items":[{"metrics":{"friction":{"slow":2,"":1}}},{"metrics":{"friction":{"slow":1,"odd":-1}}},{"metrics":{}}]},
    "totals":{"unanswered":4,"undelivered":0},
    "activity":{"tool_errors":{"a":2,"b":3,"c":"x","d":-1},"interruptions":6}})");
  // "friction:slow" adds 2 and 1 over the items. Tool errors add 2 and 3 and skip the two bad
  // values. A friction word found nowhere gives 0, while an unknown metric name gives nothing.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> value;
  } cases[] = {{"friction:slow", 3},       {"friction:", 1},     {"friction:odd", 0},       {"friction:none", 0},
               {"friction", std::nullopt}, {"unjudged", 1},      {"unanswered", 4},         {"undelivered", 0},
               {"tool_errors", 5},         {"interruptions", 6}, {"latency", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(resolve_metric(c.name, fold), c.value) << c.name;
  // A block that is not there, or not of its shape, does not resolve.
  const Json bare =
      Json::parse(R"({"categories":{"items":{}},"totals":{"unanswered":1.5},"activity":{"tool_errors":[]}})");
  // The cases cover items that are an object, a count of 1.5, a list in place of the error
  // classes, and members that are absent. None may pass as 0, which would look like a measured
  // value.
  for (const char* name : {"friction:slow", "unjudged", "unanswered", "undelivered", "tool_errors", "interruptions"})
    EXPECT_EQ(resolve_metric(name, bare), std::nullopt) << name;
  // An empty item list is a block of the right shape, so the sum is 0 and not nothing.
  EXPECT_EQ(resolve_metric("friction:x", Json::parse(R"({"categories":{"items":[]}})")), 0u);
}

// The smallest fold scorecard can work with: the four members that decide whether two folds
// compare, and one item whose count for "slow" is the figure being measured.
Json scored(const char* extra_suggestions, std::uint64_t slow) {
  Json fold = Json::parse(R"({"days":7,"scope":{"a":1,"b":[1,2]},"sample":{"requested":5},
    "categories":{"question_key":"q","items":[]}})");
  fold["categories"]["items"].push_back(Json{{"metrics", {{"friction", {{"slow", slow}}}}}});
  fold["suggestions"] = Json::parse(extra_suggestions);
  return fold;
}

TEST(CategoryScorecard, VerdictsOfComparableFolds) {
  // The count of 0 in this fold plays no part: scorecard takes the baseline stored in each
  // suggestion and does not resolve the metric in the prior again. The suggestions after the first
  // each spoil one input.
  const Json prior = scored(R"([{"friction":"slow","node":"n","metric":"friction:slow","baseline":4},
    {"friction":"slow","node":"n","metric":"friction:slow"},
    {"metric":"latency","baseline":4},{"metric":7,"baseline":4},{"metric":"friction:slow","baseline":-1}])",
                            0);
  // Against the baseline of 4, one value lies below, one on it and one above, which covers the
  // three measured verdicts.
  struct Case {
    std::uint64_t current;
    const char* verdict;
  } cases[] = {{2, "moved"}, {4, "unchanged"}, {6, "worse"}};
  for (const auto& c : cases) {
    Json current = scored("[]", c.current);
    current["scope"] = Json::parse(R"({"b":[1,2],"a":1})");  // member order does not matter
    const Json v = scorecard(prior, current);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], Json::parse(R"({"friction":"slow","node":"n","metric":"friction:slow","prior":4,"current":)" +
                                std::to_string(c.current) + R"(,"verdict":")" + c.verdict + R"("})"));
    EXPECT_EQ(v[1]["verdict"], "unmeasured");  // no baseline
    EXPECT_EQ(v[1]["prior"], nullptr);
    // The name is unknown, so there is no current value even though a baseline is given.
    EXPECT_EQ(v[2]["current"], nullptr);
    EXPECT_EQ(v[2]["verdict"], "unmeasured");
    EXPECT_EQ(v[3]["current"], nullptr);  // a metric that is no text reads as the empty name
    EXPECT_EQ(v[3]["friction"], nullptr);
    // The baseline is -1, which is no count, so there is nothing to compare the current value
    // with.
    EXPECT_EQ(v[4]["verdict"], "unmeasured");
    // A single suggestion that cannot be measured gets no reason; the reason belongs to folds that
    // differ as a whole.
    for (const auto& verdict : v) EXPECT_FALSE(verdict.contains("reason"));
  }
  // A prior whose suggestions are no list gives no verdicts and no error.
  EXPECT_EQ(scorecard(Json::parse(R"({"suggestions":{}})"), scored("[]", 1)), Json::array());
}

TEST(CategoryScorecard, FoldsOfAnotherPopulationAreUnmeasured) {
  const Json prior = scored(R"([{"friction":"slow","node":"n","metric":"friction:slow","baseline":4}])", 0);
  // Starts from a fold that compares equal and changes one member, so each case fails for that
  // member alone. A discarded value asks for removal; skipping the leading slash yields a key,
  // which works for top-level members only.
  const auto change = [](const char* pointer, const Json& value) {
    Json f = scored("[]", 2);
    if (value.is_discarded())
      f.erase(std::string(pointer + 1));
    else
      f[Json::json_pointer(pointer)] = value;
    return f;
  };
  const Json discard = Json(Json::value_t::discarded);
  // The text "7" is not the count 7, and the list in the scope counts its order, unlike object
  // members. Without a sample the requested value reads as null, which differs from 5.
  struct Case {
    const char* what;
    Json current;
  } cases[] = {
      {"days", change("/days", 30)},
      {"days as a text", change("/days", "7")},
      {"scope", change("/scope", Json::parse(R"({"a":1,"b":[2,1]})"))},
      {"sample", change("/sample/requested", "all")},
      {"question", change("/categories/question_key", "other")},
      {"no sample", change("/sample", discard)},
  };
  for (const auto& c : cases) {
    const Json v = scorecard(prior, c.current);
    ASSERT_EQ(v.size(), 1u) << c.what;
    // The count 2 is there in the fold and would give "moved"; it must not be shown for another
    // population.
    EXPECT_EQ(v[0]["current"], nullptr) << c.what;
    EXPECT_EQ(v[0]["verdict"], "unmeasured") << c.what;
    EXPECT_EQ(v[0]["reason"], "prior report population differs (scope, period, sample, or question)") << c.what;
  }
  // Two folds without a count in `days` compare equal.
  Json a = scored(R"([{"metric":"friction:slow","baseline":4}])", 0), b = scored("[]", 4);
  a["days"] = "x";
  b.erase("days");
  EXPECT_EQ(scorecard(a, b)[0]["verdict"], "unchanged");
}

TEST(CategoryMembers, StoredInPlaceOrAppendedAndRemovedByTheLast) {
  // "sessions" stands third here. After the two appends the last member is "suggestions", so that
  // is the one expected in third place, with "nodes" changed where it stood.
  Json doc = Json::parse(R"({"days":1,"scope":2,"sessions":[],"nodes":3,"sample":4})");
  store_member(doc, "nodes", 30);
  store_member(doc, "categories", 5);
  store_member(doc, "suggestions", 6);
  remove_member(doc, "sessions");
  EXPECT_EQ(json_text::compact_dumps(doc),
            R"({"days":1,"scope":2,"suggestions":6,"nodes":30,"sample":4,"categories":5})");
  remove_member(doc, "categories");  // the last itself
  // An absent key leaves the document as it is.
  remove_member(doc, "absent");
  EXPECT_EQ(json_text::compact_dumps(doc), R"({"days":1,"scope":2,"suggestions":6,"nodes":30,"sample":4})");
}

// One call of the scoring over files of the test tree.
class CategoryRun : public ::testing::Test {
 protected:
  // Gives every test a fold and a graph with an open, a finished, a superseded and a merged node.
  // Facets and the run are left to the test, since most cases differ in them.
  void SetUp() override {
    t::write_file(fold_path(), saved_fold().dump());
    graph_test::seed_at(graph, {Json{{"id", "open-1"}, {"title", "Open"}, {"status", "ready"}},
                                Json{{"id", "done-1"}, {"title", "Done"}, {"status", "done"}},
                                Json{{"id", "gone-1"}, {"title", "Gone"}, {"status", "superseded"}},
                                Json{{"id", "merged-1"},
                                     {"title", "Merged"},
                                     {"status", "in_progress"},
                                     {"pr_number", 5},
                                     {"merge_status", "merged"}}});
  }

  std::string fold_path() const { return (t::tree() / "fold.json").string(); }
  std::string run_path() const { return (t::tree() / "run.json").string(); }
  fs::path facets() const { return t::tree() / "state" / "intel" / "facets"; }
  // Another size than the default makes the facet stale for its row, as the malformed rows test
  // does for one session.
  void facet(const std::string& id, const std::string& friction, std::uint64_t size = kSize) const {
    t::write_file(facets() / (id + ".json"), facet_text(id, friction, kMtime, size));
  }
  void run_file(const Json& run) const { t::write_file(run_path(), run.dump()); }

  // Exit code and both streams together, so a test can also check that the other stream stayed
  // empty.
  struct Out {
    int code;
    std::string out, err;
  };
  // An empty graph_at stands for the graph of the fixture; a test passes its own path to have
  // another one read.
  Out call(const std::optional<std::string>& prior = std::nullopt, const fs::path& graph_at = {}) const {
    std::ostringstream out, err;
    const int code =
        run_categories_to(run_path(), fold_path(), facets(), prior, graph_at.empty() ? graph : graph_at, out, err);
    return {code, out.str(), err.str()};
  }
  // The run that places the three judged sessions.
  Json good_run(Json suggestions = Json::array()) const {
    // Agrees with judge_all: the three judged sessions are placed once each, and the subcategory
    // holds only a session of its parent.
    return Json{
        {"schema", 1},
        {"question_key", "qk"},
        {"categories",
         {{{"name", "waits"}, {"sessions", {kA, kB}}, {"subcategories", {{{"name", "ci"}, {"sessions", {kB}}}}}},
          {{"name", "style"}, {"sessions", {kC}}}}},
        {"suggestions", std::move(suggestions)}};
  }
  // Passes every check when the node is open: kA is judged "slow", the fix kind is known, and
  // "blocked" is an event of the saved fold. The refusal cases change one member at a time.
  static Json suggestion(const std::string& node, const std::string& metric = "friction:slow") {
    return Json{
        {"friction", "slow"}, {"cause", "cold"},       {"example_sessions", {kA}},
        {"evidence", "seen"}, {"events", {"blocked"}}, {"fix", {{"kind", "hook"}, {"target", "t"}, {"text", "x"}}},
        {"node", node},       {"metric", metric}};
  }
  // Swaps the categories only, to keep schema and question key valid.
  Json with_categories(Json categories) const {
    Json r = good_run();
    r["categories"] = std::move(categories);
    return r;
  }
  // kC has another friction on purpose. A suggestion about "slow" can then name a judged session
  // that does not fit.
  void judge_all() const {
    facet(kA, "slow");
    facet(kB, "slow");
    facet(kC, "style");
  }

  // Initialised with the object, so the path is ready when SetUp seeds the graph there.
  const fs::path graph = t::tree() / "state" / "graph.json";
};

TEST_F(CategoryRun, TheEnrichedFoldInItsMemberOrder) {
  judge_all();
  // The first metric reads a count from the new categories block and the second the length of its
  // unjudged list, so both fail if suggestions are built before that block is stored.
  run_file(good_run({suggestion("open-1"), suggestion("merged-1", "unjudged")}));
  const auto r = call();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // The only line end is the last character, so the report is one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(json_text::compact_dumps(doc, false) + "\n", r.out);  // compact
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  const Json fold = saved_fold();
  std::vector<std::string> want;
  for (const auto& [k, v] : fold.items())
    if (k != "sessions") want.push_back(k);
  // The session rows stood third in the saved fold, and the suggestions, stored last, move into
  // that place. "populations" was there before and keeps its own.
  want.insert(want.begin() + 2, "suggestions");
  want.push_back("categories");
  EXPECT_EQ(keys, want);
  // The member is added to the populations of the saved fold.
  EXPECT_EQ(doc["populations"]["judged"], 3);
  const Json& cats = doc["categories"];
  EXPECT_EQ(cats["question_key"], "qk");
  EXPECT_EQ(cats["judged"], 3);
  EXPECT_EQ(cats["unjudged"], Json::array());
  EXPECT_FALSE(cats.contains("merge_state"));
  ASSERT_EQ(cats["items"].size(), 2u);
  EXPECT_EQ(cats["items"][0]["name"], "waits");
  // Two of three sampled sessions, 66.66 rounded to tenths.
  EXPECT_EQ(cats["items"][0]["metrics"]["share_pct"], 66.7);
  EXPECT_EQ(cats["items"][0]["metrics"]["tokens"]["output"], 22);
  EXPECT_EQ(cats["items"][1]["metrics"]["friction"], Json::parse(R"({"style":1})"));
  // The baseline of 2 stands for kA and kB. kB is also in a subcategory, which must not raise it
  // to 3.
  const Json want_sug = Json::parse(R"({"friction":"slow","cause":"cold","example_sessions":[")" + kA +
                                    R"("],"evidence":"seen","events":{"blocked":2},"events_scope":"machine-global",
      "fix":{"kind":"hook","target":"t","text":"x"},"node":"open-1","node_state":"ready","metric":"friction:slow","baseline":2})");
  EXPECT_EQ(doc["suggestions"][0], want_sug) << doc["suggestions"][0].dump();
  EXPECT_EQ(doc["suggestions"][1]["node_state"], "in_review");  // as the store records a node with a PR
  // All three sessions are judged, so the unjudged list is empty and its length is a valid
  // baseline of 0.
  EXPECT_EQ(doc["suggestions"][1]["baseline"], 0);

  // Named as a prior, the printed fold scores; a scorecard goes where the rows were.
  t::write_file(t::tree() / "prior.json", r.out);
  // The same fold and run once more, now with the first output as prior. This proves that a
  // printed fold has what scorecard needs, although its session rows are gone.
  const auto again = call((t::tree() / "prior.json").string());
  ASSERT_EQ(again.code, 0) << again.err;
  const Json scored_doc = Json::parse(again.out);
  std::vector<std::string> again_keys;
  for (const auto& [k, v] : scored_doc.items()) again_keys.push_back(k);
  // Now the scorecard is stored last and so moves to the third place, while the suggestions stay
  // at the end behind the categories.
  EXPECT_EQ(again_keys[2], "scorecard");
  EXPECT_EQ(again_keys[again_keys.size() - 2], "categories");
  EXPECT_EQ(again_keys.back(), "suggestions");
  EXPECT_EQ(scored_doc["scorecard"]["prior"], (t::tree() / "prior.json").string());
  // Baseline 2 against a current 2.
  EXPECT_EQ(scored_doc["scorecard"]["verdicts"][0]["verdict"], "unchanged");
}

TEST_F(CategoryRun, MergedPullRequestsComeFromTheGraph) {
  Json fold = saved_fold();
  // Both sessions of the first category get a node, but only one node is merged and only kA has a
  // pull request, so the counts show that they come from the right rows.
  for (auto& s : fold["sessions"]) {
    if (s["session"] == kA) s["node"] = "merged-1", s["pr_number"] = 5;
    if (s["session"] == kB) s["node"] = "open-1";
  }
  t::write_file(fold_path(), fold.dump());
  judge_all();
  run_file(good_run());
  const auto r = call();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["categories"]["items"][0]["metrics"]["prs"], Json::parse(R"({"with_pr":1,"merged":1})"));
}

TEST_F(CategoryRun, AnUnreadableGraphIsNoRefusal) {
  const fs::path bad = t::tree() / "bad" / "graph.json";
  // The JSON file and the database beside it are both spoiled, so that the store finds nothing
  // readable at either place.
  t::write_file(bad, "this is not a database");
  t::write_file(bad.parent_path() / "graph.db", "this is not a database either, only text of some length to read");
  Json fold = saved_fold();
  for (auto& s : fold["sessions"])
    if (s["session"] == kA) s["node"] = "merged-1";
  t::write_file(fold_path(), fold.dump());
  judge_all();
  // The node is superseded, which is a refusal when its status is known. The two calls below
  // differ in the graph alone.
  run_file(good_run({suggestion("gone-1")}));
  EXPECT_EQ(call().code, 2);  // superseded while the graph can be read
  const auto r = call(std::nullopt, bad);
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = Json::parse(r.out);
  const std::string state = doc["categories"]["merge_state"];
  EXPECT_TRUE(state.starts_with("unavailable: ")) << state;
  EXPECT_GT(state.size(), std::string("unavailable: ").size());
  // The reason stands in the place of the node's state, with the same text as in the categories
  // block.
  EXPECT_EQ(doc["suggestions"][0]["node_state"], state);
  // kA sits on the merged node, yet without a graph nothing is known to be merged.
  EXPECT_EQ(doc["categories"]["items"][0]["metrics"]["prs"]["merged"], 0);
}

TEST_F(CategoryRun, NothingJudgedAndNothingRunIsAccepted) {
  Json fold = saved_fold();
  // Without this member the call has to create it and not only add to it.
  fold.erase("populations");
  t::write_file(fold_path(), fold.dump());
  // The run has no question key and no suggestions; both are accepted and read as empty. With no
  // facet written, there is also no judged session that the run would have to place.
  run_file(Json{{"schema", 1}, {"categories", Json::array()}});
  const auto r = call();
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = Json::parse(r.out);
  // The unjudged sessions are listed in the order of the fold's rows, which is not the order of
  // their ids.
  EXPECT_EQ(doc["categories"],
            Json::parse(R"({"question_key":"","judged":0,"unjudged":[{"session":")" + kB +
                        R"(","reason":"missing"},{"session":")" + kC + R"(","reason":"missing"},{"session":")" + kA +
                        R"(","reason":"missing"}],"items":[]})"));
  EXPECT_EQ(doc["suggestions"], Json::array());
  EXPECT_EQ(doc["populations"], Json::parse(R"({"judged":0})"));
}

TEST_F(CategoryRun, EveryRefusalIsOneLineAndExitTwo) {
  const std::string run = run_path(), fold = fold_path();
  const std::string at_run = "jiv-agents intel: --categories " + run + ": ";
  const std::string at_fold = "jiv-agents intel: --fold " + fold;
  // A null sample counts as none, since the check asks for an object.
  Json no_sample = saved_fold();
  no_sample["sample"] = nullptr;
  // An object in place of the rows, to tell the wrong shape from a missing member.
  Json no_rows = saved_fold();
  no_rows["sessions"] = Json::object();
  // Works on a copy, so the base value stays good for the next case and calls can be nested to
  // change two members.
  const auto with = [&](Json s, const char* key, Json value) {
    s[key] = std::move(value);
    return s;
  };
  const Json sug = suggestion("open-1");
  const std::string s1 = at_run + "suggestion 1 (slow): ";
  // An empty err means that only the start of the line is compared, because the rest is the
  // parser's own wording. run_text is for runs that must reach the reader as raw text, and it goes
  // before run.
  struct Case {
    std::string what;
    std::optional<std::string> fold_text;  // nothing: the fold file is removed
    std::optional<Json> run;               // nothing: the run file is removed
    std::string err;
    std::optional<std::string> run_text = std::nullopt;
  } cases[] = {
      {"fold missing", std::nullopt, good_run(), at_fold + ": unreadable: No such file or directory"},
      {"fold not JSON", "{", good_run(), ""},
      {"fold not UTF-8", std::string("{\"sample\":{},\"sessions\":[\"\xff\"]}"), good_run(),
       at_fold + ": unreadable: stream did not contain valid UTF-8"},
      {"fold without sample", no_sample.dump(), good_run(), at_fold + " was folded without --sample"},
      {"fold without rows", no_rows.dump(), good_run(), at_fold + ": no sessions array"},
      {"run missing", saved_fold().dump(), std::nullopt, at_run + "unreadable: No such file or directory"},
      {"run not JSON", saved_fold().dump(), Json(),
       at_run + "invalid JSON: missing field `categories` at line 1 column 12", R"({"schema":1})"},
      {"schema", saved_fold().dump(), with(good_run(), "schema", 2), at_run + "unsupported schema 2"},
      {"unjudged in a category", saved_fold().dump(),
       with(good_run(), "categories", Json::parse(R"([{"name":"x","sessions":["nobody"]}])")),
       at_run + "session nobody has no current facet"},
      {"two categories", saved_fold().dump(),
       with(good_run(), "categories",
            Json::parse(R"([{"name":"x","sessions":[")" + kA + R"("]},{"name":"y","sessions":[")" + kA + R"("]}])")),
       at_run + "session " + kA + " is in two categories"},
      {"twice in one", saved_fold().dump(),
       with(good_run(), "categories", Json::parse(R"([{"name":"x","sessions":[")" + kA + R"(",")" + kA + R"("]}])")),
       at_run + "session " + kA + " is in two categories"},
      {"outside its parent", saved_fold().dump(),
       with(good_run(), "categories",
            Json::parse(R"([{"name":"x","sessions":[")" + kA + R"("]},{"name":"y","sessions":[")" + kB + R"(",")" + kC +
                        R"("],"subcategories":[{"name":"s","sessions":[")" + kA + R"("]}]}])")),
       at_run + "session " + kA + " is in subcategory s but not in its parent y"},
      {"two subcategories", saved_fold().dump(),
       with(good_run(), "categories",
            Json::parse(R"([{"name":"x","sessions":[")" + kA + R"(",")" + kB + R"(",")" + kC +
                        R"("],"subcategories":[{"name":"s","sessions":[")" + kA + R"("]},{"name":"t","sessions":[")" +
                        kA + R"("]}]}])")),
       at_run + "session " + kA + " is in two categories"},
      {"unjudged in a subcategory", saved_fold().dump(),
       with(good_run(), "categories",
            Json::parse(R"([{"name":"x","sessions":[")" + kA + R"(",")" + kB + R"(",")" + kC +
                        R"("],"subcategories":[{"name":"s","sessions":["nobody"]}]}])")),
       at_run + "session nobody has no current facet"},
      {"placed nowhere", saved_fold().dump(),
       with(good_run(), "categories", Json::parse(R"([{"name":"x","sessions":[")" + kA + R"(",")" + kB + R"("]}])")),
       at_run + "session " + kC + " is judged but in no category"},
      {"no example", saved_fold().dump(), good_run({with(sug, "example_sessions", Json::array())}),
       s1 + "no example session named"},
      {"example unjudged", saved_fold().dump(), good_run({with(sug, "example_sessions", {kA, "nobody"})}),
       s1 + "example session nobody is not judged"},
      {"example of another friction", saved_fold().dump(), good_run({with(sug, "example_sessions", {kC})}),
       s1 + "example session " + kC + " is judged style, not slow"},
      {"fix kind", saved_fold().dump(), good_run({with(sug, "fix", {{"kind", "wish"}, {"target", ""}, {"text", ""}})}),
       s1 + "fix kind wish (known: law, hook, config, node)"},
      {"node not in graph", saved_fold().dump(), good_run({with(sug, "node", "nope-1")}),
       s1 + "node nope-1 is not in the graph; file it (jiv backlog idea) or name an open node"},
      {"node done", saved_fold().dump(), good_run({with(sug, "node", "done-1")}),
       s1 + "node done-1 is done, not open; file or match an open node"},
      {"node superseded", saved_fold().dump(), good_run({with(sug, "node", "gone-1")}),
       s1 + "node gone-1 is superseded, not open; file or match an open node"},
      {"metric", saved_fold().dump(), good_run({with(sug, "metric", "latency")}),
       s1 + "metric latency does not resolve (known: friction:<word>, tool_errors, interruptions, unanswered, "
            "undelivered, unjudged)"},
      {"event", saved_fold().dump(), good_run({with(sug, "events", {"blocked", "nope"})}),
       s1 + "event nope is not in the fold's events block"},
      {"second suggestion", saved_fold().dump(), good_run({sug, with(with(sug, "friction", "odd"), "node", "nope-1")}),
       at_run + "suggestion 2 (odd): example session " + kA + " is judged slow, not odd"},
  };
  // The facets are written once and no case changes them, so each refusal is due to the fold or
  // the run.
  judge_all();
  for (const auto& c : cases) {
    if (c.fold_text)
      t::write_file(fold, *c.fold_text);
    else
      fs::remove(fold);
    if (c.run_text)
      t::write_file(run, *c.run_text);
    else if (c.run)
      run_file(*c.run);
    else
      fs::remove(run);
    const auto r = call();
    EXPECT_EQ(r.code, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // Counts the line ends, so a message running over two lines fails even when its beginning
    // fits.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    if (c.err.empty())
      EXPECT_TRUE(r.err.starts_with(at_fold + ": invalid JSON: ")) << c.what << ": " << r.err;
    else
      EXPECT_EQ(r.err, c.err + "\n") << c.what;
  }
  // The prior is read last.
  t::write_file(fold, saved_fold().dump());
  // Fold and run have to be good again, since a problem in either would be reported before the
  // prior is opened.
  run_file(good_run());
  const std::string prior = (t::tree() / "prior.json").string();
  auto r = call(prior);
  EXPECT_EQ(r.code, 2);
  // By then the fold is fully scored, yet nothing of it may be printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "jiv-agents intel: --score-prior " + prior + ": unreadable: No such file or directory\n");
  // Cut off in the middle of a list, so the file can be read but not parsed.
  t::write_file(prior, "[1,");
  r = call(prior);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("jiv-agents intel: --score-prior " + prior + ": invalid JSON: ")) << r.err;
}

TEST_F(CategoryRun, MalformedRowsAreSkippedAndRepeatedIdsJudgedOnce) {
  Json fold = saved_fold();
  Json stale_twin;
  for (const auto& s : fold["sessions"])
    if (s["session"] == kA) stale_twin = s;
  // The same session with a size one too high: its facet is stale for this row and current for the
  // original one.
  stale_twin["size"] = kSize + 1;
  Json broken = stale_twin;
  // Without this member the element does not read as a row and is dropped, so the id "broken" may
  // appear nowhere in the result.
  broken.erase("tool_use");
  broken["session"] = "broken";
  Json bad_relay = stale_twin;
  bad_relay["session"] = "bad-relay";
  // A fault inside a nested relay entry drops its whole row as well.
  bad_relay["relay"] = Json::parse(R"([{"id":"x"}])");
  // The stale twin comes first: the session is still judged, by its current row.
  fold["sessions"].insert(fold["sessions"].begin(), stale_twin);
  fold["sessions"].push_back(broken);
  fold["sessions"].push_back(bad_relay);
  t::write_file(fold_path(), fold.dump());
  judge_all();
  // Makes the last session unjudged. The run below therefore leaves it out, as placing it would be
  // a refusal.
  facet(kC, "style", kSize + 7);  // stale
  run_file(with_categories(Json::parse(R"([{"name":"x","sessions":[")" + kA + R"(",")" + kB + R"("]}])")));
  const auto r = call();
  ASSERT_EQ(r.code, 0) << r.err;
  const Json cats = Json::parse(r.out)["categories"];
  EXPECT_EQ(cats["judged"], 2);
  // Only the stale session is listed. kA failed on its twin row first, but its own row gave a
  // current facet and takes it off the list.
  EXPECT_EQ(cats["unjudged"], Json::parse(R"([{"session":")" + kC + R"(","reason":"stale key"}])"));
  // The denominator counts distinct sampled ids: three, the broken rows not among them.
  EXPECT_EQ(cats["items"][0]["metrics"]["share_pct"], 66.7);
}

TEST(CategoryMetrics, OrderBySessionsThenNameKeepsTheRunOrderOfEqualEntries) {
  std::vector<FoldRow> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(row("s" + std::to_string(i)));
  auto ids = [](int from, int n) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; ++i) v.push_back("s" + std::to_string(i));
    return v;
  };
  // Two entries may share a name, so the expected order is told by the descriptions.
  struct Case {
    std::vector<RunCategory> run;
    std::vector<std::string> descriptions;  // the entries' order, told by description
  };
  const Case cases[] = {
      {{category("b", ids(0, 3)), category("a", ids(3, 3)), category("z", ids(6, 5))}, {"d-z", "d-a", "d-b"}},
      {{RunCategory{"x", "first", ids(0, 2), {}}, RunCategory{"x", "second", ids(2, 2), {}}, category("w", ids(4, 1))},
       {"first", "second", "d-w"}},
      {{category("none", {}), category("B", ids(0, 1)), category("a", ids(1, 1))}, {"d-B", "d-a", "d-none"}},
  };
  // The cases cover a tie in sessions settled by name, a tie in both that must keep the run's
  // order, and a category without sessions, which goes last. The second would be left to chance
  // with a sort that is not stable.
  for (const auto& c : cases) {
    const Json items = category_metrics(c.run, rows_of(rows), {}, {}, 20);
    std::vector<std::string> got;
    for (const auto& item : items) got.push_back(item["description"].get<std::string>());
    EXPECT_EQ(got, c.descriptions);
  }
}

}  // namespace
}  // namespace jiv::intel_insights
