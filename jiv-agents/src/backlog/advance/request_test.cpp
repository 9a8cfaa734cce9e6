// The advance request door: its error lines and statuses, the field rules,
// each operation's answer keys, the spawn's environment mend, and the
// pending-reconcile operations.
#include "backlog/advance/request.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog/advance/testing/seams.h"
#include "backlog/advance/testing/world.h"
#include "backlog/advance_base/testing/seams.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::advance_verb::request_test {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
using Json = nlohmann::ordered_json;

// Passing true and false sets JIV_AUTO_CONTINUE to 1 and leaves out the project mapping: no
// config.toml is written and the app directory is not created. The armed cases below expect rank
// "env" under this setting.
struct World : testing::World {
  World() : testing::World(true, false) {}
};

// Two failures are kept apart. Text that does not parse as exactly one JSON value ends with status
// 2, while a value that parses but names no known operation ends with status 1. A non-object, a
// missing op and a non-string op all count as an unnamed operation, which is why those lines end
// in a space before the newline. Operation names are case-sensitive, so "Claim" is unknown.
TEST(RequestDoor, BadRequestsAreTheirLineAndStatus) {
  World w;
  const struct {
    std::string text;
    int status;
    std::string err;  // the whole line, or its start when it ends in "*"
  } cases[] = {
      {"", 2, "advance request: *"},
      {"{\"op\":", 2, "advance request: *"},
      {"{} x", 2, "advance request: *"},
      {"[1]", 1, "advance request: unknown advance operation \n"},
      {"7", 1, "advance request: unknown advance operation \n"},
      {"{}", 1, "advance request: unknown advance operation \n"},
      {"{\"op\":5}", 1, "advance request: unknown advance operation \n"},
      {"{\"op\":\"Claim\"}", 1, "advance request: unknown advance operation Claim\n"},
  };
  for (const auto& c : cases) {
    auto r = answer_request(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    if (c.err.back() == '*') {
      // With a start position of 0, rfind can only match at the beginning, so this is a prefix
      // test on the text before the "*".
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << c.text << ": " << r.err;
      // The size of c.err still counts the "*". The prefix is 17 characters, so the line must have
      // at least 19, and a bare newline after the prefix would not pass.
      EXPECT_GT(r.err.size(), c.err.size()) << "the parser's own description follows";
    } else {
      EXPECT_EQ(r.err, c.err) << c.text;
    }
  }
}

// Each row pins the exact answer bytes. Several rows leave out a field or give it the wrong type,
// such as a numeric project_root or a gate-detail without stderr, and expect the default answer
// instead of an error.
TEST(RequestDoor, TheSmallOperationsAndTheirDefaults) {
  World w;
  // One wave holds both tasks, so the width operation answers 2.
  t::write_file(t::tree() / "plan.md", "## Execution Strategy\ntasks:\n  - id: a\n  - id: b\nwaves:\n  - tasks: [a, b]\n");
  // The wave names z, which the task list does not declare, so the width operation must fail with
  // status 1 and name that task.
  t::write_file(t::tree() / "bad.md", "## Execution Strategy\ntasks:\n  - id: a\nwaves:\n  - tasks: [a, z]\n");
  const struct {
    std::string text;
    int status;
    std::string out, err;
  } cases[] = {
      {R"({"op":"armed"})", 0, "{\"armed\":true,\"rank\":\"env\"}\n", ""},
      {R"({"op":"armed","project_root":7})", 0, "{\"armed\":true,\"rank\":\"env\"}\n", ""},
      {R"({"op":"staleness"})", 0, "{\"days\":21}\n", ""},
      {R"({"op":"gate-detail","stderr":"  plain words \n"})", 0, "{\"detail\":\"plain words\"}\n", ""},
      {R"({"op":"gate-detail"})", 0, "{\"detail\":\"\"}\n", ""},
      {R"({"op":"width","plan_path":")" + (t::tree() / "plan.md").string() + "\"}", 0, "{\"width\":2}\n", ""},
      {R"({"op":"width","plan_path":")" + (t::tree() / "bad.md").string() + "\"}", 1, "",
       "advance request: wave references unknown task z\n"},
      {R"({"op":"guard","node_id":"ab-1"})", 0, "{\"reason\":null}\n", ""},
      {R"({"op":"fire-pending","node_id":"ab-1","root":"/r"})", 0, "null\n", ""},
      {R"({"op":"fire-pending-now","node_id":"ab-1","root":"/r"})", 0, "null\n", ""},
  };
  for (const auto& c : cases) {
    auto r = answer_request(c.text);
    EXPECT_EQ(r.status, c.status) << c.text << r.err;
    EXPECT_EQ(r.out, c.out) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
  }
}

