// The fleet page in a real headless Chromium: what its script draws from the
// embedded report, and whether the page reloads, on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "base/testkit/test_env.h"
#include "feed/fleet_page/fleet_page.h"
#include "feed/fleet_page/testing/reports.h"
#include "web/backlog/testing/browser.h"

namespace jiv::fleet_page {
namespace {

namespace fs = std::filesystem;
namespace br = jiv::web::browser_testing;
namespace t = jiv::testing;
using Json = br::Json;

// Pages share one directory, so two calls with the same name write to the same path.
fs::path write_fleet_page(const std::string& name, const std::string& html) {
  const fs::path file = t::tree() / "pages" / (name + ".html");
  t::write_file(file, html);
  return file;
}

// The inner HTML of the element with `id` in a dumped DOM (up to its first
// closing tag of the same name: the drawn cards hold no nested one).
std::string inner(const std::string& dom, const std::string& id, const std::string& tag = "div") {
  const auto at = dom.find("id=\"" + id + "\"");
  // A missing element yields a marker naming the id, which then shows up in the output of the
  // check that reads it.
  if (at == std::string::npos) return "(no #" + id + ")";
  // The text starts after the opening tag's ">", which skips the attributes that follow the id. A
  // ">" inside one of those attribute values would end the skip early.
  const auto from = dom.find('>', at) + 1;
  // Without a closing tag the length becomes a huge number, and `substr` cuts it down to the rest
  // of the DOM.
  return dom.substr(from, dom.find("</" + tag + ">", from) - from);
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

TEST(FleetPageInChromium, ASeededReportDrawsEveryCard) {
  // An interval of 0 keeps the page from reloading while its DOM is being dumped.
  const std::string dom =
      br::dump_dom(write_fleet_page("seeded", render(testing::seeded_report(), "2026-12-31T23:59:30Z", 0)));
  ASSERT_FALSE(dom.empty());
  const std::string now = inner(dom, "now");
  EXPECT_TRUE(has(now, "<b>load_15m</b>3.5</span>")) << now;
  // The seed's 42.25 is shown with one decimal, the half rounded up to 42.3.
  EXPECT_TRUE(has(now, "<b>busy</b>42.3%</span>")) << now;
  EXPECT_TRUE(has(now, "<b>verdict</b>ok</span>")) << now;

  const std::string load = inner(dom, "load", "section");
  // The two bars are the two seeded hours: the quiet one has a load median of 0, the other 10.
  // That 10 also lies above both reference lines, the 8 cores and the threshold of 6.
  EXPECT_TRUE(has(load, "style=\"height:0px\" title=\"0\"")) << "a value of 0 draws no bar: " << load;
  EXPECT_TRUE(has(load, "style=\"height:78px\" title=\"10\"")) << load;
  EXPECT_TRUE(has(load, "cores 8")) << load;
  EXPECT_TRUE(has(load, "threshold 6")) << load;
  const std::string busy = inner(dom, "busy", "section");
  // Beside the other hour's 80, a value of 0.001 would scale to far less than a pixel. The
  // expected height of 1px shows that a small value is kept apart from a true 0, which gets no
  // height.
  EXPECT_TRUE(has(busy, "class=\"bar blue\" style=\"height:1px\" title=\"0.001\"")) << "the smallest value shows: " << busy;
  EXPECT_TRUE(has(busy, "band 60")) << busy;

  const std::string sessions = inner(dom, "sessions", "section");
  EXPECT_TRUE(has(sessions, "title=\"claude: 3\"")) << sessions;
  EXPECT_TRUE(has(sessions, "title=\"codex: 2\"")) << sessions;
  EXPECT_TRUE(has(sessions, "aria-label=\"live workers\"")) << sessions;
  EXPECT_TRUE(has(inner(dom, "runs", "section"), "title=\"cargo: 4\""));
  // Neither seeded hour sets a pytest count, while the busy one has 4 cargo runs.
  EXPECT_FALSE(has(inner(dom, "runs", "section"), "pytest:")) << "a part of 0 draws no block";
  EXPECT_TRUE(has(inner(dom, "refusals", "section"), "title=\"2\""));
  const std::string memory = inner(dom, "memory", "section");
  EXPECT_TRUE(has(memory, "class=\"bar swap\"")) << memory;
  // The seed sets a swap median for one hour and no compressor value for either, so the two charts
  // of this card are told apart by their bar class.
  EXPECT_FALSE(has(memory, "class=\"bar blue\"")) << "no compressor series, no compressor chart";

  const std::string holders = inner(dom, "holders", "section");
  // The holder's name is seeded as "cargo <build>"; in the dumped DOM its brackets must come back
  // as entities, which proves that they were drawn as text and not as an element. The sizes are
  // rounded to one decimal: 512.04 gives 512.0 and 2048.66 gives 2048.7.
  EXPECT_TRUE(has(holders, "<td>cargo &lt;build&gt;</td><td>512.0</td><td>2048.7</td><td>2026-12-31T11:05:00Z</td>"))
      << holders;
  // 900.25 is exact in binary, so its half rounds up to 900.3. 35.55 is stored slightly below the
  // half and so gives 35.5, not 35.6.
  EXPECT_TRUE(has(inner(dom, "stages", "section"), "<td>execute</td><td>3.0</td><td>900.3</td><td>35.5</td>"));
  // The ratio keeps two decimals (0.3333 gives 0.33) and the seat mean one (6.04 gives 6.0).
  EXPECT_TRUE(has(inner(dom, "shape", "section"),
                  "<b>0.33</b> leads per worker seat · 6.0 worker seats · review yes"));
  const std::string curve = inner(dom, "curve", "section");
  // The title joins the second bucket's label, its 4 hours and its load of 7.5; the suggested cap
  // comes from the report's own `cap` field.
  EXPECT_TRUE(has(curve, "title=\"10-19 · 4 hours · load_15m 7.5\"")) << curve;
  EXPECT_TRUE(has(curve, "Suggested cap: 12 sessions")) << curve;

  const std::string slow = inner(dom, "slowdowns", "section");
  EXPECT_TRUE(has(slow, "<td>9.25</td><td>71.0%</td><td>-3 min</td>")) << slow;
  EXPECT_TRUE(has(slow, "title=\"why is it &lt;/script&gt;&lt;b&gt;so slow&lt;/b&gt;\"")) << "the closing tag is text";
  // The second slowdown was seeded without a reading, so its row stays in the table with a dash in
  // each of the three reading columns.
  EXPECT_TRUE(has(slow, "<td>codex</td><td>—</td><td>—</td><td>—</td>")) << slow;
  const std::string coverage = inner(dom, "coverage", "pre");
  EXPECT_TRUE(has(coverage, "\"readings\": {\n    \"rows\": 120,")) << coverage;
  EXPECT_TRUE(has(coverage, "\"fold\": {")) << coverage;
}

// The report nothing could be read for: every card says what is missing.
TEST(FleetPageInChromium, TheEmptyReportDrawsEveryEmptyState) {
  // An empty object leaves every member absent, so the script has to cope with missing keys and
  // not just with empty lists or nulls.
  const std::string dom = br::dump_dom(write_fleet_page("empty", render_json("{}", "t", 0)));
  ASSERT_FALSE(dom.empty());
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {
      {"now", "No machine_watch reading yet."},
      {"load", "No load 15m median recorded in this window."},
      {"busy", "No busy median recorded in this window."},
      {"refusals", "No refusals recorded in this window."},
      {"sessions", "No session activity in the selected window."},
      {"runs", "No cargo or pytest runs recorded."},
      {"memory", "No structured machine sample yet. Memory, compressor and swap are not recorded."},
      {"holders", "No top memory holders in this window."},
      {"stages", "No session costs by stage in this window."},
      {"curve", "No capacity curve yet."},
      {"slowdowns", "No slowdown turns in the window."},
  };
  // The tag only decides where the text ends. For `now`, which other tests read as a div, it runs
  // on to the next closing section tag, and a contains check tolerates the extra text.
  for (const auto& c : cases) EXPECT_TRUE(has(inner(dom, c.id, "section"), c.text)) << c.id << ": " << inner(dom, c.id, "section");
  EXPECT_TRUE(has(inner(dom, "shape", "section"), "<b>unmeasured</b> leads per worker seat · unmeasured worker seats · review no"));
  EXPECT_EQ(inner(dom, "coverage", "pre"), "{}");

  // The reasons a report gives stand in for the fixed texts.
  auto reasoned = testing::seeded_report();
  reasoned.curve.reset();
  reasoned.curve_reason = "fewer than 24 loaded hours";
  reasoned.shape.reason = "no lead check-ins";
  const std::string dom2 = br::dump_dom(write_fleet_page("reasons", render(reasoned, "t", 0)));
  EXPECT_TRUE(has(inner(dom2, "curve", "section"), "<p class=\"empty\">fewer than 24 loaded hours</p>"));
  EXPECT_TRUE(has(inner(dom2, "shape", "section"), "<p class=\"empty\">no lead check-ins</p>"));
}

// A stamp with markup and quotes shows as text and leaves the script whole.
TEST(FleetPageInChromium, AnEscapedStampStaysText) {
  const std::string stamp = "2026-12-31<b>\"x'";
  const fs::path file = write_fleet_page("stamp", render(testing::seeded_report(), stamp, 0));
  // A live page is needed here, since the checks evaluate expressions in it and a dumped DOM could
  // not answer them.
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  auto page = browser.open("file://" + file.string());
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.readyState === 'complete'"));
  // The parser decodes the entities in element text and in attribute values, so both reads give
  // back the raw stamp.
  EXPECT_EQ(page->text("document.querySelector('.stamp').textContent"), "2026-12-31<b>\"x'");
  EXPECT_EQ(page->text("document.querySelector('.stamp').getAttribute('data-generated')"), "2026-12-31<b>\"x'");
  // Inside a script element entities are not decoded, so the variable keeps the escaped form. That
  // form holds no raw quote that could end the string literal around it.
  EXPECT_EQ(page->text("GENERATED"), "2026-12-31&lt;b&gt;&quot;x&#x27;");
  // The two seeded slowdowns and one further row make 3. They are drawn from the data, so the
  // count also shows that the script ran to that point.
  EXPECT_EQ(page->eval("document.querySelectorAll('#slowdowns tr').length"), 3) << "the script drew past the data";
}

// A reload interval of 0 never reloads; a positive one does, once untouched.
TEST(FleetPageInChromium, ReloadZeroNeverReloadsAndAPositiveIntervalDoes) {
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  for (const auto& [secs, reloads] : std::vector<std::pair<std::int64_t, bool>>{{0, false}, {30, true}}) {
    const fs::path file = write_fleet_page("reload" + std::to_string(secs), render(testing::seeded_report(), "t", secs));
    auto page = browser.open("file://" + file.string());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->wait_for("document.readyState === 'complete'"));
    // The mark lives on the window object of this document. A reload creates a new one without it,
    // so a missing mark means the page was loaded again.
    page->eval("window.marked = true");
    const Json before = page->eval("Date.now()");
    ASSERT_TRUE(before.is_number());
    Json policy = Json::object();
    policy["policy"] = "advance";
    // The budget is 120000 ms of virtual time, four times the 30 s interval, so a due reload has
    // ample time to fire without the test waiting that long.
    policy["budget"] = 120000;
    page->call("Emulation.setVirtualTimePolicy", policy);
    // The wait ends when the page's clock has moved 119 s or when the mark is gone, whichever
    // comes first. The target lies 1 s below the budget so that the clock can reach it before the
    // budget runs out. The second condition is needed because a reload may come first.
    ASSERT_TRUE(page->wait_for("Date.now() >= " + std::to_string(before.get<std::int64_t>() + 119000) +
                                   " || window.marked !== true",
                               std::chrono::seconds(60)));
    if (reloads)
      EXPECT_TRUE(br::reloaded(*page, "document.readyState === 'complete' && window.marked !== true")) << "reload " << secs;
    else
      EXPECT_EQ(page->eval("window.marked"), true) << "reload 0 kept the page";
  }
}

// The page `intel --fleet --html` writes in a fresh process over a seeded
// window draws the reading it folded.
TEST(FleetPageInChromium, ThePageTheVerbWritesForASeededWindow) {
  // The row is dated relative to the current time, because a fixed date would sooner or later fall
  // outside the reported window.
  const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  std::tm tm{};
  ::gmtime_r(&hour_ago, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // `JIV_AGENTS_HOME` must be set before this runs, as a path cannot be built from a null pointer.
  const fs::path home(std::getenv("JIV_AGENTS_HOME"));
  // The journal holds a single tick. Its load, busy share and verdict appear only inside the free
  // text of `detail`, so the figures checked below also prove that this sentence was parsed.
  t::write_file(home / "events.jsonl",
                std::string(R"({"ts":")") + ts +
                    R"(","type":"control_plane_tick","source":"daemon","data":{"arm":"machine_watch","scheduler":"daemon",)"
                    R"("acted":1,"interval_s":60,"detail":"machine 91.5% crosses band 80% (7.3 of 8 cores) -> hot; )"
                    R"(load_15m 6.25, 4 runnable of 310 processes"}})"
                    "\n");
  const fs::path out = t::tree() / "out" / "fleet.html";
  t::RunOptions opts;
  opts.timeout_ms = 120000;
  opts.env["CI"] = std::nullopt;
  const auto r = t::run({t::bin("jiv-agents").string(), "intel", "--fleet", "--html", "--out", out.string()}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string dom = br::dump_dom(out);
  ASSERT_FALSE(dom.empty());
  const std::string now = inner(dom, "now");
  EXPECT_TRUE(has(now, "<b>load_15m</b>6.25</span>")) << now;
  EXPECT_TRUE(has(now, "<b>busy</b>91.5%</span>")) << now;
  EXPECT_TRUE(has(now, "<b>verdict</b>hot</span>")) << now;
  // One row was written, so exactly one reading may be counted.
  EXPECT_TRUE(has(inner(dom, "coverage", "pre"), "\"rows\": 1,")) << inner(dom, "coverage", "pre");
}

}  // namespace
}  // namespace jiv::fleet_page
