/*
 * Checks the page by rendering small JSON orgs and comparing fragments of the HTML. page_of fills
 * in the inputs a test does not care about, and the cutting helpers pick the verdict, one card or
 * one card's question block out of the page, so an expectation can look at a single region.
 * Questions reach their scopes through the registry file under the agents home, so the tests that
 * file them by session write it before they render.
 */
#include "board/rundown/render.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/testkit/test_env.h"
#include "board/rundown/page_assets.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"
#include "board/rundown/testing/fixtures.h"

namespace jiv::rundown {
namespace {

using testing::json_fixture;

const WorkersRead kWorkers = ledger_workers::Workers{};
// A successful read that found nothing, which prints zeros; a failed read prints dashes instead,
// so the two cannot stand in for each other.
const SplitsRead kNoSplits = team_split::TeamSplits{};

std::string page_of(const Json& org, const std::vector<Json>& rows = {}, const SplitsRead& splits = kNoSplits,
                    const Json& board = Json::object(), std::int64_t reload = 60, std::string_view generated = "") {
  return render(org, rows, generated, reload, splits, board, kWorkers);
}

// Both markers are kept in the result: between("x<a>y</a>z", "<a>", "</a>") finds them at 1 and 5
// and returns the 8 characters "<a>y</a>". A missing start gives an empty string, a missing end
// the rest of the page.
std::string between(const std::string& page, const std::string& from, const std::string& to) {
  const auto a = page.find(from);
  if (a == std::string::npos) return {};
  const auto b = page.find(to, a);
  return page.substr(a, b == std::string::npos ? std::string::npos : b + to.size() - a);
}

std::string verdict_of(const std::string& page) { return between(page, "<section", "</section>"); }

bool in_page(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(RundownPage, AnOrgWithoutATeamsArrayCannotBeRead) {
  // The first org is not an object, so the reason falls back to its default text. The second has
  // an object where the teams array belongs, which is just as unreadable, and a reason that needs
  // escaping.
  for (const auto& [org, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"([1,2])", "reason unavailable"},
           {R"({"summary":{"reason":"manifest <broken>"},"teams":{}})", "manifest &lt;broken&gt;"},
       }) {
    // Passing a row meets the other condition for the sections after the cards, so their absence
    // below is due to the teams value alone.
    const std::string page = page_of(json_fixture(org), {json_fixture(R"({"id":"E","type":"epic"})")});
    EXPECT_EQ(verdict_of(page),
              R"(<section class="verdict bad"><div class="vmain"><span class="mark">!</span><span>The org cannot be read.</span></div><p class="vnote">)" +
                  reason +
                  R"(</p><p class="vnote">This is not an empty org; nothing was checked.</p><div class="readers">graph_readable unknown · registry_readable unknown · sweep_ran unknown</div></section>)")
        << org;
    EXPECT_FALSE(in_page(page, "<article")) << "no cards, no sections";
    EXPECT_TRUE(in_page(page, "<footer><span>generated from jiv agents org</span></footer>")) << page;
  }
}

TEST(RundownPage, AnEmptyTeamsArrayHoldsNoLiveTeams) {
  // sweep_ran is false here, yet the exact match below has no vacancy note: that note belongs to
  // the branch that weighs the counts, while the readers line closes every branch.
  const std::string page = page_of(json_fixture(R"({"teams":[],"summary":{"sweep_ran":false},"graph_readable":true})"));
  EXPECT_EQ(verdict_of(page),
            R"(<section class="verdict empty"><div class="vmain"><span>The org holds no live teams.</span></div><div class="readers">graph_readable true · registry_readable unknown · sweep_ran false</div></section>)");
  EXPECT_TRUE(in_page(page, "<footer><span>generated from jiv agents org</span><span>0 roles</span></footer>"));
}

TEST(RundownPage, TheVerdictWeighsTheCountsAndTheDoublyRuledScopes) {
  // Stale teams and double rulings sit in separate fixtures because only the second kind may turn
  // the verdict bad.
  team_split::TeamSplits stale_only;
  stale_only.stale.push_back({"lead-a", "Alpha", "failed", std::nullopt});
  team_split::TeamSplits ruled;
  ruled.splits.push_back({"Alpha", {"a", "b"}});
  const SplitsRead unread = Err(std::string("registry at r: <bad>"));
  struct Case {
    std::string name, summary;
    SplitsRead splits;
    std::string verdict_class;
    std::vector<std::string> shows;
  };
  // A summary key left out counts as 0 but shows "?". The row with disagreements of -1 and a text
  // total therefore gets a bad verdict with the -1 unmarked, while the stale row, whose summary is
  // empty, still agrees.
  for (const auto& c : std::vector<Case>{
           {"agrees", R"({"total":3,"splits":0,"disagreements":0,"unknowns":0,"manifest_only":0,"sweep_ran":true})", kNoSplits,
            "verdict",
            {R"(<div class="vmain"><span class="mark">✓</span><span>The org agrees with itself.</span></div><div class="facts"><div class="fact"><span class="fv">3</span><span class="fl">teams</span></div><div class="fact"><span class="fv">0</span><span class="fl">splits</span></div><div class="fact"><span class="fv">0</span><span class="fl">disagreements</span></div><div class="fact"><span class="fv">0</span><span class="fl">unknowns</span></div><div class="fact"><span class="fv">0</span><span class="fl">manifest only</span></div><div class="fact"><span class="fv">0</span><span class="fl">double ruled</span></div><div class="fact"><span class="fv">0</span><span class="fl">stale teams</span></div></div><div class="readers">)"}},
           {"a negative count disagrees, unmarked", R"({"disagreements":-1,"total":"x"})", kNoSplits, "verdict bad",
            {"<span>The org disagrees with itself.</span>", R"(<div class="fact"><span class="fv">-1</span><span class="fl">disagreements</span>)",
             R"(<div class="fact"><span class="fv">?</span><span class="fl">teams</span>)"}},
           {"marked counts", R"({"splits":2,"unknowns":1,"manifest_only":4})", kNoSplits, "verdict bad",
            {R"(<div class="fact bad"><span class="fv">2</span><span class="fl">splits</span>)",
             R"(<div class="fact bad"><span class="fv">1</span><span class="fl">unknowns</span>)",
             R"(<div class="fact bad"><span class="fv">4</span><span class="fl">manifest only</span>)"}},
           {"stale roles alone agree", R"({})", stale_only, "verdict",
            {"The org agrees with itself.", R"(<div class="fact bad"><span class="fv">1</span><span class="fl">stale teams</span>)"}},
           {"a doubly ruled scope disagrees", R"({})", ruled, "verdict bad",
            {"The org disagrees with itself.", R"(<div class="fact bad"><span class="fv">1</span><span class="fl">double ruled</span>)"}},
           {"unread splits", R"({})", unread, "verdict",
            {R"(<div class="fact"><span class="fv">-</span><span class="fl">double ruled</span></div><div class="fact"><span class="fv">-</span><span class="fl">stale teams</span></div></div><p class="vnote">team split read failed: registry at r: &lt;bad&gt;</p><div class="readers">)"}},
           {"the sweep did not run", R"({"sweep_ran":false})", kNoSplits, "verdict",
            {R"(</div><p class="vnote">vacancy sweep did not run (stale or missing binary): zero manifest-only entries is an absence, not a finding</p><div class="readers">)",
             "sweep_ran false</div>"}},
       }) {
    // The one level-2 team keeps teams non-empty; without it verdict would stop at the empty-org
    // branch and never weigh the summary.
    const std::string verdict =
        verdict_of(page_of(json_fixture(R"({"teams":[{"level":2,"scope":"s"}],"summary":)" + c.summary + "}"), {}, c.splits));
    // rfind with position 0 is a prefix test. The closing quote is part of the prefix, so class
    // "verdict" does not match "verdict bad".
    EXPECT_EQ(verdict.rfind("<section class=\"" + c.verdict_class + "\">", 0), 0u) << c.name << "\n" << verdict;
    for (const auto& want : c.shows) EXPECT_TRUE(in_page(verdict, want)) << c.name << " wants " << want << "\n" << verdict;
    if (c.summary.find("sweep_ran\":false") == std::string::npos) {
      EXPECT_FALSE(in_page(verdict, "vacancy sweep")) << c.name;
    }
  }
}

TEST(RundownPage, CardsSortByTitleWithHeadTeamsOutsideTheGrids) {
  // The level written 0.0 is not an integer, so team Z becomes a grid card and not a second holder
  // line. The total of 7 differs from the six teams, which shows the footer taking the summary's
  // number. Scopes A and D share a title to test the tie.
  const Json org = json_fixture(R"({"summary":{"total":7},"teams":[
      {"level":0,"scope":"Org","holder":"chief<1>"},
      {"level":2,"scope":"C"},
      {"level":1,"scope":"B","scope_nodes":{"title":"B title"}},
      {"level":2,"scope":"A","scope_nodes":{"title":"A title"}},
      {"level":0.0,"scope":"Z","scope_nodes":{"title":"C title"}},
      {"level":2,"scope":"D","scope_nodes":{"title":"A title"}}]})");
  const std::string page = page_of(org);
  EXPECT_TRUE(in_page(page, R"(</section><p class="holder"><b>Chief of Org</b> · held by chief&lt;1&gt; over Org</p><div class="grid">)"))
      << "the top holder line stands between the verdict and the cards";
  std::vector<std::string> order;
  // A grid's end is recognised as a card's closing tags followed by one more closing div. Only a
  // bare h2 matches, so group 2 holds a card title, and where it did not match group 1 tells the
  // two grid edges apart.
  static const std::regex kCard(R"((<div class="grid">|</div></article></div>|<h2>([^<]*)</h2>))");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kCard); it != std::sregex_iterator(); ++it)
    order.push_back((*it)[2].matched ? (*it)[2].str() : (*it)[1].str() == "<div class=\"grid\">" ? "grid" : "/grid");
  // B is the level-1 team, so the first grid closes before it and a second opens after it for the
  // titles that sort later.
  EXPECT_EQ(order, (std::vector<std::string>{"grid", "A title", "A title", "/grid", "B title", "grid", "C title",
                                             "Lead of C", "/grid"}));
  EXPECT_LT(page.find("<span class=\"rung\">A</span>"), page.find("<span class=\"rung\">D</span>"))
      << "equal titles keep their org order";
  // The level-1 team has a title but no counts: its node total and active sum print 0, while the
  // owned sum reads unmeasured.
  EXPECT_TRUE(in_page(page, "<span>7 roles · 0 nodes in the root scope · 0 active · owned unmeasured</span>"));
}

