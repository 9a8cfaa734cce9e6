// `backlog advance` end to end through the built program: its usage and
// refusals, the request door and the explain report, the pause switch, the
// single-flight claim of its scope, one pass over a real graph store and
// claims store, alone and with eight runs started together, and the drains.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/append.h"
#include "journal/event_store/query.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Takes the path from the settings at the time of the call, so the rows land in the graph store
// that the built program reads.
void seed_nodes(const std::vector<Json>& rows) { graph_test::seed_at(backlog::settings::graph_path(), rows); }

// A row that a pass over project `proj` can select. It names no model on purpose: the test of the
// refused resolution depends on that, and tests that expect a launch through it set `model`
// themselves.
Json ready_node(const std::string& id) {
  return {{"id", id},          {"title", "Node " + id}, {"status", "ready"},
          {"type", "task"},    {"project", "proj"},     {"difficulty", "low"},
          {"created_at", time_text::now_rfc3339_ms()}, {"touched_at", time_text::now_rfc3339_ms()}};
}

// Compared byte for byte with the help output, so a change to the program's usage text must be
// made here as well.
const std::string kUsage =
    "usage: jiv backlog advance [--closed ID | --epic ID | --loose --project P]\n"
    "  --stop --continuation --max N --project P|-p P --model M|-m M --provider H\n"
    "  --source ab|ac --json|-J --verbose --explain --explain-node ID --explain-top N\n"
    "Merge continuation is opt-in and nonfatal. --epic activates a mission. --stop deactivates it. --continuation "
    "never reactivates.\n";

struct BacklogAdvance : ::testing::Test {
  fs::path fake = tree() / "fake";
  fs::path work = tree() / "work";
  fs::path journal = tree() / "out/events.jsonl";

  void SetUp() override { fs::create_directories(work); }

  // `extra` is applied last, so a test can replace a default, for example `JIV_AUTO_CONTINUE` with
  // `0`, or clear one with nullopt.
  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_BIN"] = fake_bin("jiv").string();
    o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
    o.env["FAKE_CLAUDE_AGENTS_JSON"] = R"({"agents":[]})";
    o.env["CLAUDE_DIR_OVERRIDE"] = (tree() / "claude").string();
    o.env["CLAUDE_CONFIG_DIR"] = (tree() / "claude").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_EVENTS_PATH"] = journal.string();
    // Arms the dispatch through the environment, which is why the reports and events below name
    // the rank `env`.
    o.env["JIV_AUTO_CONTINUE"] = "1";
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["FAKE_JIV_PY_EXIT"] = std::nullopt;
    o.cwd = work;
    o.timeout_ms = 120000;
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  // `words` is taken by value because the program and its verb are inserted in front of it.
  ProcResult advance(std::vector<std::string> words, const RunOptions& o) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", "advance"});
    return run(words, o);
  }
  ProcResult advance(std::vector<std::string> words) const { return advance(std::move(words), opts()); }

  std::vector<Json> calls(const std::string& program) const {
    std::vector<Json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (j["program"] == program) out.push_back(j);
    }
    return out;
  }

  // Returns the `data` part of the events of one type, in the order the query gives them. An
  // unreadable journal also gives an empty list, so an emptiness check alone does not prove that
  // the journal could be read.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows)
        if (r.type == type) out.push_back(Json::parse(r.line)["data"]);
    return out;
  }

  // A key is free when the status lookup reports no claim on it. It looks only at this moment, so
  // tests with a detached child poll it.
  static bool claim_free(const std::string& key) { return !claims::status(key, std::nullopt).second; }
};

// The words beside the help flag would be refused on their own, such as `--bogus`, so these runs
// show that help is looked for before the arguments are judged.
TEST_F(BacklogAdvance, HelpWinsOverEveryOtherWord) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"-h"}, {"--json", "--help"}, {"--stdin", "-h"},
                                                                  {"--bogus", "--help"}}) {
    auto r = advance(words);
    EXPECT_EQ(r.exit_code, 0) << words[0];
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(calls("jiv-py").empty());
}

