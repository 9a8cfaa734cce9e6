/*
 * Pins the card pieces to exact text, with small JSON literals as input. The helpers and table
 * rows are compared whole, while team_card is searched for fragments, because each test cares
 * about one stretch of a long card. Several tests run a table of cases in a loop and print the
 * input on a mismatch. The odd inputs, such as numbers given as text, floats, nulls and wrong
 * containers, fix which fallback each accessor takes.
 */
#include "board/rundown/cards.h"
#include "board/rundown/testing/fixtures.h"

#include <gtest/gtest.h>

namespace jiv::rundown {
namespace {

using testing::json_fixture;

// Proves presence only. Order is proven where one fragment spans neighbouring elements, or where
// positions are compared.
bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// A successful read that found no workers, not a failed one, so team_card writes no "workers not
// read" line for it.
const WorkersRead kNoWorkers = ledger_workers::Workers{};

// The first case spans the whole header in one fragment and so fixes its order. The others vary
// one thing each: "Live" is not "live", so the dot is other; a level of "2" or 1.0 is no integer,
// so the title falls back to "L?" and the card is not a root; an agree of "true" is text and shows
// as unknown.
TEST(RundownCards, TheHeaderFollowsKindStatusAgreementAndSource) {
  struct Case {
    std::string team;
    std::vector<std::string> shows;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"level":1,"scope":"Alpha","status":"live","agree":true,"team_source":"row"})",
            {R"(<article class="team root"><header class="ch"><div class="ch-l"><h2>Head of Alpha</h2><span class="rung">Alpha</span><span class="status-dot live" title="role status: live"></span></div><div class="ch-r"><span class="tag tag-ok">agree</span><span class="tag tag-warn" title="which readers see this team">row</span></div></header>)"}},
           {R"({"level":2,"scope":"E1","status":"Live","agree":false,"team_source":"split"})",
            {R"(<article class="role">)", R"(<h2>Lead of E1</h2>)", R"(class="status-dot other" title="role status: Live")",
             R"(<span class="tag tag-bad">disagree</span><span class="tag tag-bad" title="which readers see this team">split</span>)"}},
           {R"({"level":"2","scope":"x","agree":"true","team_source":"manifest"})",
            {R"(<article class="role">)", "<h2>L? x</h2>", R"(title="role status: -")", R"(<span class="tag tag-warn">unknown</span>)",
             R"(<span class="tag tag-warn" title="which readers see this team">manifest</span>)"}},
           {R"({"level":3,"scope":"deep","team_source":"both"})",
            {"<h2>L3 deep</h2>", R"(<span class="tag" title="which readers see this team">both</span>)"}},
           {R"({"level":1.0})", {R"(<article class="role">)", "<h2>L? -</h2>", R"(<span class="rung">-</span>)", "unknown</span></div></header>"}},
       }) {
    const std::string card = team_card(json_fixture(c.team), {}, "", kNoWorkers, "");
    for (const auto& want : c.shows) EXPECT_TRUE(has(card, want)) << c.team << "\nwants " << want << "\n" << card;
  }
}

// One fragment running from the holder line to the stats proves that the lines are adjacent, not
// merely present.
TEST(RundownCards, HolderReasonNeedsAndWorkerLinesStandInOrder) {
  // The record's name takes the bold place and moves the holder into parentheses. The empty reason
  // is still a text, so it leaves an empty paragraph.
  const Json named = json_fixture(R"({"level":2,"holder":"ann","grantor":"bo","reason":"","scope_nodes":{"name":"Billing"}})");
  // The angle brackets show that the error text is escaped on its way into the card.
  const WorkersRead failed = Err(std::string("jiv exited 3: <gone>"));
  const std::string card = team_card(named, {}, "<div class=\"needs\">N</div>", failed, "");
  const std::string want =
      R"(<p class="holder">held by <b>Billing</b> (ann) · granted by bo</p><p class="holder"></p><div class="needs">N</div><p class="holder">workers not read: jiv exited 3: &lt;gone&gt;</p><div class="stats">)";
  EXPECT_TRUE(has(card, want)) << card;

  // With neither name nor holder the bold place shows "-", and without a reason member no
  // paragraph is written at all.
  const std::string plain = team_card(json_fixture(R"({"level":2})"), {}, "", kNoWorkers, "");
  EXPECT_TRUE(has(plain, R"(<p class="holder">held by <b>-</b> · granted by -</p><div class="stats">)")) << plain;
  EXPECT_FALSE(has(plain, "workers not read"));
}

