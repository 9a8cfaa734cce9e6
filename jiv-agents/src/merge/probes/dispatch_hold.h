#pragma once
// Whether a dispatch hold blocks a pull request: held with a reason, clear, or
// unreadable. A hold that cannot be decided is never read as clear.

#include <filesystem>
#include <string>

#include "merge/authorized_merge/pr_facts.h"

namespace jiv::gate_probes {

/// One hold verdict.
struct HoldVerdict {
  enum class Kind { held, clear, unreadable };
  Kind kind = Kind::unreadable;
  std::string reason;  ///< held: why (possibly empty); unreadable: what failed
  bool operator==(const HoldVerdict&) const = default;
};

/// The dispatch-hold probe; not built yet, so always unreadable.
HoldVerdict dispatch_hold(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts);

}  // namespace jiv::gate_probes
