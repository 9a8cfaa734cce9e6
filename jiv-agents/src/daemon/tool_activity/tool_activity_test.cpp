/*
 * Checks the transcript fold and the scan pass on real files in a test tree. The fold tests append
 * JSONL lines, absorb them and compare calls, errors and the offset; where a fold is absorbed
 * again, it is the carried offset that is tested. The last test fills a registry with rows of
 * differing harness and status, runs passes at made-up instants against one FoldTable and reads
 * the rows back.
 */
#include "daemon/tool_activity/tool_activity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "registry/state/update.h"

namespace jiv::tool_activity {
namespace tool_activity_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adds no newline of its own, which lets a test leave a line unfinished.
void append(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

const std::string kUse = R"({"message":{"content":[{"type":"tool_use","id":"t1"}]}})" "\n";
const std::string kUseAndError =
    R"({"message":{"content":[{"type":"tool_use"},{"type":"tool_result","is_error":true}]}})" "\n";
// The text "true" is not the boolean true, so this result adds no error.
const std::string kStringError = R"({"message":{"content":[{"type":"tool_result","is_error":"true"}]}})" "\n";

TEST(ToolFold, WholeLinesOnlyAndAShorterFileStartsAgain) {
  const fs::path t = testing::tree() / "t.jsonl";
  // These five lines give two calls and one error: kUse adds 1 and 0, kUseAndError 1 and 1. The
  // line that is not JSON, the string flag and the plain text content add nothing and do not stop
  // the fold.
  append(t, kUse + "not json at all\n" + kUseAndError + kStringError + R"({"message":{"content":"text"}})" "\n");
  append(t, R"({"message":{"content":[{"type":"tool_use"}]}})");  // no newline yet
  ToolFold f;
  f.absorb(t, "claude");
  EXPECT_EQ(f.calls, 2u);
  EXPECT_EQ(f.errors, 1u);
  const auto after_first = f.offset;
  EXPECT_LT(after_first, fs::file_size(t));
  append(t, "\n");
  f.absorb(t, "claude");
  EXPECT_EQ(f.calls, 3u) << "the last line is counted once its newline came";
  EXPECT_EQ(f.offset, fs::file_size(t));

  // Set by hand so that the check below can see it cleared: a file shorter than the offset resets
  // the whole fold before kUse is counted from byte 0.
  f.scanned_at = Instant{} + 5s;
  { std::ofstream(t, std::ios::trunc) << kUse; }
  f.absorb(t, "claude");
  EXPECT_EQ(f.calls, 1u);
  EXPECT_EQ(f.errors, 0u);
  EXPECT_EQ(f.offset, kUse.size());
  EXPECT_FALSE(f.scanned_at);
}

// Lines outside the plain shape (escapes, a repeated key, a number with an
// exponent) count as their whole documents read.
TEST(ToolFold, EscapedAndUnusualLinesCountAsTheirDocumentsRead) {
  const fs::path t = testing::tree() / "escaped.jsonl";
  // The later of two equal keys wins: is_error false then true is an error, and the second
  // message, with empty content, hides the tool use of the first. So the lines give 1 call and 1 +
  // 1 errors.
  append(t, R"({"message":{"content":[{"type":"tool_use"},{"type":"tool_result","is_error":true,"n":1e3}]}})" "\n"
            R"({"message":{"content":[{"type":"tool_result","is_error":false,"is_error":true}]}})" "\n"
            R"({"message":{"content":[{"type":"tool_use","x":"café"}]},"message":{"content":[]}})" "\n");
  ToolFold f;
  f.absorb(t, "claude");
  EXPECT_EQ(f.calls, 1u);
  EXPECT_EQ(f.errors, 2u);
  const fs::path c = testing::tree() / "escaped-rollout.jsonl";
  append(c, R"({"payload":{"type":"function_call"}})" "\n"
            R"({"payload":{"type":"function_call_output","output":"Usage: x"}})" "\n");
  ToolFold g;
  g.absorb(c, "codex");
  EXPECT_EQ(g.calls, 1u);
  EXPECT_EQ(g.errors, 1u);
}

TEST(ToolFold, CodexCallsAndOutputsThatReadAsRefusals) {
  const fs::path t = testing::tree() / "rollout.jsonl";
  // Inside the raw strings \n is JSON's escape, so the record stays on one line. The array's texts
  // are joined before matching, as "Trace" plus "back" is a refusal; "exit 1" is none, and a type
  // outside payload is no call.
  append(t, R"({"payload":{"type":"function_call"}})" "\n"
            R"({"payload":{"type":"local_shell_call"}})" "\n"
            R"({"payload":{"type":"custom_tool_call"}})" "\n"
            R"({"payload":{"type":"function_call_output","output":"Usage: x\nCommand timed out"}})" "\n"
            R"({"payload":{"type":"custom_tool_call_output","output":[{"text":"Trace"},{"text":"back"}]}})" "\n"
            R"({"payload":{"type":"function_call_output","output":"exit 1"}})" "\n"
            R"({"type":"function_call"})" "\n");
  ToolFold f;
  f.absorb(t, "codex");
  EXPECT_EQ(f.calls, 3u);
  EXPECT_EQ(f.errors, 2u) << "two buckets in one output add one";
}

// A line longer than one pass reads is passed over across passes instead of
// being read again, to the same nothing, on every pass.
TEST(ToolFold, ALineLongerThanAPassIsPassedOverAndTheRestIsCounted) {
  const fs::path t = testing::tree() / "long.jsonl";
  append(t, std::string(100, 'x') + "\n" + kUse);
  ToolFold f;
  // The first line takes 101 bytes with its newline, kUse 56. Bytes 0 to 59 hold no newline, so
  // the offset moves to 60 inside the line; the next read finds the newline at 100 and stops at
  // 101; the third has room for all of kUse.
  f.absorb(t, "claude", 60);
  EXPECT_EQ(f.calls, 0u);
  EXPECT_EQ(f.offset, 60u);
  EXPECT_TRUE(f.in_long_line);
  f.absorb(t, "claude", 60);
  EXPECT_EQ(f.offset, 101u);
  EXPECT_FALSE(f.in_long_line);
  f.absorb(t, "claude", 60);
  EXPECT_EQ(f.calls, 1u);
  EXPECT_EQ(f.offset, fs::file_size(t));
  EXPECT_FALSE(f.in_long_line);
  // A short budget that ends inside a line of ordinary length keeps that line whole.
  const fs::path u = testing::tree() / "short.jsonl";
  append(u, kUse + kUse);
  ToolFold g;
  // Here 66 bytes hold the first line and 10 bytes of the second, so the offset stops at 56.
  g.absorb(u, "claude", kUse.size() + 10);
  EXPECT_EQ(g.calls, 1u);
  EXPECT_EQ(g.offset, kUse.size());
  g.absorb(u, "claude", kUse.size() + 10);
  EXPECT_EQ(g.calls, 2u);
}

constexpr const char* kClaudeA = "0b5c2a44-1111-4222-8333-944445555666";
constexpr const char* kClaudeB = "0b5c2a44-2222-4222-8333-944445555666";
constexpr const char* kClaudeC = "0b5c2a44-3333-4222-8333-944445555666";
constexpr const char* kGemini = "0b5c2a44-4444-4222-8333-944445555666";
constexpr const char* kCodex = "019a0000-aaaa-7bbb-8ccc-ddddeeeeffff";

state::RegistryEntry session_row(std::string name, std::optional<std::string> harness, std::string sid,
                                 state::AgentStatus status = state::AgentStatus::Busy) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.cwd = "/w";
  r.harness = std::move(harness);
  r.harness_session_id = std::move(sid);
  r.status = status;
  return r;
}

// Reads the registry back by row name. An empty optional means no total was written, which differs
// from a total of 0.
std::map<std::string, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> totals() {
  std::map<std::string, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> out;
  auto reg = daemon::load_registry_asserted(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(reg);
  for (const auto& r : reg->agents) out[r.name] = {r.tool_calls, r.tool_errors};
  return out;
}

TEST(ScanPass, RowsByHarnessAndStatusWithFoldsKeptADay) {
  const fs::path projects = testing::tree() / "projects";
  const fs::path codex = testing::tree() / "codex";
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}, {"CODEX_HOME", codex.string()}});
  const fs::path a = projects / "-w" / (std::string(kClaudeA) + ".jsonl");
  const fs::path b = projects / "-w" / (std::string(kClaudeB) + ".jsonl");
  const fs::path c = codex / "sessions/2026/01/02" / ("rollout-2026-01-02T10-00-00-" + std::string(kCodex) + ".jsonl");
  append(a, kUse);
  append(b, kUse + kUseAndError);
  append(c, R"({"payload":{"type":"function_call"}})" "\n");
  // Both have a transcript on disk, so it is the row's status or harness, not a lack of a file,
  // that keeps its totals as they were.
  for (const char* sid : {kClaudeC, kGemini}) append(projects / "-w" / (std::string(sid) + ".jsonl"), kUse);
  auto exited = session_row("exited", "claude", kClaudeC, state::AgentStatus::Exited);
  exited.tool_calls = 7;
  exited.tool_errors = 3;
  auto legacy = session_row("legacy", std::nullopt, kCodex);
  // With no harness set, the provider alone must lead the pass to the Codex rollout.
  legacy.legacy_provider = "codex";
  auto w = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    reg.agents = {session_row("a", "claude", kClaudeA), exited,
                  session_row("failed", "claude", kClaudeB, state::AgentStatus::Failed), legacy,
                  session_row("gemini", "gemini", kGemini), session_row("lost", "claude", "0b5c2a44-9999-4222-8333-944445555666")};
  });
  ASSERT_TRUE(w) << w.error().message();

  FoldTable table;
  const Instant t0 = Instant{} + 1000h;
  scan_pass(paths::AgentsHome::from_env(), table, t0);
  auto got = totals();
  using P = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;
  EXPECT_EQ(got["a"], (P{1, 0}));
  EXPECT_EQ(got["exited"], (P{7, 3}));
  EXPECT_EQ(got["failed"], (P{2, 1}));
  EXPECT_EQ(got["legacy"], (P{1, 0}));
  EXPECT_EQ(got["gemini"], (P{std::nullopt, std::nullopt}));
  EXPECT_EQ(got["lost"], (P{std::nullopt, std::nullopt}));
  EXPECT_EQ(table.folds.size(), 3u);

  append(a, kUseAndError);
  scan_pass(paths::AgentsHome::from_env(), table, t0 + 5s);
  EXPECT_EQ(totals()["a"], (P{2, 1}));

  // A fold whose session is no longer found ages out a day after its last read.
  table.folds["gone"] = ToolFold{10, 1, 0, t0, false};
  // At 86,399 seconds the fold is kept and at 86,400 it goes, so an age equal to the limit is
  // already too old.
  scan_pass(paths::AgentsHome::from_env(), table, t0 + kRetention - 1s);
  EXPECT_TRUE(table.folds.count("gone"));
  scan_pass(paths::AgentsHome::from_env(), table, t0 + kRetention);
  EXPECT_FALSE(table.folds.count("gone"));
  EXPECT_TRUE(table.folds.count(kClaudeA));
  EXPECT_EQ(totals()["a"], (P{2, 1})) << "nothing counted twice";
}

}  // namespace tool_activity_testing
}  // namespace jiv::tool_activity
