/*
 * Runs the intel verb with callbacks that record what they receive and return distinct exit codes,
 * so a test can tell which path a set of arguments took. The fixture writes a configuration with
 * two projects and points the environment at it, because project names, worktree roots and state
 * paths are all resolved from there. The tests go from hand-overs, help and usage errors, which
 * end before a fold, to the parameters a fold receives and the printing of its report. The last
 * two leave the recorder aside: one runs the real fold into a lock failure, the other calls the
 * root lookups directly.
 */
#include "intel/verb/verb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/testkit/test_env.h"
#include "intel/verb/help_text.h"

namespace jiv::intel {
namespace {

namespace fs = std::filesystem;

// Records what the verb handed over or folded.
struct Calls {
  // The callback's name with the argument list it was given, in call order.
  std::vector<std::pair<std::string, Args>> handed;
  std::vector<FoldRun> folds;
  std::vector<std::string> categories;
  // Left at zero, the fold gives an empty report and the verb exits 3, so a test that wants a
  // printed report has to set it.
  std::size_t rows = 0;  ///< session rows the fold gives
};

// The callbacks keep a reference to `calls`, so it must outlive the returned deps. Their codes, 11
// to 15, differ from the 0 to 3 that the verb gives by itself, so an exit code alone shows whether
// a callback ran.
IntelDeps recording(Calls& calls) {
  IntelDeps d;
  const auto hand = [&calls](std::string name, int code) {
    // The name and code are copied because they are parameters of `hand` and are gone once it
    // returns; only `calls` is shared.
    return [&calls, name, code](const Args& a) {
      calls.handed.emplace_back(name, a);
      return code;
    };
  };
  d.windows = hand("windows", 11);
  d.fleet = hand("fleet", 12);
  d.readers = hand("readers", 13);
  d.render = hand("render", 14);
  d.categories = [&calls](const std::string& run, const std::string& fold, const fs::path& facets,
                          const std::optional<std::string>& prior) {
    calls.categories = {run, fold, facets.string(), prior.value_or("<none>")};
    return 15;
  };
  d.fold = [&calls](const FoldRun& run) {
    calls.folds.push_back(run);
    Report r;
    // Echoed back so that the printed report can be compared with the window asked for.
    r.days = run.days;
    for (std::size_t i = 0; i < calls.rows; ++i) {
      SessionRow row;
      row.harness = "claude";
      row.session = "S" + std::to_string(i);
      r.sessions.push_back(row);
      r.totals.sessions = calls.rows;
    }
    return r;
  };
  return d;
}

struct Outcome {
  int code;
  std::string out, err;
};

// Fresh streams and deps for each run, while `calls` belongs to the test and collects over several
// runs if it is reused.
Outcome intel(const Args& args, Calls& calls) {
  std::ostringstream out, err;
  const int code = run_intel(args, out, err, recording(calls));
  return {code, out.str(), err.str()};
}

class IntelVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path web = root / "src" / "web";
    const fs::path api = root / "src" / "api";
    fs::create_directories(web / "sub");
    fs::create_directories(api);
    // Only web has a short name, so "w" can test that lookup. The worktrees base is `root / "wt"`,
    // apart from the state's own worktrees directory, which makes both kinds of root visible in
    // the expected lists.
    testing::write_file(config, "[paths]\nworktrees_base = \"" + (root / "wt").string() +
                                    "\"\n[work.workspaces.main]\nprojects = [\n"
                                    "  {name = \"web\", short_name = \"w\", path = \"" + web.string() + "\"},\n"
                                    "  {name = \"api\", path = \"" + api.string() + "\"},\n]\n");
    // The agents home is one level below `state`, and the tests expect `state` itself as the state
    // directory, so it is the parent of this variable's value.
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_CONFIG", config.string()}, {"JIV_AGENTS_HOME", (root / "state" / "agents").string()}});
  }
  const fs::path root = testing::tree() / "verb";
  const fs::path config = root / "config.toml";
  const fs::path state = root / "state";
  // Optional so that the scope can begin in SetUp, once the configuration is written; it ends with
  // the fixture.
  std::optional<testing::EnvScope> env;
};

