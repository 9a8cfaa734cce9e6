// The rundown page and its scripts in a real headless Chromium: the built DOM,
// the age text, markup from the org arriving as text, and the page reload
// script driven through virtual time rather than by sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/testkit/test_env.h"
#include "board/rundown/page_assets.h"
#include "board/rundown/render.h"
#include "web/backlog/testing/browser.h"
#include "board/rundown/testing/fixtures.h"

namespace jiv::rundown {
namespace {

using testing::json_fixture;

namespace fs = std::filesystem;
namespace br = jiv::web::browser_testing;
namespace t = jiv::testing;

/// Advances the page's virtual clock by `ms` and waits until it has.
void advance(br::Page& page, std::int64_t ms) {
  // The target is counted from the page's own clock, which under virtual time need not agree with
  // the test's.
  const Json before = page.eval("Date.now()");
  // A failed ASSERT leaves this helper alone; the calling test goes on and fails at its next
  // check.
  ASSERT_TRUE(before.is_number()) << "the page answers";
  Json policy = Json::object();
  policy["policy"] = "advance";
  policy["budget"] = ms;
  page.call("Emulation.setVirtualTimePolicy", policy);
  // 50 ms of slack lets the wait end when the clock stops slightly short of the budget. The 60
  // seconds are real time.
  ASSERT_TRUE(page.wait_for("Date.now() >= " + std::to_string(before.get<std::int64_t>() + ms - 50), std::chrono::seconds(60)))
      << "virtual time reached the budget";
}

std::string file_url(const fs::path& p) { return "file://" + p.string(); }

/// A page of tracked controls around the reload script at `secs`.
std::string reload_fixture(const std::string& secs) {
  // The two chips have the same data attributes and no id, so their order alone tells them apart.
  // The click handlers are installed before the reload script runs, because restoring a toggle
  // works by clicking it, and `events` records what the restore fired. The 6000px block gives the
  // page room to scroll.
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="filters" data-kind="f">
<input id="q" value="">
<select id="sel"><option value="a">a</option><option value="b">b</option></select>
<button class="chip" aria-pressed="false" data-chip="x">x</button>
<button class="chip" aria-pressed="false" data-chip="x">x twin</button>
<button id="more" aria-expanded="false">more</button>
<p id="words">some words to select</p>
</div>
<div style="height:6000px"></div>
<script>
window.events = [];
document.addEventListener('input', e => events.push('input:' + e.target.id));
document.addEventListener('change', e => events.push('change:' + e.target.id));
for (const b of document.querySelectorAll('button')) b.addEventListener('click', () => {
  const a = b.hasAttribute('aria-pressed') ? 'aria-pressed' : 'aria-expanded';
  b.setAttribute(a, b.getAttribute(a) === 'true' ? 'false' : 'true');
  events.push('click:' + (b.id || b.textContent));
});
</script>
<script data-jiv-reload=")" +
         secs + "\">" + std::string(kPageReloadScript) + "</script></body></html>";
}

/// `offset` from now as RFC 3339 in UTC.
std::string stamp_from_now(std::chrono::seconds offset) {
  // `time_t` has whole seconds, which the format below needs.
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  // The stamp takes 20 characters and the terminator, so 32 bytes hold it.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

/// The page of a small org, written to the test's tree.
fs::path write_page(const std::string& name, const Json& org, const std::vector<Json>& rows, const std::string& generated,
                    const Json& board = Json::object()) {
  // Interval 0 keeps the page from reloading under the test.
  const fs::path file = t::tree() / "rundown" / (name + ".html");
  // Empty but successful reads of workers and splits, so the page holds no failure notes that a
  // test did not ask for.
  const WorkersRead workers = ledger_workers::Workers{};
  const SplitsRead splits = team_split::TeamSplits{};
  t::write_file(file, render(org, rows, generated, 0, splits, board, workers));
  return file;
}

/// The page as Chromium built it, after its scripts ran.
std::string dumped_dom(const fs::path& file) {
  const auto program = br::chromium_path();
  // The callers assert that Chromium exists before they come here, so the empty text is not
  // mistaken for a page.
  if (!program) return {};
  t::RunOptions opts;
  opts.timeout_ms = 120000;
  // `--dump-dom` prints the document after its scripts have run, not the file's source. The
  // profile directory is named after the page, so runs on different pages share no browser state.
  const auto r = t::run({program->string(), "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-first-run", "--disable-extensions", "--disable-background-networking",
                         "--user-data-dir=" + (t::tree() / ("dump-profile-" + file.stem().string())).string(),
                         "--dump-dom", file_url(file)},
                        opts);
  // EXPECT and not ASSERT, since the function returns a value and gtest's ASSERT needs a void
  // function.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

/// The text the age script gave the masthead.
std::string age_text(const std::string& dom) {
  const std::string open = "data-generated=\"";
  const auto at = dom.find(open);
  // Kept distinct from an empty result, which means that the element exists and the script wrote
  // nothing into it.
  if (at == std::string::npos) return "(no age element)";
  const auto from = dom.find('>', at) + 1;
  return dom.substr(from, dom.find("</span>", from) - from);
}

// Loads one page per time value, with an empty org, and compares the text that the script left in
// the masthead.
TEST(RundownPageInChromium, TheAgeScriptWritesMinutesOrHoursAsText) {
  ASSERT_TRUE(br::chromium_path()) << "scripts/install-deps installs chromium";
  const Json org = json_fixture(R"({"teams":[]})");
  struct Case {
    std::string name, generated;
    std::vector<std::string> ages;  // a loaded machine may cross one minute while the page loads
  };
  // 61 minutes gives floor(61/60) = 1 hour, and 24 hours and a minute gives floor(1441/60) = 24.
  // Two minutes ahead counts as 0. The last three are no times at all, so the element must stay
  // empty.
  for (const auto& c : std::vector<Case>{
           {"half-hour", stamp_from_now(std::chrono::minutes(-30)), {"30 min ago", "31 min ago"}},
           {"hour", stamp_from_now(std::chrono::minutes(-61)), {"1 h ago"}},
           {"day", stamp_from_now(std::chrono::hours(-24) - std::chrono::minutes(1)), {"24 h ago"}},
           {"future", stamp_from_now(std::chrono::minutes(2)), {"0 min ago"}},
           {"empty", "", {""}},
           {"not-a-time", "yesterday-ish", {""}},
           {"markup", "<b>2026</b>", {""}},
       }) {
    const std::string dom = dumped_dom(write_page("age-" + c.name, org, {}, c.generated));
    const std::string age = age_text(dom);
    EXPECT_NE(std::find(c.ages.begin(), c.ages.end(), age), c.ages.end()) << c.name << ": " << age;
    if (c.name == "markup") {
      EXPECT_NE(dom.find("jiv agents org · &lt;b&gt;2026&lt;/b&gt; · <span class=\"age\""), std::string::npos)
          << "markup in the time stays text: " << dom.substr(0, 200);
    }
  }
}

// One org with a chief, a head and two teams goes through `render`, and the test reads the result
// back from the browser's DOM, so escaping is judged by what the browser built and not by the HTML
// text.
TEST(RundownPageInChromium, TheBuiltDomHoldsTheVerdictCardsAndSectionsWithInputsAsText) {
  ASSERT_TRUE(br::chromium_path()) << "scripts/install-deps installs chromium";
  // The backslashes survive into the JSON text as escaped quotes, so the parsed holder is `<img
  // src=x onerror="document.title='owned'">`. If it became an element, the image would fail to
  // load and the handler would change the title.
  const std::string markup = "<img src=x onerror=\\\"document.title='owned'\\\">";
  // Beta has nodes, Gamma's scope is unresolved with a reason, and Alpha disagrees, so each state
  // of a card appears once. `sweep_ran` is left out on purpose of the readers line, which must
  // then say unknown.
  const Json org = json_fixture(R"({"summary":{"total":4,"disagreements":1,"unknowns":0,"splits":0,"manifest_only":2},
      "graph_readable":true,"registry_readable":false,"teams":[
      {"level":0,"scope":"Org","holder":"chief"},
      {"level":2,"scope":"Beta","holder":"b-lead","agree":true,"status":"live",
       "scope_nodes":{"title":"Beta team","total":3,"counts":{"in_progress":2,"done":1},
         "nodes":[{"id":"N1","slug":"fix-login","status":"in_progress","pr_number":12,"sessions":["s1"]},
                  {"id":"N2","slug":"bad-link","status":"done","pr_number":13}]}},
      {"level":1,"scope":"Alpha","holder":")" + markup + R"(","agree":false,"scope_nodes":{"total":9}},
      {"level":2,"scope":"Gamma","scope_nodes":{"title":"Gamma team","status":"unresolved","reason":"no epic"}}]})");
  // N1 and N2 supply the titles and addresses that the org's nodes lack; N2's address is not https
  // and must not become a link. E9 is in no team's nodes, so it is listed twice, as an unpromoted
  // epic and as unassigned. N2 uses the delimiter `J` because its text contains `)"`, which would
  // end a plain raw string.
  const std::vector<Json> rows = {
      json_fixture(R"({"id":"N1","title":"Fix login","pr_url":"https://example.test/pr/12"})"),
      json_fixture(R"J({"id":"N2","title":"Bad link","pr_url":"javascript:alert(1)"})J"),
      json_fixture(R"({"id":"E9","type":"epic","status":"ready","priority":"p1","title":"Stray epic"})")};
  // The row names no session, so the question cannot be assigned to any of the four scopes.
  const Json board = json_fixture(R"({"queues":[{"name":"operator_question","rows":[{"question":")" + markup + R"("}]}]})");
  const fs::path file = write_page("dom", org, rows, "2026-01-01T00:00:00Z", board);

  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  auto page = browser.open(file_url(file));
  ASSERT_TRUE(page);
  // The load must be complete before the title is read, or a handler that had not fired yet would
  // go unnoticed.
  ASSERT_TRUE(page->wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(page->text("document.title"), "Rundown") << "no script of the org ran";
  EXPECT_EQ(page->eval("document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(page->text("document.querySelector('section').className"), "verdict bad");
  // Joins each fact as label=value and adds "!" where the page marks it bad, so one comparison
  // covers order, values and marking. Here 1 disagreement and 2 manifest-only entries are marked,
  // and the zeros are not.
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.fact')).map(f => f.querySelector('.fl').textContent + '=' + "
                       "f.querySelector('.fv').textContent + (f.classList.contains('bad') ? '!' : '')).join(' ')"),
            "teams=4 splits=0 disagreements=1! unknowns=0 manifest only=2! double ruled=0 stale teams=0");
  EXPECT_EQ(page->text("document.querySelector('.readers').textContent"),
            "graph_readable true · registry_readable false · sweep_ran unknown");
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.wrap > p.holder')).map(p => p.textContent).join('|')"),
            "Chief of Org · held by chief over Org");
  // Cards with no h2 are named by their table's caption. The prefix shows that the level 2 teams
  // sit in the grid, while Alpha stands on its own after them although the org lists it between
  // them.
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.wrap article')).map(a => "
                       "(a.parentElement.classList.contains('grid') ? 'grid:' : '') + (a.querySelector('h2') ? "
                       "a.querySelector('h2').textContent : a.querySelector('caption').textContent)).join('|')"),
            "grid:Beta team|grid:Gamma team|Head of Alpha|Unpromoted epics|Unassigned");
  EXPECT_EQ(page->text("document.querySelector('article.team.root .holder b').textContent"),
            "<img src=x onerror=\"document.title='owned'\">")
      << "the holder's markup is its characters";
  // Segment widths come from flex-grow, so the counts 2 and 1 divide the bar two to one.
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.seg')).map(s => s.className + ':' + "
                       "getComputedStyle(s).flexGrow).join(' ')"),
            "seg s-in_progress:2 seg s-done:1");
  EXPECT_EQ(page->text("document.querySelector('.bar').getAttribute('aria-label')"), "in progress 2, done 1");
  // N1 and N2 give the first two chips; E9 gives the last two, one for each table that lists it.
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.tscroll .chip')).map(c => c.className + '=' + c.textContent).join(' ')"),
            "chip s-in_progress=in progress chip s-done=done chip s-ready=ready chip s-ready=ready");
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('a.pr')).map(a => a.href + ' ' + a.textContent).join('|')"),
            "https://example.test/pr/12 #12")
      << "a link only for an https address";
  // A slug is shown with spaces for its dashes and has the row's title as its tooltip. E9 has no
  // slug, so its title is the text and there is no tooltip.
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('td.slug')).map(td => td.textContent + '/' + (td.title || '')).join('|')"),
            "fix login/Fix login|bad link/Bad link|Stray epic/|Stray epic/");
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.needs li')).map(li => li.textContent).join('|')"), "")
      << "the question's session is unknown, so it files under the empty scope, which no team has";
  EXPECT_NE(page->text("document.body.textContent").find("scope fold: unresolved - no epic"), std::string::npos);
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('h2.sect')).map(h => h.textContent).join('|')"),
            "unpromoted epics|Unassigned");
  // `textContent` joins neighbouring elements without a space, hence "org4 roles". The 9 nodes are
  // Alpha's total.
  EXPECT_EQ(page->text("document.querySelector('footer').textContent"),
            "generated from jiv agents org4 roles · 9 nodes in the root scope · 0 active · owned unmeasured");
  // The computed value starts with a quotation mark, so the family name is found at index 1.
  EXPECT_EQ(page->text("getComputedStyle(document.body).fontFamily").find("Public Sans"), 1u)
      << "the body font stack, whose local fallbacks carry a page without a font service";
}

