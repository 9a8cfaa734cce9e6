#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/regex/regex_engine.h"
#include "base/testkit/test_env.h"
#include "intel/html/intel_html.h"
#include "intel/html/report.h"

namespace jiv::intel_html {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// A fresh directory of its own for each case.
fs::path page_dir(const std::string& name) {
  const fs::path d = tree() / "pages" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const auto a = text.find(open);
  if (a == std::string::npos) return "<none>";
  const auto b = text.find(close, a + open.size());
  return text.substr(a + open.size(), b - a - open.size());
}

std::string meta_of(const std::string& page) { return between(page, "<p class=\"meta\">", "</p>\n"); }

RenderOutcome rendered(const fs::path& report) {
  auto r = render_report(report);
  if (!r) ADD_FAILURE() << r.error();
  return r ? *r : RenderOutcome{};
}

TEST(RenderReport, FrontMatterNamesTheFold) {
  const fs::path dir = page_dir("front");
  write_file(dir / "f.json", R"({"populations":{"scanned":5}})");
  write_file(dir / "bad.json", "{nope");
  const std::string abs = (dir / "f.json").string();
  struct Case {
    const char* name;
    std::string text;
    std::string first_warning;  // empty: the fold was read
    std::string scanned;
  } cases[] = {
      {"plain", "---\nfold: f.json\n---\nbody", "", "5"},
      {"first non-empty value", "---\ntitle: x\nfold:   \nfold: f.json\n---\n", "", "5"},
      {"quoted", "---\nfold: \"f.json\"\n---\n", "", "5"},
      {"crlf, closing line with trailing blanks", "---\r\nfold: f.json\r\n---  \r\nbody", "", "5"},
      {"absolute alone", "---\nfold: " + abs + "\n---\n", "", "5"},
      {"no front matter", "# T\nfold: f.json\n", "no fold: no frontmatter fold: field", "unknown"},
      {"never closed", "---\nfold: f.json\n", "no fold: no frontmatter fold: field", "unknown"},
      {"key is case-sensitive", "---\nFold: f.json\n---\n", "no fold: no frontmatter fold: field", "unknown"},
      {"only the first value is tried", "---\nfold: gone.json\nfold: f.json\n---\n",
       "no fold: " + (dir / "gone.json").string() + ": No such file or directory", "unknown"},
      {"invalid JSON", "---\nfold: bad.json\n---\n", "no fold: " + (dir / "bad.json").string() + ": invalid JSON: ",
       "unknown"},
  };
  for (const auto& c : cases) {
    write_file(dir / "r.md", c.text);
    const auto out = rendered(dir / "r.md");
    ASSERT_GE(out.warnings.size(), 1u) << c.name;
    if (c.first_warning.empty()) {
      EXPECT_TRUE(out.warnings[0].starts_with("scrubbed: ")) << c.name << ": " << out.warnings[0];
    } else {
      EXPECT_TRUE(out.warnings[0].starts_with(c.first_warning)) << c.name << ": " << out.warnings[0];
      EXPECT_TRUE(out.warnings[1].starts_with("scrubbed: ")) << c.name;
    }
    EXPECT_TRUE(meta_of(read_file(dir / "r.html")).starts_with("<strong>Sessions scanned: " + c.scanned + "</strong>"))
        << c.name;
  }
  // An unclosed front matter is body text; the page still renders.
  write_file(dir / "r.md", "---\nfold: f.json\n");
  rendered(dir / "r.md");
  EXPECT_NE(read_file(dir / "r.html").find("<p>--- fold: f.json</p>"), std::string::npos);
}

TEST(RenderReport, MetaLinePiecesAndWindow) {
  const fs::path dir = page_dir("meta");
  const std::string dot = " \u00b7 ";
  const std::string dates = R"("daily":[{"date":"2025-06-03"},{"date":"2025-06-01"},7,{"date":5},{"date":"2025-06-07"}])";
  struct Case {
    std::string fold;
    std::string meta;
  } cases[] = {
      {"{}", "<strong>Sessions scanned: unknown</strong>" + dot + "<strong>Sessions judged: unknown</strong>" + dot +
                 "window unknown"},
      {R"({"days":7,)" + dates + "}", "<strong>Sessions scanned: unknown</strong>" + dot +
                                          "<strong>Sessions judged: unknown</strong>" + dot +
                                          "last 7 days (2025-06-01 to 2025-06-07)"},
      {R"({"days":0,)" + dates + "}", "<strong>Sessions scanned: unknown</strong>" + dot +
                                          "<strong>Sessions judged: unknown</strong>" + dot +
                                          "all time (2025-06-01 to 2025-06-07)"},
      {R"({"days":7,"daily":{}})", "<strong>Sessions scanned: unknown</strong>" + dot +
                                       "<strong>Sessions judged: unknown</strong>" + dot + "last 7 days"},
      {R"({"days":0})", "<strong>Sessions scanned: unknown</strong>" + dot + "<strong>Sessions judged: unknown</strong>" +
                            dot + "all time"},
      {R"({"days":"7",)" + dates + "}", "<strong>Sessions scanned: unknown</strong>" + dot +
                                            "<strong>Sessions judged: unknown</strong>" + dot + "window unknown"},
      {R"({"populations":{"scanned":40,"judged":30,"sampled":3,"eligible":9},"categories":{"judged":12},"days":1,
           "scope":{"harnesses":["claude",3,"codex"],"all_projects":true,"projects":["web"]}})",
       "<strong>Sessions scanned: 40</strong>" + dot + "<strong>Sessions judged: 12</strong>" + dot + "last 1 days" + dot +
           "sampled 3 of 9 eligible" + dot + "harness=claude,codex project=all"},
      {R"({"populations":{"judged":30,"sampled":3},"categories":{"judged":-1},
           "scope":{"harnesses":["<x>"],"all_projects":false,"projects":["web","a&b"]}})",
       "<strong>Sessions scanned: unknown</strong>" + dot + "<strong>Sessions judged: 30</strong>" + dot +
           "window unknown" + dot + "harness=&lt;x&gt; project=web,a&amp;b"},
      {R"({"scope":{}})", "<strong>Sessions scanned: unknown</strong>" + dot + "<strong>Sessions judged: unknown</strong>" +
                              dot + "window unknown" + dot + "harness= project=all"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.json", c.fold);
    write_file(dir / "r.md", "---\nfold: f.json\n---\n");
    rendered(dir / "r.md");
    EXPECT_EQ(meta_of(read_file(dir / "r.html")), c.meta) << c.fold;
  }
  EXPECT_EQ(day_range(Json::parse(R"({)" + dates + "}")),
            (std::vector<std::string>{"2025-06-03", "2025-06-01", "2025-06-07"}));
  EXPECT_TRUE(day_range(Json::parse("[1]")).empty());
}