// Pins windows before fleet, and both fleet and readers before render, wherever the flags stand. A
// hand-over also wins over --help, an unknown word and a bad --days value, so it has to be looked
// for before the other arguments are judged.
TEST_F(IntelVerb, HandOversComeFirstInTheirOrderWithTheWholeList) {
  struct Case {
    Args args;
    const char* callee;
    int code;
  } cases[] = {
      {{"--render", "r.md", "--fleet"}, "fleet", 12},
      {{"--days", "x", "--readers", "--render", "r.md"}, "readers", 13},
      {{"--fleet", "--windows", "--session", "S"}, "windows", 11},
      {{"--help", "--render", "r.md"}, "render", 14},
      {{"bogus", "--readers", "5"}, "readers", 13},
  };
  for (const auto& c : cases) {
    Calls calls;
    const auto o = intel(c.args, calls);
    EXPECT_EQ(o.code, c.code) << c.callee;
    ASSERT_EQ(calls.handed.size(), 1u) << c.callee;
    EXPECT_EQ(calls.handed[0].first, c.callee);
    // The list arrives unchanged, with the selecting flag still in it.
    EXPECT_EQ(calls.handed[0].second, c.args);
    EXPECT_TRUE(calls.folds.empty());
  }
}

TEST_F(IntelVerb, HelpWhereverItStandsIsTheThirtyThreeLines) {
  ASSERT_EQ(std::count(kIntelHelp.begin(), kIntelHelp.end(), '\n'), 33);
  EXPECT_TRUE(kIntelHelp.starts_with("jiv-agents intel [--days N] [--period 2w|1m|2m|3m|all] [--node <id>]\n"));
  EXPECT_NE(kIntelHelp.find("[--write [dir]]\n\nThe provenance fold:"), std::string_view::npos);
  EXPECT_TRUE(kIntelHelp.ends_with("sources. Exit 3 when the window holds no sessions.\n"));
  // Help wins over an unknown flag and an unknown period. In `--days -h` the -h is not taken as
  // the value of --days either, so help has to be found before values are read.
  for (const Args& args : {Args{"-h"}, Args{"--bogus", "--help"}, Args{"--days", "-h"}, Args{"--period", "9y", "-h"}}) {
    Calls calls;
    const auto o = intel(args, calls);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, kIntelHelp);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(calls.folds.empty());
  }
}

TEST_F(IntelVerb, EveryUsageErrorExitsTwoBeforeAnythingIsFolded) {
  const std::string p = "jiv-agents intel: ";
  const std::string days = p + "--days needs a non-negative integer";
  const std::string sample = p + "--sample needs a positive integer or all";
  // One message serves both halves of the pair: a missing value, --categories without --fold, and
  // --fold without --categories.
  const std::string cat = p + "--categories needs --fold <saved fold JSON>";
  // Some cases pin which fault is reported when there are several. `--days 1 --bogus --days` names
  // the unknown flag, the earlier of its two faults. With both exclusive pairs present the project
  // pair is reported, and its unknown project name is not. The value 18446744073709551616 is 2^64,
  // one more than a 64-bit count can hold, and must be refused rather than wrap to 0.
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"report"}, p + "unknown flag report"},
      {{"--days=3"}, p + "unknown flag --days=3"},
      {{"--days", "1", "--bogus", "--days"}, p + "unknown flag --bogus"},
      {{"--days"}, days},
      {{"--days", "-7"}, days},
      {{"--days", "7d"}, days},
      {{"--days", ""}, days},
      {{"--days", "+"}, days},
      {{"--days", "++7"}, days},
      {{"--days", "18446744073709551616"}, days},
      {{"--period"}, p + "--period needs a word (2w, 1m, 2m, 3m, all)"},
      {{"--period", "2M"}, p + "unknown period 2M (known: 2w, 1m, 2m, 3m, all)"},
      {{"--node"}, p + "--node needs an id"},
      {{"--session"}, p + "--session needs an id"},
      {{"-H"}, p + "--harness needs a comma-separated list"},
      {{"--harness", " claude , jivane "}, p + "unknown harness jivane (known: claude, codex, opencode, all)"},
      {{"--project"}, p + "--project needs a name"},
      {{"--sample"}, sample},
      {{"--sample", "0"}, sample},
      {{"--sample", "ALL"}, sample},
      {{"--categories"}, cat},
      {{"--fold"}, cat},
      {{"--score-prior"}, p + "--score-prior needs <prior fold JSON>"},
      {{"--days", "1", "--period", "2w"}, p + "--days and --period are exclusive"},
      {{"--period", "2w", "--days", "1"}, p + "--days and --period are exclusive"},
      {{"--days", "1", "--period", "2w", "--project", "nosuch", "--all-projects"},
       p + "--project and --all-projects are exclusive"},
      {{"--score-prior", "p.json", "--categories", "run"},
       p + "--score-prior needs --categories <run> --fold <saved fold JSON>"},
      {{"--categories", "run"}, cat},
      {{"--fold", "f.json", "--days", "3"}, cat},
      {{"--project", "w,nosuch"}, p + "unknown project nosuch (known: api, web)"},
  };
  for (const auto& c : cases) {
    Calls calls;
    const auto o = intel(c.args, calls);
    EXPECT_EQ(o.code, 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n");
    EXPECT_EQ(o.out, "");
    // Neither way of starting work, fold or categories, may have been reached.
    EXPECT_TRUE(calls.folds.empty() && calls.categories.empty()) << c.message;
  }
}

