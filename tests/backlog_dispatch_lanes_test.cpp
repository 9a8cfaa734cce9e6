// `jiv-agents backlog dispatch-lanes` end to end: its words, lanes filled and
// launched into real git worktrees of a test repository through the `jiv`
// stand-in, the per-lane skips that give their claims back, the worktree's
// setup script and configuration, and two runs at once launching a node once.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/lanes/lanes.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_config.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/query.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Fixture whose helpers fall into two halves: node(), seed() and opts() set the scene before a
// run, while calls(), dispatched(), local_id(), slots() and claim_free() read back what it left
// behind. The claims are queried from the test process itself, so the run and the fixture have to
// share one claims store.
struct DispatchLanes : ::testing::Test {
  fs::path fake = tree() / "fake";
  fs::path work = tree() / "work";
  fs::path journal = tree() / "out/events.jsonl";

  // The empty root commit matters: a worktree needs a commit to branch from, and a fresh
  // repository has none. The identity goes in with -c so that the commit does not depend on the
  // user's git configuration.
  void SetUp() override {
    fs::create_directories(work);
    auto git = [&](std::vector<std::string> words) {
      words.insert(words.begin(), {"/usr/bin/git", "-C", work.string()});
      ASSERT_EQ(run(words).exit_code, 0) << ::testing::PrintToString(words);
    };
    git({"init", "-q", "-b", "main"});
    git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "root"});
  }
  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_BIN"] = fake_bin("jiv").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_EVENTS_PATH"] = journal.string();
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["FAKE_JIV_ENSURE"] = std::nullopt;
    o.env["JIV_FAKE_LOG_ENV"] = "TARGET_BRIEF";
    o.cwd = work;
    o.timeout_ms = 120000;
    // Applied last, so a test's own values win over the defaults above.
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  ProcResult lanes(std::vector<std::string> words, const RunOptions& o) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", "dispatch-lanes"});
    return run(words, o);
  }
  ProcResult lanes(std::vector<std::string> words) const { return lanes(std::move(words), opts()); }

  // Besides returning the row, this writes the plan file the row points to, so it must run before
  // the command does. node("ab-0001", {"a"}) writes plans/ab-0001.md with the table row "| a | x
  // |" and gives the node the domain "d-ab-0001". With rooted false the row has no cwd, which is
  // what makes a lane fail for want of a project root.
  Json node(const std::string& id, const std::vector<std::string>& files, bool rooted = true) const {
    std::string body = "## Files to modify\n| File | Why |\n|---|---|\n";
    for (const auto& f : files) body += "| " + f + " | x |\n";
    write_file(work / "plans" / (id + ".md"), body);
    Json n{{"id", id},        {"title", "Node " + id}, {"status", "ready"},         {"type", "task"},
           {"project", "proj"}, {"difficulty", "low"},  {"domain", "d-" + id},      {"plan_path", "plans/" + id + ".md"},
           {"model", "opus"}, {"created_at", time_text::now_rfc3339_ms()}, {"touched_at", time_text::now_rfc3339_ms()}};
    if (rooted) n["cwd"] = work.string();
    return n;
  }
  static void seed(std::vector<Json> rows) { graph_test::seed_at(backlog::settings::graph_path(), std::move(rows)); }

  // Returns the logged `jiv` calls in file order whose arguments, joined by single spaces, begin
  // with first_words. A log that does not exist gives an empty list, so callers check the size
  // before indexing.
  std::vector<Json> calls(const std::string& first_words) const {
    std::vector<Json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      std::string joined;
      for (const auto& w : j["argv"]) joined += (joined.empty() ? "" : " ") + w.get<std::string>();
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      if (j["program"] == "jiv" && joined.rfind(first_words, 0) == 0) out.push_back(j);
    }
    return out;
  }
  // The query asks for no particular type and the filtering happens here. A failed query gives an
  // empty list, which the size check in the caller then reports.
  std::vector<Json> dispatched() const {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == "advance_dispatched") out.push_back(Json::parse(r.line)["data"]);
    return out;
  }
  // The `project.id` of a worktree's local configuration, as a TOML reader sees it.
  static std::string local_id(const fs::path& worktree) {
    auto doc = agents_config::parse_document(read_file(worktree / ".jiv/config.local.toml"));
    const auto* project = doc ? doc->get("project") : nullptr;
    const auto* id = project ? project->get("id") : nullptr;
    // A file that does not parse, a missing table or key and a value that is not a string all read
    // as "(none)", so a comparison fails with a readable value instead of a crash.
    return id && id->as_string() ? *id->as_string() : "(none)";
  }
  // A count that cannot be read becomes 99, a number no test expects, so the error cannot pass for
  // an empty set of slots.
  static std::size_t slots() { return claims::lanes::active_lane_count(std::nullopt).value_or(99); }
  static bool claim_free(const std::string& key) { return !claims::status(key, std::nullopt).second; }
};

