#include "mux/admission/side_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "mux/admission/spawn_async.h"

extern char** environ;

namespace jiv::process_admission {

namespace {

// The inherited environment with each pair set over it: a name given again
// replaces the inherited value instead of standing beside it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> words;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view word(*e);
    const auto eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) words.emplace_back(word);
  }
  for (const auto& [n, v] : env) words.push_back(n + "=" + v);
  return words;
}

}  // namespace

bool SideExited::success() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int SideExited::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

SideOutcome run_side_command(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             std::chrono::milliseconds limit) {
  AsyncCommand cmd = async_command(program);
  cmd.command.args = args;
  cmd.command.null_streams = true;  // input from the null device; both outputs are piped over it
  if (!env.empty()) cmd.command.environment = environment_with(env);
  cmd.kill_on_drop = true;
  cmd.keep_bytes = kSideKeepBytes;
  const auto ms = static_cast<std::uint64_t>(limit.count() > 0 ? limit.count() : 0);
  auto got = with_timeout(async_output(std::move(cmd)), ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u);
  if (!got) {
    // The wait gives up with ETIMEDOUT only at the limit; the dropped run kills its child.
    if (got.error().os_error == ETIMEDOUT && got.error().message() == "timed out") return SideTimedOut{};
    return SideSpawnFailed{got.error().message()};
  }
  return SideExited{got->status, std::move(got->out), std::move(got->err)};
}

}  // namespace jiv::process_admission