// The claim answer is compared key by key in order. The three emit_events values cover false, a
// string in place of a boolean, and true; the observation must be the same for each.
TEST(RequestDoor, ClaimAnswersTheObservationInOrder) {
  World w;
  for (const auto& [emit, warning_asked] :
       std::vector<std::pair<std::string, bool>>{{"false", false}, {"\"no\"", true}, {"true", true}}) {
    auto r = answer_request(R"({"op":"claim","node_id":"ab-1","enforce_failure_limit":false,"emit_events":)" + emit +
                            "}");
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = Json::parse(r.out);
    // The ordered JSON type keeps keys in the order they were written, so a reordered answer fails
    // here. A key-sorting JSON type would hide that.
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "claim_state", "holder", "truth_status", "action", "worker",
                                              "block_reason", "worked_error", "blocks_dispatch", "refusal_reason",
                                              "warning"}));
    EXPECT_EQ(a["verdict"], "free") << emit;
    EXPECT_EQ(a["blocks_dispatch"], false);
    EXPECT_TRUE(a["warning"].is_null()) << "a free claim warns of nothing either way";
    (void)warning_asked;
  }
}

// The answer mirrors the fixed budget. The binding vendor's remaining count is looked up in
// vendor_remaining, so codex, which has no entry there, gives null, and claude below gives 2.
TEST(RequestDoor, BudgetAnswersFromTheProbeBudget) {
  World w;
  testing::DrainBudgetScope budget(Budget{std::string("codex"), 3, {{"claude", 2}}, {{"claude", 1}}});
  auto r = answer_request(R"({"op":"budget"})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"fleet\":3,\"vendor_remaining\":{\"claude\":2},\"binding\":\"codex\",\"binding_remaining\":null,"
                   "\"dispatched_by_vendor\":{\"claude\":1}}\n");
  // This scope overwrites the first one's budget. Neither destructor restores an earlier budget,
  // they only clear the slot, so nothing may rely on the first budget once this scope ends.
  testing::DrainBudgetScope bound(Budget{std::string("claude"), 3, {{"claude", 2}}, {}});
  EXPECT_EQ(Json::parse(answer_request(R"({"op":"budget"})").out)["binding_remaining"], 2);
}

// Sends a request that is expected to succeed and returns its parsed answer. EXPECT is used
// because gtest's ASSERT macros need a function returning void; after a failure with empty output,
// the parse throws and ends the test.
Json guards(const Json& request) {
  auto r = answer_request(request.dump());
  EXPECT_EQ(r.status, 0) << r.err;
  return Json::parse(r.out);
}

