/*
 * Builds the argument lists for first and follow-up headless Codex runs. Both builders join small
 * flag groups, leave out options that are absent or empty, and end with "--" and the prompt. The
 * hook-trust group depends on a Codex version, taken from an environment pin or else from the
 * installed program through a process-wide cache guarded by a mutex.
 */
#include "drivers/codex_exec/codex_argv.h"

#include <mutex>

#include "base/text/text.h"
#include "drivers/claude/launch_text.h"
#include "drivers/codex/codex_readiness.h"
#include "harness/provider/codex_roots.h"
#include "os/env/env.h"

namespace jiv::codex_ask {

namespace {

// The first Codex release that asks for hook trust in headless runs.
constexpr const char* kHookTrustMin = "0.148.0";

// The installed Codex version, read once per process (the slot is made on first use, not before main).
std::mutex g_version_mu;
std::optional<std::string>& version_slot() {
  static std::optional<std::string> kVersion;
  return kVersion;
}

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// A failed read is not stored, so the next call runs the program again. Once a version is stored
// it is returned without running anything until the cache is reset.
std::optional<std::string> installed_version_cached() {
  auto& cached = version_slot();
  {
    std::lock_guard<std::mutex> lock(g_version_mu);
    if (cached) return cached;
  }
  // Read outside the lock: two first callers may both run the program; the first value stored wins.
  auto v = codex_daemon_readiness::cli_version_of(codex_daemon_readiness::codex_program());
  std::lock_guard<std::mutex> lock(g_version_mu);
  if (!cached && v) cached = v;
  return cached ? cached : v;
}

}  // namespace

std::vector<std::string> sandbox_flag(bool yolo) {
  if (yolo) return {"--dangerously-bypass-approvals-and-sandbox"};
  return {"--sandbox", "workspace-write", "-c", "sandbox_workspace_write.network_access=true"};
}

std::vector<std::string> sandbox_flag_resume(bool yolo) {
  if (yolo) return {"--dangerously-bypass-approvals-and-sandbox"};
  return {};
}

std::vector<std::string> approval_flag(bool yolo) {
  if (yolo) return {};
  return {"--ask-for-approval", "never"};
}

std::optional<std::string> version_from_text(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size()) {
    auto in_run = [&](std::size_t k) { return (value[k] >= '0' && value[k] <= '9') || value[k] == '.'; };
    if (!in_run(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < value.size() && in_run(j)) ++j;
    std::vector<std::string> pieces;
    std::size_t a = i;
    // The step at k == j closes the last piece, which has no dot after it.
    for (std::size_t k = i; k <= j; ++k) {
      if (k == j || value[k] == '.') {
        pieces.push_back(value.substr(a, k - a));
        a = k + 1;
      }
    }
    if (pieces.size() >= 3 && !pieces[0].empty() && !pieces[1].empty() && !pieces[2].empty())
      return pieces[0] + "." + pieces[1] + "." + pieces[2];
    i = j;
  }
  return std::nullopt;
}

std::vector<std::string> hook_trust_tokens(const std::optional<std::string>& version) {
  if (!version) return {};
  auto order = codex_daemon_readiness::compare_versions(*version, kHookTrustMin);
  // No order means the versions could not be compared; like an unknown version, that leaves the
  // flag out.
  if (order && *order != codex_daemon_readiness::Order::Less) return {"--dangerously-bypass-hook-trust"};
  return {};
}

std::vector<std::string> hook_trust_flag() {
  // A pinned version speaks alone; the installed program is not consulted then.
  if (auto pinned = env::var("JIV_CODEX_VERSION"); pinned && text::valid_utf8(*pinned))
    return hook_trust_tokens(version_from_text(*pinned));
  return hook_trust_tokens(installed_version_cached());
}

void reset_version_cache() {
  std::lock_guard<std::mutex> lock(g_version_mu);
  version_slot().reset();
}

std::vector<std::string> build_argv_create(const std::filesystem::path& work_dir, const std::string& prompt, bool yolo,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort,
                                           const std::optional<std::string>& add_dir,
                                           const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {"codex"};
  append(argv, approval_flag(yolo));
  append(argv, {"exec", "--json", "-C", text::utf8_lossy(work_dir.native()), "--skip-git-repo-check"});
  if (given(add_dir)) append(argv, {"--add-dir", *add_dir});
  // These directories are granted with or without yolo; the writable roots below are added for
  // sandboxed runs alone.
  for (const auto& d : claude_ask::state_dirs_from_env()) {
    if (!d.empty()) append(argv, {"--add-dir", d});
  }
  if (!yolo) {
    append(argv, provider::codex_git_writable_args(work_dir));
    append(argv, provider::codex_plan_writable_args(work_dir));
    append(argv, provider::codex_cache_writable_args());
  }
  if (given(model)) append(argv, {"--model", *model});
  if (given(effort)) append(argv, {"-c", "model_reasoning_effort=" + *effort});
  append(argv, sandbox_flag(yolo));
  append(argv, hook_trust_flag());
  append(argv, extra_args);
  // The "--" ends option parsing, so a prompt such as "-p" is taken as text. Extra arguments must
  // stay ahead of it to be read as options.
  append(argv, {"--", prompt});
  return argv;
}

std::vector<std::string> build_argv_resume(const std::filesystem::path& work_dir, const std::string& session_id,
                                           const std::string& prompt, bool yolo,
                                           const std::optional<std::string>& effort) {
  std::vector<std::string> argv = {"codex"};
  if (given(effort)) append(argv, {"-c", "model_reasoning_effort=" + *effort});
  append(argv, {"exec", "resume", session_id, "--json", "--skip-git-repo-check"});
  append(argv, sandbox_flag_resume(yolo));
  append(argv, hook_trust_flag());
  // The resume line carries its sandbox as configuration arguments, because sandbox_flag_resume
  // gives nothing when yolo is off.
  if (!yolo) append(argv, provider::codex_sandbox_config_args_resume(work_dir));
  append(argv, {"--", prompt});
  return argv;
}

}  // namespace jiv::codex_ask