// Many cases carry more than one fault or a near miss, so the message shows which check comes
// first. `--model " " --explain-top 5` reports the empty model, not the absent `--explain`. `--max
// -3` passes as an integer and fails only for want of `--epic`, while `--explain-top -1` is
// refused as a number. Reordering the program's checks would change these answers.
TEST_F(BacklogAdvance, ArgumentRefusalsInTheirOrder) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The list in the message is sorted, so a source added to the program has to be put in its place
  // here.
  const std::string known = "ab, ac, ev, ex, gr, jn, kg, kl, oh, pm, pw, rd, rec, ro, sh, th";
  for (const Case& c : std::vector<Case>{
           {{"--stdin", "--json"}, "unexpected argument --stdin"},
           {{"stray"}, "unexpected argument stray"},
           {{"--bogus=1"}, "unexpected argument --bogus"},
           {{"--max="}, "--max requires an integer"},
           {{"--max", "1.5"}, "--max requires an integer"},
           {{"--explain-top", "-1"}, "--explain-top requires an integer"},
           {{"--project", "--json"}, "--project requires a value"},
           {{"-m"}, "-m requires a value"},
           {{"--source", "zz"}, "unknown --source \"zz\"; known: " + known},
           {{"--explain", "--source=z\"z"}, "unknown --source \"z\\\"z\"; known: " + known},
           {{"--model", " ", "--explain-top", "5"}, "--model must not be empty"},
           {{"--provider="}, "--provider must not be empty"},
           {{"--provider", "nobody"}, "--provider \"nobody\" names no known harness or account record"},
           {{"--explain-top", "5"}, "--explain-node / --explain-top require --explain"},
           {{"--explain-node", "ab-1", "--epic", "e"}, "--explain-node / --explain-top require --explain"},
           {{"--epic", "e", "--closed", "c"}, "--epic is mutually exclusive with --closed/--loose"},
           {{"--epic", "e", "--loose"}, "--epic is mutually exclusive with --closed/--loose"},
           {{"--loose"}, "--loose requires --project and excludes --closed"},
           {{"--loose", "-p", "P", "--closed", "c"}, "--loose requires --project and excludes --closed"},
           {{"--closed", "ab-1", "--max", "-3"}, "--stop / --max / --continuation require --epic"},
           {{"--stop"}, "--stop / --max / --continuation require --epic"},
           {{"--continuation", "--json=false"}, "--stop / --max / --continuation require --epic"},
       }) {
    auto r = advance(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.words[0];
    EXPECT_EQ(r.err, "advance: " + c.message + "\n") << c.words[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(calls("jiv-py").empty());
  EXPECT_FALSE(fs::exists(journal)) << "no store is read or written before the arguments pass";
}

// The pause file is in place from the start, so an answer from the door or the report shows that
// neither waits for the switch.
TEST_F(BacklogAdvance, TheDoorAndTheExplainReportAreServedHereBeforeThePauseAndAnyClaim) {
  write_file(tree() / "home/.jiv/loops-paused.json", R"({"who":"op","paused_at":1})");
  RunOptions o = opts();
  // The blanks around the object are deliberate: the door accepts a request with surrounding white
  // space.
  o.input = R"( {"op":"staleness"} )";
  auto door = advance({"--stdin"}, o);
  EXPECT_EQ(door.exit_code, 0) << door.err;
  EXPECT_EQ(door.out, "{\"days\":21}\n");
  o.input = "not json";
  auto bad = advance({"--stdin"}, o);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("advance request: ", 0), 0u) << bad.err;
  // The byte 0xff cannot occur in UTF-8, so this input is no text at all. It still exits with 2,
  // but unlike the malformed request above it leaves no message.
  o.input = "{\"op\":\"\xff\"}";
  auto binary = advance({"--stdin"}, o);
  EXPECT_EQ(binary.exit_code, 2);
  EXPECT_EQ(binary.out + binary.err, "") << "input that is no text prints nothing";

  // The explain report ignores --closed; an epic that names no node is its error.
  auto unknown = advance({"--explain", "--epic", "ab-e404", "--closed", "c"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "advance --explain: ab-e404\n");
  auto report = advance({"--explain", "--json"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  auto parsed = Json::parse(report.out);
  // No node was seeded, so the selection has nothing to keep.
  EXPECT_EQ(parsed["selection"]["survivors"], 0);
  EXPECT_EQ(parsed["decision"]["armed_rank"], "env");
  auto plain = advance({"--explain"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(plain.out.rfind("SELECTION  0 candidates -> 0 eligible\n", 0), 0u) << plain.out;
  EXPECT_NE(plain.out.find("\nDECISION\n  would dispatch: nothing (no eligible node)\n  armed: True (rank=env)\n"),
            std::string::npos)
      << plain.out;
  EXPECT_TRUE(calls("jiv-py").empty()) << "nothing goes to the front end";
  EXPECT_TRUE(claim_free("flight:backlog-advance"));
}

// A contract dependent of A in the work directory, with no project of its own.
Json contract_row(const std::string& id, const std::string& blocker, const fs::path& cwd) {
  // The missing project is what makes the dependents pass skip this row, and `cwd` ties it to the
  // work directory. It names a model and a verb, so a reconcile does not depend on routing for
  // either.
  return {{"id", id},           {"title", "Contract " + id}, {"status", "ready"},   {"type", "task"},
          {"dep", "contract"},  {"blocked_by", {blocker}},    {"cwd", cwd.string()}, {"difficulty", "low"},
          {"model", "opus"},    {"dispatch_verb", "/target"}, {"created_at", time_text::now_rfc3339_ms()},
          {"touched_at", time_text::now_rfc3339_ms()}};
}

// One close starts two steps on the same row. The dependents pass skips it for lack of a project,
// then the contract step takes it up and, finding no manifest, leaves a pending claim behind. Both
// steps leave an `advance_skipped` event, so the test tells them apart by reason.
TEST_F(BacklogAdvance, AfterACloseTheDependentsAndTheContractRunInTurn) {
  Json closed = ready_node("ab-a0001");
  closed["completed_at"] = time_text::now_rfc3339_ms();
  seed_nodes({closed, contract_row("ab-c0001", "ab-a0001", work)});
  auto r = advance({"--closed", "ab-a0001", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The dependents pass finds the contract row ready but without a project.
  bool no_project = false;
  // The closed node's id must be in the event too, which ties the skip to this close.
  for (const auto& e : events("advance_skipped"))
    if (e["reason"] == "no-project" && e["node_id"] == "ab-c0001" && e["closed_node_id"] == "ab-a0001") no_project = true;
  EXPECT_TRUE(no_project) << r.err;
  // The contract waits for the manifest under a pending claim.
  auto pending = claims::status("reconcile:ab-c0001", std::nullopt).second;
  ASSERT_TRUE(pending);
  // The holder names the pending state and the node. The two tests that follow plant a claim under
  // this same key and holder to start from here.
  EXPECT_EQ(pending->holder, "reconcile-pending:ab-c0001");
  bool waiting = false;
  // Comparing the dumped text also fixes the key order and rules out further fields.
  for (const auto& e : events("advance_skipped"))
    if (e.dump() == R"({"node_id":"ab-c0001","kind":"reconcile","reason":"reconcile-pending","detail":"manifest not yet written"})")
      waiting = true;
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(calls("jiv-py").empty());
}

TEST_F(BacklogAdvance, AFiredReconcileRunsInADetachedChildAndFreesItsPendingClaim) {
  seed_nodes({contract_row("ab-c0002", "ab-a0002", work)});
  // With the manifest already in the work directory, the reconcile has nothing left to wait for.
  write_file(work / ".jiv/stub-manifest-ab-c0002.json", R"({"reconciled": false})");
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  // Stands for the pending claim an earlier run would have left. Its lifetime of 120 seconds keeps
  // it from expiring during the test, so a free key later means that it was released.
  ASSERT_TRUE(claims::acquire("reconcile:ab-c0002", "reconcile-pending:ab-c0002", o).acquired());
  RunOptions in = opts();
  in.input = Json{{"op", "fire-pending"}, {"node_id", "ab-c0002"}, {"root", work.string()}}.dump();
  auto r = advance({"--stdin"}, in);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto receipt = Json::parse(r.out);
  // This operation answers `scheduled` with the child's pid before the dispatch has happened, so
  // the outcome has to be polled for.
  EXPECT_EQ(receipt["decision"], "scheduled");
  EXPECT_TRUE(receipt["pid"].is_number_integer());
  // The child dispatches on its own after the door has answered.
  EXPECT_TRUE(eventually([&] { return claim_free("reconcile:ab-c0002"); })) << "the pending claim goes after the dispatch";
  // No further waiting is needed from here: the claim is released after the dispatch, so once it
  // is free the spawn marker and the event are in place.
  EXPECT_TRUE(fs::exists(fake / "spawned/node-ab-c0002"));
  auto dispatched = events("advance_dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0]["kind"], "reconcile");
}

// Both requests use `fire-pending-now`, whose answer carries the outcome of the dispatch itself,
// so the two receipts can be compared once both runs have ended.
TEST_F(BacklogAdvance, TwoFiresTogetherLaunchTheReconcileOnce) {
  seed_nodes({contract_row("ab-c0003", "ab-a0003", work)});
  write_file(work / ".jiv/stub-manifest-ab-c0003.json", "{}");
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("reconcile:ab-c0003", "reconcile-pending:ab-c0003", o).acquired());
  // The slow spawn keeps the first launch open for 1.5 seconds, which makes it likely that the
  // second request arrives in the middle of it.
  RunOptions in = opts({{"FAKE_JIV_SPAWN_DELAY_MS", "1500"}});
  in.input = Json{{"op", "fire-pending-now"}, {"node_id", "ab-c0003"}, {"root", work.string()}}.dump();
  ProcResult a, b;
  std::thread first([&] { a = advance({"--stdin"}, in); });
  std::thread second([&] { b = advance({"--stdin"}, in); });
  first.join();
  second.join();
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  std::vector<std::string> decisions{Json::parse(a.out)["decision"], Json::parse(b.out)["decision"]};
  // Either request may win, so the decisions are sorted before they are compared.
  std::sort(decisions.begin(), decisions.end());
  EXPECT_EQ(decisions, (std::vector<std::string>{"dispatched", "skipped"})) << a.out << b.out;
  EXPECT_EQ(events("dispatch_spawned").size(), 1u);
  EXPECT_TRUE(claim_free("reconcile:ab-c0003"));
}

// An unknown epic exits with 1. Its error goes to standard error in the text form, but to standard
// output as a full report under `--json`. A drain that is switched off counts as a normal end with
// status 0.
TEST_F(BacklogAdvance, DrainReportsAndTheirExitStatus) {
  struct Case {
    std::vector<std::string> words;
    std::string auto_continue;
    int exit_code;
    std::string out, err;
  };
  const std::string unknown_json =
      "{\n  \"epic_id\": \"ab-f000\",\n  \"error\": \"no-such-node\",\n  \"activated\": false,\n"
      "  \"deactivated\": false,\n  \"all_done\": false,\n  \"dispatched\": [],\n  \"children\": []\n}\n";
  for (const Case& c : std::vector<Case>{
           {{"--epic", "ab-f000"}, "1", 1, "", "epic ab-f000: no-such-node\n"},
           {{"--epic", "ab-f000", "--json"}, "1", 1, unknown_json, ""},
           {{"--loose", "-p", "P"}, "0", 0, "loose P: disabled\n", ""},
       }) {
    auto r = advance(c.words, opts({{"JIV_AUTO_CONTINUE", c.auto_continue}}));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.words[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
  EXPECT_TRUE(calls("jiv-py").empty()) << "the drains are served here";
  // An epic's drain has a claim key of its own beside the general one, so both are checked for
  // leftovers.
  EXPECT_TRUE(claim_free("flight:backlog-advance:epic:ab-f000"));
  EXPECT_TRUE(claim_free("flight:backlog-advance"));
}

// The walk itself (and its dispatches) meets the spawn gate's probe of this
// machine, so its tests run in process with a fixed budget; here the scope's
// claim and the switch.
TEST_F(BacklogAdvance, AnEpicDrainClaimsUnderTheFullIdAndAStopTakesNoClaim) {
  Json epic{{"id", "ab-e0001"}, {"title", "Epic"}, {"status", "ready"}, {"type", "epic"}};
  Json child = ready_node("ab-c0001");
  child["parent"] = "ab-e0001";
  seed_nodes({epic, child});
  // A rival holds the scope under the epic's full id: the short id names the same scope.
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("flight:backlog-advance:epic:ab-e0001", "advance:other", o).acquired());
  // `ab-e000` is the start of `ab-e0001`. The run must resolve it before taking its claim,
  // otherwise the key would differ from the rival's and both would work on one epic.
  auto held = advance({"--epic", "ab-e000"});
  EXPECT_EQ(held.exit_code, 0) << held.err;
  EXPECT_EQ(held.out, "backlog advance: held, a run for this scope is already in flight (holder=advance:other)\n");
  EXPECT_TRUE(events("mission_activated").empty()) << "a held run touches nothing";

  // A stop writes only the switch, so it runs beside the rival.
  auto stop = advance({"--epic", "ab-e000", "--stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "epic ab-e0001: mission deactivated (stopped)\n");
  auto off = events("mission_deactivated");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].dump(), R"({"epic_id":"ab-e0001","reason":"stop"})");
  // The rival must still hold its claim: a stop neither takes it over nor releases it.
  EXPECT_EQ(claims::status("flight:backlog-advance:epic:ab-e0001", std::nullopt).second->holder, "advance:other");

  // A drain of another epic is another scope.
  seed_nodes({Json{{"id", "ab-e0002"}, {"title", "Other"}, {"status", "ready"}, {"type", "epic"}}});
  // This epic was seeded only after the runs above, because `ab-e000` is the start of its id as
  // well. It has no children, hence the refusal, and being refused for that rather than held shows
  // that the rival's claim does not cover it.
  auto other = advance({"--epic", "ab-e0002"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "epic ab-e0002: not-a-container\n");
  EXPECT_TRUE(calls("jiv-py").empty());
}

// A paused run ends normally with status 0, in text or as one compact JSON line, and leaves
// neither a claim nor a journal event.
TEST_F(BacklogAdvance, ThePauseSwitchSkipsWithoutAClaim) {
  write_file(tree() / "home/.jiv/loops-paused.json", R"({"who":"op","paused_at":1})");
  auto text = advance({"--closed", "ab-1"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "advance: skipped reason=paused\n");
  auto json = advance({"-J"});
  EXPECT_EQ(json.out, "{\"decision\":\"skipped\",\"reason\":\"paused\"}\n");
  EXPECT_TRUE(claim_free("flight:backlog-advance"));
  EXPECT_TRUE(events("advance_skipped").empty());
  // An expired pause holds nothing; a corrupt one holds everything.
  write_file(tree() / "home/.jiv/loops-paused.json", R"({"who":"op","paused_at":1,"expires_at":2})");
  // The expiry of 2 lies far in the past. Only the absence of the pause message is checked, since
  // what the pass then does is not the subject here.
  EXPECT_NE(advance({}).out, "advance: skipped reason=paused\n");
  write_file(tree() / "home/.jiv/loops-paused.json", "{");
  // A file that cannot be parsed counts as a pause, so a damaged switch stops the loops instead of
  // letting them run.
  EXPECT_EQ(advance({}).out, "advance: skipped reason=paused\n");
}

// The rival claim is taken in process and never released, so both runs meet it. Being held is a
// normal outcome with status 0, and the holder is named in both output forms.
TEST_F(BacklogAdvance, AHeldScopePrintsItsHolder) {
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("flight:backlog-advance", "advance:other", o).acquired());
  auto text = advance({"--closed", "ab-1"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "backlog advance: held, a run for this scope is already in flight (holder=advance:other)\n");
  auto json = advance({"--json"});
  EXPECT_EQ(json.out, "{\"decision\":\"held\",\"held\":true,\"holder\":\"advance:other\"}\n");
  EXPECT_EQ(claims::status("flight:backlog-advance", std::nullopt).second->holder, "advance:other");
}

TEST_F(BacklogAdvance, AnUnusableClaimStoreFailsOpen) {
  // A file where the claims directory should be: no claim can be taken or read.
  write_file(tree() / "bad/.jiv", "not a directory");
  // The claims root is a directory whose `.jiv` is a plain file, so nothing can be created or
  // opened beneath it.
  auto r = advance({"-p", "proj"}, opts({{"JIV_CLAIMS_ROOT", (tree() / "bad").string()}}));
  EXPECT_EQ(r.exit_code, 0);
  // The error's detail depends on the system, so only the start of the line is compared.
  EXPECT_EQ(r.err.rfind("advance: single-flight gate unavailable: Error(\"", 0), 0u) << r.err;
  // The run goes on unclaimed; the selection itself cannot weigh claims either.
  EXPECT_EQ(r.out, "skipped reason=select-unmeasured\n");
}

// A node that fails does not fail the run: the status stays 0, and the failure shows in the output
// line and in one journal event. Both the scope's claim and the node's claim have to be gone
// afterwards, or a retry would be blocked.
TEST_F(BacklogAdvance, ARefusedResolutionFailsLaunchesNothingAndLeavesNoClaim) {
  // No model pinned and no routing inventory: no model survives the resolution.
  seed_nodes({ready_node("ab-1a2b")});
  auto r = advance({"-p", "proj"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "failed ab-1a2b reason=spawn-failed\n") << r.err;
  auto failed = events("advance_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "refusing to dispatch ab-1a2b: no model survives resolution (unpinned = the account default model); "
            "grid=no-inventory-declared; pin the node's model or repair the routing config, then retry.");
  EXPECT_TRUE(calls("jiv").empty()) << "nothing is spawned on a refusal";
  EXPECT_TRUE(events("dispatch_spawned").empty());
  EXPECT_TRUE(claim_free("flight:backlog-advance"));
  EXPECT_TRUE(claim_free("dispatch:ab-1a2b"));
  // An account record's id is a provider as good as a harness name.
  write_file(work / ".jiv/config.toml", "[[accounts.records]]\nid = \"work-max\"\ncli = \"claude\"\n");
  // Project `other` has no nodes, so `no-work` shows that the provider name passed the argument
  // check; an unknown name such as `nobody` is refused there with status 2.
  auto json = advance({"-p", "other", "--json", "--provider", "work-max"});
  EXPECT_EQ(Json::parse(json.out)["reason"], "no-work") << json.err;
  // A pass prints indented JSON, unlike the one-line answers for a paused or held run.
  EXPECT_EQ(json.out.substr(0, 4), "{\n  ");
}

TEST_F(BacklogAdvance, APassPutsAWorkerOnTheNode) {
  Json node = ready_node("ab-1a2b");
  node["model"] = "opus";
  node["dispatch_brief"] = "  fix the login form ";
  seed_nodes({node});
  write_file(fake / "answers/agents-spawn", "{\"short_id\":\"c0ffee\",\"harness_session_id\":\"u-1\"}\n");
  auto r = advance({"-p", "proj", "--source", "ac"},
                   opts({{"JIV_FAKE_LOG_ENV", "TARGET_NO_MERGE,JIV_SPAWN_TRIGGER,CODEX_THREAD_ID,JIV_AGENT_SELF,TARGET_BRIEF"},
                         {"TARGET_NO_MERGE", "stale"},
                         {"CODEX_THREAD_ID", "thr-parent"},
                         {"JIV_AGENT_SELF", "me"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("dispatched ab-1a2b", 0), 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("c0ffee"), std::string::npos) << r.out;
  auto spawns = calls("jiv");
  ASSERT_EQ(spawns.size(), 1u);
  const auto argv = spawns[0]["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
            (std::vector<std::string>{"agents", "spawn", "--harness", "claude", "--substrate", "thread"}));
  EXPECT_EQ(argv.back(), "/target --no-merge ab-1a2b");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--model"), argv.end());
  // Backlog-driven: the parent's session identity and stale posture stay behind.
  const Json& env = spawns[0]["env"];
  EXPECT_NE(env["TARGET_NO_MERGE"], "stale");
  // Null in the record means that the variable did not reach the child.
  EXPECT_EQ(env["CODEX_THREAD_ID"], nullptr);
  EXPECT_EQ(env["JIV_AGENT_SELF"], "me");
  // The part after the colon is the value given with `--source`.
  EXPECT_EQ(env["JIV_SPAWN_TRIGGER"], "dispatch:ac");
  // The node's own brief reaches the worker; only its label is journaled.
  EXPECT_EQ(env["TARGET_BRIEF"], "fix the login form");
  auto spawned = events("dispatch_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["short_id"], "c0ffee");
  EXPECT_EQ(spawned[0]["caller"], "advance");
  auto dispatched = events("advance_dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0]["verb"], "/target");
  EXPECT_EQ(dispatched[0]["verb_source"], "none-declared");
  EXPECT_EQ(dispatched[0]["brief"], "explicit");
  // The whole event is searched, so the brief's text may not appear under any key.
  EXPECT_EQ(dispatched[0].dump().find("login form"), std::string::npos);
  EXPECT_EQ(dispatched[0]["rank"], "env");
  // The shared agent name lets a reader of the journal join the two events of one launch.
  EXPECT_EQ(dispatched[0]["agent_name"], spawned[0]["agent_name"]);
  EXPECT_TRUE(claim_free("flight:backlog-advance"));
  EXPECT_TRUE(claim_free("dispatch:ab-1a2b"));
}

// Two claims with different lifetimes are at work. The node's claim is given up before the child
// runs, while the scope's claim lasts for the whole run and turns the second run away. Once both
// are free, only the refusal at the spawn keeps the node from being launched twice.
TEST_F(BacklogAdvance, TheDispatchClaimIsFreeWhileTheSpawnRunsAndANodeSpawnsOnce) {
  Json node = ready_node("ab-1a2b");
  node["model"] = "opus";
  seed_nodes({node});
  const RunOptions slow = opts({{"FAKE_JIV_SPAWN_DELAY_MS", "3000"}});
  ProcResult first;
  std::thread runner([&] { first = advance({"-p", "proj", "--source", "ac"}, slow); });
  // The launch is in flight once the stand-in holds the node.
  const bool in_flight = eventually([&] { return fs::exists(fake / "spawned/node-ab-1a2b"); });
  // Results are only collected while the runner thread is alive and are asserted after the join. A
  // fatal assertion before it would leave the test with a joinable thread, and destroying that
  // ends the whole process.
  bool free_meanwhile = false;
  ProcResult second;
  if (in_flight) {
    free_meanwhile = claim_free("dispatch:ab-1a2b");
    second = advance({"-p", "proj"});
  }
  runner.join();
  ASSERT_TRUE(in_flight) << first.err;
  EXPECT_TRUE(free_meanwhile) << "the claim goes before the child runs";
  EXPECT_EQ(second.out.rfind("backlog advance: held, a run for this scope is already in flight (holder=", 0), 0u)
      << second.out << second.err;
  EXPECT_EQ(first.out.rfind("dispatched ab-1a2b", 0), 0u) << first.out << first.err;
  // A later pass of the same node is refused by the spawn's door: nothing spawns twice.
  auto again = advance({"-p", "proj"});
  // The refusal comes from the spawn command and not from a claim, so it is reported as a failed
  // spawn.
  EXPECT_EQ(again.out, "failed ab-1a2b reason=spawn-failed\n") << again.err;
  auto failed = events("advance_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "door refused ab-1a2b: jiv agents spawn: node dispatch refused: verdict=already-running");
  EXPECT_EQ(events("dispatch_spawned").size(), 1u);
  EXPECT_TRUE(claim_free("dispatch:ab-1a2b"));
}

// A claimed node is skipped, not failed, and the rival's claim must survive the run: releasing a
// claim held by someone else would open the node to a second launch.
TEST_F(BacklogAdvance, ADispatchClaimOfAnotherProcessIsLeftAlone) {
  seed_nodes({ready_node("ab-1a2b")});
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  ASSERT_TRUE(claims::acquire("dispatch:ab-1a2b", "advance:rival", o).acquired());
  auto r = advance({"-p", "proj"});
  EXPECT_EQ(r.out, "skipped ab-1a2b reason=already-claimed\n") << r.err;
  EXPECT_EQ(claims::status("dispatch:ab-1a2b", std::nullopt).second->holder, "advance:rival");
  EXPECT_TRUE(claim_free("flight:backlog-advance"));
}

// Eight runs started together while the head node is at its dead-dispatch limit
// and the defer takes 3 s: one runs the pass, the others see it in flight.
TEST_F(BacklogAdvance, EightRunsTogetherDeferTheNodeOnce) {
  seed_nodes({ready_node("ab-1a2b")});
  // The failures go into the journal under the home directory, not into the file named by
  // `JIV_EVENTS_PATH` that events() reads.
  const fs::path state_journal = tree() / "home/.jiv/events.jsonl";
  fs::create_directories(state_journal.parent_path());
  // Three `node_failed` events for the node, one second apart from 00:00:00 to 00:00:02, bring it
  // to the limit.
  for (int i = 0; i < 3; ++i) {
    Json env{{"ts", "2026-01-01T00:00:0" + std::to_string(i) + "Z"},
             {"type", "node_failed"},
             {"source", "test"},
             {"data", {{"unit_id", "ab-1a2b"}}}};
    ASSERT_TRUE(event_store::append_envelope(state_journal, env.dump()));
  }
  // The delay keeps the winning run inside its pass, and so holding the scope, while the other
  // seven start and look.
  auto o = opts({{"FAKE_JIV_PY_DELAY_MS", "3000"}});
  std::vector<ProcResult> results(8);
  std::vector<std::thread> runs;
  // Each thread writes through a reference to its own element. The vector was given its full size
  // beforehand, so no element moves while the threads run, and the options are copied into each
  // thread.
  for (auto& r : results) runs.emplace_back([&, o] { r = advance({"-p", "proj"}, o); });
  for (auto& t : runs) t.join();
  int passes = 0, held = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Exactly two outputs are allowed. Any other text, such as a second pass that finds no work,
    // is reported as a failure with its output.
    if (r.out == "skipped ab-1a2b reason=auto-deferred\n")
      ++passes;
    else if (r.out.rfind("backlog advance: held, a run for this scope is already in flight (holder=advance:", 0) == 0)
      ++held;
    else
      ADD_FAILURE() << r.out << r.err;
  }
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(held, 7);
  // The selection's own look-up of the node's directory reaches the front end too; one defer ran.
  std::vector<Json> defers;
  // The log mixes the defer with other calls to the same program, so the calls are told apart by
  // their second argument.
  for (const auto& c : calls("jiv-py"))
    if (c["argv"][1] == "defer") defers.push_back(c);
  ASSERT_EQ(defers.size(), 1u);
  EXPECT_EQ(defers[0]["argv"][2], "ab-1a2b");
  // One event beside one defer shows that the limit was acted on a single time across the eight
  // runs.
  EXPECT_EQ(events("dispatch_dead_failure_limit").size(), 1u);
  EXPECT_TRUE(claim_free("flight:backlog-advance"));
}

}  // namespace
}  // namespace jiv::testing
