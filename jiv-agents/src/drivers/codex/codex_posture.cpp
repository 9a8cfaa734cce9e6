/*
 * Turns a permission mode into what each harness understands: command-line tokens for a pane, or a
 * sandbox and approval pair for a Codex thread. Both routes read Codex words through the same two
 * parsers, but the pane route takes the mode verbatim while the thread route trims it first. The
 * mappability check runs the matching route and keeps only its verdict, consulting the packaged
 * capability contract for threads and for one headless harness. The JSON door at the end picks
 * between tokens and verdict by whether the request names a substrate.
 */
#include "drivers/codex/codex_posture.h"

#include <algorithm>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "cli/door/door.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::codex_posture {

namespace hc = harness_capabilities;

namespace {

using Tokens = std::vector<std::string>;

auto refuse(std::string text) { return Err(Refusal{std::move(text)}); }

std::string codex_pane_refusal(std::string_view mode) {
  return "codex --permission-mode " + text::debug_quoted(mode) +
         " unmappable; use a shortcut (full-auto, yolo) or the <sandbox>:<approval> form (e.g. "
         "workspace-write:on-request); words from other harnesses do not map here, and codex reads "
         "agents.*.harness.codex.permission_mode";
}

// Matching is exact and case-sensitive. The pane and thread routes share this list, so a word
// added here is accepted by both, and sandbox_text must then spell it the same way.
std::optional<CodexSandboxMode> sandbox_word(std::string_view w) {
  if (w == "read-only") return CodexSandboxMode::ReadOnly;
  if (w == "workspace-write") return CodexSandboxMode::WorkspaceWrite;
  if (w == "danger-full-access") return CodexSandboxMode::DangerFullAccess;
  return std::nullopt;
}

std::optional<CodexApprovalPolicy> approval_word(std::string_view w) {
  if (w == "untrusted") return CodexApprovalPolicy::Untrusted;
  if (w == "on-failure") return CodexApprovalPolicy::OnFailure;
  if (w == "on-request") return CodexApprovalPolicy::OnRequest;
  if (w == "never") return CodexApprovalPolicy::Never;
  return std::nullopt;
}

// The split is at the first colon: "read-only:never" has it at index 9, giving "read-only" and
// "never". A later colon stays in the approval part, so "workspace-write:on-request:x" is refused
// for approval "on-request:x".
Result<Tokens, Refusal> codex_pane_tokens(std::string_view mode) {
  if (mode == "yolo" || mode == "bypassPermissions") return Tokens{"--dangerously-bypass-approvals-and-sandbox"};
  if (mode == "full-auto") return Tokens{"--full-auto"};
  auto colon = mode.find(':');
  // The last two tests reject an empty half, as in ":never" and "workspace-write:", before either
  // word is looked up.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == mode.size())
    return refuse(codex_pane_refusal(mode));
  std::string sandbox(mode.substr(0, colon));
  std::string approval(mode.substr(colon + 1));
  // Both parts become arguments of the codex command line: only the words codex knows
  // may go there, so a mode from a config file cannot smuggle in another flag.
  if (!sandbox_word(sandbox))
    return refuse("codex --permission-mode " + text::debug_quoted(mode) + " names sandbox " +
                  text::debug_quoted(sandbox) + "; use read-only, workspace-write, or danger-full-access");
  if (!approval_word(approval))
    return refuse("codex --permission-mode " + text::debug_quoted(mode) + " names approval " +
                  text::debug_quoted(approval) + "; use untrusted, on-failure, on-request, or never");
  Tokens out = {"--sandbox", sandbox, "--ask-for-approval", approval};
  // A workspace-write sandbox cuts the network unless asked, and agents fetch dependencies.
  if (sandbox == "workspace-write") out.insert(out.end(), {"-c", "sandbox_workspace_write.network_access=true"});
  return out;
}

Result<Tokens, Refusal> agy_pane_tokens(std::string_view mode) {
  std::string m(mode);
  if (m == "skip") return Tokens{"--dangerously-skip-permissions"};
  if (m == "plan" || m == "accept-edits") return Tokens{"--mode", m};
  if (m == "sandbox") return Tokens{"--sandbox"};
  // Cutting the 8 characters of "+sandbox" leaves the bare mode: "plan+sandbox" has 12, so the
  // first 4, "plan", go after --mode.
  if (m == "plan+sandbox" || m == "accept-edits+sandbox")
    return Tokens{"--mode", m.substr(0, m.size() - std::string_view("+sandbox").size()), "--sandbox"};
  // Success with no tokens: the caller has to test the Result, not the emptiness of the list, to
  // tell this from a refusal.
  if (m == "default") return Tokens{};
  return refuse("agy --permission-mode " + text::debug_quoted(mode) +
                " unmappable; use skip, accept-edits, plan, sandbox, accept-edits+sandbox, plan+sandbox, or default");
}

// Drops the tokens and keeps the outcome. The value is true on success, so a plain false in
// permission_mappable comes from its own branches.
Result<bool, Refusal> verdict_of(const Result<Tokens, Refusal>& tokens) {
  if (!tokens) return Err(tokens.error());
  return true;
}

// Null stands both for a contract that could not be read and for a harness without a row. The
// pointer is borrowed from the cached contract, so the caller must not free it.
const hc::HarnessCapabilities* packaged_row(std::string_view harness) {
  auto contract = hc::packaged_cache().get();
  if (!contract) return nullptr;
  const auto& rows = contract->get().harness;
  auto it = rows.find(std::string(harness));
  return it == rows.end() ? nullptr : &it->second;
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

// The mode is not trimmed here: " yolo" is refused for codex, while " plan " reaches claude with
// its spaces. The empty check comes first, so an unknown harness with an empty mode gets that
// message.
Result<Tokens, Refusal> permission_pane_tokens(std::string_view harness, std::string_view mode) {
  if (mode.empty()) return refuse("--permission-mode requires a value");
  std::string m(mode);
  // No word list is checked for these two; the mode travels as one token of its own, whatever it
  // contains.
  if (harness == "claude" || harness == "grok") return Tokens{"--permission-mode", m};
  if (harness == "gemini") return m == "yolo" ? Tokens{"--yolo"} : Tokens{"--approval-mode", m};
  if (harness == "codex") return codex_pane_tokens(mode);
  if (harness == "agy") return agy_pane_tokens(mode);
  if (harness == "opencode") {
    if (m == "auto") return Tokens{"--auto"};
    return refuse("opencode --permission-mode " + text::debug_quoted(mode) +
                  " unmappable; only 'auto' maps (--auto). Per-tool permissions are config-only (permission table).");
  }
  if (harness == "cursor-agent") {
    if (m == "force" || m == "yolo") return Tokens{"--force"};
    return refuse("cursor-agent --permission-mode " + text::debug_quoted(mode) +
                  " unmappable; only 'force' maps to --force; --auto-review and --sandbox are separate settings");
  }
  if (harness == "pi")
    return refuse("pi --permission-mode " + text::debug_quoted(mode) +
                  " unmappable, and this is an absence in pi rather than a gap in jiv: pi ships NO permission popups "
                  "(its own docs say so) and `pi --help` carries no bypass flag, so there is nothing to answer and "
                  "nothing to skip. `--approve` trusts project-local FILES, a different axis, and stays an operator "
                  "choice.");
  return refuse("provider " + text::debug_quoted(harness) + " has no permission-mode mapping");
}

// The last enumerator breaks out to the final return, so every path yields a word, even for a
// value outside the enum. Without a default label, compilers can still warn when a new enumerator
// is left out.
std::string_view sandbox_text(CodexSandboxMode m) {
  switch (m) {
    case CodexSandboxMode::ReadOnly:
      return "read-only";
    case CodexSandboxMode::WorkspaceWrite:
      return "workspace-write";
    case CodexSandboxMode::DangerFullAccess:
      break;
  }
  return "danger-full-access";
}

std::string_view approval_text(CodexApprovalPolicy p) {
  switch (p) {
    case CodexApprovalPolicy::Untrusted:
      return "untrusted";
    case CodexApprovalPolicy::OnFailure:
      return "on-failure";
    case CodexApprovalPolicy::OnRequest:
      return "on-request";
    case CodexApprovalPolicy::Never:
      break;
  }
  return "never";
}

// Trimming makes a blank mode equal to an absent one. Then the yolo switch alone picks the
// sandbox, and approval is never in both cases.
Result<CodexPosture, Refusal> resolve_thread_posture(std::optional<bool> yolo, std::optional<std::string_view> mode) {
  std::string m = mode ? std::string(text::trim(*mode)) : std::string();
  const bool is_yolo = yolo.value_or(false);
  if (m.empty())
    return CodexPosture{"", is_yolo ? CodexSandboxMode::DangerFullAccess : CodexSandboxMode::WorkspaceWrite,
                        CodexApprovalPolicy::Never};
  const std::string q = text::debug_quoted(m);
  // Any non-blank mode conflicts with yolo=true, even the mode "yolo" that asks for the same
  // thing. An absent or false switch does not conflict.
  if (is_yolo)
    return refuse("spawn carries both yolo=true and permission_mode " + q +
                  "; pass one (they are mutually exclusive, as on `jiv agents spawn`)");
  // Just two shortcuts exist on this route. "bypassPermissions", which the pane route accepts, has
  // no colon and ends in the refusal below.
  if (m == "yolo") return CodexPosture{m, CodexSandboxMode::DangerFullAccess, CodexApprovalPolicy::Never};
  if (m == "full-auto") return CodexPosture{m, CodexSandboxMode::WorkspaceWrite, CodexApprovalPolicy::OnFailure};
  auto colon = m.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == m.size())
    return refuse("codex permission_mode " + q +
                  " unmappable on the thread lane; use a shortcut (full-auto, yolo) or the <sandbox>:<approval> form "
                  "(e.g. workspace-write:on-request); words from other harnesses do not map here, and codex reads "
                  "agents.*.harness.codex.permission_mode");
  // Only the outer spaces were trimmed, so "read-only: never" leaves " never" as the approval and
  // is refused.
  std::string sandbox = m.substr(0, colon), approval = m.substr(colon + 1);
  auto s = sandbox_word(sandbox);
  if (!s)
    return refuse("codex permission_mode " + q + " names sandbox " + text::debug_quoted(sandbox) +
                  ", which the thread lane cannot resolve; use read-only, workspace-write, or danger-full-access");
  auto a = approval_word(approval);
  if (!a)
    return refuse("codex permission_mode " + q + " names approval " + text::debug_quoted(approval) +
                  ", which the thread lane cannot resolve; use untrusted, on-failure, on-request, or never");
  return CodexPosture{m, *s, *a};
}

// Three outcomes: true when the mode maps, false when the combination offers no way to carry it,
// and a refusal when the mode or substrate itself is rejected. Trimming serves the blank check
// only; the later calls get the mode as given.
Result<bool, Refusal> permission_mappable(std::string_view harness, std::string_view mode, std::string_view substrate) {
  if (text::trim(mode).empty()) return refuse("--permission-mode requires a value");
  if (substrate == "pane") return verdict_of(permission_pane_tokens(harness, mode));
  if (substrate == "thread" || substrate == "bg") {
    const auto* row = packaged_row(harness);
    // This gate comes before the mode is examined, so a harness whose row does not carry
    // permission_mode answers false even for a nonsense mode. An unreadable contract also ends
    // here as false.
    if (!row || !row->thread || !contains(row->thread->carries, "permission_mode")) return false;
    // Codex threads take a posture, not flags, so they need the thread resolver:
    // "bypassPermissions" would pass the pane mapping yet is refused here.
    if (harness == "codex") {
      auto posture = resolve_thread_posture(std::nullopt, mode);
      if (!posture) return Err(posture.error());
      return true;
    }
    return verdict_of(permission_pane_tokens(harness, mode));
  }
  // Headless rules differ by harness: grok reuses its pane mapping, claude takes any non-blank
  // mode, and jivane needs an exact, untrimmed match in its row's list. The rest get false,
  // without a refusal text.
  if (substrate == "headless") {
    if (harness == "grok") return verdict_of(permission_pane_tokens(harness, mode));
    if (harness == "claude") return true;
    if (harness == "jivane") {
      const auto* row = packaged_row(harness);
      return row && row->permission_modes && contains(*row->permission_modes, mode);
    }
    return false;
  }
  return refuse("unknown substrate " + text::debug_quoted(substrate) + "; use pane, thread (bg), or headless");
}

}  // namespace jiv::codex_posture

