// The report page as a real headless Chromium builds it: what a reader sees,
// and that nothing of the report's text turns into an element that runs code
// or fetches a resource.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "base/regex/regex_engine.h"
#include "base/testkit/test_env.h"
#include "intel/html/report.h"
#include "web/backlog/testing/browser.h"

namespace jiv::intel_html {
namespace {

namespace fs = std::filesystem;

// Every match of `pattern` in the DOM text, as its group 1 (or the whole match).
std::vector<std::string> dom_all(const std::string& dom, const std::string& pattern) {
  // Caseless, so a pattern does not depend on how the dump spells tag names.
  const auto rx = regex::Regex::compile(pattern, regex::flag::caseless);
  if (!rx) {
    // Without this failure a broken pattern would return an empty list and satisfy the checks that
    // expect no match.
    ADD_FAILURE() << pattern;
    return {};
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  while (auto m = rx->find(dom, at)) {
    // The outer layer is the engine's result, the inner one tells whether anything was found.
    if (!*m) break;
    const auto& g = **m;
    // An optional group that took no part falls back to the whole match, so each match still adds
    // one entry.
    out.emplace_back(g.size() > 1 && g.group(1) ? *g.group(1) : g.str());
    // An empty match moves on by one character; otherwise the same spot would match forever.
    at = g.end() > g.start() ? g.end() : g.end() + 1;
  }
  return out;
}

// Nothing that runs code, loads a resource or links outside "#" and https.
void expect_inert(const std::string& dom) {
  // The patterns look for a real `<`. Report text that was escaped appears in the dump as `&lt;`
  // and does not trigger them.
  EXPECT_TRUE(dom_all(dom, "<script[\\s>]").empty());
  EXPECT_TRUE(dom_all(dom, "<(img|link|iframe|object|embed|video|audio|source)[\\s>/]").empty());
  EXPECT_TRUE(dom_all(dom, "<[a-z][^>]*\\ssrc=").empty());
  // Catches inline event handlers on any element; the blank before `on` keeps it to the start of
  // an attribute name.
  EXPECT_TRUE(dom_all(dom, "<[a-z][^>]*\\son[a-z]+=").empty());
  for (const auto& href : dom_all(dom, "<a [^>]*href=\"([^\"]*)\""))
    EXPECT_TRUE(href.starts_with("#") || href.starts_with("https://")) << href;
}

// Feeds the exact counts checked below: one secret, one home path, two blocks (the fence and the
// quoted lines) and one quote. The quote under Operator corrections is there to show that it is
// kept.
constexpr const char* kEveryConstruct = R"(---
fold: fold.json
---
# Weekly intel
Intro with `code **bold**` and a [link](https://example.org/a) and [bad](javascript:alert(1)).
<script>alert(1)</script> and <img src=x onerror=alert(2)>
Key password = hunter2 under /home/dev/work, he said "stop".

```sh
rm -rf /
```
> quoted line
> another

## Operator corrections
- the operator said "keep this"

## Categories
### Tool use: errors!
- #### Heading item
- <a id="s-0a1b2c3d"></a>session one, see [it](#s-0a1b2c3d)
)";

// Renders a report with a full fold and compares the browser's DOM, not the written file, so the
// checks see the markup after the HTML parser has built it.
TEST(ReportPageInChromium, EveryConstructAsTheBrowserBuildsIt) {
  const fs::path dir = jiv::testing::tree() / "chromium-report";
  std::string hours = "[";
  // Gives 24 values, all 0 except a 7 at index 9, so a single bar has a known position.
  for (int h = 0; h < 24; ++h) hours += std::string(h ? "," : "") + (h == 9 ? "7" : "0");
  // The two days belong to different harnesses, and one category holds its share under `metrics`
  // while the other has it at the top level.
  jiv::testing::write_file(
      dir / "fold.json",
      R"({"days":7,"scope":{"harnesses":["claude","codex"],"all_projects":false,"projects":["web"]},
          "populations":{"scanned":3,"sampled":2,"eligible":3},
          "daily":[{"date":"2025-06-01","harness":"claude","sessions":2,"operator_turns":4},
                   {"date":"2025-06-02","harness":"codex","sessions":1,"operator_turns":0}],
          "hours":{"operator_turns":)" +
          hours + R"(],"utc_offset":"+00:00"},
          "response_time":{"n":3,"buckets":{"0-10s":2,"10-30s":1}},
          "activity":{"tool_errors":{"command_failed":2,"tool_use_error":1}},
          "categories":{"judged":2,"items":[{"name":"Tool use: errors!","metrics":{"share_pct":50}},
                                            {"name":"other","share_pct":50}]}})");
  jiv::testing::write_file(dir / "2025-06-02-0a1b2c3d.md", kEveryConstruct);
  const auto out = render_report(dir / "2025-06-02-0a1b2c3d.md");
  ASSERT_TRUE(out) << out.error();
  // Comparing the whole list also proves that the fold was read without a warning and that nothing
  // was pruned.
  EXPECT_EQ(out->warnings, std::vector<std::string>{"scrubbed: 1 secrets, 1 paths, 2 blocks, 1 quotes"});

  const std::string dom = web::browser_testing::dump_dom(out->dated);
  ASSERT_FALSE(dom.empty());
  expect_inert(dom);

  // The title comes from the report's own first heading, not from the file name.
  EXPECT_EQ(dom_all(dom, "<title>([^<]*)</title>"), std::vector<std::string>{"Weekly intel"});
  EXPECT_EQ(dom_all(dom, "<h1>([^<]*)</h1>"), std::vector<std::string>{"Weekly intel"});
  // `populations` has no judged count here, so the 2 comes from `categories`.
  EXPECT_EQ(dom_all(dom, "<p class=\"meta\">(.*?)</p>"),
            std::vector<std::string>{"<strong>Sessions scanned: 3</strong> \u00b7 <strong>Sessions judged: 2</strong>"
                                     " \u00b7 last 7 days (2025-06-01 to 2025-06-02) \u00b7 sampled 2 of 3 eligible"
                                     " \u00b7 harness=claude,codex project=web"});
  EXPECT_EQ(dom_all(dom, "<h2>([^<]*)</h2>"), (std::vector<std::string>{"Operator corrections", "Categories"}));
  // Two sections for the two headings plus the usage block. The optional group lets one pattern
  // count both forms.
  EXPECT_EQ(dom_all(dom, "<section( id=\"usage\")?>").size(), 3u);
  // The usage block sits just before the Categories section, inside the one before it.
  const auto usage = dom.find("<section id=\"usage\">");
  const auto cats = dom.find("<h2>Categories</h2>");
  ASSERT_NE(usage, std::string::npos);
  EXPECT_LT(dom.find("<h2>Operator corrections</h2>"), usage);
  EXPECT_LT(usage, cats);

  // The figures' bars with their classes and coordinates, and their tables.
  const auto rects = dom_all(dom, "(<rect [^>]*>)");
  // Compares complete tags, so attribute order and the number of decimals matter too.
  const auto has_rect = [&](const std::string& r) { return std::find(rects.begin(), rects.end(), r) != rects.end(); };
  // The busiest day has 2 sessions and fills the height of 40.
  EXPECT_TRUE(has_rect("<rect class=\"col-c\" x=\"0.00\" y=\"0.00\" width=\"49.40\" height=\"40.00\">")) << dom;
  // One session against a maximum of 2 gives half the height, 20, so the bar starts at y 20. The
  // second of two days starts at x 50.
  EXPECT_TRUE(has_rect("<rect class=\"col-x\" x=\"50.00\" y=\"20.00\" width=\"49.40\" height=\"20.00\">"));
  // Hour 9 of 24 starts at 9 * 100 / 24 = 37.5, and as the maximum it takes the full height.
  EXPECT_TRUE(has_rect("<rect class=\"bar\" x=\"37.50\" y=\"0.00\" width=\"3.57\" height=\"40.00\">"));
  // A share of 50 percent maps directly to a width of 50.0.
  EXPECT_TRUE(has_rect("<rect class=\"bar\" x=\"0\" y=\"0\" width=\"50.0\" height=\"4\">"));
  EXPECT_EQ(dom_all(dom, "<figure>").size(), 6u);
  EXPECT_EQ(dom_all(dom, "<details><summary>Data</summary><table>").size(), 5u);
  // A harness with no row for that day is shown as 0, not left blank.
  EXPECT_NE(dom.find("<tr><td>2025-06-01</td><td>2</td><td>0</td></tr>"), std::string::npos);
  // Hours are padded to two digits.
  EXPECT_NE(dom.find("<tr><td>09</td><td>7</td></tr>"), std::string::npos);
  EXPECT_NE(dom.find("<figcaption>Category distribution, 2 judged sessions</figcaption>"), std::string::npos);

  // Scrubbed text, omitted blocks and the anchors.
  EXPECT_EQ(dom_all(dom, "<p class=\"omitted\">\\[omitted: quoted block\\]</p>").size(), 2u);
  // One sentence covers three replacements: the secret, the home directory and the quotation.
  EXPECT_NE(dom.find("Key password = [redacted] under ~/work, he said [quote omitted]."), std::string::npos);
  // These searches cover the whole dump, so a leak into an attribute or a table would fail as
  // well.
  EXPECT_EQ(dom.find("hunter2"), std::string::npos);
  EXPECT_EQ(dom.find("rm -rf"), std::string::npos);
  EXPECT_EQ(dom.find("quoted line"), std::string::npos);
  // The same kind of quotation is replaced in the introduction but kept under this heading.
  EXPECT_NE(dom.find("<li>the operator said \"keep this\"</li>"), std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt; and &lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  EXPECT_NE(dom.find("<code>code <strong>bold</strong></code>"), std::string::npos);
  // Exactly two links remain; the javascript one has lost its element and kept only its text.
  EXPECT_EQ(dom_all(dom, "<a href=\"([^\"]*)\""), (std::vector<std::string>{"https://example.org/a", "#s-0a1b2c3d"}));
  // The link target ends at the first closing bracket, so from `alert(1)).` the second bracket and
  // the full stop stay behind the word.
  EXPECT_NE(dom.find("and bad)."), std::string::npos);
  // The name is lowercased, the colon and the space after it each become a dash, and the final
  // exclamation mark leaves none. `open=""` is how the browser writes out a bare attribute.
  EXPECT_NE(dom.find("<details open=\"\" id=\"c-tool-use--errors\"><summary>Tool use: errors!</summary>"),
            std::string::npos);
  EXPECT_NE(dom.find("<li><strong>Heading item</strong></li>"), std::string::npos);
  // The empty anchor's id moves to the list item, which keeps the in-page link working.
  EXPECT_NE(dom.find("<li id=\"s-0a1b2c3d\">session one, see"), std::string::npos);
  // The time changes with each run, so only its shape is checked.
  EXPECT_EQ(dom_all(dom, "<footer>Generated by jiv-agents intel --render from 2025-06-02-0a1b2c3d\\.md on "
                         "[0-9-]{10}T[0-9:]{8}Z</footer>")
                .size(),
            1u);
}

// Covers the path where the fold cannot be read: the render succeeds, reports the problem and
// leaves out what depended on the fold.
TEST(ReportPageInChromium, AMissingFoldStillGivesAPage) {
  const fs::path dir = jiv::testing::tree() / "chromium-nofold";
  jiv::testing::write_file(dir / "r.md", "---\nfold: gone.json\n---\n## Categories\n### One\ntext\n");
  const auto out = render_report(dir / "r.md");
  ASSERT_TRUE(out) << out.error();
  // The fold warning and the scrub counts. r.html does not fit the stamped pattern, so no prune
  // line can follow.
  ASSERT_EQ(out->warnings.size(), 2u);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(out->warnings[0].starts_with("no fold: " + (dir / "gone.json").string() + ": "));

  const std::string dom = web::browser_testing::dump_dom(out->dated);
  ASSERT_FALSE(dom.empty());
  expect_inert(dom);
  // There is no top heading in this report, so the file stem serves as the title.
  EXPECT_EQ(dom_all(dom, "<title>([^<]*)</title>"), std::vector<std::string>{"r"});
  EXPECT_EQ(dom_all(dom, "<p class=\"meta\">(.*?)</p>"),
            std::vector<std::string>{"<strong>Sessions scanned: unknown</strong> \u00b7 <strong>Sessions judged: "
                                     "unknown</strong> \u00b7 window unknown"});
  EXPECT_TRUE(dom_all(dom, "<figure>").empty());
  EXPECT_TRUE(dom_all(dom, "<svg").empty());
  // Categories come from the report's headings, so they are shown without a fold.
  EXPECT_NE(dom.find("<details open=\"\" id=\"c-one\"><summary>One</summary>"), std::string::npos);
}

TEST(ReportPageInChromium, NoChromiumOnPathFailsRatherThanSkips) {
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  fs::create_directories(jiv::testing::tree() / "no-chromium-bin");
  ::setenv("PATH", (jiv::testing::tree() / "no-chromium-bin").c_str(), 1);
  // Expects the helper to record a failure with this text and turns that into a pass. PATH is
  // restored afterwards so later tests in the same process can find the browser.
  EXPECT_NONFATAL_FAILURE(web::browser_testing::dump_dom("page.html"), "chromium not installed: run scripts/install-deps");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace jiv::intel_html
