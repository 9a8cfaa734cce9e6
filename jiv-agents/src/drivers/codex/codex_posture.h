#pragma once
// A spawn's permission axis in each harness's own terms: the pane tokens of a
// mode, whether a mode can be expressed on a substrate, and the sandbox and
// approval pair a Codex thread runs under.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::codex_posture {

/// Why a permission mode does not map; the text is shown as it stands.
struct Refusal {
  std::string text;
  std::string message() const { return text; }
};

/// A Codex sandbox, in the order of its words.
enum class CodexSandboxMode { ReadOnly, WorkspaceWrite, DangerFullAccess };
/// A Codex approval policy, in the order of its words.
enum class CodexApprovalPolicy { Untrusted, OnFailure, OnRequest, Never };

/// "read-only", "workspace-write" or "danger-full-access".
std::string_view sandbox_text(CodexSandboxMode m);
/// "untrusted", "on-failure", "on-request" or "never".
std::string_view approval_text(CodexApprovalPolicy p);

/// The posture a Codex thread runs under.
struct CodexPosture {
  std::string mode;  ///< the trimmed mode it came from; empty for yolo or a recorded sandbox
  CodexSandboxMode sandbox = CodexSandboxMode::WorkspaceWrite;
  CodexApprovalPolicy approval = CodexApprovalPolicy::Never;

  /// The posture a registry row recorded: its requested mode when that resolves,
  /// else its sandbox word (workspace-write for anything else) with approval never.
  static CodexPosture from_record(const std::optional<std::string>& requested_permission_mode,
                                  const std::optional<std::string>& sandbox_posture);
  bool full_access() const { return sandbox == CodexSandboxMode::DangerFullAccess; }
};

/// Whether a row's recorded posture is full access (its requested permission mode
/// and sandbox posture, as `from_record` reads them).
bool entry_posture_is_full_access(const std::optional<std::string>& requested_permission_mode,
                                  const std::optional<std::string>& sandbox_posture);

/// The `permission-tokens` door: one JSON request (provider, mode, optional
/// substrate) from --payload-file= or standard input, one JSON answer; the exit code.
int run_permission_tokens(std::span<const std::string> args);

/// The harness's command-line tokens for a mode used exactly as given, or the refusal.
Result<std::vector<std::string>, Refusal> permission_pane_tokens(std::string_view harness, std::string_view mode);

/// The Codex thread posture for the yolo switch (none when absent) and a mode.
Result<CodexPosture, Refusal> resolve_thread_posture(std::optional<bool> yolo, std::optional<std::string_view> mode);

/// Whether the mode can be expressed for the harness on "pane", "thread"/"bg" or "headless".
Result<bool, Refusal> permission_mappable(std::string_view harness, std::string_view mode, std::string_view substrate);

}  // namespace jiv::codex_posture