void write_sessions(const std::vector<std::pair<std::string, std::string>>& session_scopes) {
  std::vector<state::RegistryEntry> rows;
  for (const auto& [session, scope] : session_scopes) {
    state::RegistryEntry r;
    r.name = "lead-" + session;
    r.short_id = r.name;
    r.cwd = "/w";
    r.harness = "claude";
    r.harness_session_id = session;
    r.status = state::AgentStatus::Live;
    r.role_scope = scope;
    r.role_level = 2;
    rows.push_back(std::move(r));
  }
  // Going through the registry's own writer gives a file that render can decode. The callback
  // assigns the whole agents list, so rows from an earlier write do not linger.
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = rows; });
  // On failure ASSERT_TRUE leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// The block has no div inside it, so the first closing div ends it. A card without the block gives
// an empty string.
std::string needs_of(const std::string& card) { return between(card, "<div class=\"needs\">", "</div>"); }

/// The card text of the team whose rung is `scope`.
std::string card_of(const std::string& page, const std::string& scope) {
  // The rung identifies the card, so the search starts there, walks back to the opening article
  // tag and then forward to the closing one, whose 10 characters are kept.
  const auto rung = page.find("<span class=\"rung\">" + scope + "</span>");
  if (rung == std::string::npos) return {};
  const auto start = page.rfind("<article", rung);
  return page.substr(start, page.find("</article>", rung) + 10 - start);
}

