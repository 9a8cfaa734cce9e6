/*
 * Runs the conjunct read against a fake jiv program whose answer, exit code and delay are set
 * through files and environment variables. Each test builds its own fixture, changes the request
 * and calls its read helper, which records the nodes asked about and the degraded reasons. The
 * fake's call log shows whether a child was started at all, which matters as much here as the
 * returned fields.
 */
#include "loopcheck/coverage/plan_fidelity.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::coverage::plan_fidelity {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

struct Fixture {
  // Must stay declared before `env`, whose initializer reads it; members are initialized in
  // declaration order.
  fs::path fake = tree() / "fake";
  EnvScope env{std::map<std::string, std::optional<std::string>>{{"JIV_FAKE_DIR", fake.string()}}};
  GreenConjunctRequest req;
  std::vector<std::string> degraded;
  std::vector<std::string> ruled;
  Fixture() {
    read_bounds::disarm();
    fs::create_directories(fake / "answers");
    fs::path root = tree() / "proj";
    fs::create_directories(root);
    // A real repository with an origin remote is needed because the grant command takes its owner
    // and name from there.
    std::string init = "cd '" + root.string() + "' && git init -q . && git remote add origin git@github.com:own/repo.git";
    EXPECT_EQ(std::system(init.c_str()), 0);
    req.project_root = root;
    req.pr = 7;
    req.head = "abc";
    req.timeout = std::chrono::seconds(10);
    req.jiv = jiv::testing::fake_bin("jiv").string();
    req.plan_path = "plans/p.md";
  }
  // The given ruling is returned for whichever node is asked about; with no argument the lookup
  // finds none.
  GreenConjunct read(std::optional<std::string> ruling = std::nullopt) {
    return green_conjunct_read(
        req,
        [this, ruling](const std::string& node) {
          ruled.push_back(node);
          return ruling;
        },
        [this](const std::string& reason) { degraded.push_back(reason); });
  }
  // Counts how often the word appears in the call log, so zero means that no plan check was
  // started.
  std::size_t fidelity_calls() const {
    std::string calls = read_file(fake / "calls.jsonl");
    std::size_t n = 0;
    for (std::size_t at = calls.find("fidelity"); at != std::string::npos; at = calls.find("fidelity", at + 1)) ++n;
    return n;
  }
};

TEST(PlanFidelity, OperatorHoldWinsAndShowsTheGrantOnlyWhenAttended) {
  Fixture f;
  f.req.no_merge = true;
  f.req.node = "n1";
  // A ruling is supplied as well, to show that the operator's hold outranks it.
  GreenConjunct unattended = f.read(std::string("r1 holds dispatch"));
  EXPECT_EQ(unattended.hold, std::string("the operator (per-run no-merge, source unknown); only the operator can grant "
                                         "merge authority for this head"));
  EXPECT_EQ(unattended.hold->find("jiv backlog decide"), std::string::npos);
  EXPECT_EQ(f.ruled, std::vector<std::string>{"n1"}) << "the ruling is read even when the operator decides";

  f.req.attended = true;
  f.req.no_merge_source = "manifest";
  // The grant is bound to one pull request and one head: own/repo, number 7 and commit abc all
  // come from the fixture.
  EXPECT_EQ(f.read().hold, std::string("the operator (per-run no-merge, source manifest); attended grant: jiv backlog "
                                       "decide 'merge-grant:own/repo#7@abc' 'merge authorized for this head' "
                                       "--authority operator"));
  // Both reads ended at the operator's hold, before the plan was reached.
  EXPECT_EQ(f.fidelity_calls(), 0u);
}