TEST_F(DispatchLanes, TheWords) {
  const std::string usage =
      "usage: jiv backlog dispatch-lanes [--max N] [--project P|-p P] [--mission ID] [--model M|-m M] "
      "[--harness H|-H H] [--provider V] [--source ab|ac]\n";
  // Help wins over the bad --max value before it: exit 0, with the usage on stdout.
  auto help = lanes({"--max", "x", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, usage);
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Every case exits 2 with nothing on stdout. A flag in last place is reported as lacking a value
  // even when it is unknown, as --bogus shows. A --max that is no number, or whose twenty digits
  // overflow 64 bits, fails with an empty stderr. Axis values are matched exactly: neither case
  // nor a trailing space is forgiven.
  for (const Case& c : std::vector<Case>{
           {{"--max"}, "dispatch-lanes: --max requires a value\n"},
           {{"--project", "p", "--bogus"}, "dispatch-lanes: --bogus requires a value\n"},
           {{"stray", "x"}, "dispatch-lanes: unexpected argument stray\n"},
           {{"--max", "two"}, ""},
           {{"--max", "99999999999999999999"}, ""},
           {{"--source", "zz"}, "dispatch-lanes: unknown --source\n"},
           {{"--harness", "Claude"}, "dispatch-lanes: invalid model, harness or provider axis\n"},
           {{"--harness", "claude "}, "dispatch-lanes: invalid model, harness or provider axis\n"},
           {{"--provider", "codex"}, "dispatch-lanes: invalid model, harness or provider axis\n"},
           {{"--provider", " "}, "dispatch-lanes: invalid model, harness or provider axis\n"},
           {{"--model", "  "}, "dispatch-lanes: invalid model, harness or provider axis\n"},
       }) {
    auto r = lanes(c.words);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
  }
  // Accepted axes and source codes; with nothing ready the fill is empty and the run exits 0.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--harness", "claude", "--provider", "work-max", "--source", "th"}, {"--max", "0"}, {"--max", "-3"}, {}}) {
    // No node is seeded here, so even the run without words selects nothing. Zero and negative
    // --max values are accepted and are not usage errors.
    auto r = lanes(words);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(words) << r.err;
    Json report = Json::parse(r.out);
    EXPECT_EQ(report["lanes"], Json::array());
    EXPECT_EQ(report["fill"]["selected"], 0);
  }
}