namespace jiv::codex_posture {

CodexPosture CodexPosture::from_record(const std::optional<std::string>& requested_permission_mode,
                                       const std::optional<std::string>& sandbox_posture) {
  // A mode that no longer resolves does not fail the read: its refusal is dropped and the sandbox
  // word decides.
  if (requested_permission_mode && !text::trim(*requested_permission_mode).empty())
    if (auto p = resolve_thread_posture(std::nullopt, *requested_permission_mode)) return *p;
  CodexSandboxMode sandbox = CodexSandboxMode::WorkspaceWrite;
  // An absent optional never equals one that holds a value, so a missing word needs no test of its
  // own and keeps workspace-write.
  if (sandbox_posture == std::optional<std::string>("read-only")) sandbox = CodexSandboxMode::ReadOnly;
  if (sandbox_posture == std::optional<std::string>("danger-full-access")) sandbox = CodexSandboxMode::DangerFullAccess;
  return CodexPosture{"", sandbox, CodexApprovalPolicy::Never};
}

// A resolvable mode outranks the sandbox word: "read-only:never" recorded with
// "danger-full-access" gives false.
bool entry_posture_is_full_access(const std::optional<std::string>& requested_permission_mode,
                                  const std::optional<std::string>& sandbox_posture) {
  return CodexPosture::from_record(requested_permission_mode, sandbox_posture).full_access();
}

// A payload that cannot be read gives exit code 2 and no answer. A refused mode is still an answer
// with exit code 0, so callers must look at "refusal" and not at the code.
int run_permission_tokens(std::span<const std::string> args) {
  auto payload = door::read_json_payload("permission-tokens", args);
  if (!payload) return 2;
  // A payload that is not an object, a missing key and a value that is not a string all read as
  // absent, so the JSON accessors are reached only for a string.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!payload->is_object()) return std::nullopt;
    auto it = payload->find(key);
    if (it == payload->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Absent fields become empty strings and are left to the mapping functions, which turn an empty
  // mode into an ordinary refusal.
  const std::string provider = text_of("provider").value_or(""), mode = text_of("mode").value_or("");
  json_text::Json answer = json_text::Json::object();
  // The presence of a substrate string selects the answer's shape: "mappable" with it, "tokens"
  // without. A substrate of another JSON type counts as absent and gets the tokens shape.
  if (auto substrate = text_of("substrate")) {
    auto verdict = permission_mappable(provider, mode, *substrate);
    // Both a refusal and a plain false print false here; a null "refusal" marks the plain one.
    answer["mappable"] = verdict ? *verdict : false;
    answer["refusal"] = verdict ? json_text::Json(nullptr) : json_text::Json(verdict.error().text);
  } else {
    auto tokens = permission_pane_tokens(provider, mode);
    answer["tokens"] = tokens ? json_text::Json(*tokens) : json_text::Json::array();
    answer["refusal"] = tokens ? json_text::Json(nullptr) : json_text::Json(tokens.error().text);
  }
  door::print_answer(answer);
  return 0;
}

}  // namespace jiv::codex_posture