TEST(RundownCards, TheBodyShowsStatsBarAndTableOrTheUnresolvedNote) {
  // Active is in_progress 2 plus ready 1, so 3; done and idea do not count. The node figure 9 is
  // taken from `total` and not added up from the counts, which make 8. Owned active comes from its
  // own object, where blocked gives 3.
  const Json team = json_fixture(R"({"level":2,"scope_nodes":{"total":9,
      "counts":{"in_progress":2,"ready":1,"done":4,"idea":1},"owned_counts":{"blocked":3},"nodes":[]}})");
  const std::string card = team_card(team, {}, "", kNoWorkers, "");
  EXPECT_TRUE(has(card, R"(<div class="stats"><span><b>3</b> owned active</span><span><b>9</b> nodes</span><span><b>3</b> active</span><span><b>4</b> done</span></div><div class="bar")"))
      << card;
  EXPECT_TRUE(has(card, R"(<tbody></tbody></table></div></article>)")) << card;

  // The null owned_counts reads as unmeasured, while the missing counts and total fall back to 0.
  const std::string bare = team_card(json_fixture(R"({"level":2,"scope_nodes":{"owned_counts":null}})"), {}, "", kNoWorkers, "");
  EXPECT_TRUE(has(bare, R"(<div class="stats"><span>owned unmeasured</span><span><b>0</b> nodes</span><span><b>0</b> active</span><span><b>0</b> done</span></div><div class="tscroll">)"))
      << "no bar without counts, the table still written: " << bare;

  // The record has a total of 5, yet no stats may appear, because the card ends at the note.
  const std::string unresolved = team_card(
      json_fixture(R"({"level":2,"scope_nodes":{"status":"unresolved","reason":"no <epic>","total":5}})"), {}, "", kNoWorkers, "");
  EXPECT_TRUE(has(unresolved, R"(<p class="holder">scope fold: unresolved - no &lt;epic&gt;</p></article>)")) << unresolved;
  EXPECT_FALSE(has(unresolved, "stats"));
  EXPECT_FALSE(has(unresolved, "<table>"));
  const std::string no_reason =
      team_card(json_fixture(R"({"level":2,"scope_nodes":{"status":"unresolved"}})"), {}, "", kNoWorkers, "");
  EXPECT_TRUE(has(no_reason, "scope fold: unresolved - </p>")) << no_reason;
}

// Levels 0, 1 and 2 have words of their own and others show as L and the number. A level of -1
// wraps to 2^32 - 1, which is 4294967295. An empty record title wins over the level, and "Billing
// <core>" comes back raw, since section_title leaves the escaping to its caller.
TEST(RundownCards, SectionTitlesComeFromTheRecordTheLevelOrNeither) {
  struct Case {
    std::string team, title;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"level":1,"scope":"Alpha"})", "Head of Alpha"},
           {R"({"level":0,"scope":"Org"})", "Chief of Org"},
           {R"({"level":2,"scope":"E"})", "Lead of E"},
           {R"({"level":3,"scope":"s"})", "L3 s"},
           {R"({"level":-1,"scope":"s"})", "L4294967295 s"},
           {R"({"level":4294967298,"scope":"s"})", "Lead of s"},
           {R"({"level":"2","scope":"s"})", "L? s"},
           {R"({"scope":"s"})", "L? s"},
           {R"({})", "L? -"},
           {R"({"level":1,"scope":"s","scope_nodes":{"title":""}})", ""},
           {R"({"level":1,"scope":"s","scope_nodes":{"title":"Billing <core>"}})", "Billing <core>"},
       }) {
    EXPECT_EQ(section_title(json_fixture(c.team)), c.title) << c.team;
  }
}

TEST(RundownCards, ActiveSumCountsTheFiveActiveStates) {
  struct Case {
    std::string object;
    std::optional<std::int64_t> sum;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", std::nullopt},
           {R"({"c":null})", std::nullopt},
           {R"({"c":[1]})", 0},
           {R"({"c":{}})", 0},
           {R"({"c":{"in_progress":1,"in_review":2,"ready":3,"blocked":4,"design":5,"idea":100,"done":7}})", 15},
           {R"({"c":{"blocked":2,"idea":5,"claimed":1}})", 2},
           {R"({"c":{"ready":1.5,"design":"2","blocked":-3}})", -3},
       }) {
    EXPECT_EQ(active_sum(json_fixture(c.object), "c"), c.sum) << c.object;
  }
}