// The counterpart of the test above: a team whose scope is empty does receive the questions that
// have no session.
TEST(RundownPageInChromium, QuestionsOfAnEmptyScopeTeamAreListedAsText) {
  ASSERT_TRUE(br::chromium_path()) << "scripts/install-deps installs chromium";
  const Json org = json_fixture(R"({"teams":[{"level":2,"scope":""}]})");
  // The second row has no question text and must still take a line, with the general wording.
  const Json board = json_fixture(
      R"({"queues":[{"name":"operator_question","rows":[{"question":"<script>document.title='owned'</script>ship?"},{}]}]})");
  const fs::path file = write_page("needs", org, {}, "", board);
  br::Browser browser;
  ASSERT_TRUE(browser.ready());
  auto page = browser.open(file_url(file));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(page->text("document.querySelector('.needs h3').textContent"), "needs the user");
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.needs li')).map(li => li.textContent).join('|')"),
            "<script>document.title='owned'</script>ship?|a question is waiting");
  EXPECT_EQ(page->text("document.title"), "Rundown");
}

// Opens pages built by `reload_fixture` and tells a reload from a page that stayed by a marker on
// `window`, which does not outlive its document. Time is moved by `advance`, so a round of 60
// seconds costs no real wait.
class ReloadScript : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the browser
  // without checking it again.
  void SetUp() override {
    ASSERT_TRUE(br::chromium_path()) << "scripts/install-deps installs chromium";
    ASSERT_TRUE(browser_.ready());
  }
  // May return null after recording a failure, so each test asserts the page before using it.
  std::unique_ptr<br::Page> open(const std::string& name, const std::string& secs) {
    const fs::path file = t::tree() / "pages" / (name + ".html");
    t::write_file(file, reload_fixture(secs));
    auto page = browser_.open(file_url(file));
    EXPECT_TRUE(page);
    if (page) {
      // `events` is created by the fixture's own script, so waiting for it shows that the handlers
      // are in place.
      EXPECT_TRUE(page->wait_for("document.readyState === 'complete' && typeof events === 'object'"));
      // A reload replaces the `window` object, and the marker goes with it.
      page->eval("window.marked = true");
    }
    return page;
  }
  /// True once the page was replaced by a fresh load of itself. The new
  /// document loads on the virtual clock too, so the clock is let run a little
  /// at a time until it has.
  static bool reloaded(br::Page& page) {
    return br::reloaded(page, "document.readyState === 'complete' && typeof events === 'object' && window.marked !== true");
  }
  br::Browser browser_;
};

