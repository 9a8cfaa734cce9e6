#include "fleet/test_run/cargo_admit.h"

#include <optional>
#include <string_view>

#include "base/text/text.h"

namespace jiv::test_run {

std::variant<CargoAdmitArgs, std::string> parse_cargo_admit_args(const std::vector<std::string>& args) {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> worktree;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 == args.size()) return flag + " needs a value";
    const std::string& value = args[i + 1];
    if (flag == "--cargo-pid") {
      pid = text::parse_decimal<std::uint32_t>(value);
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
