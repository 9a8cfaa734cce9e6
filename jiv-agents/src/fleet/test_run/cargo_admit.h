#pragma once
// The arguments the cargo wrappers give the run and build doors.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace jiv::test_run {

struct CargoAdmitArgs {
  std::uint32_t cargo_pid = 0;
  std::string worktree;
};

/// `--cargo-pid <pid> --worktree <path>`, in flag and value pairs, a later flag
/// replacing an earlier one; the error text otherwise.
std::variant<CargoAdmitArgs, std::string> parse_cargo_admit_args(const std::vector<std::string>& args);

}  // namespace jiv::test_run
