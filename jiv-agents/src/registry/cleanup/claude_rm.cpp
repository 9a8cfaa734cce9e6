#include "registry/cleanup/claude_rm.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text/text.h"
#include "drivers/claude/claude_program.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::claude_rm {

namespace {

// The part of a failed child's output a detail carries.
constexpr size_t kDetailCap = 2000;

std::string output_detail(const bounded_cmd::Output& out) {
  std::string err(text::trim(out.err));
  std::string o(text::trim(out.out));
  std::string joined = err.empty() ? o : (o.empty() ? err : err + "; " + o);
  if (joined.size() > kDetailCap) joined.resize(kDetailCap);
  return joined;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool valid_harness_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (id.front() == '-' || id.front() == '_') return false;
  for (char c : id)
    if (!id_char(c)) return false;
  return true;
}

std::optional<std::string> run_claude_rm_in(const std::optional<std::filesystem::path>& config, const std::string& id) {
  if (!valid_harness_id(id)) return "claude rm refused: " + id + " is not a valid claude id";
  bounded_cmd::Command cmd(claude_program::program(), {"rm", id});
  if (config) cmd.env["CLAUDE_CONFIG_DIR"] = config->string();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kClaudeRmSecs);
  auto ran = bounded_cmd::output_until(std::move(cmd), deadline);
  if (!ran) {
    // The runner names a failed wait "wait for ..."; every other failure is the start.
    if (ran.error().text.rfind("wait for ", 0) == 0) return "claude rm wait failed: " + ran.error().message();
    return "claude rm failed to start: " + ran.error().message();
  }
  if (ran->success()) return std::nullopt;
  // The runner kills the child at the deadline; a kill then is the time-out.
  if (ran->signal() && std::chrono::steady_clock::now() >= deadline) return "claude rm timed out";
  int code = ran->exit_code().value_or(-1);
  return fmt::format("claude rm exited {}: {}", code, output_detail(*ran));
}

}  // namespace jiv::claude_rm
