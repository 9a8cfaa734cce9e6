// `jiv-agents intel --fleet` through the built program over journals the test
// writes: the JSON report on one line, the text report, the page written to
// the layout's place or to `--out` with its reload interval, and two page
// writes at once leaving one whole page.
#include <sys/stat.h>

#include <ctime>
#include <future>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes a pair of event journals into a scratch tree, runs the built jiv-agents over them and
// checks what it prints, writes and leaves behind. SetUp lays down the journals before each test,
// then fleet() rewrites the config file and starts the program with its directories pointed into
// that tree, so the figures in the tests follow from the four rows written here. The rows are
// dated back from one clock reading, which keeps them inside the report's window of recent days.
// The page tests also read the written file itself: its embedded data, its permissions and its
// neighbours.
class IntelFleetCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    const auto at = [](std::int64_t secs) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs)); };
    std::string lines;
    // The three ticks fall 600, 540 and 480 seconds before now. Each gives 3.2 of 8 cores, the 40%
    // that the text report prints as busy 40.0%.
    for (int i = 0; i < 3; ++i)
      lines += json({{"ts", at(now - 600 + i * 60)}, {"type", "control_plane_tick"}, {"source", "daemon"},
                     {"data", {{"arm", "machine_watch"},
                               {"detail", "machine 40% of band 80% (3.2 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes"}}}})
                   .dump() +
               "\n";
    lines += json({{"ts", at(now - 100)}, {"type", "machine_sample"},
                   {"data", {{"leads", 1}, {"workers", 2}, {"compressor_gb", 1.0}, {"swap_used_gb", 0.5},
                             {"top_rss", {{{"name", "cc"}, {"rss_mb", 512}}}},
                             {"sessions", {{{"stage", "build"}, {"rss_mb", 300}, {"cpu_pct", 20}}}}}}})
                 .dump() +
             "\n";
    write_file(home / "events.jsonl", lines);
    write_file(tree() / "state" / "events.jsonl", lines);  // the same lines again count once
  }

  // The config is written on every call, even when the text is empty, so one case's settings
  // cannot carry over to the next.
  ProcResult fleet(std::vector<std::string> args, const std::string& toml = "") const {
    write_file(tree() / "config.toml", toml);
    args.insert(args.begin(), {bin("jiv-agents").string(), "intel", "--fleet"});
    RunOptions o;
    o.cwd = work;
    o.env = {{"HOME", tree().string()},
             {"JIV_AGENTS_HOME", home.string()},
             {"JIV_STATE_DIR", (tree() / "state").string()},
             {"JIV_CONFIG", (tree() / "config.toml").string()},
             {"JIV_CLAUDE_PROJECTS_DIR", (tree() / "projects").string()},
             {"CODEX_HOME", (tree() / "codex").string()},
             {"JIV_BUS_DIR", (tree() / "bus").string()},
             {"JIV_INBOX_ROOT", std::nullopt},
             {"CI", std::nullopt}};
    return run(args, o);
  }

  // Set when the fixture is built, before SetUp runs, so all the rows share one base time.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const fs::path home = tree() / "state" / "agents";
  const fs::path work = tree() / "work";
};

TEST_F(IntelFleetCli, JsonOnOneLineAndTheTextReport) {
  for (const char* flag : {"--json", "-J"}) {
    // The plus sign is accepted: +7 reads as a window of 7 days.
    const auto r = fleet({"--days", "+7", flag});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["window_days"], 7);
    // The two journals hold six tick lines between them, three of them distinct; adding the files
    // up would give 6.
    EXPECT_EQ(doc["coverage"]["readings"]["rows"], 3) << "a line in two journals counts once";
    EXPECT_EQ(doc["now"]["reading"]["load_15m"], 2.5);
    EXPECT_EQ(doc["holders"][0]["name"], "cc");
    EXPECT_EQ(doc["shape"]["merges"], 0);
    EXPECT_EQ(doc["coverage"]["journals"], json({(home / "events.jsonl").string(), (tree() / "state" / "events.jsonl").string()}));
    EXPECT_EQ(doc["threshold_reason"], "0 slowdown turns with a reading, 2 needed");
  }
  const auto text = fleet({});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // rfind from position 0 can match only at the start, so this is a prefix test. With no --days
  // the window is 30 days.
  EXPECT_EQ(text.out.rfind("fleet load, last 30 days (", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nnow: ok busy 40.0%, load_15m 2.5, 3 runnable of 400 processes; ram "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n  machine_watch: 3 reading rows "), std::string::npos);
  EXPECT_EQ(text.out.substr(text.out.size() - 2), "\n\n");
}

