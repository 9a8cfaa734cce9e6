/*
 * Drives the orphan plan pass at three depths: the verb with its argument parse, the pass over a
 * ready configuration, and the judging function alone with a chosen start time. Small helpers
 * write backdated plan files, seed rows into a test store, and gather exit code and output in one
 * struct. Many assertions compare whole text or JSON, so wording, line order and key order are all
 * pinned. The plans directory is emptied whenever a test asks for it, so plans have to be written
 * after that call.
 */
#include "backlog/orphan_plans/orphan_plans.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::orphan_plans {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using Clock = std::chrono::system_clock;

// The tree's plans directory, made fresh.
fs::path plans_dir() {
  const fs::path dir = t::tree() / "plans";
  // Removal comes first because reports are compared whole: a plan file left from an earlier call
  // would add a line to them.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A plan file with front matter `front` (YAML lines), written `age` before `at`.
fs::path plan(const fs::path& dir, const std::string& name, const std::string& front,
              std::chrono::seconds age = std::chrono::hours(1), Clock::time_point at = Clock::now()) {
  const fs::path p = dir / name;
  t::write_file(p, "---\n" + front + "\n---\n# Plan\n");
  // The time is set after the write, since writing the file would move it back to the present. The
  // default age of one hour lies well past the 600 seconds at which a plan stops settling, so
  // tests of other verdicts are not masked by it.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(at - age));
  return p;
}

// Builds a row that is open for adoption unless `extra` says otherwise. The fixed `created_at` of
// 2026-03-02 is the date the `created` lines of the plans are weighed against.
Json row(const std::string& id, Json extra = Json::object()) {
  Json r = {{"id", id}, {"title", "Node " + id}, {"status", "ready"}, {"type", "task"},
            {"created_at", "2026-03-02T09:00:00Z"}};
  // Extras are laid over the defaults, so a given key replaces the default: `{"status", "done"}`
  // turns the "ready" above into "done".
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Shared by `run_pass` and `verb`, so a pass and a full verb call are asserted in the same way.
struct PlansRun {
  int code = 0;
  std::string out, err;
};

// Calls the pass with string streams, which skips the argument parse and needs no capture of the
// process's own output.
PlansRun run_pass(const Config& c) {
  std::ostringstream out, err;
  PlansRun r;
  r.code = run(c, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Points `graph` at the test store but leaves `graph_given` false, as if the store were the
// default one, so `apply` can be set along with it. `claims_root` stays unset, so the planner
// check looks in its default location.
Config config_for(const fs::path& dir, bool json = false, bool apply = false) {
  Config c;
  c.plans_dir = dir.string();
  c.graph = graph_test::graph();
  c.json = json;
  c.apply = apply;
  return c;
}

// The verb takes no streams, so its output is caught at process level. GoogleTest allows one
// active capture per stream, so both are ended here before the next call can start its own.
PlansRun verb(const std::vector<std::string>& args) {
  PlansRun r;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  r.code = run_orphan_plans(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// Separates the two failure codes: 2 for a command line that cannot be parsed, 1 for a well-formed
// one that cannot be served.
TEST(OrphanPlansArgs, UsageErrorsAndTheBackendRefusal) {
  const std::string v = "jiv-agents backlog-orphan-plans: ";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, v + "--plans-dir is required\n"},
      {{"--plans-dir", ""}, 2, v + "--plans-dir is required\n"},
      {{"--plans-dir"}, 2, v + "--plans-dir needs a path\n"},
      {{"--plans-dir", "d", "--graph"}, 2, v + "--graph needs a path\n"},
      {{"--help"}, 2, v + "unknown flag --help\n"},
      {{"--json=1", "--plans-dir", "d"}, 2, v + "unknown flag --json=1\n"},
      {{"--graph=g"}, 2, v + "unknown flag --graph=g\n"},
      {{"stray"}, 2, v + "unexpected argument stray\n"},
      {{""}, 2, v + "unexpected argument \n"},
      // The first error stops the parse.
      {{"x", "--bogus"}, 2, v + "unexpected argument x\n"},
      {{"--plans-dir", "d", "--apply", "--graph", "g"}, 2,
       v + "--apply writes the live store, so it refuses --graph (the fixture read and the live write would "
           "disagree)\n"},
  };
  // Under an external tracker backend too: usage errors come first.
  t::EnvScope linear(std::map<std::string, std::optional<std::string>>{{"JIV_TRACKER_BACKEND", "linear"}});
  // Each case also proves that the complaint goes to standard error alone. The words are printed
  // on failure because several cases share the same message.
  for (const auto& c : cases) {
    const PlansRun r = verb(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  // The backend setting is still in force here. The only difference from the cases above is a
  // valid command line, which now reaches the refusal and exits with 1.
  const PlansRun refused = verb({"--plans-dir", plans_dir().string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, v + "this reads the graph store directly; under an external tracker backend that store is "
                             "not authoritative.\n");
  // An explicit --graph skips the refusal (and a store under a file cannot be read).
  t::write_file(t::tree() / "not-a-dir", "x");
  // The store path runs through a regular file, so opening it must fail. Getting as far as a store
  // error shows that the refusal was passed over and that `-J` was accepted as a flag.
  const PlansRun given = verb({"--plans-dir", plans_dir().string(), "-J", "--graph", (t::tree() / "not-a-dir/graph.db").string()});
  EXPECT_EQ(given.code, 1);
  // `rfind(prefix, 0) == 0` is a starts-with test; the wording after "sqlite: " is left open.
  EXPECT_EQ(given.err.rfind(v + "sqlite: ", 0), 0u) << given.err;
}

// Seventeen plan files go in and twelve lines come out. The silent five are the plan of a node
// that already has one, the upper-case extension, the numeric claim, the front matter without a
// claim and the file without front matter. `planning` and `settling` depend on claims and file age
// and are left to the next test.
TEST(OrphanPlans, EveryVerdictOfTheTextReport) {
  const fs::path dir = plans_dir();
  t::EnvScope home(std::map<std::string, std::optional<std::string>>{{"HOME", (t::tree() / "home").string()}});
  // The directory has to exist before the link can be made in it. HOME is redirected so that "~/"
  // resolves inside the test tree.
  fs::create_directories(t::tree() / "home");
  // A's plan is named through "~/" and the plans directory is reached through a link.
  fs::create_symlink(dir, t::tree() / "home/plans-link");
  // The path stored for `ab-own` is spelled unlike any path the pass lists, so ownership of
  // `owned.md` is found only if both sides are reduced to one canonical path.
  graph_test::seed({
      row("ab-own", {{"plan_path", "~/plans-link/owned.md"}}),
      row("ab-amb"),
      row("ab-has", {{"plan_path", "elsewhere.md"}, {"status", "done"}}),
      row("ab-def", {{"deferred_at", "2026-04-01T00:00:00Z"}}),
      row("ab-fresh"),
      row("ab-shipped"),
      row("ab-proposed"),
      row("ab-archived"),
      row("ab-reuse"),
      row("ab-nine"),
      row("ab-sameday"),
      row("ab-claimed"),
      row("ab-caps"),
      row("ab-num"),
  });
  // The two rivals are written in reverse name order, and one quotes its id. The report must still
  // sort them by path and see a single id in both.
  plan(dir, "b.md", "claims: \"ab-amb\"");
  plan(dir, "a.md", "claims: ab-amb");
  // `ab-has` points at `elsewhere.md`, not at this file, yet its group stays silent: having a plan
  // at all is enough.
  plan(dir, "has.md", "claims: ab-has");
  plan(dir, "gone.md", "claims: ab-none");
  // The row's status still says "ready"; its `deferred_at` alone makes the verdict `terminal`.
  plan(dir, "def.md", "claims: ab-def");
  plan(dir, "fresh.md", "claims: ab-fresh");
  // The plan's own status decides the next three: shipped can be adopted, proposed is
  // `unfinalized`, archived is `history`.
  plan(dir, "shipped.md", "claims: ab-shipped\nstatus: shipped");
  plan(dir, "proposed.md", "claims: ab-proposed\nstatus: proposed");
  plan(dir, "archived.md", "claims: ab-archived\nstatus: archived");
  // Created on 2026-03-01, a day before the row's 2026-03-02, so the plan predates the node and
  // its id counts as reused.
  plan(dir, "reuse.md", "claims: ab-reuse\ncreated: 2026-03-01");
  // Read as a date this would also precede the node, but the one-digit month is not the expected
  // form, and the plan stays adoptable.
  plan(dir, "nine.md", "claims: ab-nine\ncreated: '2026-3-01'");
  // The same day as the node is not earlier, so this one raises no `id_reuse`.
  plan(dir, "sameday.md", "claims: ab-sameday\ncreated: 2026-03-02T23:00:00Z");
  plan(dir, "owned.md", "claims: ab-claimed");
  plan(dir, "PLAN.MD", "claims: ab-caps");
  plan(dir, "num.md", "claims: 12");
  plan(dir, "none.md", "title: no claim");
  t::write_file(dir / "bare.md", "# no front matter\n");

  // The plans directory given relative to the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the run,
  // before an assertion can fail.
  fs::current_path(t::tree());
  Config c = config_for("plans");
  const PlansRun r = run_pass(c);
  fs::current_path(cwd);
  EXPECT_EQ(r.code, 0) << r.err;
  // Lines follow the id order of the claim groups, not the order of writing or of verdicts. Paths
  // begin with "plans/" because they are printed as listed from the relative directory, even
  // though ownership is judged on canonical paths.
  EXPECT_EQ(r.out,
            "ambiguous ab-amb plans/a.md (two or more files claim this node)\n"
            "ambiguous ab-amb plans/b.md (two or more files claim this node)\n"
            "history ab-archived plans/archived.md\n"
            "owned_by ab-claimed plans/owned.md (ab-own)\n"
            "terminal ab-def plans/def.md\n"
            "adoptable ab-fresh plans/fresh.md\n"
            "adoptable ab-nine plans/nine.md\n"
            "missing ab-none plans/gone.md\n"
            "unfinalized ab-proposed plans/proposed.md\n"
            "id_reuse ab-reuse plans/reuse.md\n"
            "adoptable ab-sameday plans/sameday.md\n"
            "adoptable ab-shipped plans/shipped.md\n");

  // The directory given through the link names the same owned file.
  const fs::path link = t::tree() / "home/plans-link";
  const PlansRun linked = run_pass(config_for(link));
  EXPECT_NE(linked.out.find("owned_by ab-claimed " + (link / "owned.md").string() + " (ab-own)\n"), std::string::npos)
      << linked.out;
}

// Calls `classify_claims` directly, because the bound can be tested to the second only when the
// start time is chosen by the test.
TEST(OrphanPlans, SettlingAtTheBoundAndAPlannerHold) {
  const fs::path dir = plans_dir();
  const Clock::time_point started = Clock::now();
  ClaimGroups groups;
  // The two ages sit on either side of the bound: 599 seconds is still settling, 600 is not.
  for (auto [name, age] : {std::pair{"young.md", 599}, std::pair{"old.md", 600}}) {
    // The age is counted back from `started`, the same instant handed to the judgement, so a slow
    // test run cannot shift a plan across the bound.
    const fs::path p = plan(dir, name, "claims: x", std::chrono::seconds(age), started);
    // The group key ties a plan to its row. The claim text "x" matches no row, and the verdicts
    // below still come out by key.
    groups[std::string("ab-") + name].push_back({p, Json{{"claims", "x"}}});
  }
  // An hour old and otherwise adoptable, so the claim taken below is all that holds this plan
  // back.
  const fs::path held = plan(dir, "held.md", "claims: ab-held");
  groups["ab-held"].push_back({held, Json::object()});
  const std::vector<Json> rows = {row("ab-young.md"), row("ab-old.md"), row("ab-held")};
  const fs::path claims_root = t::tree() / "planner-claims";
  claims::AcquireOpts opts;
  opts.root = claims_root;
  // The claim must go into the same root that is passed to `classify_claims`, or the planner check
  // would not see it.
  ASSERT_TRUE(claims::acquire("node:ab-held", "blueprint-session:s1", opts).acquired());

  std::vector<VerdictEntry> verdicts;
  std::vector<AdoptionEntry> adoptions;
  classify_claims(groups, rows, {}, started, claims_root, verdicts, adoptions);
  // Groups are visited in id order, "ab-held", "ab-old.md", "ab-young.md", whatever the order of
  // insertion. Index 0 is therefore the held plan and index 2 the young one.
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].verdict, Verdict::planning);
  EXPECT_EQ(verdicts[1].node_id, "ab-old.md");
  EXPECT_EQ(verdicts[1].verdict, Verdict::adoptable);
  EXPECT_EQ(verdicts[2].verdict, Verdict::settling);
  ASSERT_EQ(adoptions.size(), 1u);
  // The front matter of the old plan carries no status, and the rung it brings is then "ready".
  EXPECT_EQ(adoptions[0].rung, "ready");

  // Released, the hold no longer counts.
  ASSERT_TRUE(claims::release("node:ab-held", "blueprint-session:s1", claims_root, std::nullopt));
  // `classify_claims` appends, so the results of the first call must be dropped before index 0 can
  // mean the new verdict.
  verdicts.clear();
  adoptions.clear();
  classify_claims(groups, rows, {}, started, claims_root, verdicts, adoptions);
  EXPECT_EQ(verdicts[0].verdict, Verdict::adoptable);
  // A file whose time cannot be read still settles.
  ClaimGroups lost = {{"ab-old.md", {{dir / "vanished.md", Json::object()}}}};
  verdicts.clear();
  classify_claims(lost, rows, {}, started, claims_root, verdicts, adoptions);
  EXPECT_EQ(verdicts[0].verdict, Verdict::settling);
}

// Runs the same directory dry, then with `apply`, then with `apply` again, checking the store
// itself as well as the report at each stage.
TEST(OrphanPlans, ApplyAdoptsReadsBackAndReportsJson) {
  const fs::path dir = plans_dir();
  // No plan claims `ab-3`, so it must appear in no report and keep a null `plan_path`.
  graph_test::seed({row("ab-1", {{"status", "idea"}}), row("ab-2", {{"status", "idea"}}), row("ab-3")});
  plan(dir, "one.md", "claims: ab-1\nstatus: shipped");
  plan(dir, "two.md", "claims: ab-2\nstatus: proposed");

  // Without --apply nothing is written.
  const auto before = backlog::version(graph_test::graph());
  ASSERT_TRUE(before);
  PlansRun dry = run_pass(config_for(dir, true));
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(*backlog::version(graph_test::graph()), *before);
  Json report = Json::parse(dry.out);
  EXPECT_EQ(report["rows"][0]["verdict"], "adoptable");

  // Non-ASCII is written as UTF-8, not escaped.
  const fs::path accented = plan(dir, "\xc3\xa9t\xc3\xa9.md", "claims: ab-none");
  const PlansRun utf8 = run_pass(config_for(dir, true));
  // The searched text spans two neighbouring keys, so it also fixes their order and the lack of
  // spaces. The two bytes c3 a9 must come through as they are.
  EXPECT_NE(utf8.out.find("\"plan_path\":\"" + accented.string() + "\",\"verdict\":\"missing\""), std::string::npos)
      << utf8.out;
  // Left in place, this plan would add a `missing` row to the report of the applying pass below.
  fs::remove(accented);

  PlansRun wet = run_pass(config_for(dir, true, true));
  EXPECT_EQ(wet.code, 0) << wet.err;
  report = Json::parse(wet.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : report.items()) keys.push_back(k);
  // The expected order is not alphabetical, so this holds the report to the order in which its
  // keys are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"read_at", "plans_dir", "rows", "counts"}));
  EXPECT_EQ(report["plans_dir"], dir.string());
  EXPECT_EQ(report["rows"].dump(),
            Json::parse(R"([{"node_id":"ab-1","plan_path":")" + (dir / "one.md").string() +
                        R"(","verdict":"bound_now","detail":""},{"node_id":"ab-2","plan_path":")" +
                        (dir / "two.md").string() + R"(","verdict":"unfinalized","detail":""}])")
                .dump());
  // Only verdicts that occur are counted; the others are left out rather than listed as zero.
  EXPECT_EQ(report["counts"].dump(), R"({"bound_now":1,"unfinalized":1})");
  EXPECT_EQ(wet.out.find(": "), std::string::npos) << "compact: " << wet.out;
  // Read from the store again, so the adoption is proved by the saved rows and not by what the
  // report claims.
  auto rows = graph_store::read_rows(graph_test::graph());
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r["id"] == "ab-1") {
      EXPECT_EQ(r["plan_path"], (dir / "one.md").string());
      // The adopted plan's rung reached the status recomputation: an idea no more.
      EXPECT_EQ(r["status"], "ready");
    } else {
      EXPECT_TRUE(r["plan_path"].is_null()) << r.dump();
    }
  }

  // Nothing adoptable now: --apply writes nothing and reports as a dry pass.
  const auto after = *backlog::version(graph_test::graph());
  // `ab-1` has a plan now, so its group falls silent and only the unfinalized plan of `ab-2` is
  // left in both reports.
  PlansRun again = run_pass(config_for(dir, false, true));
  PlansRun plain = run_pass(config_for(dir));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, plain.out);
  EXPECT_EQ(again.out, "unfinalized ab-2 " + (dir / "two.md").string() + "\n");
  EXPECT_EQ(*backlog::version(graph_test::graph()), after);
}

