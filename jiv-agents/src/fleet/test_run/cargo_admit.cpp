#include "fleet/test_run/cargo_admit.h"

#include <optional>
#include <string_view>

namespace jiv::test_run {

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::variant<CargoAdmitArgs, std::string> parse_cargo_admit_args(const std::vector<std::string>& args) {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> worktree;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 == args.size()) return flag + " needs a value";
    const std::string& value = args[i + 1];
    if (flag == "--cargo-pid") {
      pid = parse_pid(value);
      if (!pid) return "--cargo-pid: not a pid: " + value;
    } else if (flag == "--worktree") {
      worktree = value;
    } else {
      return "unrecognized argument: " + flag;
    }
  }
  if (!pid) return std::string("--cargo-pid is required");
  if (!worktree) return std::string("--worktree is required");
  return CargoAdmitArgs{*pid, *worktree};
}

}  // namespace jiv::test_run