TEST(PlanFidelity, RulingThenPlan) {
  Fixture f;
  f.req.node = "n1";
  // The plan path is set too, so an unset refusal shows that the ruling ended the read first.
  GreenConjunct ruled = f.read(std::string("r1"));
  EXPECT_EQ(ruled.hold, std::string("the ruling r1"));
  EXPECT_FALSE(ruled.fidelity_refusal);

  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> exit, stdout_knob;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"not refused", R"({"refused":false,"reason":"x"})", {}, {}, std::nullopt},
      {"refused, default reason", R"({"refused":true})", {}, {}, "plan has unjoined deliverables with no covering carveout"},
      {"refused with a reason", R"({"refused":true,"reason":"r"})", {}, {}, "r"},
      {"refused as a string", R"({"refused":"yes"})", {}, {}, std::nullopt},
      {"not JSON", "nope", {}, {}, std::nullopt},
      {"exit 1 with a refusal", "", "1", R"({"refused":true,"reason":"r1"})", "r1"},
  };
  for (const Case& c : cases) {
    write_file(f.fake / "answers" / "plan-fidelity", c.answer);
    // Lives for one pass of the loop, so each case sets its own exit code and output.
    EnvScope knobs({{"FAKE_JIV_EXIT", c.exit}, {"FAKE_JIV_STDOUT", c.stdout_knob}});
    // The node is still set but no ruling comes back, which lets the read go on to the plan.
    GreenConjunct got = f.read();
    EXPECT_EQ(got.fidelity_refusal, c.want) << c.name;
    EXPECT_FALSE(got.hold) << c.name;
  }
  EXPECT_NE(read_file(f.fake / "calls.jsonl").find(R"(["do","plan","fidelity","plans/p.md","--json"])"),
            std::string::npos);
  // Even the answer that was not JSON is no degraded read, because the child did finish.
  EXPECT_TRUE(f.degraded.empty());
}

TEST(PlanFidelity, NoPlanStartsNoChildAndAHangIsDegraded) {
  Fixture f;
  // An empty path and an absent one must behave alike.
  f.req.plan_path = "";
  EXPECT_FALSE(f.read().fidelity_refusal);
  f.req.plan_path.reset();
  EXPECT_FALSE(f.read().fidelity_refusal);
  EXPECT_EQ(f.fidelity_calls(), 0u);

  f.req.plan_path = "p.md";
  f.req.timeout = std::chrono::milliseconds(300);
  // A refusal is prepared on purpose: if the hung child's answer were used after all, the check on
  // `fidelity_refusal` would fail.
  write_file(f.fake / "answers" / "plan-fidelity", R"({"refused":true})");
  // The 5-second delay is far beyond the 300 ms limit, so the outcome does not hang on fine
  // timing.
  EnvScope slow("FAKE_JIV_DELAY_MS", "5000");
  GreenConjunct hung = f.read();
  EXPECT_FALSE(hung.fidelity_refusal);
  EXPECT_FALSE(hung.hold);
  ASSERT_EQ(f.degraded.size(), 1u);
  EXPECT_TRUE(f.degraded[0].starts_with("plan fidelity check timed out after ")) << f.degraded[0];
  EXPECT_NE(f.degraded[0].find("s running `" + f.req.jiv + " do plan fidelity p.md --json` and was killed; degraded, "
                               "not a pass - the jiv CLI itself is hanging, investigate that command directly"),
            std::string::npos)
      << f.degraded[0];

  // A program that does not exist is a failed read but not a hang, so nothing is reported.
  f.req.jiv = (tree() / "no-such-jiv").string();
  f.degraded.clear();
  EXPECT_FALSE(f.read().fidelity_refusal);
  EXPECT_TRUE(f.degraded.empty());
}

TEST(PlanFidelity, DegradedData) {
  // Compares the exact text, which also pins the order of the keys.
  EXPECT_EQ(json_text::compact_dumps(fidelity_degraded_data("s1", std::nullopt, "why")),
            R"({"session_id":"s1","plan_path":null,"reason":"why"})");
  EXPECT_EQ(json_text::compact_dumps(fidelity_degraded_data("s1", std::string("p"), "why")),
            R"({"session_id":"s1","plan_path":"p","reason":"why"})");
}

}  // namespace
}  // namespace jiv::loopcheck::coverage::plan_fidelity
