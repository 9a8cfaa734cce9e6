// A written snapshot opened from disk in a real headless Chromium: it draws from
// its payload alone and searches in the page.
#include <gtest/gtest.h>

#include <string>

#include "base/testkit/test_env.h"
#include "board/backlog_model/testing/fixtures.h"
#include "board/search_query/search_query.h"
#include "web/backlog/backlog.h"
#include "web/backlog/testing/browser.h"
#include "web/snapshot/snapshot.h"

namespace jiv::backlog_snapshot {
namespace {

namespace br = web::browser_testing;
namespace fs = std::filesystem;
using backlog_model::testing::inputs_of;

// Writes a fresh four-row snapshot for each test, which then opens it through a file URL with the
// query of its choice.
class SnapshotPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(br::chromium_path()) << "scripts/install-deps installs chromium";
    file_ = jiv::testing::tree() / "snap" / "board.html";
    Request req;
    req.targets = {{file_.string(), std::nullopt}};
    // The second title carries markup that would retitle the page to "owned" if it ran. The first
    // two rows are dated on either side of a month's end for the date queries, the last two have
    // no date, and the epic with its child feeds the lane test.
    const auto in = inputs_of({
        R"({"id":"nd-12cd","title":"a big cat","status":"ready","project":"p","created_at":"2026-01-31T10:00:00Z"})",
        R"({"id":"nd-ab12","title":"ends </script><img src=x onerror=\"document.title='owned'\">","status":"ready","project":"p","created_at":"2026-02-01T00:00:00Z"})",
        R"({"id":"ep-0001","title":"Epic one","status":"ready","project":"p","kind":"epic"})",
        R"({"id":"nd-cd34","title":"child of epic","status":"ready","project":"p","parent":"ep-0001"})",
    });
    const auto receipt = render_gathered(req, in, RenderContext{}, web::backlog_page());
    ASSERT_TRUE(receipt && receipt->failed.empty()) << (receipt ? receipt_text(*receipt) : receipt.error());
  }
  std::string url(const std::string& query) { return "file://" + file_.string() + "?" + query; }

  // Types a search as the operator would and waits for its debounce to apply it.
  static void search(br::Page& page, const std::string& text) {
    // Setting the value from script fires no event, so the input event is sent by hand. Quoting
    // the text as JSON keeps searches that contain quotes valid inside the script.
    page.eval("(() => { const q = document.getElementById('q'); q.value = " + json_text::quote(text, false) +
              "; q.dispatchEvent(new Event('input')); })()");
    // The 450 ms must outlast the page's debounce, or the reads that follow would see the previous
    // search's result.
    page.wait_for("document.getElementById('q').value === " + json_text::quote(text, false) +
                  " && new Promise(r => setTimeout(() => r(true), 450))");
  }
  // Sorted, so that the order in which the page draws its cards doesn't matter; the model's ids
  // are sorted the same way.
  static std::string ids(br::Page& page) {
    return page.text("Array.from(document.querySelectorAll('[data-id]')).map(x => x.dataset.id).sort().join(' ')");
  }

  fs::path file_;
};