// One request carries many small parent chains, each built to settle a single rule of the
// dead-ancestor walk. The expected results are in the want table below.
TEST(RequestDoor, SelectionGuardsAndDeadAncestors) {
  World w;
  Json entries = Json::array();
  entries.push_back(Json{{"title", "no id"}});
  // c1 and c2 are each other's parent, so the walk up must end on a cycle and report no dead
  // ancestor.
  entries.push_back(Json{{"id", "c1"}, {"parent", "c2"}, {"status", "ready"}});
  entries.push_back(Json{{"id", "c2"}, {"parent", "c1"}, {"status", "ready"}});
  entries.push_back(Json{{"id", "s1"}, {"parent", "sup"}});
  // An entry with superseded_by and no supersession record is dead, so s1 below it reports "sup".
  entries.push_back(Json{{"id", "sup"}, {"superseded_by", "x"}});
  entries.push_back(Json{{"id", "v1"}, {"parent", "ver"}});
  // Here superseded_by comes with a supersession whose verified_at is null. That does not count as
  // dead, so v1 reports null.
  entries.push_back(Json{{"id", "ver"}, {"superseded_by", "x"}, {"supersession", {{"verified_at", nullptr}}}});
  entries.push_back(Json{{"id", "z1"}, {"parent", "zero"}});
  // A completed_at of 0 does not close the entry, so z1 reports null.
  entries.push_back(Json{{"id", "zero"}, {"completed_at", 0}});
  // The id appears twice. The later entry, which has no parent, decides the answer: "dup" reports
  // null although the first one sits under the dead "sup".
  entries.push_back(Json{{"id", "dup"}, {"parent", "sup"}});
  entries.push_back(Json{{"id", "dup"}});
  // A chain of 70 open ancestors above "leaf", and one closed 65 levels above "far".
  entries.push_back(Json{{"id", "leaf"}, {"parent", "o1"}});
  // o1 is the direct parent of leaf and o70 the top. All of them are open, so the answer is null
  // however far the walk goes.
  for (int i = 1; i <= 70; ++i) {
    Json o{{"id", "o" + std::to_string(i)}};
    if (i < 70) o["parent"] = "o" + std::to_string(i + 1);
    entries.push_back(o);
  }
  entries.push_back(Json{{"id", "far"}, {"parent", "f1"}});
  // f1 is the direct parent of far and the closed f65 its 65th ancestor. The walk is expected to
  // stop short of it, so far reports null.
  for (int i = 1; i <= 65; ++i) {
    Json f{{"id", "f" + std::to_string(i)}};
    if (i < 65) f["parent"] = "f" + std::to_string(i + 1);
    else f["completed_at"] = "2026-01-01T00:00:00Z";
    entries.push_back(f);
  }
  // The same closed f65 is only the second ancestor here, after f64, so it must be found. This
  // shows that far's null comes from distance and not from f65 itself.
  entries.push_back(Json{{"id", "near"}, {"parent", "f64"}});
  Json a = guards(Json{{"op", "selection-guards"}, {"entries", entries}, {"now_ms", 1.5}, {"staleness_days", -1}});
  EXPECT_EQ(a["staleness_days"], -1);
  const Json& g = a["guards"];
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The terms follow the groups above: four pairs, dup counted once, leaf with its 70 ancestors,
  // far with its 65, and near, which makes 147 keys.
  EXPECT_EQ(keys.size(), 2u + 2 + 2 + 2 + 1 + 1 + 70 + 1 + 65 + 1) << "the entry without an id is ignored";
  const struct {
    const char* id;
    Json dead;
  } want[] = {{"c1", nullptr}, {"s1", "sup"}, {"v1", nullptr}, {"z1", nullptr},  {"dup", nullptr},
              {"leaf", nullptr}, {"far", nullptr}, {"near", "f65"}, {"f64", "f65"}};
  for (const auto& c : want) {
    ASSERT_TRUE(g.contains(c.id)) << c.id;
    EXPECT_EQ(g[c.id]["dead_ancestor"], c.dead) << c.id;
    std::vector<std::string> inner;
    for (auto it = g[c.id].begin(); it != g[c.id].end(); ++it) inner.push_back(it.key());
    EXPECT_EQ(inner, (std::vector<std::string>{"reason", "dead_ancestor"}));
  }
  // The number is 2 to the power 63, one more than the largest signed 64-bit value. The -1 above
  // is in range and is kept as given.
  EXPECT_EQ(guards(Json{{"op", "selection-guards"}, {"staleness_days", 9223372036854775808ULL}})["staleness_days"], 21)
      << "an integer past the signed range takes the default";
  // Entries that are not an array are treated as no entries, so the guards come back as an empty
  // object with status 0.
  EXPECT_EQ(guards(Json{{"op", "selection-guards"}, {"entries", "x"}})["guards"], Json::object());
}

