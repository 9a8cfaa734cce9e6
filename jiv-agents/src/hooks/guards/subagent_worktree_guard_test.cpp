/*
 * Runs the built `jiv-agents` binary with hand-written payloads and compares its whole standard
 * output with the expected JSON line. The cases cover both ways a subagent is recognised, the
 * choice of target text, and the inputs that must pass. Refusals are built by a helper that
 * repeats the guard's wording, so a change to that wording has to be made in both places.
 */
#include "hooks/guards/subagent_worktree_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "hooks/core/outputs.h"

namespace jiv::subagent_worktree_guard {
namespace {

using Json = nlohmann::ordered_json;

// The trailing newline is part of the expected output because the test compares the bytes exactly.
std::string refusal(const std::string& caller, const std::string& target) {
  return hook::block_json("EnterWorktree refused: this call comes from " + caller +
                          ". Claude Code moves the whole session into " + target +
                          ", the parent included, so the parent's own commands then run as if isolated there. Do not "
                          "enter the worktree. Pass absolute paths to Read, Edit and Write, and run git as `git -C " +
                          target + " ...`. A top-level session can still enter a worktree.") +
         "\n";
}

TEST(SubagentWorktreeGuard, RefusesOnlyASubagentsEnterWorktree) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The path holds the session id `sess-1` as a directory; the last case pairs it with session
  // `other` and expects an allow.
  const std::string sub_transcript = "/h/.claude/projects/p/sess-1/subagents/agent-a.jsonl";
  const std::vector<Case> cases = {
      {"not json", "{}\n"},
      {Json{{"tool_name", "Bash"}, {"agent_id", "a1"}}.dump(), "{}\n"},
      {Json{{"tool_name", "EnterWorktree"}, {"agent_id", "a1"}, {"tool_input", {{"path", "/w/x"}}}}.dump(),
       refusal("a subagent (agent_id a1)", "/w/x")},
      {Json{{"tool_name", "EnterWorktree"}, {"agent_id", "a1"}, {"tool_input", {{"path", ""}, {"name", "n"}}}}.dump(),
       refusal("a subagent (agent_id a1)", "")},
      {Json{{"tool_name", "EnterWorktree"},
            {"session_id", "sess-1"},
            {"transcript_path", sub_transcript},
            {"tool_input", {{"name", "feat"}}}}
           .dump(),
       refusal("a subagent", "feat")},
      {Json{{"tool_name", "EnterWorktree"}, {"agent_id", 7}, {"session_id", "sess-1"}, {"transcript_path", sub_transcript}}
           .dump(),
       refusal("a subagent", "the target worktree")},
      {Json{{"tool_name", "EnterWorktree"},
            {"agent_id", ""},
            {"session_id", "sess-1"},
            {"transcript_path", "/h/.claude/projects/p/sess-1.jsonl"},
            {"tool_input", {{"path", "/w/x"}}}}
           .dump(),
       "{}\n"},
      {Json{{"tool_name", "EnterWorktree"}, {"session_id", "other"}, {"transcript_path", sub_transcript}}.dump(), "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    testing::RunOptions o;
    o.input = c.input;
    auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "subagent-worktree-guard"}, o);
    // A refusal also exits with 0: the decision travels in the JSON, not in the status.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace jiv::subagent_worktree_guard