TEST(RundownPage, OperatorQuestionsAreFiledUnderTheirSessionsCanonicalScope) {
  // s-pair lists two scopes out of order with a trailing comma; its canonical spelling
  // "Alpha,Beta" is a key of its own, so the question shows on neither the Alpha nor the Beta
  // card.
  write_sessions({{"s-alpha", "  Alpha  "}, {"s-beta", "Beta"}, {"s-beta2", "Beta"}, {"s-pair", " Beta, Alpha ,"}});
  // Queue choice is tested from both sides: a queue of another name stands first, and a second
  // operator_question queue reports an error that must have no effect because the first one was
  // taken.
  const Json board = json_fixture(R"({"queues":[{"name":"other","rows":[{"question":"not this"}]},
      {"name":"operator_question","status":"ok","rows":[
        {"question":"merge <now>?","session_id":"s-alpha"},
        {"session_id":"s-beta"},
        {"question":"second","session_id":"s-alpha"},
        {"question":"","session_id":"s-beta2"},
        {"question":"orphan","session_id":"s-unknown"},
        {"question":"no session"},
        {"question":"both","session_id":"s-pair"}]},
      {"name":"operator_question","status":"unreadable","error":"second queue ignored"}]})");
  const std::string page = page_of(
      json_fixture(R"({"teams":[{"level":2,"scope":"Alpha"},{"level":2,"scope":"Beta"},{"level":2,"scope":""},{"level":2},
          {"level":2,"scope":"Alpha,Beta"},{"level":2,"scope":"Beta,Alpha"}]})"), {},
      kNoSplits, board);
  EXPECT_EQ(needs_of(card_of(page, "Alpha")),
            R"(<div class="needs"><h3>needs the user</h3><ul><li>merge &lt;now&gt;?</li><li>second</li></ul></div>)");
  // s-beta and s-beta2 share one scope, so both questions land here in queue order. A missing
  // question gets the stock text, an empty one stays an empty item.
  EXPECT_EQ(needs_of(card_of(page, "Beta")), R"(<div class="needs"><h3>needs the user</h3><ul><li>a question is waiting</li><li></li></ul></div>)");
  EXPECT_EQ(needs_of(card_of(page, "")), R"(<div class="needs"><h3>needs the user</h3><ul><li>orphan</li><li>no session</li></ul></div>)");
  EXPECT_EQ(needs_of(card_of(page, "-")), "") << "a team without a scope files under \"-\", which nobody asked";
  EXPECT_EQ(needs_of(card_of(page, "Alpha,Beta")), R"(<div class="needs"><h3>needs the user</h3><ul><li>both</li></ul></div>)")
      << "a session's scope is filed in its canonical spelling";
  EXPECT_EQ(needs_of(card_of(page, "Beta,Alpha")), "") << "a team's own scope is looked up as written";
  const std::string alpha = card_of(page, "Alpha");
  // These two comparisons fix the block's place inside the card, after the grant line and before
  // the stats.
  EXPECT_LT(alpha.find("granted by"), alpha.find("needs the user"));
  EXPECT_LT(alpha.find("needs the user"), alpha.find("<div class=\"stats\">"));
}

