/*
 * Runs run_dispatch_one and node_identity against scripted child processes, so nothing is really
 * spawned. A dispatch first runs a backlog read, takes the node's id and slug from that output,
 * then runs a spawn and turns its result into a one-line notice. DispatchStandIn answers by call
 * order, so a test lists the read's answer first and the spawn's second. The recorded command
 * lines, deadlines and journal events are then compared with what the dispatch should have
 * produced.
 */
#include "mux/agents/dispatch_task.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::agent_launch {
namespace {

namespace dl = dispatch_launch;
using Argv = std::vector<std::string>;

// success is derived from the code, so a scripted run cannot claim success with a nonzero exit.
dl::CapturedRun child_ended(int32_t code, std::string out, std::string err = "") {
  dl::CapturedRun r;
  r.success = code == 0;
  r.code = code;
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  return r;
}

// Children stood in by their answers in order; every command line is kept.
struct DispatchStandIn {
  // An empty entry stands for a child that gave no result, which the cases below call timed out.
  std::vector<std::optional<dl::CapturedRun>> answers;
  std::vector<Argv> seen;
  std::vector<dl::Clock::time_point> deadlines;
  DispatchEnv env() {
    DispatchEnv e;
    e.jiv_bin = "/bin/jiv";
    e.run = [this](dl::Clock::duration, dl::Clock::time_point deadline, const Argv& argv) {
      seen.push_back(argv);
      deadlines.push_back(deadline);
      const size_t at = seen.size() - 1;
      // The command is recorded before its index is taken, so the first call reads answer 0. A
      // call past the end of the list gets no result, just like a timeout.
      return at < answers.size() ? answers[at] : std::nullopt;
    };
    return e;
  }
};

const std::string kReceipt = R"({"pane_id":4,"seed":"submitted"})";

TEST(NodeIdentity, ReadsIdSlugAndParentAndRefusesAnIdless) {
  const auto full = dl::node_identity(R"({"id":"n-1","slug":"fix-it","parent":"p-0","title":"x"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "n-1");
  EXPECT_EQ(full->slug, "fix-it");
  EXPECT_EQ(full->parent, "p-0");
  const auto bare = dl::node_identity(R"({"id":"n-2"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->slug, "");
  // An id must be a text member of a JSON object: a numeric id, an array and a line holding only
  // part of an array are all turned down.
  for (const char* bad : {R"({"slug":"s"})", R"({"id":7})", "[1]", "not json", "", "reading...\n[\"id\"]\n"})
    EXPECT_FALSE(dl::node_identity(bad)) << bad;
  // Progress lines around the records are passed over; the last record with a text id wins.
  const auto two = dl::node_identity("reading\n  {\"id\":\"a\"}\n{\"id\":\"b\",\"slug\":\"bs\"}  \n{\"id\":3}\ndone\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->id, "b");
  EXPECT_EQ(two->slug, "bs");
}

TEST(RunDispatchOne, EachEndingGivesItsNotice) {
  struct Case {
    const char* name;
    // With no node named the dispatch asks the backlog for the next one, and a read that fails,
    // times out or lacks an id is then plain "no ready work". With a named node the same failures
    // are reported as errors.
    std::optional<std::string> node;
    std::vector<std::optional<dl::CapturedRun>> answers;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"empty backlog", std::nullopt, {child_ended(1, "", "nothing ready")}, "no ready work"},
      {"next read timed out", std::nullopt, {std::nullopt}, "no ready work"},
      {"next without id", std::nullopt, {child_ended(0, R"({"slug":"s"})")}, "no ready work"},
      {"named read failed", "n-1", {child_ended(2, "")}, "grab work failed: the node read produced no answer"},
      {"named read timed out", "n-1", {std::nullopt}, "grab work failed: the node read produced no answer"},
      {"named without id", "n-1", {child_ended(0, R"({"title":"t"})")}, "grab work failed: the node record carried no id"},
      {"spawn timed out", "n-1", {child_ended(0, R"({"id":"n-1"})"), std::nullopt}, "grab work: timed out"},
      {"dispatched by slug", "n-1", {child_ended(0, R"({"id":"n-1","slug":"fix"})"), child_ended(0, kReceipt)}, "dispatched fix"},
      {"next dispatched", std::nullopt, {child_ended(0, R"({"id":"n-9"})"), child_ended(0, kReceipt)}, "dispatched n-9"},
  };
  for (const auto& c : cases) {
    DispatchStandIn s{c.answers, {}, {}};
    EXPECT_EQ(run_dispatch_one(c.node, std::nullopt, false, s.env()), c.notice) << c.name;
    ASSERT_FALSE(s.seen.empty()) << c.name;
    // The read is checked even in the cases where no spawn follows, since it has to be the first
    // command either way.
    const Argv read = c.node ? Argv{"/bin/jiv", "backlog", "get", *c.node} : Argv{"/bin/jiv", "backlog", "next"};
    EXPECT_EQ(s.seen[0], read) << c.name;
  }
}

TEST(RunDispatchOne, SpawnsTheReadIdWithTheAccountAndOneBudget) {
  // The request names the node by slug; the spawn and the blueprint prompt carry the id the read gave.
  DispatchStandIn plan{{child_ended(0, R"({"id":"n-7","slug":"fix"})"), child_ended(0, kReceipt)}, {}, {}};
  EXPECT_EQ(run_dispatch_one("fix", "acct", true, plan.env()), "dispatched fix");
  ASSERT_EQ(plan.seen.size(), 2u);
  EXPECT_EQ(plan.seen[1], (Argv{"/bin/jiv", "agents", "spawn", "--node", "n-7", "--no-wait", "--account", "acct",
                                "--agent", "jiv:architect", "/jiv:blueprint n-7"}));
  EXPECT_EQ(plan.deadlines[0], plan.deadlines[1]) << "the read and the spawn share one deadline";

  DispatchStandIn worker{{child_ended(0, R"({"id":"n-7"})"), child_ended(0, kReceipt)}, {}, {}};
  (void)run_dispatch_one("n-7", std::nullopt, false, worker.env());
  ASSERT_EQ(worker.seen.size(), 2u);
  // With no account and the plan flag false, the command ends at --no-wait, with no agent and no
  // prompt.
  EXPECT_EQ(worker.seen[1], (Argv{"/bin/jiv", "agents", "spawn", "--node", "n-7", "--no-wait"}));
}

TEST(RunDispatchOne, JournalsARefusedSpawnNobodyJournaled) {
  DispatchStandIn s{{child_ended(0, R"({"id":"n-3"})"), child_ended(3, "", "no harness named codex\n")}, {}, {}};
  std::vector<std::string> journaled;
  // This environment is a separate object whose run callback still records into s.
  auto env = s.env();
  env.append = [&](const nlohmann::ordered_json& e) { journaled.push_back(e.value("type", "")); };
  const std::string notice = run_dispatch_one("n-3", std::nullopt, false, env);
  // Stderr carries no gate refusal line, so the event is journaled here, and the notice shows the
  // same stderr line without its newline.
  EXPECT_EQ(notice, "grab work failed: no harness named codex");
  EXPECT_EQ(journaled, std::vector<std::string>{"agent_spawn_refused"});
}

}  // namespace
}  // namespace jiv::mux_agents::agent_launch
