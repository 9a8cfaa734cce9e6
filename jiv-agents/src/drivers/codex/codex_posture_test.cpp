#include "drivers/codex/codex_posture.h"

#include <gtest/gtest.h>

namespace jiv::codex_posture {
namespace {

using Tokens = std::vector<std::string>;

TEST(PaneTokens, Table) {
  struct Case {
    const char* harness;
    const char* mode;
    Tokens want;
  };
  const Case cases[] = {
      {"codex",
       "workspace-write:on-request",
       {"--sandbox", "workspace-write", "--ask-for-approval", "on-request", "-c",
        "sandbox_workspace_write.network_access=true"}},
      {"codex", "read-only:never", {"--sandbox", "read-only", "--ask-for-approval", "never"}},
      {"codex", "ro:maybe", {"--sandbox", "ro", "--ask-for-approval", "maybe"}},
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
    ASSERT_TRUE(got) << c.harness << " " << c.mode << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.harness << " " << c.mode;
  }
}

TEST(PaneTokens, Refusals) {
  const std::pair<const char*, const char*> refused[] = {
      {"codex", "workspace-write:"}, {"codex", ":never"}, {"codex", " yolo"}, {"agy", "yolo"},
      {"opencode", "yolo"},          {"pi", "x"},         {"zcode", "x"},     {"claude", ""},
  };
  for (auto [h, m] : refused) EXPECT_FALSE(permission_pane_tokens(h, m)) << h << " " << m;
  EXPECT_EQ(permission_pane_tokens("zcode", "x").error().text, "provider \"zcode\" has no permission-mode mapping");
}

TEST(Mappable, BySubstrate) {
  struct Case {
    const char* harness;
    const char* mode;
    const char* substrate;
    std::optional<bool> want;  // none: refused
  };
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
  EXPECT_FALSE(resolve_thread_posture(true, "yolo"));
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

}  // namespace
}  // namespace jiv::codex_posture
