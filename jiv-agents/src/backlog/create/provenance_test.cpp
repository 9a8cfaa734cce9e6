#include "backlog/create/provenance.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::create_cli {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// No identity of the test runner's own: every variable a harness session or the
// identity service reads starts unset.
Env quiet(Env set) {
  Env e;
  for (const char* v :
       {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",
        "CLAUDE_SESSION_ID", "JIV_NODE", "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE",
        "CODEX_HOME", "JIV_AGENT_HARNESS", "JIV_AGENT_SESSION"})
    e[v] = std::nullopt;
  for (auto& [k, v] : set) e[k] = v;
  return e;
}

TEST(Provenance, HarnessVariablesManifestAndNode) {
  const fs::path cwd = testing::tree() / "work";
  const std::string sid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  testing::write_file(cwd / ".jiv" / "target-state.md", "# Target\nclaude_transcript_id: other\nclaude_session_id: \"" +
                                                            sid + "\"\ngraph_node_id: NULL\nplan_path: /plans/p.md\n");
  const std::set<std::string> graph = {"ab-1", "ab-2"};
  struct Case {
    Env env;
    std::optional<std::string> explicit_node;
    std::optional<std::set<std::string>> ids;
    FilingProvenance want;
  };
  const std::string where = cwd.string();
  for (const Case& c : std::vector<Case>{
           // Two variables naming one Claude session agree; the manifest for it gives the plan,
           // its null node leaves the node to JIV_NODE.
           {{{"CLAUDE_CODE_SESSION_ID", " " + sid + " "}, {"CLAUDE_SESSION_ID", sid}, {"JIV_NODE", " ab-1 "}},
            std::nullopt,
            graph,
            {sid, "claude", where, "ab-1", "/plans/p.md", std::nullopt}},
           // Two sessions, or two harnesses: no session, no manifest; only JIV_NODE names the node.
           {{{"CLAUDE_CODE_SESSION_ID", sid}, {"CLAUDE_SESSION_ID", "other"}, {"JIV_NODE", "ab-2"}},
            std::nullopt,
            graph,
            {std::nullopt, std::nullopt, std::nullopt, "ab-2", std::nullopt, std::nullopt}},
           {{{"CODEX_THREAD_ID", sid}, {"CLAUDE_CODE_SESSION_ID", sid}},
            std::nullopt,
            graph,
            {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
           // A node the graph does not hold is dropped; with an empty graph every derived node is.
           {{{"JIV_NODE", "ab-9"}},
            std::nullopt,
            graph,
            {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ab-9"}},
           {{{"JIV_NODE", "ab-1"}},
            std::nullopt,
            std::set<std::string>{},
            {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ab-1"}},
           // No id set: no check. An explicit node wins and nothing is dropped.
           {{{"JIV_NODE", "ab-9"}},
            std::nullopt,
            std::nullopt,
            {std::nullopt, std::nullopt, std::nullopt, "ab-9", std::nullopt, std::nullopt}},
           {{{"JIV_NODE", "ab-9"}},
            "ab-2",
            graph,
            {std::nullopt, std::nullopt, std::nullopt, "ab-2", std::nullopt, std::nullopt}},
           // A Codex session never reads the Claude manifest.
           {{{"CODEX_THREAD_ID", sid}},
            std::nullopt,
            graph,
            {sid, "codex", where, std::nullopt, std::nullopt, std::nullopt}},
           {{{"GEMINI_SESSION_ID", "  "}, {"OPENCODE_SESSION_ID", "o-1"}},
            std::nullopt,
            graph,
            {"o-1", "opencode", where, std::nullopt, std::nullopt, std::nullopt}},
       }) {
    testing::EnvScope env(quiet(c.env));
    EXPECT_EQ(session_provenance(cwd, c.explicit_node, c.ids), c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(Provenance, AManifestForAnotherSessionIsIgnored) {
  const fs::path cwd = testing::tree() / "work";
  // The session field names another session; the transcript field, which matches, is not consulted.
  testing::write_file(cwd / ".jiv" / "target-state.md",
                      "claude_session_id: other\nclaude_transcript_id: s-1\ngraph_node_id: ab-1\n");
  testing::EnvScope env(quiet({{"CLAUDE_CODE_SESSION_ID", "s-1"}}));
  auto p = session_provenance(cwd, std::nullopt, std::set<std::string>{"ab-1"});
  EXPECT_EQ(p.session_id, "s-1");
  EXPECT_EQ(p.source_node_id, std::nullopt);
  // With only the transcript field, it is the manifest's session.
  testing::write_file(cwd / ".jiv" / "target-state.md", "claude_transcript_id: s-1\ngraph_node_id: 'ab-1'\n");
  EXPECT_EQ(session_provenance(cwd, std::nullopt, std::set<std::string>{"ab-1"}).source_node_id, "ab-1");
}

}  // namespace
}  // namespace jiv::backlog::create_cli