// A shell script stands in for the program and records its arguments and standard input, so the
// test sees exactly what the scheduling operation hands to its child.
TEST(RequestDoor, APendingReconcileIsScheduledInAChildGivenExactlyTheRequest) {
  World w;
  const fs::path got = t::tree() / "child-stdin.txt";
  const fs::path args = t::tree() / "child-args.txt";
  fs::path child = t::tree() / "child.sh";
  // Both files are written under temporary names and then renamed, the arguments first. Once the
  // stdin file exists under its final name, both are complete, so the wait below needs to watch
  // only that one.
  t::write_file(child, "#!/bin/sh\nprintf '%s ' \"$@\" > '" + args.string() + ".tmp'\ncat > '" + got.string() +
                           ".tmp'\nmv '" + args.string() + ".tmp' '" + args.string() + "'\nmv '" + got.string() +
                           ".tmp' '" + got.string() + "'\n");
  fs::permissions(child, fs::perms::owner_all);
  at::OwnProgramScope own(child.string());
  claims::AcquireOpts o;
  o.ttl_ms = 120000;
  o.identity = claims::Identity{};
  // The claim is recorded under the parent's pid, so its owner is a live process other than this
  // one.
  o.pid = static_cast<std::int32_t>(::getppid());
  // This claim is what makes a reconcile pending. In the small-operations test, where no such
  // claim is taken, the same operation answers null.
  ASSERT_TRUE(claims::acquire("reconcile:ab-9", "reconcile-pending:ab-9", o).acquired());
  auto r = answer_request(R"({"op":"fire-pending","node_id":"ab-9","root":"/r\u00e9"})");
  ASSERT_EQ(r.status, 0) << r.err;
  auto a = Json::parse(r.out);
  EXPECT_EQ(a["decision"], "scheduled");
  EXPECT_EQ(a["node_id"], "ab-9");
  ASSERT_TRUE(a["pid"].is_number_integer());
  // The child runs on its own; wait for what it wrote (it exits right after).
  for (int i = 0; i < 3000 && !fs::exists(got); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(got));
  // The operation is renamed to fire-pending-now for the child, and the JSON escape for the
  // accented letter arrives as its two UTF-8 bytes.
  EXPECT_EQ(t::read_file(got), "{\"op\":\"fire-pending-now\",\"node_id\":\"ab-9\",\"root\":\"/r\xc3\xa9\"}");
  // The script prints a space after every argument, hence the trailing one: the child got three
  // arguments and the request itself only through stdin.
  EXPECT_EQ(t::read_file(args), "backlog advance --stdin ");

  at::OwnProgramScope none(std::string{});
  auto failed = answer_request(R"({"op":"fire-pending","node_id":"ab-9","root":"/r"})");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("advance request: ", 0), 0u) << failed.err;
}

