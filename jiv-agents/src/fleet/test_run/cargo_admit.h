#pragma once
// The run door and the build door every agent's cargo asks, through its wrapper,
// before it runs a program it built or compiles: slots held as machine-wide
// claims by the holder "cargo:{checkout}:{pid}", waiters queued by lane. The
// user's own cargo never waits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/test_run/cargo_wait.h"

namespace jiv::test_run {

struct CargoAdmitArgs {
  std::uint32_t cargo_pid = 0;
  std::string worktree;
};

/// `--cargo-pid <pid> --worktree <path>`, in flag and value pairs, a later flag
/// replacing an earlier one; the error text otherwise.
std::variant<CargoAdmitArgs, std::string> parse_cargo_admit_args(const std::vector<std::string>& args);

/// The three refusals of the doors, each one line.
std::string test_refusal();
std::string freeze_refusal();
std::string slots_refusal();

/// The compile slot keys, in the order they are tried.
const std::vector<std::string>& build_slot_keys();

/// "cargo:{checkout}:{pid}".
std::string cargo_holder(const std::filesystem::path& checkout, std::uint32_t pid);

/// The checkout and pid of a cargo holder text (the checkout may hold ":"); none
/// for any other holder.
std::optional<std::pair<std::string, std::uint32_t>> parse_cargo_holder(std::string_view holder);

/// True for an agent's cargo: JIV_AGENT_SELF set, or an unattended Claude session.
bool agent_cargo();

/// True for the install build (JIV_INSTALL_BUILD exactly "1"), admitted as the user's.
bool install_build();

/// The lane of a cargo building `checkout`: `priority` under the lead's grant for
/// it, `repair` or `prepush` by JIV_CARGO_CLASS, else `normal`; never `full`.
int cargo_lane(const std::filesystem::path& checkout);

/// True when `build.agent_freeze` is true for `checkout` and this is an agent's
/// cargo that is neither the install build nor on CI.
bool refuses_frozen_build(const std::filesystem::path& checkout);

/// True when one of `keys` is held by `holder`, or by a claim whose pid is the
/// cargo or one of its ancestors.
bool holds_run_slot(std::uint32_t cargo_pid, std::string_view holder, const std::vector<std::string>& keys);

/// True when a compile slot is held live by exactly `holder`.
bool holds_build_slot(std::string_view holder);

/// The holder of each of `keys` whose claim under `root` (the key's own claims
/// directory when none) is live or suspect, in key order; a held claim whose
/// record is missing gives an empty holder without pid or host.
std::vector<SlotHolder> holder_rows(const std::vector<std::string>& keys,
                                    const std::optional<std::filesystem::path>& root = std::nullopt);

/// The run door's slot admission; none to go on, else the exit code.
std::optional<int> admit_run_slot(std::uint32_t cargo_pid, const std::filesystem::path& checkout, bool requeued);

/// The run door after its arguments; the exit code.
int run_run_admit(const CargoAdmitArgs& args);

/// The build door after its arguments; the exit code.
int run_build_admit(const CargoAdmitArgs& args);

}  // namespace jiv::test_run