TEST_F(IntelFleetCli, ThePageAtTheLayoutsPlaceAtOutAndReloads) {
  // Each case pairs a page_reload_s setting with the interval the page must carry: unset, -5 and
  // the string "30" all give 60, while 0 stays 0. The third case shows that the word after --out
  // is taken as the path even when it looks like a flag.
  struct Case {
    std::vector<std::string> args;
    std::string toml;
    fs::path page;
    const char* reload;
  } cases[] = {
      {{"--html"}, "", tree() / "state" / "pages" / "fleet.html", "60"},
      {{"--html", "--out", "mine/fleet.html"}, "[backlog]\npage_reload_s = -5\n", work / "mine" / "fleet.html", "60"},
      {{"--html", "--out", "--json"}, "[backlog]\npage_reload_s = \"30\"\n", work / "--json", "60"},
      {{"--html", "--out", "zero.html"}, "[backlog]\npage_reload_s = 0\n", work / "zero.html", "0"},
  };
  for (const auto& c : cases) {
    const auto r = fleet(c.args, c.toml);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string page = read_file(c.page);
    EXPECT_NE(page.find("const DATA = {\"window_days\":30,"), std::string::npos) << c.page;
    EXPECT_NE(page.find(std::string("<script data-jiv-reload=\"") + c.reload + "\">"), std::string::npos) << c.page;
    // The page is readable and writable by its owner alone; the mask keeps just the permission
    // bits for the comparison.
    EXPECT_EQ(mode_of(c.page) & 0777, 0600u);
  }
  EXPECT_EQ(fleet({"--html"}).out, (tree() / "state" / "pages" / "fleet.html").string() + "\n");
}

TEST_F(IntelFleetCli, AFailedWriteLeavesTheOlderPageAndNoStateRootExitsOne) {
  // What stands at the page's place cannot be replaced by a file (a directory
  // holding the older page, so the publish fails for root too): it is left
  // whole and no temporary stays beside it.
  const fs::path page = work / "keep" / "fleet.html";
  write_file(page / "older", "older page");
  // The relative --out lands under work because fleet() starts the program there, and the error
  // repeats the path as it was given.
  const auto r = fleet({"--html", "--out", "keep/fleet.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv-agents intel --fleet --html: cannot publish keep/fleet.html: Is a directory\n");
  EXPECT_EQ(read_file(page / "older"), "older page");
  for (const auto& e : fs::directory_iterator(work / "keep"))
    EXPECT_EQ(e.path().filename(), "fleet.html") << "no temporary sibling is left";
  // fleet() would set HOME and JIV_STATE_DIR, so this run builds its own options, with no value
  // for either and a config path where the test has written no file.
  RunOptions o;
  o.cwd = work;
  o.env = {{"HOME", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}, {"JIV_CONFIG", (tree() / "none.toml").string()},
           {"CI", std::nullopt}};
  const auto none = run({bin("jiv-agents").string(), "intel", "--fleet", "--json"}, o);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "jiv-agents intel --fleet: no state dir resolves from this directory\n");
}

TEST_F(IntelFleetCli, TwoPageWritesAtOnceLeaveOneWholePage) {
  // launch::async puts each run on its own thread at once. The default policy could put both off
  // until get() and run them one after the other, and nothing would overlap.
  auto one = std::async(std::launch::async, [&] { return fleet({"--html"}); });
  auto two = std::async(std::launch::async, [&] { return fleet({"--html"}); });
  const auto a = one.get(), b = two.get();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  const std::string page = read_file(tree() / "state" / "pages" / "fleet.html");
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  // The closing tags and their two newlines are 16 characters, so a page that is cut short, or has
  // another write's tail after it, fails here.
  EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
  // The marker is 13 characters long, so start is the first character of the data. Whole JSON
  // cannot hold a semicolon followed by a raw newline, inside a string or outside one, so the
  // first such pair ends it.
  const auto start = page.find("const DATA = ") + 13, end = page.find(";\n", start);
  EXPECT_TRUE(json::accept(page.substr(start, end - start))) << "the embedded report is whole JSON";
  for (const auto& e : fs::directory_iterator(tree() / "state" / "pages"))
    EXPECT_EQ(e.path().filename(), "fleet.html") << "no temporary sibling is left";
}

}  // namespace
}  // namespace jiv::testing