// "soon" becomes NaN, which fails the script's `secs>0` test just as 0 and -5 do.
TEST_F(ReloadScript, AnIntervalThatIsNotPositiveNeverReloads) {
  for (const std::string secs : {"0", "-5", "soon"}) {
    auto page = open("off" + std::string(secs), secs);
    ASSERT_TRUE(page);
    // Ten minutes of page time, enough for ten rounds at 60 seconds, so a timer started by mistake
    // at the fallback interval would show.
    advance(*page, 600000);
    EXPECT_EQ(page->eval("window.marked"), true) << "data-jiv-reload=" << secs;
  }
}

TEST_F(ReloadScript, AReloadRestoresChangedControlsAndTheScrollPosition) {
  auto page = open("restore", "60");
  ASSERT_TRUE(page);
  // Setting values and calling `click()` from script sends no keydown, pointerdown or wheel event,
  // so none of this counts as a touch and the first round may reload. The second chip is toggled,
  // which its key's running number has to tell from its twin.
  page->eval(R"((() => {
    document.getElementById('q').value = 'hello';
    document.getElementById('sel').value = 'b';
    document.querySelectorAll('.chip')[1].click();
    document.getElementById('more').click();
    window.scrollTo(0, 1200);
  })())");
  // One second past the first round at 60 seconds.
  advance(*page, 61000);
  ASSERT_TRUE(reloaded(*page));
  EXPECT_EQ(page->text("document.getElementById('q').value"), "hello");
  EXPECT_EQ(page->text("document.getElementById('sel').value"), "b");
  EXPECT_EQ(page->text("Array.from(document.querySelectorAll('.chip')).map(c => c.getAttribute('aria-pressed')).join(',')"),
            "false,true")
      << "only the toggled twin is clicked again";
  EXPECT_EQ(page->text("document.getElementById('more').getAttribute('aria-expanded')"), "true");
  // The log belongs to the new document, so it holds the restore alone, in document order. The
  // first chip and its unchanged value cause no event.
  EXPECT_EQ(page->text("events.join(' ')"), "input:q change:q input:sel change:sel click:x twin click:more");
  EXPECT_EQ(page->eval("window.scrollY"), 1200);
  // The script writes its entry just before a reload and removes it on the next load, so nothing
  // is left between rounds.
  EXPECT_EQ(page->eval("sessionStorage.length"), 0) << "the saved state is taken when read";
}