TEST(OrphanPlans, EmptyReportsAndUnreadableInputs) {
  const fs::path dir = plans_dir();
  graph_test::seed({row("ab-1")});
  PlansRun text = run_pass(config_for(dir));
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "");
  PlansRun json = run_pass(config_for(dir, true));
  EXPECT_EQ(json.code, 0);
  const Json report = Json::parse(json.out);
  EXPECT_EQ(report["rows"], Json::array());
  EXPECT_EQ(report["counts"], Json::object());
  // The searched text is 23 characters long with its newline, so finding it at size minus 23 means
  // that the output ends with it.
  EXPECT_EQ(json.out.find("\"rows\":[],\"counts\":{}}\n"), json.out.size() - 23) << json.out;

  // Front matter that is no UTF-8 cannot be read: the file is skipped, so no
  // id that is no text reaches the report.
  t::write_file(dir / "bytes.md", "---\nclaims: ab-\xff\n---\n");
  // The byte ff can never occur in UTF-8. One such file must neither fail the pass nor leave a row
  // behind.
  PlansRun bytes = run_pass(config_for(dir, true));
  EXPECT_EQ(bytes.code, 0) << bytes.err;
  EXPECT_EQ(Json::parse(bytes.out)["rows"], Json::array());
  fs::remove(dir / "bytes.md");

  // A directory that cannot be listed is an error with exit code 1, unlike an empty one, which
  // succeeds with an empty report.
  PlansRun unlistable = run_pass(config_for(t::tree() / "no-such-plans"));
  EXPECT_EQ(unlistable.code, 1);
  EXPECT_EQ(unlistable.err.rfind("jiv-agents backlog-orphan-plans: cannot read " + (t::tree() / "no-such-plans").string() + ": ", 0), 0u)
      << unlistable.err;
  EXPECT_EQ(unlistable.out, "");
}

}  // namespace
}  // namespace jiv::backlog::orphan_plans