TEST_F(IntelVerb, TheWindowHarnessesSampleAndScopeHandedToTheFold) {
  // Gives the one FoldRun the verb built. A single row keeps the exit code at 0, and the empty
  // fallback keeps a failed run from indexing an empty vector.
  const auto folded = [](const Args& args) {
    Calls calls;
    calls.rows = 1;
    const auto o = intel(args, calls);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(calls.folds.size(), 1u);
    return calls.folds.empty() ? FoldRun{} : calls.folds[0];
  };
  // Without a flag the window is 30 days, and `all` is handed on as 0, the same as `--days 0`. A
  // repeated flag takes the last value, so 3 then 5 gives 5. The last case is 2^64 - 1, the
  // largest count accepted.
  struct Window {
    Args args;
    std::uint64_t days;
  } windows[] = {{{}, 30},
                 {{"--period", "2w"}, 14},
                 {{"--period", "1m"}, 30},
                 {{"--period", "2m"}, 60},
                 {{"--period", "3m"}, 90},
                 {{"--period", "all"}, 0},
                 {{"--days", "0"}, 0},
                 {{"--days", "+7"}, 7},
                 {{"--days", "3", "--days", "5"}, 5},
                 {{"--days", "18446744073709551615"}, 18446744073709551615u}};
  for (const auto& w : windows) EXPECT_EQ(folded(w.args).days, w.days) << ::testing::PrintToString(w.args);

  using H = std::vector<std::string>;
  // The full set contains jivane, although -H refuses that name. A selection comes back in this
  // fixed order, so "codex,claude" gives claude first. Blank entries are dropped, and a list of
  // nothing but blanks means the full set.
  const H all = {"claude", "codex", "opencode", "jivane"};
  struct Harness {
    Args args;
    H want;
  } harnesses[] = {{{}, all},
                   {{"-H", "codex,claude"}, {"claude", "codex"}},
                   {{"--harness", " claude , ,codex ,"}, {"claude", "codex"}},
                   {{"-H", ","}, all},
                   {{"-H", "opencode", "-H", "all"}, all},
                   {{"-H", "opencode"}, {"opencode"}}};
  for (const auto& h : harnesses) EXPECT_EQ(folded(h.args).harnesses, h.want) << ::testing::PrintToString(h.args);

  // The node id keeps its surrounding spaces, unlike the names in a harness list, and the sample
  // count accepts a leading plus.
  const FoldRun run = folded({"--node", " N1 ", "--session", "S", "--sample", "+3", "--all-projects", "-J"});
  EXPECT_EQ(run.node, " N1 ");
  EXPECT_EQ(run.session, "S");
  ASSERT_TRUE(run.sample);
  EXPECT_FALSE(run.sample->all);
  EXPECT_EQ(run.sample->n, 3u);
  // With --all-projects no roots are set at all, which differs from an empty list of roots.
  EXPECT_FALSE(run.roots);
  EXPECT_EQ(run.state_dir, state);
  EXPECT_EQ(run.events_journal, state / "agents" / "events.jsonl");
  EXPECT_TRUE(folded({"--sample", "all"}).sample->all);
  EXPECT_FALSE(folded({}).sample);

  // Repeated and comma-listed projects once each, in the order given; their
  // roots concatenated without repeats.
  const FoldRun projects = folded({"--project", "api", "--project", "api,web,w"});
  // Only exact repeats are dropped here: "w" and "web" name the same project, yet both stay as
  // they were typed.
  EXPECT_EQ(projects.projects, (std::vector<std::string>{"api", "web", "w"}));
  ASSERT_TRUE(projects.roots);
  const fs::path web = root / "src" / "web", api = root / "src" / "api";
  // Each project gives its own path, then its worktrees under the state, then those under the
  // configured base. Three names give six roots and not nine, because the roots of "w" repeat
  // those of "web".
  EXPECT_EQ(*projects.roots, (std::vector<fs::path>{api, state / "worktrees" / "api", root / "wt" / "api", web,
                                                    state / "worktrees" / "web", root / "wt" / "web"}));
}

TEST_F(IntelVerb, TheCategoriesModeReadsNoTranscript) {
  Calls calls;
  // --days and -H are accepted beside the pair without an error, and the callback's 15 comes back
  // as the exit code.
  const auto o = intel({"--categories", "run.md", "--days", "3", "--fold", "f.json", "-H", "codex"}, calls);
  EXPECT_EQ(o.code, 15);
  EXPECT_TRUE(calls.folds.empty());
  EXPECT_EQ(calls.categories,
            (std::vector<std::string>{"run.md", "f.json", (state / "intel" / "facets").string(), "<none>"}));
  // The flags may come in any order. The recorder overwrote the first call, so the last element is
  // this run's prior.
  intel({"--score-prior", "prior.json", "--fold", "f.json", "--categories", "run.md"}, calls);
  EXPECT_EQ(calls.categories.back(), "prior.json");
}