// The steps depend on their order. The first switches the mission on, the second finds it on
// already and reports no change, and the third passes a string for active, which counts as off and
// so changes it again.
TEST(RequestDoor, MissionSwitchesAndAFailedSpawnResolution) {
  World w;
  graph_test::seed_at(settings::graph_path(), {Json{{"id", "ab-e1"}, {"title", "Epic"}, {"status", "ready"}, {"type", "epic"}}});
  const struct {
    std::string text;
    int status;
    std::string out;
  } steps[] = {
      {R"({"op":"mission","node_id":"ab-e1","active":true})", 0, "{\"changed\":true}\n"},
      {R"({"op":"mission","node_id":"ab-e1","active":true})", 0, "{\"changed\":false}\n"},
      {R"({"op":"mission","node_id":"ab-e1","active":"no"})", 0, "{\"changed\":true}\n"},
  };
  for (const auto& s : steps) {
    auto r = answer_request(s.text);
    EXPECT_EQ(r.status, s.status) << s.text << r.err;
    EXPECT_EQ(r.out, s.out) << s.text;
  }
  // A node the resolution refuses (no dispatch_verb key) fails the operation with its message.
  auto refused = answer_request(R"({"op":"spawn","node":{"id":"alpha"},"harness":"claude","model":"opus"})");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("advance request: refusing to dispatch alpha: ", 0), 0u) << refused.err;
}

std::vector<Json> spawn_calls() {
  std::vector<Json> out;
  const auto text = t::read_file(t::tree() / "fake" / "calls.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (auto j = json_text::parse(text.substr(start, nl - start)); j && (*j)["argv"][1] == "spawn") out.push_back(*j);
    // A last line without a newline has been handled by now. Going on would add 1 to npos, which
    // wraps to 0 and would start the log over without end.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The request tries to set five variables. Two ordinary ones must reach the child, and the other
// three must be dropped with a single warning while the spawn still succeeds.
TEST(RequestDoor, SpawnAddsExtraEnvButNeverThePostureOrTheScrubbedNames) {
  World w;
  t::JivStandIn jiv({{"JIV_FAKE_LOG_ENV", "A,B,TARGET_NO_MERGE,JIV_SPAWN_TRIGGER,CODEX_THREAD_ID"},
                     {"FAKE_JIV_SPAWN_EXIT", std::nullopt}});
  t::write_file(t::tree() / "fake" / "answers" / "agents-spawn", "{\"short_id\":\"a1b2c3\"}\n");
  const Json request{{"op", "spawn"},
                     {"node", {{"id", "alpha"}, {"difficulty", "low"}, {"dispatch_verb", nullptr}}},
                     {"harness", "claude"},
                     {"model", "opus"},
                     {"source", "ac"},
                     {"dispatch_reservation", {"dispatch:alpha"}},
                     {"extra_env",
                      {{"A", 1}, {"B", "x"}, {"TARGET_NO_MERGE", "0"}, {"JIV_SPAWN_TRIGGER", "evil"}, {"CODEX_THREAD_ID", "t"}}}};
  auto r = answer_request(request.dump());
  ASSERT_EQ(r.status, 0) << r.err;
  auto a = Json::parse(r.out);
  EXPECT_EQ(a["short_id"], "a1b2c3");
  EXPECT_EQ(a["receipt"]["node_id"], "alpha") << "the node's id stands in for a missing node_id";
  EXPECT_EQ(r.err, "advance request: extra_env may not set TARGET_NO_MERGE, JIV_SPAWN_TRIGGER, CODEX_THREAD_ID; dropped\n");
  auto calls = spawn_calls();
  ASSERT_EQ(calls.size(), 1u);
  const Json& env = calls[0]["env"];
  // The request gave the number 1, and the child sees it as text.
  EXPECT_EQ(env["A"], "1");
  EXPECT_EQ(env["B"], "x");
  // Only the request's own value is ruled out here; whatever the spawn sets for itself is left
  // open.
  EXPECT_NE(env["TARGET_NO_MERGE"], "0");
  // The trigger is built from the request's source "ac", not from extra_env.
  EXPECT_EQ(env["JIV_SPAWN_TRIGGER"], "dispatch:ac");
  EXPECT_EQ(env["CODEX_THREAD_ID"], nullptr);
  EXPECT_EQ(calls[0]["argv"].back().get<std::string>().rfind("alpha"), calls[0]["argv"].back().get<std::string>().size() - 5);
}

}  // namespace
}  // namespace jiv::backlog::advance_verb::request_test
