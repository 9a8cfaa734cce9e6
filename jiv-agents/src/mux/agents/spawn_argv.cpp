/*
 * Builds the argument lists for starting an agent through the program's own `agents spawn`
 * subcommand, and refuses extra flags that would collide with the composer's fields. The plan form
 * extends the dispatch form, while the launch form takes its arguments from `spawn_arguments`. The
 * builders check nothing themselves, so the flag checks are a separate call.
 */
#include "mux/agents/spawn_argv.h"

#include <array>

#include "mux/records/checks.h"


namespace jiv::mux_agents::dispatch_launch {

namespace {

// The flags a composer sets from its own chips: a second copy among the extra
// flags would fight the chip's value.
constexpr std::array<std::string_view, 17> kChipFlags = {
    "-m",         "-P",        "--cwd",    "--tab",    "--node",      "--model",       "--route",
    "--split",    "--harness", "--no-wait", "--provider", "--effort", "--portal",      "--substrate",
    "--mux-session", "--prompt-file", "--permission-mode"};

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes E2 82 AC
  // count as one character.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::vector<std::string> launch_spawn_argv(const std::string& program, const proto::AgentLaunchRequest& r,
                                           std::string_view mux_session) {
  std::vector<std::string> a = {program, "agents", "spawn"};
  const auto args = proto::spawn_arguments(r, mux_session);
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

std::vector<std::string> dispatch_spawn_argv(const std::string& program, const std::string& node,
                                             const std::optional<std::string>& account) {
  std::vector<std::string> a = {program, "agents", "spawn", "--node", node, "--no-wait"};
  // An account that is set but empty still adds `--account` and an empty argument; only an absent
  // one leaves both out.
  if (account) a.insert(a.end(), {"--account", *account});
  return a;
}

std::vector<std::string> plan_spawn_argv(const std::string& program, const std::string& node,
                                         const std::optional<std::string>& account) {
  std::vector<std::string> a = dispatch_spawn_argv(program, node, account);
  // The command and the node form one argument, such as "/jiv:blueprint n1".
  a.insert(a.end(), {"--agent", "jiv:architect", "/jiv:blueprint " + node});
  return a;
}

Result<void, std::string> validate_extra_flag(std::string_view flag) {
  // Program arguments end at their first NUL, so a flag holding one would be cut there.
  if (flag.find('\0') != std::string_view::npos || scalar_count(flag) > kMaxExtraFlagChars)
    return Err(std::string("an extra launch flag is invalid or too long"));
  // A word without a leading "-" may be the value of the flag before it.
  if (flag.empty() || flag.front() != '-') return {};
  // Without a "=" the whole flag is the name; "--model=x" gives "--model".
  const std::string_view name = flag.substr(0, flag.find('='));
  // Names must match exactly, so "--modelx" passes.
  for (std::string_view chip : kChipFlags)
    if (name == chip) return Err(std::string(name) + " is controlled by a composer chip");
  // A short model or provider flag with its value glued on.
  if (flag.size() >= 2 && (flag.starts_with("-m") || flag.starts_with("-P")))
    return Err(std::string(name) + " is controlled by a composer chip");
  return {};
}

Result<void, std::string> validate_extra_flags(const std::vector<std::string>& flags) {
  if (flags.size() > kMaxExtraFlags) return Err(std::string("extra launch flags exceed 64 argv values"));
  for (const std::string& f : flags) JIV_TRY(validate_extra_flag(f));
  return {};
}

}  // namespace jiv::mux_agents::dispatch_launch