// Zero, negative and fractional counts, texts and booleans all drop out. The value of "big" is
// 2^64 - 1, past the signed 64-bit range, so it is skipped rather than wrapped. The nine known
// states are given out of order, to show that the output follows the fixed list and that "Zed"
// comes after it.
TEST(RundownCards, CountsComeInKnownOrderThenByteOrderSkippingWhatIsNotAPositiveInteger) {
  struct Case {
    std::string counts;
    Segments segments;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"done":2,"zeta":1,"alpha":3,"ready":0,"in_progress":1.5})", {{"done", 2}, {"alpha", 3}, {"zeta", 1}}},
           {R"({"blocked":2,"idea":5,"claimed":1})", {{"blocked", 2}, {"idea", 5}, {"claimed", 1}}},
           {R"({"superseded":1,"deferred":1,"idea":1,"design":1,"blocked":1,"ready":1,"in_review":1,"in_progress":1,"done":1,"Zed":1,"b":-1})",
            {{"in_progress", 1}, {"in_review", 1}, {"ready", 1}, {"blocked", 1}, {"design", 1}, {"idea", 1},
             {"deferred", 1}, {"done", 1}, {"superseded", 1}, {"Zed", 1}}},
           {R"([1,2])", {}},
           {R"({"ready":"3","x":true,"big":18446744073709551615})", {}},
       }) {
    EXPECT_EQ(counts_in_order(json_fixture(c.counts)), c.segments) << c.counts;
  }
}

// The second state needs escaping in the label, tooltip, classes and legend, and each shows a
// single "&lt;", which rules out double escaping. Its 250 shows that flex takes the count itself,
// not a share of 100.
TEST(RundownCards, TheBarCarriesRawFlexCountsAndAnEscapedLabel) {
  EXPECT_EQ(bar_and_legend({}), "");
  const std::string bar = bar_and_legend({{"in_progress", 3}, {"a<b", 250}});
  EXPECT_EQ(bar,
            R"(<div class="bar" role="img" aria-label="in progress 3, a&lt;b 250"><span class="seg s-in_progress" style="flex:3" title="in progress: 3"></span><span class="seg s-a&lt;b" style="flex:250" title="a&lt;b: 250"></span></div><ul class="legend"><li><span class="dot s-in_progress"></span><span class="lg-n">3</span><span class="lg-l">in progress</span></li><li><span class="dot s-a&lt;b"></span><span class="lg-n">250</span><span class="lg-l">a&lt;b</span></li></ul>)");
}

