/*
 * Pins the permission mappings with tables of inputs and exact results, refusal wording included.
 * The first tests call the library directly, covering pane tokens, mappability by substrate,
 * thread postures and recorded postures. The last one runs the built jiv-agents program and
 * compares its output and exit codes, so it also covers payload reading and JSON printing. Several
 * thread cases depend on the packaged capability contract and can change with it.
 */
#include "drivers/codex/codex_posture.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::codex_posture {
namespace {

using Tokens = std::vector<std::string>;

TEST(PaneTokens, Table) {
  struct Case {
    const char* harness;
    const char* mode;
    Tokens want;
  };
  // Token order counts, since whole vectors are compared. The agy "default" row expects success
  // with an empty list, and the claude row keeps the spaces around "plan" to show that pane modes
  // are passed on untrimmed.
  const Case cases[] = {
      {"codex",
       "workspace-write:on-request",
       {"--sandbox", "workspace-write", "--ask-for-approval", "on-request", "-c",
        "sandbox_workspace_write.network_access=true"}},
      {"codex", "read-only:never", {"--sandbox", "read-only", "--ask-for-approval", "never"}},
      {"codex", "bypassPermissions", {"--dangerously-bypass-approvals-and-sandbox"}},
      {"codex", "full-auto", {"--full-auto"}},
      {"agy", "default", {}},
      {"agy", "accept-edits+sandbox", {"--mode", "accept-edits", "--sandbox"}},
      {"claude", " plan ", {"--permission-mode", " plan "}},
      {"gemini", "yolo", {"--yolo"}},
      {"gemini", "auto_edit", {"--approval-mode", "auto_edit"}},
      {"opencode", "auto", {"--auto"}},
      {"cursor-agent", "yolo", {"--force"}},
  };
  for (const auto& c : cases) {
    auto got = permission_pane_tokens(c.harness, c.mode);
    // The assertion guards the dereference below. It leaves the test at the first failing row, so
    // later rows are then not run.
    ASSERT_TRUE(got) << c.harness << " " << c.mode << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.harness << " " << c.mode;
  }
}

TEST(PaneTokens, Refusals) {
  // Near misses as well as unknown words: each codex pair lacks one half, " yolo" fails because of
  // its leading space, and agy has no "yolo" even though codex, gemini and cursor-agent do.
  const std::pair<const char*, const char*> refused[] = {
      {"codex", "workspace-write:"}, {"codex", ":never"}, {"codex", " yolo"}, {"agy", "yolo"},
      {"opencode", "yolo"},          {"pi", "x"},         {"zcode", "x"},     {"claude", ""},
  };
  for (auto [h, m] : refused) EXPECT_FALSE(permission_pane_tokens(h, m)) << h << " " << m;
  EXPECT_EQ(permission_pane_tokens("zcode", "x").error().text, "provider \"zcode\" has no permission-mode mapping");
  // The two parts of a pair go into argv, so each must be one of codex's own words.
  struct Pair {
    const char* mode;
    std::string text;
  } pairs[] = {
      {"ro:maybe",
       "codex --permission-mode \"ro:maybe\" names sandbox \"ro\"; use read-only, workspace-write, or "
       "danger-full-access"},
      {"read-only:never --dangerously-bypass-approvals-and-sandbox",
       "codex --permission-mode \"read-only:never --dangerously-bypass-approvals-and-sandbox\" names approval "
       "\"never --dangerously-bypass-approvals-and-sandbox\"; use untrusted, on-failure, on-request, or never"},
      {"workspace-write:on-request:x",
       "codex --permission-mode \"workspace-write:on-request:x\" names approval \"on-request:x\"; use untrusted, "
       "on-failure, on-request, or never"},
  };
  // The texts show where the split falls and which half is checked first: "ro:maybe" is wrong in
  // both halves but is reported for its sandbox. In the second row everything after the colon, the
  // extra flag included, counts as one unknown approval word.
  for (const auto& p : pairs) {
    auto got = permission_pane_tokens("codex", p.mode);
    ASSERT_FALSE(got) << p.mode;
    EXPECT_EQ(got.error().text, p.text);
  }
}

TEST(Mappable, BySubstrate) {
  struct Case {
    const char* harness;
    const char* mode;
    const char* substrate;
    std::optional<bool> want;  // none: refused
  };
  // The same mode can differ by substrate: codex "bypassPermissions" maps on a pane and is refused
  // on a thread. The true thread and bg rows need the packaged codex row to carry permission_mode;
  // opencode "auto" is false on a thread although its pane mapping exists.
  const Case cases[] = {
      {"codex", "danger-full-access:never", "thread", true},
      {"codex", "danger-full-access:never", "bg", true},
      {"codex", "bypassPermissions", "thread", std::nullopt},
      {"codex", "yolo", "headless", false},
      {"opencode", "auto", "thread", false},
      {"claude", "plan", "headless", true},
      {"grok", "plan", "headless", true},
      {"gemini", "yolo", "headless", false},
      {"codex", "bypassPermissions", "pane", true},
      {"agy", "nonsense", "pane", std::nullopt},
      {"claude", "plan", "THREAD", std::nullopt},
      {"claude", "   ", "pane", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = permission_mappable(c.harness, c.mode, c.substrate);
    // This tests whether an outcome is expected at all, not its value: a wanted false must arrive
    // as a successful Result holding false, and a refusal would fail the row.
    if (c.want) {
      ASSERT_TRUE(got) << c.harness << " " << c.mode << " " << c.substrate << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.harness << " " << c.mode << " " << c.substrate;
    } else {
      EXPECT_FALSE(got) << c.harness << " " << c.mode << " " << c.substrate;
    }
  }
  EXPECT_EQ(permission_mappable("claude", "plan", "THREAD").error().text,
            "unknown substrate \"THREAD\"; use pane, thread (bg), or headless");
}

TEST(ThreadPosture, Table) {
  auto p = resolve_thread_posture(true, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sandbox, CodexSandboxMode::DangerFullAccess);
  EXPECT_EQ(p->approval, CodexApprovalPolicy::Never);
  // The switch and the mode agree here, yet giving both is still refused.
  EXPECT_FALSE(resolve_thread_posture(true, "yolo"));
  // An explicit false leaves the mode in charge, and the stored mode is the trimmed one.
  p = resolve_thread_posture(false, "  full-auto ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, "full-auto");
  EXPECT_EQ(p->sandbox, CodexSandboxMode::WorkspaceWrite);
  EXPECT_EQ(p->approval, CodexApprovalPolicy::OnFailure);
  EXPECT_EQ(resolve_thread_posture(std::nullopt, "rw:never").error().text,
            "codex permission_mode \"rw:never\" names sandbox \"rw\", which the thread lane cannot resolve; use "
            "read-only, workspace-write, or danger-full-access");
  EXPECT_EQ(resolve_thread_posture(std::nullopt, "read-only:maybe").error().text,
            "codex permission_mode \"read-only:maybe\" names approval \"maybe\", which the thread lane cannot "
            "resolve; use untrusted, on-failure, on-request, or never");
}

TEST(RecordedPosture, ModeFirstThenSandboxWord) {
  using S = CodexSandboxMode;
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> sandbox;
    S want;
    bool full;
  };
  // The first two rows carry the same sandbox word: "made-up" does not resolve, so the word wins,
  // while "read-only:never" resolves and overrides it. A blank mode counts as absent, and an
  // unknown word such as "bogus" falls back to workspace-write.
  const Case cases[] = {
      {"made-up", "danger-full-access", S::DangerFullAccess, true},
      {"read-only:never", "danger-full-access", S::ReadOnly, false},
      {"  yolo ", std::nullopt, S::DangerFullAccess, true},
      {"   ", "read-only", S::ReadOnly, false},
      {std::nullopt, "bogus", S::WorkspaceWrite, false},
      {std::nullopt, std::nullopt, S::WorkspaceWrite, false},
  };
  for (const auto& c : cases) {
    auto p = CodexPosture::from_record(c.mode, c.sandbox);
    EXPECT_EQ(p.sandbox, c.want) << c.mode.value_or("-");
    EXPECT_EQ(entry_posture_is_full_access(c.mode, c.sandbox), c.full) << c.mode.value_or("-");
  }
  // The mode text survives only when it resolved; after the fallback to the sandbox word it is
  // empty, so the unusable "made-up" is not passed along.
  EXPECT_EQ(CodexPosture::from_record(std::string("full-auto"), std::nullopt).mode, "full-auto");
  EXPECT_EQ(CodexPosture::from_record(std::string("made-up"), std::string("read-only")).mode, "");
}

// The door as a program: its exact answer lines and exit codes.
TEST(PermissionTokensVerb, AnswersAndRefusals) {
  struct Case {
    std::string payload;
    std::string out;
    int code;
  };
  // Lines are compared byte for byte, so key order and the final newline matter: "tokens" or
  // "mappable" must print before "refusal". The refused rows expect code 0; only the payload that
  // is not JSON expects 2, with nothing on standard output.
  const Case cases[] = {
      {R"({"provider": "codex", "mode": "full-auto"})", "{\"tokens\":[\"--full-auto\"],\"refusal\":null}\n", 0},
      {R"({"provider": "pi", "mode": ""})", "{\"tokens\":[],\"refusal\":\"--permission-mode requires a value\"}\n", 0},
      {R"({"provider": "codex", "mode": "yolo", "substrate": "headless"})", "{\"mappable\":false,\"refusal\":null}\n",
       0},
      {R"({"provider": "codex", "mode": "danger-full-access:never", "substrate": "bg"})",
       "{\"mappable\":true,\"refusal\":null}\n", 0},
      {R"({"provider": "codex", "mode": "x", "substrate": "Pane"})",
       "{\"mappable\":false,\"refusal\":\"unknown substrate \\\"Pane\\\"; use pane, thread (bg), or headless\"}\n", 0},
      {"not json", "", 2},
  };
  for (const auto& c : cases) {
    jiv::testing::RunOptions opts;
    // The payload goes in through standard input, the source used when no --payload-file= argument
    // is given.
    opts.input = c.payload;
    auto r = jiv::testing::run({jiv::testing::bin("jiv-agents").string(), "permission-tokens"}, opts);
    EXPECT_EQ(r.out, c.out) << c.payload;
    EXPECT_EQ(r.exit_code, c.code) << c.payload;
  }
  // The file route fails with the same code as bad JSON. Just the start of the message is matched,
  // leaving the reason after it free to vary.
  auto missing = jiv::testing::run(
      {jiv::testing::bin("jiv-agents").string(), "permission-tokens", "--payload-file=/no/such/file"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("permission-tokens: cannot read payload: "), std::string::npos);
}

}  // namespace
}  // namespace jiv::codex_posture