TEST(RenderReport, TitleFooterAndPlaceholders) {
  const fs::path dir = page_dir("title");
  write_file(dir / "2025-06-01-0a1b2c3d.md", "no heading");
  rendered(dir / "2025-06-01-0a1b2c3d.md");
  const std::string stem = read_file(dir / "2025-06-01-0a1b2c3d.html");
  EXPECT_NE(stem.find("<title>2025-06-01-0a1b2c3d</title>"), std::string::npos);
  EXPECT_NE(stem.find("<h1>2025-06-01-0a1b2c3d</h1>"), std::string::npos);
  const auto footer = regex::Regex::compile(
      "<footer>Generated by jiv-agents intel --render from 2025-06-01-0a1b2c3d\\.md on "
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z</footer>\n</body>\n</html>\n$");
  EXPECT_TRUE(*footer->search(stem)) << stem.substr(stem.size() - 200);
  EXPECT_TRUE(stem.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"));

  write_file(dir / "a&b.md", "text");
  rendered(dir / "a&b.md");
  EXPECT_NE(read_file(dir / "a&b.html").find("<title>a&amp;b</title>"), std::string::npos);

  // The title goes in first, so a placeholder word in it is filled too; the
  // body goes in after the meta, so its own placeholder words stay words.
  write_file(dir / "p.md", "# Week __META__\n\nsee __TITLE__ and __BODY__");
  rendered(dir / "p.md");
  const std::string page = read_file(dir / "p.html");
  const std::string meta = "<strong>Sessions scanned: unknown</strong>";
  EXPECT_NE(page.find("<title>Week " + meta), std::string::npos);
  EXPECT_NE(page.find("<h1>Week " + meta), std::string::npos);
  EXPECT_NE(page.find("<p>see __TITLE__ and __BODY__</p>"), std::string::npos);
  EXPECT_EQ(page.find("__META__"), std::string::npos);
  EXPECT_EQ(page.find("__FOOTER__"), std::string::npos);
}

TEST(RenderReport, InvalidUtf8IsReplacedAndStillScrubbed) {
  const fs::path dir = page_dir("utf8");
  write_file(dir / "r.md", "bad \xff byte, password=hunter2 at /home/u/x\n");
  const auto out = rendered(dir / "r.md");
  EXPECT_NE(read_file(dir / "r.html").find("<p>bad \xef\xbf\xbd byte, password=[redacted] at ~/x</p>"), std::string::npos);
  EXPECT_EQ(out.warnings.at(1), "scrubbed: 1 secrets, 1 paths, 0 blocks, 0 quotes");
}

TEST(RenderReport, WarningsInOrderAndTheTwoPagesWritten) {
  const fs::path dir = page_dir("write");
  write_file(dir / "f.json", R"({"daily":[]})");
  write_file(dir / "2025-06-01-0a1b2c3d.md",
             "---\nfold: f.json\n---\n# T\ntoken=abc at /home/u/x said \"hi\"\n```\n```\n## Categories\n");
  for (int i = 0; i < 14; ++i) write_file(dir / ("2025-05-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "-00000000.html"), "old");
  write_file(dir / "2025-06-01-0A1B2C3D.html", "other form");
  write_file(dir / "notes.html", "other");
  std::ostringstream out, err;
  ASSERT_EQ(run_render_to({"--render", (dir / "2025-06-01-0a1b2c3d.md").string()}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), (dir / "2025-06-01-0a1b2c3d.html").string() + "\n");
  EXPECT_EQ(err.str(),
            "scrubbed: 1 secrets, 1 paths, 1 blocks, 1 quotes\n"
            "no sessions-per-day chart: the daily series is all zero\n"
            "no operator-turns-per-day chart: the daily series is all zero\n"
            "no hour-of-day chart: the fold holds no 24-bucket hours series\n"
            "no response-time chart: the fold holds no response_time buckets\n"
            "no tool-error chart: the fold holds no tool_errors map\n"
            "no category chart: the fold holds no categories items\n"
            "pruned: 3\n");
  const std::string page = read_file(dir / "2025-06-01-0a1b2c3d.html");
  EXPECT_EQ(page, read_file(dir / "latest.html"));
  for (const char* name : {"2025-06-01-0a1b2c3d.html", "latest.html"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Fifteen dated pages: the new one and the eleven newest old ones stay.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"2025-05-04-00000000.html", "2025-05-05-00000000.html",
                                            "2025-05-06-00000000.html", "2025-05-07-00000000.html",
                                            "2025-05-08-00000000.html", "2025-05-09-00000000.html",
                                            "2025-05-10-00000000.html", "2025-05-11-00000000.html",
                                            "2025-05-12-00000000.html", "2025-05-13-00000000.html",
                                            "2025-05-14-00000000.html", "2025-06-01-0A1B2C3D.html",
                                            "2025-06-01-0a1b2c3d.html", "2025-06-01-0a1b2c3d.md", "f.json",
                                            "latest.html", "notes.html"}));

  // A report named latest.md is its own latest page.
  write_file(dir / "latest.md", "x");
  const auto latest = rendered(dir / "latest.md");
  EXPECT_EQ(latest.dated, latest.latest);
  EXPECT_NE(read_file(dir / "latest.html").find("<p>x</p>"), std::string::npos);
}

TEST(PruneStamped, KeepsTwelveNewestAndReportsFailedRemovals) {
  const fs::path dir = page_dir("prune");
  for (int i = 10; i < 24; ++i) write_file(dir / ("2025-01-" + std::to_string(i) + "-abcdef01.html"), "p");
  // The oldest name is a directory: its removal fails, is reported, and the loop goes on.
  fs::create_directories(dir / "2000-01-01-00000000.html");
  for (const char* other : {"2025-01-01-abcdef0.html", "2025-01-01-abcdef012.html", "x2025-01-01-abcdef01.html",
                            "2025-01-01-abcdef01.htm", "\xff.html"})
    write_file(dir / other, "o");
  std::ostringstream err;
  EXPECT_EQ(prune_stamped(dir, err), 2u);
  EXPECT_EQ(err.str().rfind("prune: " + (dir / "2000-01-01-00000000.html").string() + ": ", 0), 0u) << err.str();
  EXPECT_FALSE(fs::exists(dir / "2025-01-10-abcdef01.html"));
  EXPECT_FALSE(fs::exists(dir / "2025-01-11-abcdef01.html"));
  EXPECT_TRUE(fs::exists(dir / "2025-01-12-abcdef01.html"));
  EXPECT_TRUE(fs::exists(dir / "x2025-01-01-abcdef01.html"));
  EXPECT_TRUE(fs::exists(dir / "\xff.html"));
  std::ostringstream quiet;
  EXPECT_EQ(prune_stamped(dir / "absent", quiet), 0u);
  EXPECT_EQ(quiet.str(), "");
}

TEST(RunRender, ArgumentAndFileErrorsExitTwoWithOneLine) {
  const fs::path dir = page_dir("args");
  write_file(dir / "dir.md" / "x", "a directory named like a report");
  const std::string p = "jiv-agents intel --render: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, p + "needs a report path\n"},
      {{"--render"}, p + "needs a report path\n"},
      {{"--days", "7", "--render", "r.md"}, p + "unknown flag --days\n"},
      {{"--render", "r.md", "--days"}, p + "unknown flag --days\n"},
      {{"--render", "r.txt"}, p + "r.txt is not a .md report\n"},
      {{"--render", "md"}, p + "md is not a .md report\n"},
      {{"--render", "r.MD"}, p + "r.MD is not a .md report\n"},
      {{"--render", "r.md", "--render", "s.txt"}, p + "s.txt is not a .md report\n"},
      {{"--render", (dir / "gone.md").string()}, p + (dir / "gone.md").string() + ": No such file or directory\n"},
      {{"--render", (dir / "dir.md").string()}, p + (dir / "dir.md").string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run_render_to(c.args, out, err), 2) << c.err;
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RunRender, AFailedWriteNamesItsPathAndKeepsTheDatedPage) {
  const fs::path dir = page_dir("fail");
  write_file(dir / "r.md", "text");
  write_file(dir / "latest.html" / "keep", "a directory where the latest page goes");
  std::ostringstream out, err;
  EXPECT_EQ(run_render_to({"--render", (dir / "r.md").string()}, out, err), 2);
  EXPECT_TRUE(err.str().starts_with("jiv-agents intel --render: " + (dir / "latest.html").string() + ": cannot publish "))
      << err.str();
  const std::string said = err.str();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(read_file(dir / "r.html").find("<p>text</p>"), std::string::npos);

  fs::remove_all(dir / "latest.html");
  write_file(dir / "s.html" / "keep", "a directory where the dated page goes");
  write_file(dir / "s.md", "text");
  std::ostringstream out2, err2;
  EXPECT_EQ(run_render_to({"--render", (dir / "s.md").string()}, out2, err2), 2);
  EXPECT_TRUE(err2.str().starts_with("jiv-agents intel --render: " + (dir / "s.html").string() + ": ")) << err2.str();
  EXPECT_FALSE(fs::exists(dir / "latest.html"));
}

}  // namespace
}  // namespace jiv::intel_html
