/*
 * Drives the patch verb against a small seeded graph, mostly through run_update with its output
 * captured, and checks exit codes, exact messages and what the store holds afterwards. The fixture
 * seeds four nodes for each test: a plain one, a deferred one with a ready plan, and two whose ids
 * differ just in letter case. The retry tests call apply_with_timeout directly, because its Pacing
 * hooks let them record the sleeps and slip a rival write between plan and write. Versions read
 * before and after a call show whether anything was written.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/patch/patch.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::patch {
namespace {

using Args = std::vector<std::string>;
using jiv::testing::tree;
using jiv::testing::write_file;

// The code starts at -1, a value run_update does not return, so a result that was not filled in
// cannot pass for a real exit code.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Both streams are captured around the one call, so a test can tell the receipt on standard output
// from notes and refusals on standard error.
Ran run(const Args& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Ran r;
  r.code = run_update(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

Json json_of(const std::string& text) { return Json::parse(text); }

class PatchVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives ab-2 a plan whose front matter says ready. With its relative plan_path and its cwd,
    // the node derives "ready" once the deferral is cleared, which the receipt test relies on.
    write_file(tree() / "plans" / "ready.md", "---\nstatus: ready\n---\n");
    const std::string cwd = (tree() / "plans").string();
    // ab-3 and AB-3 differ just in case, so any spelling of that id matches two nodes, while their
    // slugs still name one each.
    graph_test::seed({json_of(R"({"id":"ab-1","title":"First","slug":"first","cwd":")" + cwd + R"("})"),
                      json_of(R"({"id":"ab-2","title":"Second","slug":"second","cwd":")" + cwd +
                          R"(","plan_path":"ready.md","deferred_at":"2025-01-01T00:00:00+00:00","deferred_reason":"r"})"),
                      json_of(R"({"id":"ab-3","title":"Third","slug":"third"})"),
                      json_of(R"({"id":"AB-3","title":"Fourth","slug":"fourth"})")});
    graph = graph_test::graph().string();
  }
  // Returns a marker instead of failing, so that an unreadable store shows up in the comparison
  // that uses it.
  std::string version() const {
    auto v = backlog::version(graph);
    return v ? *v : "<unreadable>";
  }
  // Compares ids exactly, unlike the verb, so ab-3 and AB-3 can be looked up apart. An id that is
  // not there gives a null value.
  Json row(const std::string& id) const {
    auto rows = graph_store::read_rows(graph);
    for (const Json& r : *rows)
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  std::string graph;
};

TEST_F(PatchVerb, UsageRefusalsExitOne) {
  struct Case {
    Args args;
    std::string err;
  };
  // These are turned down while the arguments are parsed, before the graph is opened, hence code 1
  // and the verb's own prefix. In the last case --graph has to end the line, so that it has no
  // word to take.
  for (const Case& c : std::vector<Case>{
           {{"--graph", graph, "ab-1", "ab-2"}, "unexpected argument ab-2"},
           {{"--graph", graph}, "needs a node (--node <id-or-slug>)"},
           {{"--graph", graph, "ab-1", "--frob"}, "unknown flag --frob"},
           {{"--graph", graph, "ab-1", "--json=1"}, "unknown flag --json=1"},
           {{"--graph", graph, "ab-1", "-"}, "unknown flag -"},
           {{"--graph", graph, "ab-1", "--set"}, "--set needs field=value"},
           {{"--graph", graph, "ab-1", "--set", "title"}, "--set needs field=value, got 'title'"},
           {{"--graph", graph, "ab-1", "--status"}, "--status needs a word"},
           {{"--graph", graph, "ab-1", "--leave"}, "--leave needs deferred or superseded"},
           {{"--graph", graph, "--node"}, "--node needs an id"},
           {{"ab-1", "--graph"}, "--graph needs a path"},
       }) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "jiv-agents backlog update: " + c.err + "\n") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PatchVerb, ArgumentForms) {
  const std::string before = version();
  // A value flag takes the next word whatever it is: "--json" here is a status word.
  Ran word = run({"--graph", graph, "ab-1", "--status", "--json"});
  // Code 2 shows that the words parsed and that plan() refused the status; a parse error would
  // give 1.
  EXPECT_EQ(word.code, 2);
  EXPECT_TRUE(word.err.starts_with("refused: ab-1 unknown status '--json'.")) << word.err;
  // A later --node replaces the positional reference; "=" forms split at their first "=".
  Ran set = run({"--graph=" + graph, "ab-3", "--node=first", "--set=title=a=b", "-J"});
  // "first" is the slug of ab-1, so the patch lands there and the ab-3 given earlier is left
  // untouched.
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(row("ab-1")["title"], "a=b");
  EXPECT_EQ(row("ab-3")["title"], "Third");
  EXPECT_EQ(set.out.substr(0, 50), R"({"node":"ab-1","changes":[{"id":"ab-1","field":"ti)");
  // Two nodes by id: a refusal with code 2, and nothing written.
  const std::string mid = version();
  // Shows that a landed write does move the version; without this, the equal versions checked
  // below would prove nothing.
  EXPECT_NE(mid, before);
  Ran dup = run({"--graph", graph, "Ab-3", "--set", "title=x"});
  EXPECT_EQ(dup.code, 2);
  EXPECT_EQ(dup.err, "refused: Ab-3 matches 2 nodes by id; name one\n");
  EXPECT_EQ(version(), mid);
}

TEST_F(PatchVerb, Receipts) {
  // A status move: one line per change, then the status line.
  Ran moved = run({"--graph", graph, "ab-2", "--status=ready", "--set", "rank=2.5"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  // The order is the order of the plan: the deferral facts are cleared first, then the sets apply,
  // and the status line closes. The rank was absent and so shows null as its old value, while
  // deferred_kind, absent before and after, gets no line.
  EXPECT_EQ(moved.out,
            "ab-2 deferred_at: 2025-01-01T00:00:00+00:00 -> null\n"
            "ab-2 deferred_reason: r -> null\n"
            "ab-2 rank: null -> 2.5\n"
            "ab-2 status: deferred -> ready\n");
  EXPECT_EQ(row("ab-2")["status"], "ready");
  EXPECT_EQ(row("ab-2")["rank"], 2.5);

  // JSON: one compact object; the text stays a JSON text.
  Ran json = run({"--graph", graph, "ab-1", "--set", "domain=ops", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out.back(), '\n');
  Json receipt = Json::parse(json.out);
  // The seed gives ab-1 no domain, yet the old value reads "code": the change is measured against
  // the row as the store returns it.
  EXPECT_EQ(receipt["changes"].dump(), R"([{"id":"ab-1","field":"domain","old":"code","new":"ops"}])");
  EXPECT_EQ(receipt["status"].dump(), R"({"from":"idea","to":"idea"})");
  // A landed write reports the version after it, not the one the plan was read at.
  EXPECT_EQ(receipt["version"], version());
  EXPECT_EQ(receipt["unchanged"], false);
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "changes", "status", "version", "unchanged"}));

  // A set that changes nothing: no write, and the version read.
  const std::string v = version();
  // The domain already holds "ops" from the step above. The reference AB-1 finds the node in any
  // letter case, and the receipt prints the stored id.
  Ran same = run({"--graph", graph, "AB-1", "--set", "domain=ops"});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out, "ab-1 unchanged\n");
  // ab-1 derives idea, so there is no deferral to leave and the plan ends with no changes.
  Ran same_json = run({"--graph", graph, "ab-1", "--leave", "deferred", "-J"});
  EXPECT_EQ(same_json.out,
            R"({"node":"ab-1","changes":[],"status":{"from":"idea","to":"idea"},"version":")" + v +
                R"(","unchanged":true})" "\n");
  EXPECT_EQ(version(), v);

  // A field check's warning goes to standard error beside the receipt.
  Ran brief = run({"--graph", graph, "ab-1", "--set", "dispatch_brief=" + std::string(9000, 'b')});
  // A brief of 9000 bytes is over the 8192 named in the warning, but this is a note and not a
  // refusal, so the patch still lands with code 0.
  ASSERT_EQ(brief.code, 0) << brief.err;
  EXPECT_TRUE(brief.err.starts_with("warning: dispatch brief is 9000 bytes, over the 8192-byte")) << brief.err;
  EXPECT_EQ(std::count(brief.err.begin(), brief.err.end(), '\n'), 1);
  EXPECT_TRUE(brief.out.starts_with("ab-1 dispatch_brief: null -> bbbb")) << brief.out.substr(0, 60);
}

TEST_F(PatchVerb, StoreFailures) {
  write_file(tree() / "a-file", "x");
  // The path runs through a plain file as if it were a directory, so the version read at the start
  // of the first attempt fails and no plan is made.
  Ran r = run({"--graph", (tree() / "a-file" / "graph.json").string(), "ab-1", "--set", "title=x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("sqlite: ")) << r.err;
  // A write the store's own gate refuses is not tried again.
  int attempts = 0;
  // An empty title passes the field checks, since plain text is taken as it is, and is stopped by
  // the store at the write. The null sleep is allowed because the loop tests both hooks before
  // calling them.
  auto out = apply_with_timeout(graph, PatchRequest{"ab-1", {{"title", ""}}, std::nullopt, std::nullopt},
                                std::chrono::seconds(5), Pacing{nullptr, [&](int) { ++attempts; }});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, 1);
  EXPECT_TRUE(out.error().message.starts_with("graph write failed: "));
  EXPECT_NE(out.error().message.find("refusing to persist an empty 'title' on entry 'ab-1'"), std::string::npos)
      << out.error().message;
  EXPECT_EQ(attempts, 1);
}

// A rival writer moves the version between each plan and its write.
TEST_F(PatchVerb, RetriesAfterARivalWrite) {
  struct Case {
    int rival_writes;
    bool lands;
  };
  // Runs on across the cases so that each rival row gets a new id: rv-1 in the first, rv-2 and
  // rv-3 in the second.
  int n = 0;
  // With one rival write the second attempt lands, with two the third does, and with three no
  // attempt is left.
  for (const Case& c : std::vector<Case>{{1, true}, {2, true}, {3, false}}) {
    std::vector<int> attempts;
    std::vector<std::chrono::milliseconds> sleeps;
    Pacing pacing{[&](std::chrono::milliseconds d) { sleeps.push_back(d); },
                  [&](int attempt) {
                    attempts.push_back(attempt);
                    // Runs after the plan and before the write, so the version the attempt carries
                    // is already old when the store compares it.
                    if (attempt <= c.rival_writes)
                      graph_test::seed({json_of(R"({"id":"rv-)" + std::to_string(++n) + R"(","title":"Rival"})")});
                  }};
    // The title differs per case, so the last case cannot find its title already stored by an
    // earlier one.
    const std::string title = "Title " + std::to_string(c.rival_writes);
    auto out = apply_with_timeout(graph, PatchRequest{"ab-1", {{"title", title}}, std::nullopt, std::nullopt},
                                  std::chrono::seconds(5), pacing);
    // There is one pause between attempts and none after the last: two rival writes give 3
    // attempts and 2 sleeps.
    const int expected_attempts = c.lands ? c.rival_writes + 1 : 3;
    EXPECT_EQ(attempts.size(), static_cast<std::size_t>(expected_attempts));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(expected_attempts - 1),
                                                             std::chrono::milliseconds(50)));
    if (c.lands) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(row("ab-1")["title"], title);
      // The rival's rows stand beside the patch: each attempt planned on fresh rows.
      EXPECT_EQ(row("rv-" + std::to_string(n))["title"], "Rival");
      EXPECT_EQ(out->version, version());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), (Refusal{"refused: ab-1 graph changed under the write after 3 attempts", 2}));
      EXPECT_NE(row("ab-1")["title"], title);
    }
  }
}

TEST_F(PatchVerb, RetriesWhileTheLockIsHeld) {
  // The lock is held to the end of the test. Reading and planning do not need it, so each attempt
  // gets as far as the hook and fails at the write, after a wait of 20 ms.
  auto held = graph_store::BoundedLock::acquire(graph, std::chrono::seconds(5));
  ASSERT_TRUE(held) << held.error().message();
  int attempts = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  auto out = apply_with_timeout(graph, PatchRequest{"ab-1", {{"title", "Locked out"}}, std::nullopt, std::nullopt},
                                std::chrono::milliseconds(20),
                                Pacing{[&](std::chrono::milliseconds d) { sleeps.push_back(d); },
                                       [&](int) { ++attempts; }});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (Refusal{"refused: ab-1 the graph lock stayed busy across 3 attempts", 2}));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50), std::chrono::milliseconds(50)}));
  // A plan that changes nothing takes no lock at all.
  auto idle = apply_with_timeout(graph, PatchRequest{"ab-1", {{"title", "First"}}, std::nullopt, std::nullopt},
                                 std::chrono::milliseconds(20));
  // ab-1 is already titled "First", so the call returns before the write and succeeds although the
  // lock is still held.
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_TRUE(idle->unchanged);
}

}  // namespace
}  // namespace jiv::backlog::patch