TEST_F(SnapshotPage, DrawsFromItsPayloadWithoutTheNetworkAndSearchesInThePage) {
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  auto page = browser.open(url("t=abc&view=list"));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.querySelectorAll('[data-id]').length === 4"));
  EXPECT_EQ(page->eval("performance.getEntriesByType('resource').length"), 0) << "no request, even with a token";
  EXPECT_EQ(page->eval("document.getElementById('jiv-snapshot')"), nullptr);
  // The hostile title has to arrive as text: no image element on the board, its characters
  // readable there, and the document title untouched.
  EXPECT_EQ(page->eval("document.querySelectorAll('#board img').length"), 0);
  EXPECT_NE(page->text("document.getElementById('board').textContent").find("ends </script><img src=x"),
            std::string::npos);
  EXPECT_NE(page->text("document.title"), "owned");
  // The default RenderContext has no agent rows, so leads_at is null in the payload and the header
  // says so.
  EXPECT_NE(page->text("document.getElementById('header').textContent").find(" · leads unavailable"),
            std::string::npos);

  // The page's grammar must answer as the model's does, over the same search fields.
  const std::string written = jiv::testing::read_file(file_);
  // The payload ends at the first closing script tag after this marker, because each "<" inside it
  // is escaped.
  const std::string open = R"(id="jiv-snapshot">)";
  const auto from = written.find(open) + open.size();
  const auto payload = *json_text::parse(written.substr(from, written.find("</script>", from) - from));
  // Runs the C++ parser over the search fields taken from the written file, and returns either the
  // sorted ids or the parse error. The page has to give the same answer to the same query.
  const auto model = [&](const std::string& q) -> std::pair<std::string, std::string> {
    const auto parsed = search_query::parse(q, false, search_query::now_secs());
    if (!parsed) return {"", parsed.error()};
    std::vector<std::string> kept;
    for (auto it = payload["search"].begin(); it != payload["search"].end(); ++it) {
      search_query::Row row;
      for (auto f = it->begin(); f != it->end(); ++f) row[f.key()] = f->get<std::vector<std::string>>();
      if (parsed->keeps(row)) kept.push_back(it.key());
    }
    std::sort(kept.begin(), kept.end());
    std::string joined;
    for (const auto& k : kept) joined += (joined.empty() ? "" : " ") + k;
    return {joined, ""};
  };
  // Fixed expectations stand beside the model's answer, so page and model can't drift together
  // unnoticed. Undated rows fail a date range but pass its negation: "-created:2026-01-31" removes
  // nd-12cd alone. The quoted "epic one" also finds nd-cd34, whose own title lacks it.
  struct Case {
    std::string q, ids, error;
  } cases[] = {
      {"nd-12cd", "nd-12cd", ""},
      {"abc", "nd-12cd", ""},
      {"cat | \"epic one\"", "ep-0001 nd-12cd nd-cd34", ""},
      {"cat | epic", "ep-0001 nd-12cd nd-ab12 nd-cd34", ""},
      {"created:2026-01-01..2026-01-31", "nd-12cd", ""},
      {"created:>=2026-02-01", "nd-ab12", ""},
      {"-s:ready", "", ""},
      {"-created:2026-01-31", "ep-0001 nd-ab12 nd-cd34", ""},
      {"| cat", "", "stray '|'"},
      {"cat |", "", "stray '|'"},
      {"cat || dog", "", "stray '|'"},
      {"\"open", "", "unterminated quote"},
      {"created:2026-02-30", "", "bad date for 'created:': '2026-02-30'"},
      {"created:>2026-01-01..2026-01-02", "", "bad date for 'created:': '2026-01-01..2026-01-02'"},
      {"sort:votes-desc", "ep-0001 nd-12cd nd-ab12 nd-cd34", ""},
      {"sort:nope", "", ""},
  };
  for (const auto& c : cases) {
    const auto [want_ids, want_error] = model(c.q);
    search(*page, c.q);
    EXPECT_EQ(page->text("document.getElementById('searcherr').textContent"), want_error) << c.q;
    // An empty `error` in the table pins no message; the page must still show whatever the model
    // reports.
    if (!c.error.empty()) {
      EXPECT_EQ(want_error, c.error) << c.q;
    }
    // Ids are compared only for queries the model accepts; for a refused one the message alone is
    // checked.
    if (want_error.empty()) {
      EXPECT_EQ(ids(*page), want_ids) << c.q;
      EXPECT_EQ(want_ids, c.ids) << c.q;
    }
  }
  // Only the start of the message is fixed, which leaves the suggested key open.
  search(*page, "stat:x");
  EXPECT_TRUE(page->text("document.getElementById('searcherr').textContent").starts_with("unknown key 'stat:'; did you mean '"))
      << page->text("document.getElementById('searcherr').textContent");
  EXPECT_EQ(page->eval("performance.getEntriesByType('resource').length"), 0);
  EXPECT_EQ(page->text("location.search"), "?t=abc&view=list") << "a snapshot never rewrites its URL";
}

TEST_F(SnapshotPage, EpicLanesAndTheNodePanelFromThePayload) {
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  // The epic lanes and the open panel both come from the URL's query, before any click.
  auto page = browser.open(url("lanes=epic&node=nd-cd34"));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('child of epic')"));
  EXPECT_TRUE(page->eval("document.getElementById('pbody').textContent.includes('## act')") == false);
  // The first entry is the heading. The epic's lane counts the epic itself and its child, and the
  // other two rows make up "no epic 2".
  const std::string lanes = page->text("Array.from(document.querySelectorAll('.grid .lane')).map(x => x.textContent).join('|')");
  EXPECT_EQ(lanes, "lane|Epic one 2|no epic 2") << lanes;
  // Opening another card must fill the panel from the payload too, so the resource count below
  // stays at zero.
  page->eval("document.querySelector('.card[data-id=\"nd-12cd\"]').click()");
  ASSERT_TRUE(page->wait_for("document.getElementById('pbody').textContent.includes('a big cat')"));
  EXPECT_EQ(page->eval("performance.getEntriesByType('resource').length"), 0);
}

}  // namespace
}  // namespace jiv::backlog_snapshot
