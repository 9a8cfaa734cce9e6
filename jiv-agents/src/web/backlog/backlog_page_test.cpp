// The board page in a real headless Chromium against a real bridge whose store
// keeper serves a temporary graph.
#include <gtest/gtest.h>

#include <string>

#include "board/backlog_model/testing/keeper.h"
#include "graph/store/testing/graph_test_util.h"
#include "web/backlog/testing/browser.h"
#include "web/backlog/testing/board_rows.h"
#include "web/bridge/testing/bridge_run.h"

namespace jiv::web {
namespace {

namespace bt = bridge_testing;
namespace br = browser_testing;


// The ids drawn in the cell that holds `id`, in order, as the page shows them.
std::string cell_ids(br::Page& page, const std::string& id) {
  // Finds the card, climbs to its parent and joins the ids of all cards there with spaces. A card
  // that is not drawn gives an empty string, so a caller that polls during a redraw just tries
  // again. The id is spliced into the selector as it is and must hold no quotes.
  return page.text("(() => { const c = document.querySelector('.card[data-id=\"" + id +
                   "\"]'); if (!c) return ''; return Array.from(c.parentElement.querySelectorAll('.card')).map(x => "
                   "x.dataset.id).join(' '); })()");
}

// Each test gets a freshly seeded graph, so a rank move in one cannot leak into another. The
// fixture only seeds; every test starts its own keeper, mux server and bridge after setting its
// environment.
class BoardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in `SetUp` keeps the test body from running, so a machine without Chromium
    // reports this one reason.
    ASSERT_TRUE(br::chromium_path()) << "scripts/install-deps installs chromium";
    graph_ = bt::tree() / "state" / "graph.json";
    // Beta's `onerror` would set the document title to "owned" if the page ever built an element
    // from the title. The two ready nodes share a cell for the rank move, and the claimed one has
    // its launches disabled.
    graph_test::seed_at(graph_, {board_testing::board_row("jv-aaaa", "Alpha", "ready"),
                                 board_testing::board_row("jv-bbbb", "Beta <img src=x onerror=\"document.title='owned'\">", "ready"),
                                 board_testing::board_row("jv-cccc", "Gamma", "claimed")});
  }
  // Set by `SetUp` and handed to the `KeeperScope` of each test.
  fs::path graph_;
};