TEST(RundownPage, AnUnreadableRegistryFilesEveryQuestionUnderTheEmptyScope) {
  // Text that is not JSON makes the registry read fail, so session "s" has no known scope. The
  // question must still show up, on the card with the empty scope and not on Alpha's.
  jiv::testing::write_file(paths::AgentsHome::from_env().registry_json(), "{not json");
  const Json board = json_fixture(R"({"queues":[{"name":"operator_question","rows":[{"question":"q","session_id":"s"}]}]})");
  const std::string page =
      page_of(json_fixture(R"({"teams":[{"level":2,"scope":"Alpha"},{"level":2,"scope":""}]})"), {}, kNoSplits, board);
  EXPECT_EQ(needs_of(card_of(page, "")), R"(<div class="needs"><h3>needs the user</h3><ul><li>q</li></ul></div>)");
  EXPECT_EQ(needs_of(card_of(page, "Alpha")), "");
}

TEST(RundownPage, AQueueThatWasNotReadIsNamedOnEveryCard) {
  for (const auto& [status, text] : std::vector<std::pair<std::string, std::string>>{
           {"unreadable", "not read: operator_question is unreadable: disk &lt;gone&gt;"},
           {"over_budget", "not read: operator_question not read: disk &lt;gone&gt;"}}) {
    // The queue carries a row as well as an error, to show that these statuses are acted on before
    // any row is looked at.
    const Json board = json_fixture(R"({"queues":[{"name":"operator_question","status":")" + status +
                              R"(","error":"disk <gone>","rows":[{"question":"hidden"}]}]})");
    const std::string page =
        page_of(json_fixture(R"({"teams":[{"level":1,"scope":"A"},{"level":2,"scope":"B"}]})"), {}, kNoSplits, board);
    EXPECT_EQ(occurrences(page, "<li class=\"nr\">" + text + "</li>"), 2u) << status << "\n" << page;
    EXPECT_FALSE(in_page(page, "<li>hidden</li>"));
  }
}