TEST_F(DispatchLanes, LanesLaunchIntoWorktreesAndSkipsGiveTheirClaimsBack) {
  // The three nodes take different paths: the first carries a brief, the second has no project
  // root, and the third finds its worktree already in place.
  Json briefed = node("ab-0001", {"a"});
  briefed["dispatch_brief"] = "do the a part";
  seed({briefed, node("ab-0002", {"b"}, false), node("ab-0003", {"c"})});
  write_file(work / ".jiv/config.toml", "[project]\nid = \"shop\"\n");
  // The repository's setup script records where it ran.
  write_file(work / "scripts/setup/setup-worktree.sh", "pwd >> \"" + (tree() / "setup.log").string() + "\"\n");
  // A worktree that exists already with `.jiv` as a link: the link goes, a directory takes its place.
  const fs::path pre = fake / "worktrees/ab-0003";
  // This is the path and branch of a lane worktree made ahead of the run. The `.jiv` link has to
  // come after it, because git refuses to add a worktree into a directory that is not empty.
  ASSERT_EQ(run({"/usr/bin/git", "-C", work.string(), "worktree", "add", "-q", "-b", "lane/ab-0003", pre.string()}).exit_code, 0);
  fs::create_directories(tree() / "elsewhere");
  fs::create_directory_symlink(tree() / "elsewhere", pre / ".jiv");

  auto r = lanes({"--max", "3", "-p", "proj", "--source", "ab"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  Json report = Json::parse(r.out);
  ASSERT_EQ(report["lanes"].size(), 3u) << r.out;
  const Json& one = report["lanes"][0];
  EXPECT_EQ(one["node_id"], "ab-0001");
  EXPECT_EQ(one["status"], "dispatched");
  EXPECT_EQ(one["worktree"], (fake / "worktrees/ab-0001").string());
  // Comparing dumps pins the key order as well as the values, since ordered_json keeps keys in the
  // order they were written.
  EXPECT_EQ(report["lanes"][1].dump(),
            R"({"node_id":"ab-0002","status":"skipped","error":"lane-root: no project root"})");
  EXPECT_EQ(report["lanes"][2]["status"], "dispatched");
  // A skipped lane still counts as selected: 3 selected = 2 dispatched + 1 skipped. The run exits
  // 0 because at least one lane was launched.
  EXPECT_EQ(report["fill"].dump(), R"({"requested":3,"stop":"filled","excluded":[],"selected":3,"dispatched":2,"skipped":1})");

  for (const char* id : {"ab-0001", "ab-0003"}) {
    const fs::path wt = fake / "worktrees" / id;
    EXPECT_TRUE(fs::exists(wt / ".git")) << "a real git worktree";
    EXPECT_FALSE(fs::is_symlink(wt / ".jiv"));
    // The worktree's id is the repository's project id, a dash and the node id: "shop" gives
    // "shop-ab-0001".
    EXPECT_EQ(local_id(wt), std::string("shop-") + id);
  }
  EXPECT_TRUE(fs::is_empty(tree() / "elsewhere")) << "nothing is written through the old link";
  // The script appends its working directory, so this checks three things at once: it ran inside
  // each worktree, once per launched lane, and in lane order. The node without a root never got
  // that far.
  EXPECT_EQ(read_file(tree() / "setup.log"),
            (fake / "worktrees/ab-0001").string() + "\n" + (fake / "worktrees/ab-0003").string() + "\n");

  auto spawns = calls("agents spawn");
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_EQ(spawns[0]["env"]["TARGET_BRIEF"], "do the a part");
  // A node without a brief launches with no TARGET_BRIEF; the comparison holds for a logged null
  // and for an absent key alike.
  EXPECT_EQ(spawns[1]["env"]["TARGET_BRIEF"], nullptr);
  auto ensure = calls("agents workspace worktree ensure");
  // Two calls for three lanes: the missing root is found before any worktree is asked for.
  ASSERT_EQ(ensure.size(), 2u);
  EXPECT_EQ(ensure[0]["argv"], Json({"agents", "workspace", "worktree", "ensure", "--repo", work.string(), "--name",
                                     "ab-0001", "--harness", "claude"}));
  auto events = dispatched();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : events[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "short_id", "agent_name", "lane", "worktree", "verb",
                                            "verb_source", "brief"}));
  EXPECT_EQ(events[0]["lane"], true);
  EXPECT_EQ(events[0]["brief"], "explicit");
  EXPECT_EQ(events[1]["brief"], "none");
  EXPECT_EQ(events[1]["worktree"], pre.string());
  // The launched lanes keep their slots; the skipped one gave its slot and dispatch claim back.
  EXPECT_EQ(slots(), 2u);
  // The lookup gives an optional inside a result, and value_or flattens the two into one test for
  // "no slot".
  EXPECT_FALSE(claims::lanes::find_lane_slot("ab-0002", std::nullopt).value_or(std::nullopt));
  // The dispatch claim covers only the launch, so it is free even for launched nodes, whereas
  // their lane slots stay held.
  for (const char* id : {"ab-0001", "ab-0002", "ab-0003"}) EXPECT_TRUE(claim_free(std::string("dispatch:") + id));
}