TEST(RundownCards, TerritoryRowsTakeTitleAndLinkFromTheLaterGraphRow) {
  const RowIndex index = index_rows({json_fixture(R"({"id":"N1","title":"old","pr_url":"https://x/1"})"),
                                     json_fixture(R"({"id":7,"title":"numeric id left out"})"),
                                     json_fixture(R"({"id":"N1","title":"Fix \"login\"","pr_url":"https://gh/pr/9"})"),
                                     json_fixture(R"({"id":"N2","title":"t2","pr_url":"http://gh/pr/3"})"),
                                     json_fixture(R"({"id":"N3","pr_url":"HTTPS://gh/pr/4"})")});
  // Five rows leave three entries: the second N1 replaces the first, and the row with the number 7
  // as its id is left out.
  EXPECT_EQ(index.size(), 3u);
  struct Case {
    std::string node, row;
  };
  // N1 shows the later title and link. N2 has an http address and N3 an upper-case scheme, so both
  // print the bare number; N9 has no graph row and does the same. The object given as sessions
  // counts as none, and the text "5" is no PR number, so that cell shows "-".
  for (const auto& c : std::vector<Case>{
           {R"({"id":"N1","slug":"fix-login-flow","status":"in_progress","worker":"w1","sessions":[1,2],"pr_number":9})",
            R"(<tr><td class="id">N1</td><td><span class="chip s-in_progress">in progress</span></td><td class="slug" title="Fix &quot;login&quot;">fix login flow</td><td class="num"><span class="sess" title="2 session(s) recorded · held by w1">2</span></td><td class="num"><a class="pr" href="https://gh/pr/9">#9</a></td></tr>)"},
           {R"({"id":"N2","status":"ready","sessions":{},"pr_number":3})",
            R"(<tr><td class="id">N2</td><td><span class="chip s-ready">ready</span></td><td class="slug">t2</td><td class="num"><span class="sess zero" title="no session recorded">0</span></td><td class="num">#3</td></tr>)"},
           {R"({"id":"N3","slug":"","pr_number":-4,"worker":""})",
            R"(<tr><td class="id">N3</td><td><span class="chip s-"></span></td><td class="slug">-</td><td class="num"><span class="sess zero" title="no session recorded">0</span></td><td class="num">#-4</td></tr>)"},
           {R"({"slug":"a-b","status":"done","worker":"<w>","pr_number":"5"})",
            R"(<tr><td class="id"></td><td><span class="chip s-done">done</span></td><td class="slug">a b</td><td class="num"><span class="sess zero" title="no session recorded · held by &lt;w&gt;">0</span></td><td class="num"><span class="pr none">-</span></td></tr>)"},
           {R"({"id":"N9","slug":"x","pr_number":1})",
            R"(<tr><td class="id">N9</td><td><span class="chip s-"></span></td><td class="slug">x</td><td class="num"><span class="sess zero" title="no session recorded">0</span></td><td class="num">#1</td></tr>)"},
       }) {
    EXPECT_EQ(active_row(json_fixture(c.node), index), c.row) << c.node;
  }
}

TEST(RundownCards, EntryRowsAndChipsEscapeEveryText) {
  EXPECT_EQ(entry_row(json_fixture(R"({"id":"a&b","title":"fix-it <now>","status":"in_review","priority":"p1"})")),
            R"(<tr><td class="id">a&amp;b</td><td class="slug">fix-it &lt;now&gt;</td><td><span class="chip s-in_review">in review</span></td><td class="num">p1</td></tr>)");
  // A title that is not text becomes "-", while a missing id, status or priority stays empty.
  EXPECT_EQ(entry_row(json_fixture(R"({"title":7})")),
            R"(<tr><td class="id"></td><td class="slug">-</td><td><span class="chip s-"></span></td><td class="num"></td></tr>)");
  // The apostrophe is escaped too, in the class as well as in the visible text.
  EXPECT_EQ(chip_td("x'y"), R"(<td><span class="chip s-x&#x27;y">x&#x27;y</span></td>)");
}

TEST(RundownCards, WorkerRowsFollowEachNodeOnlyWhenTheWorkersWereRead) {
  // N1's sessions differ between the node, nc-1, and its graph row, gs-1, so the card shows which
  // of the two reached the worker rows.
  const Json team = json_fixture(R"({"level":2,"scope_nodes":{"nodes":[
      {"id":"N1","slug":"one","sessions":["nc-1"]},{"id":"N2","slug":"two"}]}})");
  const RowIndex index = index_rows({json_fixture(R"({"id":"N1","sessions":["gs-1"]})")});
  ledger_workers::Workers workers;
  // Workers are filed under the node id, so this one belongs below N2 and not below N1.
  workers.by_node["N2"].push_back(json_fixture(R"({"name":"w-two","node":"N2"})"));
  const std::string card = team_card(team, index, "", workers, "2026-01-01T00:00:00Z");
  const auto n1 = card.find("<td class=\"id\">N1</td>");
  const auto former = card.find("<tr class=\"former-row\">");
  const auto n2 = card.find("<td class=\"id\">N2</td>");
  const auto worker = card.find("<tr class=\"worker-row\">");
  // A failed find gives npos, the largest value, so a missing worker row would still pass the last
  // less-than check below. N1 and N2 need no such test, because a missing one fails a comparison.
  ASSERT_NE(former, std::string::npos) << card;
  ASSERT_NE(worker, std::string::npos) << card;
  EXPECT_LT(n1, former);
  EXPECT_LT(former, n2);
  EXPECT_LT(n2, worker);
  EXPECT_TRUE(has(card, "gs-1")) << "the node's graph row is handed to the worker rows";
  EXPECT_FALSE(has(card, "nc-1"));

  // The same team with a failed read: both kinds of extra row vanish.
  const std::string unread = team_card(team, index, "", Err(std::string("no roster")), "");
  EXPECT_FALSE(has(unread, "former-row"));
  EXPECT_FALSE(has(unread, "worker-row"));
}

TEST(RundownCards, MembersComeFromTheScopeCompileOrNothing) {
  const std::vector<Json> rows = {json_fixture(R"({"id":"E1","type":"epic"})"), json_fixture(R"({"id":"N1","parent":"E1"})"),
                                  json_fixture(R"({"id":"N2"})")};
  // A successful but empty project map, which is not the same as an error in its place.
  const ProjectMap projects = std::map<std::string, std::string>{};
  // N1 is covered through its parent E1; N2 has no parent and stays out.
  EXPECT_EQ(members_of(json_fixture(R"({"scope":"E1","level":2})"), rows, projects), (std::set<std::string>{"E1", "N1"}));
  EXPECT_EQ(members_of(json_fixture(R"({"scope":"E1"})"), rows, projects), std::nullopt);
  // 2.0 is a float in JSON, so it does not count as an integer level even though its value is
  // whole.
  EXPECT_EQ(members_of(json_fixture(R"({"scope":"E1","level":2.0})"), rows, projects), std::nullopt);
  EXPECT_EQ(members_of(json_fixture(R"({"scope":5,"level":2})"), rows, projects), std::nullopt);
  EXPECT_EQ(members_of(json_fixture(R"({"scope":" ","level":2})"), rows, projects), std::nullopt)
      << "an empty scope fails its compile";
}

}  // namespace
}  // namespace jiv::rundown