TEST(RundownPage, TheFooterCountsRolesAndTheFirstHeadTeamsRootScope) {
  struct Case {
    std::string org, span;
  };
  // In the third org ready 2 and design 1 make 3 active, done is not counted, and the second
  // level-1 team's 99 is ignored. In the fourth the first level-1 team is unresolved, and the 99
  // after it still does not show.
  for (const auto& c : std::vector<Case>{
           {R"({"summary":{"total":1},"teams":[]})", "<span>1 role</span>"},
           {R"({"teams":[]})", "<span>0 roles</span>"},
           {R"({"summary":{"total":7},"teams":[{"level":2},{"level":1,"scope_nodes":{"total":12,"counts":{"ready":2,"design":1,"done":9},"owned_counts":{"ready":1}}},{"level":1,"scope_nodes":{"total":99}}]})",
            "<span>7 roles · 12 nodes in the root scope · 3 active · 1 owned active</span>"},
           {R"({"summary":{"total":2},"teams":[{"level":1,"scope_nodes":{"status":"unresolved","total":5}},{"level":1,"scope_nodes":{"total":99}}]})",
            "<span>2 roles</span>"},
       }) {
    EXPECT_TRUE(in_page(page_of(json_fixture(c.org)), "<footer><span>generated from jiv agents org</span>" + c.span + "</footer>"))
        << c.org;
  }
}

TEST(RundownPage, TheMastheadAndEndCarryTheEscapedTimeAndTheReloadSeconds) {
  // The quote matters for the data-generated attribute, which it would end early if left
  // unescaped; the reload of 0 must be written out like any other number.
  const std::string page = page_of(json_fixture(R"({"teams":[]})"), {}, kNoSplits, Json::object(), 0, "2026-01-01T00:00:00Z\"<x>");
  EXPECT_EQ(page.rfind("<!doctype html><html><head><meta charset=\"utf-8\">", 0), 0u);
  EXPECT_TRUE(in_page(page, R"(<span class="eyebrow">jiv agents org · 2026-01-01T00:00:00Z&quot;&lt;x&gt; · <span class="age" data-generated="2026-01-01T00:00:00Z&quot;&lt;x&gt;"></span></span><h1>Rundown</h1>)"));
  // A default build names no font service, so the page links nothing to fetch.
  EXPECT_EQ(in_page(page, "<link"), !font_link(font_base()).empty());
  EXPECT_TRUE(in_page(page, "</footer></div><script>"));
  EXPECT_TRUE(in_page(page, "<script data-jiv-reload=\"0\">"));
  // The expected ending is 23 characters long, so the comparison also proves that nothing follows
  // it.
  EXPECT_EQ(page.substr(page.size() - 23), "</script></body></html>");
}

TEST(RundownPage, SectionsWithoutATeamFollowTheCardsOnlyWithGraphRows) {
  // E1 is covered by the level-2 team, and E3 through its parent E1. E2 is named only by the
  // level-0 team, so it is the one epic left to list as unpromoted. L has no type and no parent.
  const Json org = json_fixture(R"({"teams":[{"level":2,"scope":"E1"},{"level":0,"scope":"E2"}]})");
  const std::vector<Json> rows = {json_fixture(R"({"id":"E1","type":"epic","status":"ready"})"),
                                  json_fixture(R"({"id":"E3","type":"epic","status":"ready","parent":"E1"})"),
                                  json_fixture(R"({"id":"E2","type":"epic","status":"done"})"),
                                  json_fixture(R"({"id":"L","status":"ready"})")};
  const std::string page = page_of(org, rows);
  const std::string unpromoted = between(page, "<h2 class=\"sect\">unpromoted epics</h2>", "</article>");
  EXPECT_TRUE(in_page(unpromoted, "<td class=\"id\">E2</td>")) << "a level-0 team's projects scope covers no epic: " << page;
  EXPECT_FALSE(in_page(unpromoted, "<td class=\"id\">E1</td>"));
  EXPECT_FALSE(in_page(unpromoted, "<td class=\"id\">E3</td>"));
  // find returns the largest value for a missing string, so an absent heading fails one of these
  // two comparisons just as a misplaced one does.
  EXPECT_LT(page.find("unpromoted epics"), page.find(">Unassigned</h2>"));
  EXPECT_LT(page.find(">Unassigned</h2>"), page.find("<footer>"));
  EXPECT_FALSE(in_page(page_of(org), "class=\"sect\"")) << "no graph rows, no sections";
}

}  // namespace
}  // namespace jiv::rundown