TEST_F(DispatchLanes, TheLaneCountFromTheSettings) {
  seed({node("ab-0001", {"a"}), node("ab-0002", {"b"}), node("ab-0003", {"c"})});
  struct Case {
    std::optional<std::string> settings;
    std::size_t lanes;
  };
  // No --max is passed, so the setting decides. Without a file the count is 1, a fraction such as
  // 2.5 falls back to that same 1, and -1 becomes 0 lanes with exit 0. The case without settings
  // must stay first, because no later step removes the file that the others write.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 1},
           {"parallel:\n  max_lanes: 2\n", 2},
           {"parallel:\n  max_lanes: 2.5\n", 1},
           {"parallel:\n  max_lanes: -1\n", 0},
       }) {
    // The stand-in's record of launched agents goes, so each case launches afresh.
    fs::remove_all(fake / "spawned");
    if (c.settings) write_file(work / ".jiv/settings.yaml", *c.settings);
    auto r = lanes({"-p", "proj"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(Json::parse(r.out)["lanes"].size(), c.lanes) << c.settings.value_or("(none)");
    // Launched lanes hold their slots after the run ends, so they are freed before the next case.
    // Some ids never got a slot, hence the ignored result.
    for (const char* id : {"ab-0001", "ab-0002", "ab-0003"}) (void)claims::lanes::release_lane_slot(id, std::nullopt);
  }
}

TEST_F(DispatchLanes, TheWorktreeStepsFailOrTouchNothing) {
  seed({node("ab-0001", {"a"})});
  write_file(work / "scripts/setup/setup-worktree.sh", "touch \"" + (tree() / "ran").string() + "\"\n");
  auto root = lanes({}, opts({{"FAKE_JIV_ENSURE", "root"}}));
  ASSERT_EQ(root.exit_code, 0) << root.err;
  Json report = Json::parse(root.out);
  EXPECT_EQ(report["lanes"][0]["worktree"], work.string());
  EXPECT_FALSE(fs::exists(work / ".jiv")) << "the project root itself is not prepared";
  EXPECT_FALSE(fs::exists(tree() / "ran")) << "nor is its setup run";
  // The launch above left a slot and a spawn record; both go so that the same node can be launched
  // again by the runs below.
  ASSERT_TRUE(claims::lanes::release_lane_slot("ab-0001", std::nullopt));
  fs::remove_all(fake / "spawned");

  auto failed = lanes({}, opts({{"FAKE_JIV_ENSURE", "fail"}}));
  // Exit 1 needs at least one lane and no launch: an empty fill exits 0, and so does a mix of
  // launched and skipped lanes.
  EXPECT_EQ(failed.exit_code, 1) << "one lane and none dispatched";
  EXPECT_EQ(Json::parse(failed.out)["lanes"][0]["error"], "worktree ensure failed: ensure refused");
  EXPECT_EQ(slots(), 0u);

  write_file(work / "scripts/setup/setup-worktree.sh", "echo 'no deps' >&2\nexit 4\n");
  auto setup = lanes({});
  EXPECT_EQ(setup.exit_code, 1);
  // The script's stderr becomes the error text unchanged, trailing newline included.
  EXPECT_EQ(Json::parse(setup.out)["lanes"][0]["error"], "worktree setup failed: no deps\n");
  EXPECT_EQ(slots(), 0u);
  EXPECT_TRUE(claim_free("dispatch:ab-0001"));

  // A script that is not a file is no setup: the worktree is prepared without it.
  fs::remove(work / "scripts/setup/setup-worktree.sh");
  fs::create_directories(work / "scripts/setup/setup-worktree.sh");
  auto no_script = lanes({});
  EXPECT_EQ(no_script.exit_code, 0) << no_script.out;
  // This test writes no .jiv/config.toml, so the id starts with the repository's directory name,
  // "work", in place of a configured project id.
  EXPECT_EQ(local_id(fake / "worktrees/ab-0001"), "work-ab-0001");
}

TEST_F(DispatchLanes, TwoRunsAtOnceLaunchANodeOnce) {
  seed({node("ab-0001", {"a"}), node("ab-0002", {"b"})});
  ProcResult first, second;
  // The 300 ms delay in the ensure step stretches the time between claiming a node and launching
  // it, so that the two runs overlap there.
  const RunOptions o = opts({{"FAKE_JIV_ENSURE_DELAY_MS", "300"}});
  std::thread a([&] { first = lanes({"--max", "2"}, o); });
  std::thread b([&] { second = lanes({"--max", "2"}, o); });
  a.join();
  b.join();
  std::vector<std::string> launched;
  for (const auto* r : {&first, &second}) {
    // Either code is right for either run: one may launch both nodes, leaving the other with
    // skipped lanes only (1) or with none at all (0).
    ASSERT_TRUE(r->exit_code == 0 || r->exit_code == 1) << r->err;
    const Json report = Json::parse(r->out);
    for (const auto& l : report["lanes"])
      if (l["status"] == "dispatched") launched.push_back(l["node_id"]);
  }
  std::sort(launched.begin(), launched.end());
  // The launches of both runs are pooled, so any split between them passes. A node launched twice
  // would give three entries, and one launched by neither would give one.
  EXPECT_EQ(launched, (std::vector<std::string>{"ab-0001", "ab-0002"})) << first.out << second.out;
  // Each run gave back the dispatch claims of what it skipped, and the launches released theirs.
  for (const char* id : {"ab-0001", "ab-0002"}) EXPECT_TRUE(claim_free(std::string("dispatch:") + id));
  std::size_t placed = 0;
  for (const auto& e : fs::directory_iterator(fake / "spawned")) placed += e.path().filename().string().rfind("node-", 0) == 0;
  EXPECT_EQ(placed, 2u) << "one agent per node";
}

}  // namespace
}  // namespace jiv::testing
