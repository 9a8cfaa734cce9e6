// The join of a held wide plan: its refusals in order, the joiner count and
// bands, the launches through the `jiv` stand-in, the live joiners, the brief
// and write-policy files, and the verb with its probes and events.
#include "backlog/advance_join/join.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "registry/state/update.h"

namespace jiv::backlog::advance_join {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
using Json = nlohmann::ordered_json;
using V = std::vector<std::string>;

// A plan of one wave per (band, task count); every task writes its own file.
std::string plan_text(const std::vector<std::pair<std::string, int>>& waves) {
  // Both lists are built in one pass, and the task number n runs on across waves, so ids and files
  // stay unique in the whole plan. For {{"low", 1}, {"high", 3}} the low wave holds t0 and the
  // high wave t1, t2 and t3. A count of 0 still writes its wave, with an empty task list.
  std::string tasks = "tasks:\n", list = "waves:\n";
  int n = 0;
  for (const auto& [band, count] : waves) {
    list += "  - tasks: [";
    for (int i = 0; i < count; ++i, ++n) {
      tasks += "  - id: t" + std::to_string(n) + "\n    surface: [src/t" + std::to_string(n) + ".cc]\n";
      list += (i ? ", t" : "t") + std::to_string(n);
    }
    list += "]\n";
    // An empty band leaves the difficulty line out, which is how the tests get a plan that names
    // no band.
    if (!band.empty()) list += "    difficulty: " + band + "\n";
  }
  return "# Plan\n\n## Execution Strategy\n\n```yaml\n" + tasks + list + "```\n";
}

struct Ran {
  int code;
  std::string out, err;
};

// Runs the verb in this process and answers its exit status with all it printed. GoogleTest allows
// one capture per stream at a time, so this must not be called while a test is itself capturing
// stdout or stderr.
Ran run_verb(const V& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

// A held node over a git worktree, the `jiv` stand-in answering spawns with a
// receipt, and this program's route-slot verb answering from a file.
struct World {
  // Members are set up in the order they stand here: the script built for `own` further down has
  // the route path written into it, so `route` must stay above `own`.
  fs::path wt = t::tree() / "wt";
  fs::path route = t::tree() / "route.json";
  // JIV_FAKE_LOG_ENV lists the two variables that the tests later read back from the "env" object
  // of a logged call. A test that checks another variable has to add it here.
  t::EnvScope env{{{"JIV_CONFIG", std::nullopt},
                   {"JIV_CONFIG_SEARCH_ROOT", std::nullopt},
                   {"JIV_NO_CANONICAL_CONFIG", "1"},
                   {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "no-global.toml").string()},
                   {"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "claude-projects").string()},
                   {"JIV_FAKE_LOG_ENV", "TARGET_BRIEF,JIV_WORKER_BAND"}}};
  // The three failure switches begin without a value, so a launch or truth call fails only in a
  // test that sets one through its own EnvScope.
  t::JivStandIn jiv{{{"FAKE_JIV_SPAWN_EXIT", std::nullopt},
                     {"FAKE_JIV_SPAWN_FAIL_NAME", std::nullopt},
                     {"FAKE_JIV_TRUTH_EXIT", std::nullopt}}};
  // Writes a shell script and answers its path. Each run appends its standard input and a newline
  // to route-requests, then prints the route file. While that file does not exist, cat fails and
  // the echo answers a null candidate with the reason grid=no-lane, so a test without a route file
  // gets no lane.
  at::OwnProgramScope own{[this] {
    fs::path p = t::tree() / "own.sh";
    t::write_file(p, "#!/bin/sh\ncat >> " + (t::tree() / "route-requests").string() + "; echo >> " +
                         (t::tree() / "route-requests").string() + "\ncat " + route.string() +
                         " 2>/dev/null || echo '{\"candidate\":null,\"chain\":[\"grid=no-lane\"]}'\n");
    // The script is started by its path, which needs the execute permission that a newly written
    // file lacks.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }()};

  World() {
    fs::create_directories(wt);
    // The join takes only the top directory of a git checkout as a holder worktree; a plain
    // directory is refused, as the refusal test shows.
    EXPECT_EQ(at::sh(wt, "git init -q ."), 0);
    t::write_file(t::tree() / "fake" / "answers" / "agents-spawn", "{\"short_id\":\"s1\"}\n");
  }
  // The graph holds `row` in place of any row of its id.
  void node(Json row) const {
    // The defaults are applied to a set of rows, so the single row is wrapped in one and read back
    // as fresh[0].
    graph_store::Rows fresh{std::move(row)};
    graph_store::apply_defaults(fresh, false);
    graph_store::MutationStep step =
        [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      // Replacing a row of the same id in place keeps ids unique when a test calls this twice for
      // one node, as the later parts of the sizing test do through held. Without the early return
      // the row would be appended as well.
      for (auto& r : rows)
        if (r["id"] == fresh[0]["id"]) {
          r = fresh[0];
          return graph_store::StepAnswer::write;
        }
      rows.push_back(fresh[0]);
      return graph_store::StepAnswer::write;
    };
    auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on and
    // is still reported as failed.
    ASSERT_TRUE(out) << out.error().message();
  }
  void plan(const std::vector<std::pair<std::string, int>>& waves) const { t::write_file(wt / "plan.md", plan_text(waves)); }
  // Claims the node under the key "node:" plus its id, for one hour (3,600,000 ms) and with the
  // pid of the parent process. The metadata is where the join finds the holder's worktree. The
  // claim must be won here, so tests that hold a node again first release it as "holder".
  void hold(const std::string& id, Json metadata) const {
    claims::AcquireOpts o;
    o.ttl_ms = 3'600'000;
    o.identity = claims::Identity{};
    o.pid = static_cast<std::int32_t>(::getppid());
    o.metadata = std::move(metadata);
    ASSERT_TRUE(claims::acquire("node:" + id, "holder", o).acquired());
  }
  // The usual held wide node: priority, plan bands and the claim.
  void held(const std::string& priority, const std::vector<std::pair<std::string, int>>& waves,
            const std::string& id = "ab-12") const {
    // The plan path is relative and is resolved against the claimed worktree: the launches name it
    // as the worktree's plan.md. Row, plan file and claim therefore have to agree on that
    // directory.
    node(Json{{"id", id}, {"title", "t"}, {"status", "in_progress"}, {"priority", priority}, {"plan_path", "plan.md"}});
    plan(waves);
    hold(id, Json{{"worktree", wt.string()}});
  }
  // Sandboxing on in the settings of where the join runs.
  std::optional<t::EnvScope> settings;
  // The settings file lies outside the worktree, because a config file inside the worktree does
  // not switch sandboxing. The scope is kept in a member so that it outlasts this call. Being
  // declared last, it is destroyed before `env`, which also sets JIV_CONFIG, so the two are undone
  // in reverse order.
  void sandbox_on() {
    t::write_file(t::tree() / "settings" / "config.toml", "[join]\nsandbox = true\n");
    settings.emplace("JIV_CONFIG", (t::tree() / "settings" / "config.toml").string());
  }
  // Answers the logged calls of one verb in the order they were made. The log leaves out the
  // program name, so argv[0] is "agents" and the verb is argv[1].
  std::vector<Json> calls(const std::string& verb) const {
    std::vector<Json> out;
    const auto text = t::read_file(t::tree() / "fake" / "calls.jsonl");
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      // With exceptions turned off, a line that is not JSON parses to a discarded value, which is
      // no object and is skipped below. For a last line without a newline, end is npos and the
      // substring simply runs to the end of the text.
      Json rec = Json::parse(text.substr(at, end - at), nullptr, false);
      if (rec.is_object() && rec["argv"].size() > 1 && rec["argv"][1] == verb) out.push_back(rec);
      // Without this break a last line lacking its newline would loop forever, since npos + 1
      // wraps round to 0 and the scan would start again.
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  // The query is given an empty type list and the type is compared here instead. A query that
  // fails gives an empty list, the same answer as a journal without such events.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(paths::AgentsHome::from_env().events_jsonl(),
                                          event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line));
    return out;
  }
};

TEST(JoinVerb, UsageFaultsAndHelp) {
  World w;
  const std::string usage =
      "usage: jiv backlog join NODE [--workers N] [--model MODEL|-m MODEL]\n"
      "Join a held wide plan. Refusals: 2 no live claim, 3 width one, 4 unreadable plan, 5 already joined, 6 invalid "
      "name.\n";
  // Help wins wherever it stands, even after an unknown flag, and goes to stdout with status 0;
  // faults go to stderr with status 2. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. A model of blanks counts as empty. With two words after it, "width" is no
  // longer the probe but the node, so a.md is the unexpected word.
  const struct {
    V args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"ab-1", "--force", "-h"}, 0, usage, ""},
      {{}, 2, "", "join: NODE is required\n"},
      {{"--workers", "3"}, 2, "", "join: NODE is required\n"},
      {{"ab-1", "--workers"}, 2, "", "join: --workers requires an integer\n"},
      {{"ab-1", "--workers", "3x"}, 2, "", "join: --workers requires an integer\n"},
      {{"ab-1", "--workers", ""}, 2, "", "join: --workers requires an integer\n"},
      {{"ab-1", "--workers", "+-3"}, 2, "", "join: --workers requires an integer\n"},
      {{"ab-1", "--workers", "9223372036854775808"}, 2, "", "join: --workers requires an integer\n"},
      {{"ab-1", "--model"}, 2, "", "join: --model must not be empty\n"},
      {{"ab-1", "-m", "  "}, 2, "", "join: --model must not be empty\n"},
      {{"ab-1", "ab-2"}, 2, "", "join: unexpected argument ab-2\n"},
      {{"--force", "ab-1"}, 2, "", "join: unexpected argument --force\n"},
      {{"ab-1", "--model=opus"}, 2, "", "join: unexpected argument --model=opus\n"},
      {{"width", "a.md", "b.md"}, 2, "", "join: unexpected argument a.md\n"},
      // The model word is taken whatever it is, so the later word is a second node.
      {{"ab-1", "-m", "--workers", "2"}, 2, "", "join: unexpected argument 2\n"},
  };
  for (const auto& c : cases) {
    Ran r = run_verb(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.size();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(w.events("join_refused").empty()) << "usage faults journal nothing";
}

TEST(JoinVerb, WidthAndArmedProbes) {
  World w;
  t::write_file(t::tree() / "three.md", plan_text({{"", 3}}));
  t::write_file(t::tree() / "empty.md", plan_text({{"low", 0}}));
  t::write_file(t::tree() / "none.md", "# no strategy\n");
  Ran three = run_verb({"width", (t::tree() / "three.md").string()});
  EXPECT_EQ(three.code, 0);
  EXPECT_EQ(three.out, "3\n");
  // An empty wave, a plan without a strategy block and a missing file look the same to a caller:
  // status 1 and nothing on stdout.
  for (const char* f : {"empty.md", "none.md", "missing.md"}) {
    Ran r = run_verb({"width", (t::tree() / f).string()});
    EXPECT_EQ(r.code, 1) << f;
    EXPECT_EQ(r.out, "") << f;
  }
  {
    // The answer names where the setting came from; here the environment variable decides, hence
    // rank=env. The scope ends with the block, so the checks below run without it.
    t::EnvScope on("JIV_AUTO_CONTINUE", std::string("1"));
    Ran r = run_verb({"armed", w.wt.string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "armed=true rank=env\n");
  }
  // A node named like a probe is joined when more words follow it.
  Ran named = run_verb({"width", "--workers", "2"});
  // Status 2 is shared by usage faults and by this refusal. The prefix tells them apart: "join:"
  // for a fault in the words, "backlog join:" for a join that was tried and refused.
  EXPECT_EQ(named.code, 2);
  EXPECT_EQ(named.err, "backlog join: no graph node width\n");
  EXPECT_TRUE(w.calls("spawn").empty());
}

TEST(Join, RefusalsInTheirOrder) {
  World w;
  const std::string wt = w.wt.string();
  fs::create_directories(t::tree() / "plain");
  fs::create_directories(w.wt / "sub");
  const Json row{{"id", "ab-12"}, {"title", "t"}, {"status", "in_progress"}, {"plan_path", "plan.md"}};
  // The cases build on each other and must stay in this order. The third puts a row with a plan in
  // place of the planless one, and the fourth adds a claim to that same node, so each gets one
  // check further than the one before.
  const struct {
    const char* name;
    std::function<void()> setup;
    int code;
    std::string reason;
  } cases[] = {
      {"no such node", [] {}, 2, "no graph node ab-12"},
      {"no bound plan", [&] { w.node(Json{{"id", "ab-12"}, {"title", "t"}, {"status", "open"}, {"plan_path", ""}}); }, 4,
       "ab-12 has no bound plan"},
      {"no claim", [&] { w.node(row); }, 2, "ab-12 has no live node claim (state: free); nothing to join"},
      {"a claim without worktree", [&] { w.hold("ab-12", Json{{"other", 1}}); }, 2,
       "live claim for ab-12 names no holder worktree; nothing to join"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto r = join("ab-12", std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (Refusal{c.code, c.reason})) << c.name;
  }
  // The claimed worktree: relative, gone, not a checkout's top, then usable.
  const struct {
    std::string worktree;
    std::string reason;
  } trees[] = {
      {"wt", "live claim for ab-12 names no usable holder worktree (wt); nothing to join"},
      {wt + "-gone", "holder worktree for ab-12 is gone (" + wt + "-gone); nothing to join"},
      {(t::tree() / "plain").string(),
       "live claim for ab-12 names no usable holder worktree (" + (t::tree() / "plain").string() + "); nothing to join"},
      {(w.wt / "sub").string(),
       "live claim for ab-12 names no usable holder worktree (" + (w.wt / "sub").string() + "); nothing to join"},
      {wt, "ab-12 bound plan unreadable: "},
  };
  // Each row claims the node anew with another worktree. The last one is usable, so the join gets
  // as far as reading plan.md, which has not been written yet, and refuses with 4 instead of 2.
  // Only the start of the reason is compared, because the unreadable case goes on with a text of
  // its own.
  for (const auto& c : trees) {
    ASSERT_TRUE(claims::release("node:ab-12", "holder", std::nullopt, std::nullopt));
    w.hold("ab-12", Json{{"worktree", c.worktree}});
    auto r = join("ab-12", std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.worktree;
    // The expected code is taken from the row's own reason: 4 if it ends in "unreadable: ",
    // otherwise 2.
    EXPECT_EQ(r.error().code, c.reason.ends_with("unreadable: ") ? 4 : 2) << c.worktree;
    EXPECT_EQ(r.error().reason.substr(0, c.reason.size()), c.reason);
  }
  // Width is the task count of the largest wave, not of the plan: two waves of one task each make
  // width 1, so the join is refused although the plan has two tasks.
  w.plan({{"low", 1}, {"high", 1}});
  EXPECT_EQ(join("ab-12", std::nullopt, std::nullopt).error(),
            (Refusal{3, "width 1: a second worker has nothing to pull"}));
  EXPECT_FALSE(fs::exists(w.wt / ".jiv")) << "a refused join writes nothing";
  EXPECT_TRUE(w.calls("spawn").empty());
}

TEST(Join, SizedByPriorityAndTopBandWithLanesAndLaunches) {
  World w;
  // The largest wave has three tasks, so the width is 3. The count derived for p1 and high is 4
  // workers, yet two joiners are launched, one fewer than the width. The harder band goes to the
  // first joiner although its wave comes second in the plan.
  w.held("p1", {{"low", 1}, {"high", 3}});
  // The holder's worktree cannot switch its joiners' sandbox.
  t::write_file(w.wt / ".jiv" / "config.toml", "[join]\nsandbox = true\n");
  // The high band's lane names another harness; the low one has no lane at all.
  t::write_file(w.route, R"({"candidate":{"harness":"codex","model":"gpt-5","route":"r1","account":"acc","pin_row":true},"chain":[]})");
  auto r = join("ab-12", std::nullopt, std::string("sonnet"));
  ASSERT_TRUE(r) << r.error().reason;
  const std::string plan = (w.wt / "plan.md").string();
  const Json want = Json::parse(R"({"node":"ab-12","worktree":")" + w.wt.string() +
                                R"J(","width":3,"priority":"p1","band":"high","workers":4,"workers_source":"derived",
    "spawned":["jn-t-12-1","jn-t-12-2"],"lead":"jn-t-12-1",
    "lanes":{"jn-t-12-1":{"band":"high","harness":null,"model":null,"sandbox":"off","grid":"declined",
                          "grid_reason":"grid=harness-not-claude (codex)"},
             "jn-t-12-2":{"band":"low","harness":null,"model":null,"sandbox":"off","grid":"declined",
                          "grid_reason":"grid=harness-not-claude (codex)"}}})J");
  // Comparing the dumps pins the order of the keys too, since ordered_json keeps them as they were
  // inserted; a comparison with a plain sorted json would lose that.
  EXPECT_EQ(r->dump(), want.dump());
  auto spawns = w.calls("spawn");
  ASSERT_EQ(spawns.size(), 2u);
  // The prompt must be the last word, after all options. The caller's model is passed on even
  // though the lane was declined, while the lanes in the report keep a null model.
  EXPECT_EQ(spawns[0]["argv"], Json(V{"agents", "spawn", "--substrate", "thread", "--harness", "claude", "--cwd",
                                      w.wt.string(), "--name", "jn-t-12-1", "--model", "sonnet",
                                      "/jiv:execute waves " + plan}));
  EXPECT_EQ(spawns[0]["env"]["TARGET_BRIEF"], "lead joiner of ab-12: you are the mail hub jn-t-12-1");
  EXPECT_EQ(spawns[0]["env"]["JIV_WORKER_BAND"], "high");
  EXPECT_EQ(spawns[1]["env"]["TARGET_BRIEF"], "joiner of ab-12: mail hub is jn-t-12-1");
  EXPECT_EQ(spawns[1]["env"]["JIV_WORKER_BAND"], "low");
  // The lane request of each joiner carries its band, the plan and the priority.
  const std::string requests = t::read_file(t::tree() / "route-requests");
  // The script collects the raw requests of all joiners in one file, so they are searched as text.
  // The needle therefore also fixes the order of difficulty, priority and plan_path.
  EXPECT_NE(requests.find(R"("difficulty":"high","priority":"p1","plan_path":")" + plan + "\""), std::string::npos)
      << requests;
  EXPECT_NE(requests.find(R"("difficulty":"low")"), std::string::npos);

  // A claude lane's model, route and account ride the launch; the node's prefix finds it.
  fs::remove(t::tree() / "fake" / "calls.jsonl");
  t::write_file(w.route, R"({"candidate":{"harness":"claude","model":"opus","route":"r2","account":"a2"},"chain":[]})");
  ASSERT_TRUE(claims::release("node:ab-12", "holder", std::nullopt, std::nullopt));
  w.held("p3", {{"", 2}, {"", 1}});
  // A negative count is accepted and reported as given, and still one joiner is launched. The plan
  // names no band, so the report falls back to medium while the joiner's own band stays empty.
  auto plain = join("ab-12", std::int64_t{-2}, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().reason;
  EXPECT_EQ((*plain)["workers"], -2);
  EXPECT_EQ((*plain)["workers_source"], "explicit");
  EXPECT_EQ((*plain)["band"], "medium");
  // The grid keys are absent, not null: they appear where a lane was asked for and declined, and
  // here none was asked for.
  EXPECT_EQ((*plain)["lanes"].dump(), R"({"jn-t-12-1":{"band":"","harness":null,"model":null,"sandbox":"off"}})");
  spawns = w.calls("spawn");
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0]["env"]["JIV_WORKER_BAND"], "") << "a plan without bands asks no lane";
  // Ten fixed words, from "agents" to the joiner's name, and the prompt make 11. A model, route or
  // account would each add two.
  EXPECT_EQ(spawns[0]["argv"].size(), 11u) << spawns[0]["argv"].dump();

  // The call log grows over the whole test, so it is emptied before each further join to count the
  // launches of that join alone.
  fs::remove(t::tree() / "fake" / "calls.jsonl");
  ASSERT_TRUE(claims::release("node:ab-12", "holder", std::nullopt, std::nullopt));
  // Priorities are matched by case: "P1" is not taken for p1, and the report shows p2.
  w.held("P1", {{"medium", 4}});
  auto lane = join("ab-12", std::int64_t{9}, std::nullopt);
  ASSERT_TRUE(lane) << lane.error().reason;
  EXPECT_EQ((*lane)["priority"], "p2");
  EXPECT_EQ((*lane)["spawned"].size(), 3u) << "nine asked, width four";
  // The report shows the lane's harness and model; its route and account are seen only in the
  // launch words checked below.
  EXPECT_EQ((*lane)["lanes"]["jn-t-12-1"].dump(),
            R"({"band":"medium","harness":"claude","model":"opus","sandbox":"off"})");
  spawns = w.calls("spawn");
  ASSERT_EQ(spawns.size(), 3u);
  const Json argv = spawns[0]["argv"];
  // Skips the ten fixed words that each launch begins with, leaving the lane's options and the
  // prompt.
  EXPECT_EQ(Json(V(argv.begin() + 10, argv.end())).dump(),
            Json(V{"--model", "opus", "--route", "r2", "--account", "a2", "/jiv:execute waves " + plan}).dump());
}

TEST(Join, AUniqueShortIdNamesTheNode) {
  World w;
  w.held("p2", {{"low", 2}}, "ab-1f2e3d4c");
  // The node is asked for by a prefix, but the report, the joiner name and the brief's file name
  // all use the full id, so they do not change with the way the caller spelled it.
  auto r = join("ab-1f2e", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ((*r)["node"], "ab-1f2e3d4c");
  EXPECT_EQ((*r)["spawned"], Json(V{"jn-t-1f2e3d4c-1"}));
  EXPECT_TRUE(fs::exists(w.wt / ".jiv/join-briefs/ab-1f2e3d4c.md"));
}

TEST(Join, SandboxCapsTheCountAndWritesPolicies) {
  World w;
  // Task numbers run on across the waves, so the high band owns t0 to t2 and the low band t3 to
  // t5. The policy of the high joiner below denies exactly the low band's files.
  w.held("p0", {{"high", 3}, {"low", 3}});
  w.sandbox_on();
  auto r = join("ab-12", std::int64_t{5}, std::nullopt);
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ((*r)["width"], 3);
  EXPECT_EQ((*r)["spawned"], Json(V{"jn-t-12-1", "jn-t-12-2"})) << "two bands cap the count";
  EXPECT_EQ((*r)["lanes"]["jn-t-12-1"]["sandbox"], "enforced");
  const fs::path p1 = w.wt / ".jiv/join-partition/jn-t-12-1.json";
  const fs::path p2 = w.wt / ".jiv/join-partition/jn-t-12-2.json";
  auto spawns = w.calls("spawn");
  ASSERT_EQ(spawns.size(), 2u);
  // The policy option and its path stand just before the prompt, so they are counted from the end
  // of the words: third last and second last.
  const Json a = spawns[1]["argv"];
  EXPECT_EQ(a[a.size() - 3], "--sandbox-write-policy");
  EXPECT_EQ(a[a.size() - 2], p2.string());
  const Json policy = Json::parse(t::read_file(p1));
  const std::string graph_dir = settings::graph_path().parent_path().string();
  const std::string wt = w.wt.string();
  // The value of allow_write is copied from the file under test, so this comparison fixes its
  // place but not its content. The rest is compared in full: deny_edit keeps the plan's relative
  // paths, while denyWrite holds the same files as absolute paths under the worktree.
  EXPECT_EQ(t::read_file(p1),
            R"({"band":"high","verdict":"enforced","allow_write":)" + policy["allow_write"].dump() +
                R"(,"deny_edit":["src/t3.cc","src/t4.cc","src/t5.cc"],"worker":"jn-t-12-1","sandbox":{"enabled":true,"filesystem":{"allowWrite":[")" +
                graph_dir + "\",\"" + wt + "/.git/\",\"" + wt + "/.jiv/\",\"" + wt + "/target/\",\"" + wt +
                "/node_modules/\",\"" + wt + "/.venv/\",\"" + wt + "/__pycache__/\"],\"denyWrite\":[\"" + wt +
                "/src/t3.cc\",\"" + wt + "/src/t4.cc\",\"" + wt + "/src/t5.cc\"]}}}");
  const std::string brief = t::read_file(w.wt / ".jiv/join-briefs/ab-12.md");
  EXPECT_EQ(brief,
            "# Joiner brief: ab-12\n\nlead and mail hub: jn-t-12-1\n\nRoute findings and questions through jn-t-12-1. "
            "The lead collects, deduplicates and sends one message to the node holder.\n"
            "\nband table:\n\n| worker | band |\n|--------|------|\n| jn-t-12-1 | high |\n| jn-t-12-2 | low |\n"
            "\nFor each dispatch round, query --ready --band <your band>. Claim only the FIRST ready entry. Above-band "
            "tasks belong to peers. Re-query after a lost claim. Never retry a lost claim or dispatch the whole "
            "frontier.\n"
            "\nBefore dispatching any worker, claim ONE ready task via `jiv backlog task update ab-12 <task> --status "
            "in_progress`.\n"
            "\njn-t-12-1: write policy enforced for band high. Read " +
                p1.string() + " before edits.\n\njn-t-12-2: write policy enforced for band low. Read " + p2.string() +
                " before edits.\n");
}

TEST(JoinFiles, PoliciesOnlyForEnforcedBandsAndEachWriteFailure) {
  World w;
  const Json enforced{{"band", "high"}, {"verdict", "enforced"}, {"allow_write", Json::array()}, {"deny_edit", Json::array()}};
  const Json overlapping{{"band", "low"}, {"verdict", "overlapping"}, {"allow_write", Json::array()}, {"deny_edit", nullptr}};
  const V names{"jn-t-12-1", "jn-t-12-2", "jn-t-12-3"};
  // The first and third joiner share the enforced high band, and the second has a band whose
  // verdict is not enforced. Two policy files are expected: one per joiner of an enforced band,
  // not one per band.
  auto r = write_join_files(w.wt, "ab-12", names, {"high", "low", "high"}, {"high", "low"},
                            {{"high", enforced}, {"low", overlapping}});
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(r->count("jn-t-12-1") && r->count("jn-t-12-3"));
  EXPECT_FALSE(fs::exists(w.wt / ".jiv/join-partition/jn-t-12-2.json"));
  // The third joiner gets its own file although the first has the same band. An empty deny_edit
  // becomes an empty denyWrite list, so the key is still there.
  EXPECT_NE(t::read_file(w.wt / ".jiv/join-partition/jn-t-12-3.json").find(R"("denyWrite":[])"), std::string::npos);
  const std::string brief = t::read_file(w.wt / ".jiv/join-briefs/ab-12.md");
  EXPECT_NE(brief.find("\njn-t-12-1: write policy enforced for band high. Read " + (*r)["jn-t-12-1"].string() +
                       " before edits.\n\njn-t-12-3: write policy enforced for band high. Read " +
                       (*r)["jn-t-12-3"].string() + " before edits.\n"),
            std::string::npos)
      << brief;
  EXPECT_EQ(brief.find("jn-t-12-2: write policy"), std::string::npos);

  // Sandboxing off and no bands: head and claim rule only, no partition directory.
  const fs::path bare = t::tree() / "bare";
  fs::create_directories(bare);
  ASSERT_TRUE(write_join_files(bare, "ab-12", {"jn-t-12-1"}, {""}, {}, {}));
  EXPECT_EQ(t::read_file(bare / ".jiv/join-briefs/ab-12.md"),
            "# Joiner brief: ab-12\n\nlead and mail hub: jn-t-12-1\n\nRoute findings and questions through jn-t-12-1. "
            "The lead collects, deduplicates and sends one message to the node holder.\n"
            "\nBefore dispatching any worker, claim ONE ready task via `jiv backlog task update ab-12 <task> --status "
            "in_progress`.\n");
  EXPECT_FALSE(fs::exists(bare / ".jiv/join-partition"));

  // A plain file at .jiv, a link at .jiv, a node id that is no file name.
  const fs::path plain = t::tree() / "plain", linked = t::tree() / "linked";
  fs::create_directories(plain);
  t::write_file(plain / ".jiv", "x");
  fs::create_directories(linked);
  fs::create_directories(t::tree() / "elsewhere");
  fs::create_symlink(t::tree() / "elsewhere", linked / ".jiv");
  // A link at .jiv is refused instead of followed, since following it would put the files outside
  // the worktree. The id becomes part of a file name, and "../ab-12" would climb out of the brief
  // directory.
  const struct {
    fs::path wt;
    std::string id;
    std::string reason;
  } cases[] = {
      {plain, "ab-12", "join cannot write the joiner brief: Not a directory"},
      {linked, "ab-12", "join cannot write the joiner brief: " + (linked / ".jiv").string() + " is a symbolic link"},
      {bare, "../ab-12", "join cannot write the joiner brief: node id ../ab-12 is not a file name"},
  };
  for (const auto& c : cases) {
    auto bad = write_join_files(c.wt, c.id, {"jn-t-12-1"}, {""}, {}, {});
    ASSERT_FALSE(bad) << c.reason;
    EXPECT_EQ(bad.error(), (Refusal{1, c.reason}));
  }
  // A plain file where the partition directory goes: the bare system text, and no brief.
  const fs::path part = t::tree() / "part";
  fs::create_directories(part / ".jiv");
  t::write_file(part / ".jiv/join-partition", "x");
  // The policy files are written before the brief, so a failure here leaves no brief that points
  // joiners to policies that do not exist. The reason comes without the "joiner brief" prefix, as
  // the brief was not yet reached.
  auto bad = write_join_files(part, "ab-12", {"jn-t-12-1"}, {"high"}, {"high"}, {{"high", enforced}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Refusal{1, "Not a directory"}));
  EXPECT_FALSE(fs::exists(part / ".jiv/join-briefs/ab-12.md"));
  // A directory where the brief goes: the write's own text.
  fs::remove(bare / ".jiv/join-briefs/ab-12.md");
  fs::create_directories(bare / ".jiv/join-briefs/ab-12.md");
  // The file inside keeps the directory from being cleared away by a plain remove, which takes
  // only empty directories.
  t::write_file(bare / ".jiv/join-briefs/ab-12.md/x", "x");
  auto blocked = write_join_files(bare, "ab-12", {"jn-t-12-1"}, {""}, {}, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, 1);
  EXPECT_EQ(blocked.error().reason.find("join cannot write the joiner brief"), std::string::npos);
  // The same three refusals are asked for again after the failures above and must come out word
  // for word the same.
  for (const auto& c : cases) {
    auto bad = write_join_files(c.wt, c.id, {"jn-t-12-1"}, {""}, {}, {});
    ASSERT_FALSE(bad) << c.reason;
    EXPECT_EQ(bad.error(), (Refusal{1, c.reason}));
  }
  EXPECT_TRUE(fs::is_empty(t::tree() / "elsewhere")) << "nothing written through the link";
}

TEST(Join, FailedLaunches) {
  World w;
  w.held("p0", {{"medium", 3}});
  {
    // A join without its lead is useless to the others, who are told to send their mail to it, so
    // this failure is a refusal. The brief is written before the first launch and therefore
    // remains.
    t::EnvScope fail("FAKE_JIV_SPAWN_FAIL_NAME", std::string("jn-t-12-1"));
    auto r = join("ab-12", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Refusal{1, "join spawn jn-t-12-1 failed: boom"}));
    EXPECT_EQ(w.calls("spawn").size(), 1u) << "the lead's failure stops the join";
    EXPECT_TRUE(fs::exists(w.wt / ".jiv/join-briefs/ab-12.md")) << "the brief stays";
  }
  {
    t::EnvScope fail("FAKE_JIV_SPAWN_FAIL_NAME", std::string("jn-t-12-2"));
    ::testing::internal::CaptureStderr();
    auto r = join("ab-12", std::nullopt, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_EQ((*r)["spawned"], Json(V{"jn-t-12-1"}));
    EXPECT_EQ(err, "join: spawn jn-t-12-2 failed: boom\n");
  }
  // A launch that cannot run refuses with the runner's text, also after the
  // lead was launched: this `jiv` removes itself once it has run.
  fs::remove(t::tree() / "fake" / "calls.jsonl");
  const fs::path once = t::tree() / "jiv-once";
  t::write_file(once, "#!/bin/sh\nrm -f \"$0\"\nexec " + t::fake_bin("jiv").string() + " \"$@\"\n");
  fs::permissions(once, fs::perms::owner_all);
  t::EnvScope bin("JIV_BIN", once.string());
  // With an empty registry no truth call is made, so the single run of the script is spent on the
  // lead's launch.
  auto r = join("ab-12", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1);
  EXPECT_EQ(r.error().reason.find("join spawn"), std::string::npos) << r.error().reason;
  EXPECT_FALSE(r.error().reason.empty());
  EXPECT_EQ(w.calls("spawn").size(), 1u) << "the lead was launched before the refusal";
}

// The registry holds exactly the given (name, harness session) rows.
void registry(const std::vector<std::pair<std::string, std::string>>& rows) {
  // The registry is cleared first, so each call replaces the rows of the one before. A row with an
  // empty session id gets a log path instead, which gives the tests an agent that cannot be asked
  // about by handle.
  auto done = state::update_registry_void(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    reg.agents.clear();
    for (const auto& [name, sid] : rows) {
      state::RegistryEntry e;
      e.name = name;
      e.cwd = "/w";
      e.harness = "claude";
      if (sid.empty())
        e.log_path = "/w/log";
      else
        e.harness_session_id = sid;
      reg.agents.push_back(e);
    }
  });
  ASSERT_TRUE(done) << done.error().message();
}

