/*
 * Runs the built `jiv-agents` binary as a child process against files in the test's tree and
 * checks its exit code, its output and the page it leaves. `seed_graph` and `kOrg` supply a
 * matching graph and org, and `lead_rundown` points the command at a fake `jiv`, so the roster's
 * answer is set by each test. The cases follow the command's own order: usage, org JSON, graph,
 * page, write. The last test calls `page_reload_secs` directly, with no process.
 */
#include "board/rundown/lead_rundown.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/testkit/test_env.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"

namespace jiv::rundown {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

const std::string kPrefix = "jiv-agents lead-rundown: ";
// Has to match the command's usage text character for character, because the usage cases compare
// the whole of standard error.
const std::string kUsageLine = "jiv-agents lead-rundown: --org-json PATH|- --graph PATH --generated TS --out PATH\n";

fs::path graph_path() { return t::tree() / "graph" / "graph.json"; }

// Stores an epic, a task under it with a pull request, and a task with no parent, which is the one
// expected under "Unassigned".
void seed_graph() {
  graph_store::Rows rows;
  for (const char* text : {
           R"({"id":"E1","slug":"big-epic","title":"Big epic","type":"epic","status":"ready","priority":"p1","project":"P"})",
           R"({"id":"N1","slug":"fix-login","title":"Fix login","type":"task","status":"in_progress","parent":"E1","pr_number":12,"pr_url":"https://example.test/pr/12"})",
           R"({"id":"L1","slug":"lone","title":"Lone item","type":"task","status":"ready","priority":"p3"})"}) {
    rows.push_back(*json_text::parse(text));
  }
  graph_store::apply_defaults(rows, false);
  auto err = graph_bench::write(graph_path(), rows);
  // A failed ASSERT in a helper returns from the helper alone, so the calling test would go on
  // without a graph and fail further down.
  ASSERT_FALSE(err) << *err;
}

// The team's scope is E1, which keeps that epic out of the unpromoted list. N1 has no title and no
// pr_url here, so where the page shows them they come from the graph row with the same id.
const std::string kOrg = R"({"summary":{"total":1,"disagreements":0,"unknowns":0,"splits":0},"teams":[
    {"level":2,"scope":"E1","holder":"lead-e1","scope_nodes":{"total":1,"counts":{"in_progress":1},
     "nodes":[{"id":"N1","slug":"fix-login","status":"in_progress","pr_number":12}]}}]})";