TEST_F(BoardPage, LoadsSearchesOpensANodeAndRanksThroughTheBridge) {
  jiv::testing::EnvScope env({{"JIV_GRAPH_JSON", std::nullopt}, {"JIV_BIN", std::nullopt}, {"JIV_AGENTS_BIN", std::nullopt}});
  backlog_model::testing::KeeperScope keeper(graph_);
  fakes::MuxServer server(bt::web_mux_dir() / "page.sock", {bt::attach_answer()});
  const auto port = bt::free_port();
  bt::Bridge bridge("page", port);
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u) << bridge.err();
  // Declared after the bridge, so the browser closes first and no page is left polling a bridge
  // that has gone.
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/backlog?t=" + token;
  auto page = browser.open(base);
  ASSERT_TRUE(page);
  // The cards are drawn by script after the load, so the count is awaited; three is the whole
  // seed.
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 3"));
  // Markup in a title is drawn as its characters: no element is made of it.
  EXPECT_EQ(page->eval("document.querySelectorAll('#board img').length"), 0);
  EXPECT_NE(page->text("document.querySelector('.card[data-id=\"jv-bbbb\"]').textContent").find("<img src=x"),
            std::string::npos);
  // Tells whether the handler in Beta's title ran, which a count of `img` elements alone would not
  // show if the element had been removed since.
  EXPECT_NE(page->text("document.title"), "owned");

  // A search goes to the model and narrows the board.
  page->eval("(() => { const q = document.getElementById('q'); q.value = 'alpha'; q.dispatchEvent(new Event('input')); })()");
  // Only one of the three titles matches "alpha".
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 1"));
  // The search is also written into the address, so a reload or a copied link keeps it.
  EXPECT_TRUE(page->wait_for("new URL(location.href).searchParams.get('q') === 'alpha'"));
  EXPECT_EQ(page->eval("JSON.parse(localStorage.getItem('jiv-backlog-recent-searches'))[0]"), "alpha");
  // The cleared search brings back the cards of jv-bbbb and jv-cccc, which the next steps click.
  page->eval("document.getElementById('clear').click()");
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 3"));

  // The node panel, with the act group of a loopback bridge.
  page->eval("document.querySelector('.card[data-id=\"jv-bbbb\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('## fields')"));
  EXPECT_TRUE(page->eval("document.getElementById('pbody').textContent.includes('## act')") == true);
  // The panel draws the title as well, so it needs the same check as the board.
  EXPECT_EQ(page->eval("document.querySelectorAll('#pbody img').length"), 0);
  // Blank evidence is refused in the page.
  page->eval("Array.from(document.querySelectorAll('#pbody button')).find(b => b.textContent === 'upvote').click()");
  EXPECT_TRUE(page->wait_for(
      "document.querySelector('#pbody .answer').textContent === 'evidence is required; name what the node cost'"));
  // A claimed card's launch buttons are disabled with the reason shown once.
  page->eval("document.querySelector('.card[data-id=\"jv-cccc\"]').click()");
  // The panel showed jv-bbbb until now, so the wait is for text that names jv-cccc and not for a
  // heading both nodes share.
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('jv-cccc is already being worked')"));
  // Label and disabled state are tested together: exactly one blueprint button exists in that
  // state.
  EXPECT_EQ(page->eval("Array.from(document.querySelectorAll('#pbody button')).filter(b => b.textContent === 'blueprint' && "
                       "b.disabled).length"),
            1);

  // A rank act lands and the board re-reads the lane.
  const std::string before = cell_ids(*page, "jv-aaaa");
  // Two ids of 7 characters and one space make 15, so this also proves that the cell holds exactly
  // two cards.
  ASSERT_EQ(before.size(), 15u) << before;
  // Skips the first id and the space: "jv-aaaa jv-bbbb" gives "jv-bbbb". Taking the last card,
  // whichever it is, makes the move to the top a visible change.
  const std::string last = before.substr(8);
  page->eval("document.querySelector('.card[data-id=\"" + last + "\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('## act')"));
  page->eval("Array.from(document.querySelectorAll('#pbody button')).find(b => b.textContent === 'top').click()");
  // The first half guards against an answer element that is not there yet, since reading
  // `textContent` of null would throw.
  EXPECT_TRUE(page->wait_for("document.querySelector('#pbody .answer') && document.querySelector('#pbody .answer').textContent !== ''"));
  // The answer in the panel and the redrawn board arrive separately, so the new order is polled
  // for, up to 30 s.
  EXPECT_TRUE(jiv::testing::eventually([&] { return cell_ids(*page, "jv-aaaa").starts_with(last); },
                                       std::chrono::seconds(30)))
      << cell_ids(*page, "jv-aaaa") << " / " << page->text("document.querySelector('#pbody .answer').textContent");

  // Two quick opens draw only the second node.
  page->eval("document.querySelector('.card[data-id=\"jv-aaaa\"]').click(); document.querySelector('.card[data-id=\"jv-cccc\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('Gamma')"));
  // Checked only once Gamma is drawn: a late answer for jv-aaaa must not replace the node that was
  // opened last.
  EXPECT_TRUE(page->eval("document.getElementById('pbody').textContent.includes('Alpha')") == false);

  // Stored widths are clamped to the window on restore.
  page->call("Emulation.setDeviceMetricsOverride",
             json_text::Json{{"width", 1000}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});
  // At a window width of 1000, a stored 5000 comes back as 900px and a stored 100 as 320px. The
  // window is sized first because the upper bound depends on it.
  for (const auto& [stored, want] : std::vector<std::pair<std::string, std::string>>{{"5000", "900px"}, {"100", "320px"}}) {
    // The value is written straight into storage and the page reloaded, so the restore path is
    // tested and not the dragging of the panel.
    page->eval("localStorage.setItem('jiv-backlog-panel-width', '" + stored + "'); location.reload()");
    ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 3"));
    EXPECT_EQ(page->text("document.getElementById('panel').style.width"), want) << stored;
  }
}

