#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intel/html/report.h"

namespace jiv::intel_html {
namespace {

constexpr const char* kPlaceholder = "<p class=\"omitted\">[omitted: quoted block]</p>";

std::string body_of(std::string_view md, Renderer* keep = nullptr) {
  Renderer r;
  std::string body = r.render_body(md);
  if (keep != nullptr) *keep = std::move(r);
  return body;
}

TEST(RenderBody, EveryConstructOfTheTable) {
  const std::string P = kPlaceholder;
  struct Case {
    const char* name;
    std::string md;
    std::string body;
  } cases[] = {
      {"empty", "", ""},
      {"paragraph lines join with one space", "one\ntwo\n\nthree", "<p>one two</p>\n<p>three</p>"},
      {"indented lines are paragraph text", "  ## not\n  - item\n  > quote\n  ```", "<p>  ## not   - item   &gt; quote   ```</p>"},
      {"paragraph-looking headings", "#### four\n##two\n-dash", "<p>#### four ##two -dash</p>"},
      {"fence", "a\n```sh\nsecret stuff\n```\nb", "<p>a</p>\n" + P + "\n<p>b</p>"},
      {"closing fence with trailing spaces closes; indented does not", "```\nx\n  ```\ny\n```   \nz",
       P + "\n<p>z</p>"},
      {"fence never closed", "a\n```\nrest\n## gone", "<p>a</p>\n" + P},
      {"quote run counted once", "a\n> one\n>\n> two\nb", "<p>a</p>\n" + P + "\n<p>b</p>"},
      {"blank line splits quote runs", "> one\n\n> two", P + "\n" + P},
      {">x is text", ">x", "<p>&gt;x</p>"},
      {"level-1 heading leaves no body", "# Title\ntext", "<p>text</p>"},
      {"sections", "## One\na\n## Two\n### Sub",
       "<section>\n<h2>One</h2>\n<p>a</p>\n</section>\n<section>\n<h2>Two</h2>\n<h3>Sub</h3>\n</section>"},
      {"list, paragraph inside, then closed", "- a\n- b\nmore\n\nafter",
       "<ul>\n<li>a</li>\n<li>b</li>\n<p>more</p>\n</ul>\n<p>after</p>"},
      {"list items with #### and anchors", "- #### Head\n- <a id=\"s-0a1b2c3d\"></a>session one\n- <a id=\"s-XYZ\"></a>x",
       "<ul>\n<li><strong>Head</strong></li>\n<li id=\"s-0a1b2c3d\">session one</li>\n"
       "<li>&lt;a id=&quot;s-XYZ&quot;&gt;&lt;/a&gt;x</li>\n</ul>"},
      {"details under Categories", "## Categories\n### Tool use: errors!\nx\n### Next\n## After\n### Plain",
       "<section>\n<h2>Categories</h2>\n<details open id=\"c-tool-use--errors\"><summary>Tool use: errors!</summary>\n"
       "<p>x</p>\n</details>\n<details open id=\"c-next\"><summary>Next</summary>\n</details>\n</section>\n<section>\n"
       "<h2>After</h2>\n<h3>Plain</h3>\n</section>"},
      {"details closed at the end", "## Categories\n### Open", "<section>\n<h2>Categories</h2>\n"
                                                                "<details open id=\"c-open\"><summary>Open</summary>\n"
                                                                "</details>\n</section>"},
      {"CRLF", "## A\r\nline\r\n\r\n- i\r\n", "<section>\n<h2>A</h2>\n<p>line</p>\n<ul>\n<li>i</li>\n</ul>\n</section>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.md), c.body) << c.name;
}

TEST(RenderBody, TitleAndOmittedCounts) {
  Renderer r;
  body_of("# First **one**\n# Second\n```\n```\n> q\n> q\n\n> q", &r);
  EXPECT_EQ(r.title, "First <strong>one</strong>");
  EXPECT_EQ(r.blocks_omitted, 3u);
  Renderer none;
  body_of("no heading", &none);
  EXPECT_FALSE(none.title);
  // A fence opening does not end a quote run: the quote after it adds no second placeholder.
  Renderer q;
  EXPECT_EQ(body_of("> a\n```\n```\n> b", &q), std::string(kPlaceholder) + "\n" + kPlaceholder);
  EXPECT_EQ(q.blocks_omitted, 2u);
}

TEST(RenderBody, FiguresPlacedOnceBeforeCategoriesOrAtTheEnd) {
  const Json fold = Json::parse(R"({"populations":{"scanned":2},
      "daily":[{"date":"d","harness":"claude","sessions":2,"operator_turns":1}],
      "categories":{"judged":2,"items":[{"name":"a","share_pct":50}]}})");
  const auto render = [&](std::string_view md, std::vector<std::string>* warnings = nullptr) {
    Renderer r;
    r.fold = &fold;
    std::string body = r.render_body(md);
    if (warnings != nullptr) *warnings = r.warnings;
    return body;
  };
  std::vector<std::string> warnings;
  const std::string body = render("## Intro\nx\n## Categories\n## Categories", &warnings);
  const auto usage = body.find("<section id=\"usage\">");
  ASSERT_NE(usage, std::string::npos);
  EXPECT_EQ(body.find("<section id=\"usage\">", usage + 1), std::string::npos);
  EXPECT_TRUE(body.starts_with("<section>\n<h2>Intro</h2>\n<p>x</p>\n<section id=\"usage\">"));
  EXPECT_NE(body.find("</section>\n</section>\n<section>\n<h2>Categories</h2>\n<figure><figcaption>Category distribution, "
                      "2 judged sessions</figcaption>"),
            std::string::npos);
  // Each Categories heading draws its own category figure; the second places no usage block.
  EXPECT_EQ(warnings, (std::vector<std::string>{"no hour-of-day chart: the fold holds no 24-bucket hours series",
                                                "no response-time chart: the fold holds no response_time buckets",
                                                "no tool-error chart: the fold holds no tool_errors map"}));
  const std::string at_end = render("text");
  EXPECT_TRUE(at_end.starts_with("<p>text</p>\n<section id=\"usage\">"));
  EXPECT_TRUE(render("").starts_with("<section id=\"usage\">"));
  // Without a fold: no figures, no warnings, no category figure.
  Renderer plain;
  EXPECT_EQ(plain.render_body("## Categories"), "<section>\n<h2>Categories</h2>\n</section>");
  EXPECT_TRUE(plain.warnings.empty());
}

TEST(TextNode, SecretAlternativesAreRedacted) {
  struct Case {
    const char* name;
    std::string text;
    std::string out;
  } cases[] = {
      {"pem", "-----BEGIN RSA PRIVATE KEY----- body", "[redacted] body"},
      {"pem any kind", "-----begin openssh private key-----", "[redacted]"},
      {"jwt", "t eyJhbGciOi.eyJzdWIiOiIx.sig_-Ab end", "t [redacted] end"},
      {"provider key", "sk-abcdefghijklmnopqrstuv1 x", "[redacted] x"},
      {"github classic", "ghp_abcdefghijklmnopqrst12 and gho_ABCDEFGHIJKLMNOPQRSTU", "[redacted] and [redacted]"},
      {"github fine-grained", "github_pat_11AAAAAAAAAAAAAAAAAAAA_bb", "[redacted]"},
      {"aws", "key AKIAABCDEFGHIJKLMNOP.", "key [redacted]."},
      {"slack", "xoxb-1234567890-abc", "[redacted]"},
      {"bearer", "Authorization: Bearer abcdefghijklmnopq1", "Authorization: [redacted]"},
      {"assignment keeps key and separator", "password = hunter2 then more", "password = [redacted] then more"},
      {"assignment forms", "api_key:abc API-KEY: d apikey=e passwd=f token: g",
       "api_key:[redacted] API-KEY: [redacted] apikey=[redacted] passwd=[redacted] token: [redacted]"},
      {"long run", "blob " + std::string(40, 'a') + " end", "blob [redacted] end"},
      {"short runs kept", "sk-short ghp_short " + std::string(39, 'b'), "sk-short ghp_short " + std::string(39, 'b')},
  };
  for (const auto& c : cases) {
    Renderer r;
    EXPECT_EQ(r.text_node(c.text), c.out) << c.name;
  }
  Renderer counted;
  counted.text_node("password=a and ghp_abcdefghijklmnopqrst12");
  EXPECT_EQ(counted.secrets_scrubbed, 2u);
}

TEST(TextNode, PathsQuotesEscapingAndInlineMarkup) {
  struct Case {
    const char* name;
    const char* section;
    const char* text;
    const char* out;
    std::uint64_t paths, quotes;
  } cases[] = {
      {"home paths", nullptr, "at /home/dev/work and /Users/x", "at ~/work and ~", 2, 0},
      {"straight and curly quotes", nullptr, "he said \"stop\" and \xe2\x80\x9cgo\xe2\x80\x9d",
       "he said [quote omitted] and [quote omitted]", 0, 2},
      {"quote at the start", nullptr, "\"hi\" there", "[quote omitted] there", 0, 1},
      {"quote after = kept", nullptr, "x=\"v\"", "x=&quot;v&quot;", 0, 0},
      {"quotes kept in corrections", "Operator corrections", "he said \"stop\"", "he said &quot;stop&quot;", 0, 0},
      {"escaping", nullptr, "<script>alert('x')</script> & <img onerror=x>",
       "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &lt;img onerror=x&gt;", 0, 0},
      {"code and bold", nullptr, "`a**b**c` and **bold**", "<code>a<strong>b</strong>c</code> and <strong>bold</strong>", 0,
       0},
      {"links", nullptr, "[ok](https://x.org/a) [in](#s-0a1b2c3d) [no](http://x) [js](javascript:alert(1)) [rel](a.html) [e]()",
       "<a href=\"https://x.org/a\">ok</a> <a href=\"#s-0a1b2c3d\">in</a> no js) rel e", 0, 0},
  };
  for (const auto& c : cases) {
    Renderer r;
    if (c.section != nullptr) r.section = c.section;
    EXPECT_EQ(r.text_node(c.text), c.out) << c.name;
    EXPECT_EQ(r.paths_scrubbed, c.paths) << c.name;
    EXPECT_EQ(r.quotes_omitted, c.quotes) << c.name;
  }
  // The scrub steps run in order: a secret inside a path is redacted before the path is shortened.
  Renderer ordered;
  EXPECT_EQ(ordered.text_node("/home/dev/token=abc \"q\""), "~/token=[redacted] [quote omitted]");
  EXPECT_EQ(ordered.secrets_scrubbed, 1u);
  EXPECT_EQ(ordered.paths_scrubbed, 1u);
  EXPECT_EQ(ordered.quotes_omitted, 1u);
}

TEST(TextNode, SectionDecidesTheCorrectionsRule) {
  Renderer r;
  const std::string body = r.render_body("said \"a\"\n## Operator corrections\nsaid \"b\"\n## Other\nsaid \"c\"");
  EXPECT_NE(body.find("<p>said [quote omitted]</p>"), std::string::npos);
  EXPECT_NE(body.find("<p>said &quot;b&quot;</p>"), std::string::npos);
  EXPECT_EQ(r.quotes_omitted, 2u);
}

TEST(FlushPara, RendersJoinsAndEmpties) {
  Renderer r;
  std::vector<std::string> para = {"a /home/u/x", "**b**"};
  std::vector<std::string> out;
  flush_para(para, out, r);
  EXPECT_EQ(out, std::vector<std::string>{"<p>a ~/x <strong>b</strong></p>"});
  EXPECT_TRUE(para.empty());
  flush_para(para, out, r);
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace jiv::intel_html
