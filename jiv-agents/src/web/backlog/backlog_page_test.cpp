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
  return page.text("(() => { const c = document.querySelector('.card[data-id=\"" + id +
                   "\"]'); if (!c) return ''; return Array.from(c.parentElement.querySelectorAll('.card')).map(x => "
                   "x.dataset.id).join(' '); })()");
}

class BoardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(br::chromium_path()) << "scripts/install-deps installs chromium";
    graph_ = bt::tree() / "state" / "graph.json";
    graph_test::seed_at(graph_, {board_testing::board_row("jv-aaaa", "Alpha", "ready"),
                                 board_testing::board_row("jv-bbbb", "Beta <img src=x onerror=\"document.title='owned'\">", "ready"),
                                 board_testing::board_row("jv-cccc", "Gamma", "claimed")});
  }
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
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/backlog?t=" + token;
  auto page = browser.open(base);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 3"));
  // Markup in a title is drawn as its characters: no element is made of it.
  EXPECT_EQ(page->eval("document.querySelectorAll('#board img').length"), 0);
  EXPECT_NE(page->text("document.querySelector('.card[data-id=\"jv-bbbb\"]').textContent").find("<img src=x"),
            std::string::npos);
  EXPECT_NE(page->text("document.title"), "owned");

  // A search goes to the model and narrows the board.
  page->eval("(() => { const q = document.getElementById('q'); q.value = 'alpha'; q.dispatchEvent(new Event('input')); })()");
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 1"));
  EXPECT_TRUE(page->wait_for("new URL(location.href).searchParams.get('q') === 'alpha'"));
  EXPECT_EQ(page->eval("JSON.parse(localStorage.getItem('jiv-backlog-recent-searches'))[0]"), "alpha");
  page->eval("document.getElementById('clear').click()");
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('.card').length === 3"));

  // The node panel, with the act group of a loopback bridge.
  page->eval("document.querySelector('.card[data-id=\"jv-bbbb\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('## fields')"));
  EXPECT_TRUE(page->eval("document.getElementById('pbody').textContent.includes('## act')") == true);
  EXPECT_EQ(page->eval("document.querySelectorAll('#pbody img').length"), 0);
  // Blank evidence is refused in the page.
  page->eval("Array.from(document.querySelectorAll('#pbody button')).find(b => b.textContent === 'upvote').click()");
  EXPECT_TRUE(page->wait_for(
      "document.querySelector('#pbody .answer').textContent === 'evidence is required; name what the node cost'"));
  // A claimed card's launch buttons are disabled with the reason shown once.
  page->eval("document.querySelector('.card[data-id=\"jv-cccc\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('jv-cccc is already being worked')"));
  EXPECT_EQ(page->eval("Array.from(document.querySelectorAll('#pbody button')).filter(b => b.textContent === 'blueprint' && "
                       "b.disabled).length"),
            1);

  // A rank act lands and the board re-reads the lane.
  const std::string before = cell_ids(*page, "jv-aaaa");
  ASSERT_EQ(before.size(), 15u) << before;
  const std::string last = before.substr(8);
  page->eval("document.querySelector('.card[data-id=\"" + last + "\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('## act')"));
  page->eval("Array.from(document.querySelectorAll('#pbody button')).find(b => b.textContent === 'top').click()");
  EXPECT_TRUE(page->wait_for("document.querySelector('#pbody .answer') && document.querySelector('#pbody .answer').textContent !== ''"));
  EXPECT_TRUE(jiv::testing::eventually([&] { return cell_ids(*page, "jv-aaaa").starts_with(last); },
                                       std::chrono::seconds(30)))
      << cell_ids(*page, "jv-aaaa") << " / " << page->text("document.querySelector('#pbody .answer').textContent");

  // Two quick opens draw only the second node.
  page->eval("document.querySelector('.card[data-id=\"jv-aaaa\"]').click(); document.querySelector('.card[data-id=\"jv-cccc\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('Gamma')"));
  EXPECT_TRUE(page->eval("document.getElementById('pbody').textContent.includes('Alpha')") == false);

  // Stored widths are clamped to the window on restore.
  page->call("Emulation.setDeviceMetricsOverride",
             json_text::Json{{"width", 1000}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});
  for (const auto& [stored, want] : std::vector<std::pair<std::string, std::string>>{{"5000", "900px"}, {"100", "320px"}}) {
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
  auto page = browser.open("http://127.0.0.1:" + std::to_string(port) + "/backlog?t=" + token + "&node=jv-aaaa");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('## fields')"));
  EXPECT_TRUE(page->eval("document.body.dataset.writable === undefined") == true);
  EXPECT_TRUE(page->eval("document.getElementById('pbody').textContent.includes('## act')") == false);
}

}  // namespace
}  // namespace jiv::web