TEST_F(BoardPage, AReadOnlyBridgeDrawsNoActGroupButOffersTheCommands) {
  jiv::testing::EnvScope env({{"JIV_GRAPH_JSON", std::nullopt}, {"JIV_BIN", std::nullopt}});
  backlog_model::testing::KeeperScope keeper(graph_);
  fakes::MuxServer server(bt::web_mux_dir() / "ro.sock", {bt::attach_answer()});
  const auto port = bt::free_port();
  bt::Bridge bridge("ro", port, "0.0.0.0");
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u) << bridge.err();
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  // The `node` key opens the panel on load, without a click.
  auto page = browser.open("http://127.0.0.1:" + std::to_string(port) + "/backlog?t=" + token + "&node=jv-aaaa");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('## fields')"));
  // The body tag carries no `data-writable` at all, so the script sees undefined and not "false".
  EXPECT_TRUE(page->eval("document.body.dataset.writable === undefined") == true);
  EXPECT_TRUE(page->eval("document.getElementById('pbody').textContent.includes('## act')") == false);
}


// The page's own rules, with the network swapped under it where a failure is the case.
TEST_F(BoardPage, FailedPollsTokenRefusalsPreferencesSortsAndActRefusals) {
  jiv::testing::EnvScope env({{"JIV_GRAPH_JSON", std::nullopt}, {"JIV_BIN", std::nullopt}});
  backlog_model::testing::KeeperScope keeper(graph_);
  fakes::MuxServer server(bt::web_mux_dir() / "rules.sock", {bt::attach_answer()});
  const auto port = bt::free_port();
  bt::Bridge bridge("rules", port);
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 64u) << bridge.err();
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/backlog?t=" + token;
  auto page = browser.open(base);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 3"));

  // A poll that cannot reach the bridge keeps the board with the time of the last good answer.
  page->eval("window.realFetch = window.fetch; window.fetch = () => Promise.reject(new Error('down')); "
             "document.querySelector('button.on').click(); true");
  // A click on `button.on` makes the page fetch at once, so the test need not wait for the next
  // poll. The real `fetch` is kept in `window.realFetch` for the later steps.
  ASSERT_TRUE(page->wait_for("document.getElementById('note').textContent.includes('bridge unreachable: down')"));
  EXPECT_TRUE(page->eval("document.getElementById('note').textContent.includes('showing the board from')") == true);
  // The failed fetch must leave the cards drawn from the last good answer.
  EXPECT_EQ(page->eval("document.querySelectorAll('.card').length"), 3);
  // A good answer clears both lines.
  page->eval("window.fetch = window.realFetch; document.querySelector('button.on').click(); true");
  ASSERT_TRUE(page->wait_for("!document.getElementById('note').textContent.includes('bridge unreachable') && "
                             "!document.getElementById('note').textContent.includes('showing the board from')"));

  // An act the guard refuses shows its status and text, and the controls come back.
  page->eval("document.querySelector('.card[data-id=\"jv-aaaa\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('## act')"));
  // Only a POST gets the canned 403; other requests go through to the bridge, so the board and the
  // panel keep working while the act is refused.
  page->eval("window.fetch = (u, o) => (o && o.method === 'POST') ? Promise.resolve(new Response("
             "'write refused: Origin does not name loopback', {status: 403})) : window.realFetch(u, o); "
             "Array.from(document.querySelectorAll('#pbody button')).find(b => b.textContent === 'top').click(); true");
  // The page puts the status before the body's text, as "403: " and the refusal.
  ASSERT_TRUE(page->wait_for("document.querySelector('#pbody .answer').textContent === "
                             "'403: write refused: Origin does not name loopback'"));
  // The button must be usable again after a refusal, or the operator would have to reopen the node
  // to retry.
  EXPECT_TRUE(page->wait_for("!Array.from(document.querySelectorAll('#pbody button')).find(b => b.textContent === 'top').disabled"));

  // A 401 on the board route stops the page for good.
  page->eval("window.fetch = () => Promise.resolve(new Response('invalid or missing token', {status: 401})); "
             "document.querySelector('button.on').click(); true");
  // Compared as a whole, so no other line may remain in the note beside this one.
  ASSERT_TRUE(page->wait_for("document.getElementById('note').textContent === 'token rejected; open the URL the bridge printed'"));
  page->eval("window.calls = 0; window.fetch = () => { window.calls++; return window.realFetch(...arguments); }; "
             "document.querySelector('button.on').click(); true");
  // The counter goes up before the call is passed on, so even a failing request would count. Half
  // a second after the click it must still be 0.
  EXPECT_TRUE(page->eval("new Promise(r => setTimeout(() => r(window.calls), 500))") == 0) << "no request after a 401";

  // Stored preferences reopen a bare URL; a URL with a filter key (type included) ignores them.
  auto prefs = browser.open(base);
  ASSERT_TRUE(prefs);
  // The page has to be open on the bridge's own origin before its `localStorage` can be written.
  ASSERT_TRUE(prefs->wait_for("document.querySelectorAll('.card').length === 3"));
  prefs->eval("localStorage.setItem('jiv-backlog-prefs', JSON.stringify({view: 'list', q: 'gamma', lanes: 'none', all: false, "
              "sel: 'jv-cccc', project: [], epic: [], status: [], priority: [], size: [], kind: [], lead: []})); location.reload()");
  // A single `.row` proves two preferences at once: the list view draws rows instead of cards, and
  // "gamma" matches one node of three.
  ASSERT_TRUE(prefs->wait_for("document.querySelectorAll('.row').length === 1"));
  EXPECT_EQ(prefs->text("document.getElementById('q').value"), "gamma");
  auto typed = browser.open(base + "&type=task");
  ASSERT_TRUE(typed);
  // Either a card or a dim placeholder will do, as the test does not depend on whether the type
  // filter matches a node.
  ASSERT_TRUE(typed->wait_for("document.querySelector('.board .card, .board .dim') !== null"));
  // With the stored preferences in use, the box would read "gamma".
  EXPECT_EQ(typed->text("document.getElementById('q').value"), "") << "the URL's filters win";
  EXPECT_TRUE(typed->wait_for("new URL(location.href).searchParams.get('type') === 'task'"));

  // The list's sort header cycles ascending, descending, unsorted through the search's sort term.
  auto list = browser.open(base + "&view=list");
  ASSERT_TRUE(list);
  // A stored search for "gamma" would leave one row; three show that the `view` key in the address
  // is enough to ignore it.
  ASSERT_TRUE(list->wait_for("document.querySelectorAll('.row').length === 3"));
  // Matched by its beginning, because the arrow is appended to the label: "title" becomes "title
  // ▲". The lookup runs anew in each use, so it still finds the header after a redraw.
  const std::string title_head = "Array.from(document.querySelectorAll('.lhead span')).find(s => s.textContent.startsWith('title'))";
  ASSERT_TRUE(list->wait_for("new Promise(r => setTimeout(() => r(true), 300))"));
  // Each pass is one click, and the passes build on each other: an empty search becomes
  // "sort:title", then "sort:title-desc", then empty again with no arrow.
  for (const auto& [q, arrow] : std::vector<std::pair<std::string, std::string>>{{"sort:title", "title ▲"}, {"sort:title-desc", "title ▼"}, {"", "title"}}) {
    list->eval(title_head + ".click(); true");
    EXPECT_TRUE(list->wait_for("document.getElementById('q').value === " + json_text::quote(q, false))) << q;
    // The box and the header are checked apart, since the arrow must follow the sort term in the
    // search.
    EXPECT_TRUE(list->wait_for(title_head + ".textContent === " + json_text::quote(arrow, false)))
        << arrow << " / " << list->text(title_head + ".textContent") << " / " << list->text("location.search");
  }
  // A collapsed lane stays collapsed across a poll.
  list->eval("document.querySelector('.section > button').click(); true");
  // One click empties the list, so the three rows all sit in that first section.
  ASSERT_TRUE(list->wait_for("document.querySelectorAll('.row').length === 0"));
  list->eval("document.querySelector('button.on').click(); true");
  // A fixed 800 ms passes before the count. Waiting for zero rows would succeed at once, before
  // the fetched board could have opened the lane again.
  EXPECT_TRUE(list->eval("new Promise(r => setTimeout(() => r(document.querySelectorAll('.row').length), 800))") == 0);
}

}  // namespace
}  // namespace jiv::web