// Fits one digit only: the last group has eleven zeros before it, and a number of 10 or more would
// make the id too long for a UUID.
std::string sid(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

// A fixed moment handed to live_joiners_at, so that transcript ages are exact to the millisecond
// and do not depend on when the test runs.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

// Writes a transcript with one record stamped at_ms, followed by the given raw text. The directory
// "-w" is the registry rows' working directory "/w" with its slash turned into a dash, so the two
// must change together.
void transcript(int n, std::int64_t at_ms, const std::string& last = "") {
  const auto tp = time_text::Clock::time_point(std::chrono::milliseconds(at_ms));
  std::string text = Json{{"type", "assistant"}, {"timestamp", time_text::rfc3339_ms(tp)}}.dump() + "\n" + last;
  t::write_file(t::tree() / "claude-projects" / "-w" / (sid(n) + ".jsonl"), text);
}

TEST(LiveJoiners, CandidatesTruthAndTranscripts) {
  World w;
  // Candidates are found by name, with either the full id (j-ab-12-x) or its part after the dash
  // (jn-t-12-1, j-12-5). The expected truth call below leaves out session 2, whose name belongs to
  // another node, and the last row, which has no session.
  registry({{"jn-t-12-1", sid(1)},
            {"jn-t-ab-123", sid(2)},  // another node's prefix
            {"j-ab-12-x", sid(3)},
            {"jn-t-12-4", sid(4)},
            {"j-12-5", sid(5)},
            {"jn-t-12-6", sid(6)},
            {"jn-t-12-7", sid(7)},
            {"jn-t-12-8", ""}});
  // Session 5 is answered as unknown and session 7 not at all; both are then judged by their
  // transcripts. Sessions 1, 3 and 4 have no transcript, so nothing but this answer can make them
  // live.
  t::write_file(t::tree() / "fake" / "answers" / "truth",
                Json{{sid(1), {{"state", "working"}}},
                     {sid(3), {{"state", "working"}, {"reachability", "unreachable"}}},
                     {sid(4), {{"state", "done"}}},
                     {sid(5), {{"state", "unknown"}}},
                     {sid(6), {{"state", ""}}}}
                    .dump());
  // The limit is 20 minutes. At 19 minutes session 5 is live, and the line that is not JSON after
  // its record does not hide the time stamp. At 21 minutes session 6 is too old. A stamp one
  // minute in the future, as for session 7, counts as recent.
  transcript(5, kNowMs - 19 * 60'000, "not json\n");
  transcript(6, kNowMs - 21 * 60'000);
  transcript(7, kNowMs + 60'000);
  EXPECT_EQ(live_joiners_at("ab-12", kNowMs), (V{"jn-t-12-1", "j-12-5", "jn-t-12-7"}));
  auto truth = w.calls("truth");
  ASSERT_EQ(truth.size(), 1u);
  // All handles go into one call, joined by commas in registry order, instead of one call per
  // joiner.
  EXPECT_EQ(truth[0]["argv"], Json(V{"agents", "truth", "--handles",
                                     sid(1) + "," + sid(3) + "," + sid(4) + "," + sid(5) + "," + sid(6) + "," + sid(7),
                                     "--json"}));
  {
    // A failed truth call sends every candidate to its transcript.
    t::EnvScope fail("FAKE_JIV_TRUTH_EXIT", std::string("1"));
    // Session 1 drops out: it was live only by the truth answer and has no transcript to fall back
    // on.
    EXPECT_EQ(live_joiners_at("ab-12", kNowMs), (V{"j-12-5", "jn-t-12-7"}));
  }
  // Exactly twenty minutes is live, a millisecond more is not.
  registry({{"jn-t-12-5", sid(5)}});
  transcript(5, kNowMs - 1'200'000);
  EXPECT_EQ(live_joiners_at("ab-12", kNowMs), V{"jn-t-12-5"});
  EXPECT_EQ(live_joiners_at("ab-12", kNowMs + 1), V{});

  // No handles: no truth call.
  fs::remove(t::tree() / "fake" / "calls.jsonl");
  registry({{"jn-t-12-1", ""}});
  EXPECT_EQ(live_joiners_at("ab-12", kNowMs), V{});
  EXPECT_TRUE(w.calls("truth").empty());
}

TEST(JoinVerb, EventsBeforeOutputAndTheSecondJoin) {
  World w;
  w.held("p1", {{"medium", 3}});
  Ran ok = run_verb({"ab-12"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  const Json report = Json::parse(ok.out);
  // The report is printed with an indent of two and a final newline. Parsing into ordered_json
  // keeps the key order, so the round trip gives back the same text.
  EXPECT_EQ(ok.out, report.dump(2) + "\n");
  auto dispatched = w.events("join_dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0]["source"], "agents");
  // The event holds less than the report: "band" maps each joiner to its band, and "requested" is
  // 2 here, the number of joiners.
  EXPECT_EQ(dispatched[0]["data"].dump(),
            R"({"node":"ab-12","width":3,"requested":2,"spawned":["jn-t-12-1","jn-t-12-2"],"lead":"jn-t-12-1",)"
            R"("band":{"jn-t-12-1":"medium","jn-t-12-2":"medium"}})");

  // The joiners now live by their truth: the second join is refused and journaled.
  registry({{"jn-t-12-1", sid(1)}, {"jn-t-12-2", sid(2)}});
  t::write_file(t::tree() / "fake" / "answers" / "truth",
                Json{{sid(1), {{"state", "working"}}}, {sid(2), {{"state", "idle"}}}}.dump());
  Ran again = run_verb({"ab-12", "--workers", "1"});
  EXPECT_EQ(again.code, 5);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "backlog join: ab-12 is already joined by jn-t-12-1, jn-t-12-2; join is not idempotent\n");
  auto refused = w.events("join_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["data"].dump(),
            R"({"node":"ab-12","code":5,"reason":"ab-12 is already joined by jn-t-12-1, jn-t-12-2; join is not idempotent"})");
  // The log was not emptied in between, so the two launches are those of the first join.
  EXPECT_EQ(w.calls("spawn").size(), 2u) << "the refused join launched nothing";
}

}  // namespace
}  // namespace jiv::backlog::advance_join