// `opts` is a copy, so a test can add its own input or environment; the entries set below replace
// a caller's entries of the same name.
t::ProcResult lead_rundown(const std::vector<std::string>& words, t::RunOptions opts = {}) {
  std::vector<std::string> argv{t::bin("jiv-agents").string(), "lead-rundown"};
  argv.insert(argv.end(), words.begin(), words.end());
  opts.env["JIV_BIN"] = t::fake_bin("jiv").string();
  opts.env["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
  opts.env["CI"] = std::nullopt;
  // Relative names such as "org.json" and "p.html" therefore resolve inside the test's tree.
  if (!opts.cwd) opts.cwd = t::tree();
  opts.timeout_ms = 120000;
  return t::run(argv, opts);
}

// missing.json does not exist, so a command that read before checking its flags would exit with 1
// instead of 2.
TEST(LeadRundownVerb, UsageErrorsComeBeforeAnyRead) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Words are read in pairs: in `--out x extra` the third word stands where a flag is due, and a
  // closing `--generated` has no value. `--Out` shows that flags are case-sensitive.
  for (const auto& c : std::vector<Case>{
           {{}, kPrefix + "--org-json, --graph and --out are required\n"},
           {{"--org-json", "missing.json", "--graph", "g"}, kPrefix + "--org-json, --graph and --out are required\n"},
           {{"--out", "x", "extra"}, kPrefix + "unknown flag extra\n" + kUsageLine},
           {{"--Out", "x"}, kPrefix + "unknown flag --Out\n" + kUsageLine},
           {{"--org-json", "missing.json", "--graph", "g", "--out", "o", "--generated"}, kPrefix + "unknown flag --generated\n" + kUsageLine},
       }) {
    const auto r = lead_rundown(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // "o" is the `--out` value of the last case.
  EXPECT_FALSE(fs::exists(t::tree() / "o"));
}

// The graph path cannot be opened in any case here, so getting the org JSON's message proves that
// the org is read first.
TEST(LeadRundownVerb, AnOrgJsonThatCannotBeReadOrParsedFailsBeforeTheGraph) {
  t::write_file(t::tree() / "bad.json", "{\"teams\":");
  // Byte E9 opens a three-byte sequence in UTF-8, and the closing quote after it cannot continue
  // one.
  t::write_file(t::tree() / "latin1.json", "\"caf\xe9\"");
  fs::create_directories(t::tree() / "adir");
  struct Case {
    std::string source, input, err_prefix;
  };
  // Empty standard input reads without error and then fails as JSON, while the bytes FF FE are
  // refused before parsing; the two "-" cases tell these stages apart.
  for (const auto& c : std::vector<Case>{
           {"nowhere.json", "", kPrefix + "cannot read nowhere.json: "},
           {"adir", "", kPrefix + "cannot read adir: "},
           {(t::tree() / "latin1.json").string(), "", kPrefix + "cannot read " + (t::tree() / "latin1.json").string() + ": "},
           {"bad.json", "", kPrefix + "org JSON is not JSON: "},
           {"-", "", kPrefix + "org JSON is not JSON: "},
           {"-", "\xff\xfe", kPrefix + "cannot read stdin: "},
       }) {
    t::RunOptions opts;
    opts.input = c.input;
    const auto r = lead_rundown({"--org-json", c.source, "--graph", "/nonexistent/dir/graph.json", "--out", "o.html"}, opts);
    EXPECT_EQ(r.exit_code, 1) << c.source;
    // `rfind` with position 0 tests for a prefix; what follows it is the system's or the parser's
    // own wording and is left open.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    // The first newline must be the last character, so a parser message that spans lines would
    // fail here.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  EXPECT_FALSE(fs::exists(t::tree() / "o.html"));
}

TEST(LeadRundownVerb, AGraphThatCannotBeOpenedFails) {
  t::write_file(t::tree() / "org.json", kOrg);
  // A plain file in the place of a directory makes the path below it impossible to open, whatever
  // the user's permissions are.
  t::write_file(t::tree() / "blocker", "a file, not a directory");
  const auto r = lead_rundown({"--org-json", "org.json", "--graph", (t::tree() / "blocker" / "graph.json").string(),
                               "--out", "o.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind(kPrefix + "graph unreadable: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(t::tree() / "o.html"));
}

TEST(LeadRundownVerb, ThePageIsWrittenFromEveryInputAndItsPlacePrinted) {
  seed_graph();
  t::write_file(t::tree() / "org.json", kOrg);
  // An empty roster counts as a successful read, so the page must not carry the "workers not read"
  // note.
  t::write_file(t::tree() / "fake" / "answers" / "agents-list", "[]");
  // Neither directory exists yet, so the write has to create both.
  const fs::path out = t::tree() / "dir" / "sub" / "page.html";
  // Covers the second name of the org flag and a repeated `--out` in the same run.
  const auto r = lead_rundown({"--team-json", "org.json", "--graph", graph_path().string(), "--out", "first.html",
                               "--generated", "2026-03-01T10:00:00Z", "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "rundown: " + out.string() + "\n");
  EXPECT_FALSE(fs::exists(t::tree() / "first.html")) << "the later --out wins";
  // The page is readable and writable by its owner alone.
  EXPECT_EQ(t::mode_of(out) & 0777, 0600u);
  EXPECT_EQ(t::files_under(out.parent_path()).size(), 1u) << "no temporary left beside the page";
  const std::string page = t::read_file(out);
  for (const std::string& want : {
           std::string(R"(data-generated="2026-03-01T10:00:00Z")"),
           std::string(R"(<td class="slug" title="Fix login">fix login</td>)"),
           std::string(R"(<a class="pr" href="https://example.test/pr/12">#12</a>)"),
           std::string(R"(<h2 class="sect">Unassigned</h2>)"),
           std::string(R"(<tr><td class="id">L1</td><td class="slug">Lone item</td><td><span class="chip s-ready">ready</span></td><td class="num">p3</td></tr>)"),
           std::string(R"(<script data-jiv-reload="60">)"),
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(page.find("unpromoted epics"), std::string::npos) << "the team's epic scope holds E1";
  EXPECT_EQ(page.find("team split read failed"), std::string::npos) << "a missing registry reads as empty";
  EXPECT_EQ(page.find("workers not read"), std::string::npos);
}

// Breaks the registry and the roster at once and still expects exit code 0: each failure becomes a
// note on the page.
TEST(LeadRundownVerb, StandardInputUnreadableReadersAndTheReloadKey) {
  seed_graph();
  t::write_file(paths::AgentsHome::from_env().registry_json(), "[not a registry");
  // 0 is a valid setting and must reach the page as it is, not be replaced by the default of 60.
  t::write_file(t::tree() / ".jiv" / "config.toml", "[backlog]\npage_reload_s = 0\n");
  t::RunOptions opts;
  opts.input = kOrg;
  opts.env["FAKE_JIV_LIST_EXIT"] = "3";
  // The angle brackets check that error text from another program is escaped before it enters the
  // page.
  opts.env["FAKE_JIV_LIST_STDERR"] = "roster <down>";
  const auto r = lead_rundown({"--org-json", "-", "--graph", graph_path().string(), "--out", "p.html"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string page = t::read_file(t::tree() / "p.html");
  EXPECT_NE(page.find("<p class=\"vnote\">team split read failed: "), std::string::npos);
  EXPECT_NE(page.find("<p class=\"holder\">workers not read: jiv exited 3: roster &lt;down&gt;</p>"), std::string::npos) << page;
  EXPECT_NE(page.find("<script data-jiv-reload=\"0\">"), std::string::npos);
  EXPECT_NE(page.find("data-generated=\"\""), std::string::npos) << "without --generated the time is empty";
}

TEST(LeadRundownVerb, AFailedWriteLeavesTheOldPageAndNamesTheStep) {
  seed_graph();
  t::write_file(t::tree() / "org.json", kOrg);
  const fs::path taken = t::tree() / "taken.html";
  // Writing a file below taken.html makes taken.html a directory, and a file cannot be renamed
  // over a directory, so the run gets as far as publishing and fails there.
  t::write_file(taken / "inside", "old");
  const auto r = lead_rundown({"--org-json", "org.json", "--graph", graph_path().string(), "--out", taken.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind(kPrefix + "cannot publish " + taken.string() + ": ", 0), 0u) << r.err;
  EXPECT_EQ(t::read_file(taken / "inside"), "old");
  EXPECT_EQ(r.out, "");
}

TEST(LeadRundownVerb, TheReloadIntervalIsANonNegativeIntegerElseSixty) {
  struct Case {
    std::string name, toml;
    std::int64_t want;
  };
  // 2.5 and the quoted "30" are neither rounded nor converted; a value of the wrong type counts as
  // absent.
  for (const auto& c : std::vector<Case>{{"absent", "", 60},
                                         {"negative", "[backlog]\npage_reload_s = -5\n", 60},
                                         {"fraction", "[backlog]\npage_reload_s = 2.5\n", 60},
                                         {"string", "[backlog]\npage_reload_s = \"30\"\n", 60},
                                         {"zero", "[backlog]\npage_reload_s = 0\n", 0},
                                         {"set", "[backlog]\npage_reload_s = 45\n", 45}}) {
    // Each case has a root of its own, so one case's config.toml cannot answer for another.
    const fs::path root = t::tree() / "roots" / c.name;
    fs::create_directories(root);
    if (!c.toml.empty()) t::write_file(root / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(page_reload_secs(root), c.want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::rundown
