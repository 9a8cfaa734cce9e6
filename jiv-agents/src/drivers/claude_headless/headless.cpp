#include "drivers/claude_headless/headless.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/claude_program.h"
#include "drivers/claude/launch_text.h"
#include "drivers/claude/model_env_scrub.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "spawn/gate/axes.h"

namespace jiv::claude_ask {

namespace {

constexpr std::size_t kPlatformInlineLimit = 204800;
constexpr auto kLingerAfterExit = std::chrono::milliseconds(500);

std::string os_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string effective_prompt(const HeadlessTurn& turn) { return turn.prompt.empty() ? "hello" : turn.prompt; }

}  // namespace

std::size_t headless_inline_prompt_limit() { return std::min(kPlatformInlineLimit, kMaxExecArgBytes); }

std::vector<std::string> headless_argv(const HeadlessTurn& turn) {
  std::vector<std::string> argv = {claude_program::program(), "-p"};
  const auto& mode = turn.permission_mode;
  // Skipping permissions is the operator's explicit choice, never a default.
  if (mode && *mode == "yolo") {
    argv.emplace_back("--dangerously-skip-permissions");
  } else if (mode && !mode->empty()) {
    argv.emplace_back("--permission-mode");
    argv.push_back(*mode);
  }
  if (turn.model && !turn.model->empty()) {
    argv.emplace_back("--model");
    argv.push_back(*turn.model);
  }
  if (turn.effort && !turn.effort->empty()) {
    argv.emplace_back("--effort");
    argv.push_back(*turn.effort);
  }
  turn.flags.push_onto(argv);
  std::string prompt = effective_prompt(turn);
  if (prompt.size() <= headless_inline_prompt_limit()) {
    argv.emplace_back("--");
    argv.push_back(std::move(prompt));
  }
  return argv;
}

HeadlessOutcome dispatch_claude_headless(const HeadlessTurn& turn) {
  if (auto refusal = validate_spawn_inputs(turn.name, turn.from_name)) return {"", *refusal + "\n", 2};
  const std::string prompt = effective_prompt(turn);
  const bool via_stdin = prompt.size() > headless_inline_prompt_limit();

  std::vector<std::string> argv = spawn_gate::qos_wrap(turn.cwd, headless_argv(turn));
  bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = turn.cwd;
  model_env_scrub::scrub_onto(cmd, {});
  claims::stamp_command_env(cmd, turn.name, "claude", std::nullopt);
  cmd.env["JIV_AGENT_FROM"] = turn.from_name;
  // Once claude has exited, a process it left holding the pipes gets a short grace,
  // then goes with the group: the turn never waits on it until the deadline.
  cmd.linger_after_exit = kLingerAfterExit;

  const std::uint64_t secs = turn.timeout_secs.value_or(kDefaultHeadlessTimeoutSecs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  // The runner starts the child as its own process group, drains both pipes on this
  // thread and kills the whole group at the deadline, so nothing the turn started
  // outlives it and no reader waits on a pipe a grandchild still holds.
  auto run = via_stdin ? bounded_cmd::output_with_timeout_stdin(std::move(cmd), secs, prompt)
                       : bounded_cmd::output_until(std::move(cmd), deadline);
  if (!run) {
    const auto& e = run.error();
    if (e.text.rfind("wait for", 0) == 0)
      return {"", fmt::format("claude -p wait failed: {}\n", e.os_error ? os_text(e.os_error) : e.text), 1};
    if (e.os_error == ENOENT) return {"", fmt::format("claude CLI not found: {}\n", os_text(ENOENT)), 127};
    return {"", (e.os_error ? os_text(e.os_error) : e.text) + "\n", 127};
  }
  if (run->signal() == SIGKILL && std::chrono::steady_clock::now() >= deadline)
    return {"", fmt::format("claude -p timed out after {:.1f}s\n", static_cast<double>(secs)), 124};
  HeadlessOutcome out{text::utf8_lossy(run->out), text::utf8_lossy(run->err), 1};
  if (auto code = run->exit_code()) out.code = *code;
  return out;
}

}  // namespace jiv::claude_ask