// Each case blocks the first round in its own way and then lets a later one through, which shows
// that a skipped round is put off until the next and not made up for in between.
TEST_F(ReloadScript, ATouchAHiddenPageOrASelectionSkipsTheRound) {
  struct Case {
    std::string name, skip, undo;
  };
  // The keydown needs no undo because it ages: the round at 60 seconds comes less than 60000 ms
  // after it and is skipped, and the one at 120 seconds comes later than that and reloads.
  // `hidden` is shadowed by a property on the document itself, so deleting that property brings
  // the browser's own value back.
  for (const auto& c : std::vector<Case>{
           {"keydown", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'a'}))", ""},
           {"hidden", "Object.defineProperty(document, 'hidden', {configurable: true, get: () => true})",
            "delete document.hidden"},
           {"selection",
            "(() => { const r = document.createRange(); r.selectNodeContents(document.getElementById('words')); "
            "getSelection().removeAllRanges(); getSelection().addRange(r); })()",
            "getSelection().removeAllRanges()"},
       }) {
    auto page = open("skip-" + c.name, "60");
    ASSERT_TRUE(page);
    page->eval(c.skip);
    // Passes the first round while the condition still holds.
    advance(*page, 61000);
    EXPECT_EQ(page->eval("window.marked"), true) << c.name << " postpones the reload";
    if (!c.undo.empty()) page->eval(c.undo);
    // The second advance brings the clock to about 122 seconds, past the round at 120.
    advance(*page, 61000);
    EXPECT_TRUE(reloaded(*page)) << c.name << ": a later round reloads";
  }
}

}  // namespace
}  // namespace jiv::rundown