TEST_F(IntelVerb, NoSessionsExitsThreeAndAReportPrintsAsTextOrOneJsonLine) {
  // The plain sentence is printed even under --json, so a caller has to look at exit code 3 before
  // parsing the output.
  for (const Args& args : {Args{}, Args{"--json"}}) {
    Calls calls;
    const auto o = intel(args, calls);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.out, "no sessions in window\n");
    EXPECT_EQ(o.err, "");
  }
  Calls calls;
  calls.rows = 2;
  auto j = intel({"--json", "--days", "7"}, calls);
  EXPECT_EQ(j.code, 0);
  ASSERT_TRUE(j.out.ends_with("}\n"));
  // The only newline is the one that ends the output, so the whole report is a single line.
  EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1);
  EXPECT_TRUE(j.out.starts_with("{\"days\":7,\"scope\":{")) << j.out;
  const auto doc = json_text::parse(j.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["sessions"].size(), 2u);
  auto t = intel({"--days", "7"}, calls);
  EXPECT_EQ(t.code, 0);
  EXPECT_TRUE(t.out.starts_with("intel: 2 session(s) over 7 day(s), 0 attended\n")) << t.out;
}

TEST_F(IntelVerb, ALockFileThatCannotBeOpenedExitsOneWithTheLocksMessage) {
  // The real fold: a file stands where the rollup cache's directory belongs.
  const fs::path agents = state / "agents";
  // With a regular file at `agents / "intel"`, opening a lock below it fails with "Not a
  // directory", the text expected at the end of the message.
  testing::write_file(agents / "intel", "not a directory");
  // Both transcript sources are pointed into the test tree, and -H names just these two, so the
  // real fold does not depend on the home directory of whoever runs the test.
  testing::EnvScope sources({{"JIV_CLAUDE_PROJECTS_DIR", (root / "projects").string()},
                             {"CODEX_HOME", (root / "codex").string()}});
  std::ostringstream out, err;
  const int code = run_intel({"--all-projects", "-H", "claude,codex", "--json"}, out, err, IntelDeps{});
  EXPECT_EQ(code, 1);
  // A failed run leaves standard output empty, so a reader of the JSON never gets part of a
  // report.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "gh-budget: cannot open lock " + (agents / "intel" / "rollups.json.lock").string() +
                           ": Not a directory\n");
}

TEST_F(IntelVerb, ProjectRootsAndTheDefaultRoots) {
  const fs::path web = root / "src" / "web", api = root / "src" / "api";
  // A short name resolves through the project map; the base and the state both give a worktree root.
  auto w = project_roots("w", root, state);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, (std::vector<fs::path>{web, state / "worktrees" / "web", root / "wt" / "web"}));
  auto unknown = project_roots("nosuch", root, state);
  ASSERT_FALSE(unknown);
  // The known names are sorted; the configuration lists web before api.
  EXPECT_EQ(unknown.error(), "jiv-agents intel: unknown project nosuch (known: api, web)");

  // The first project by name whose roots hold the directory; else the directory.
  EXPECT_EQ(default_roots(web / "sub", state), *w);
  // The test never creates this directory, so the match is made on the path and does not need it
  // to exist.
  EXPECT_EQ(default_roots(state / "worktrees" / "api" / "deep", state),
            (std::vector<fs::path>{api, state / "worktrees" / "api", root / "wt" / "api"}));
  EXPECT_EQ(default_roots(root / "elsewhere", state), std::vector<fs::path>{root / "elsewhere"});

  // The worktrees base equal to the state's worktrees gives each root once; a
  // configuration without workspaces knows no project.
  testing::write_file(config, "[paths]\nworktrees_base = \"" + (state / "worktrees").string() +
                                  "\"\n[work.workspaces.main]\nprojects = [{name = \"web\", path = \"" +
                                  web.string() + "\"}]\n");
  // The rewritten file takes effect on the very next call, so the configuration is read again each
  // time. Both worktree roots are now the same path, which leaves two roots instead of three.
  EXPECT_EQ(*project_roots("web", root, state), (std::vector<fs::path>{web, state / "worktrees" / "web"}));
  // A project table outside a workspace does not count, so the list of known names in the message
  // is empty.
  testing::write_file(config, "[work.projects.web]\npath = \"" + web.string() + "\"\n");
  auto none = project_roots("web", root, state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "jiv-agents intel: unknown project web (known: )");
}

}  // namespace
}  // namespace jiv::intel
