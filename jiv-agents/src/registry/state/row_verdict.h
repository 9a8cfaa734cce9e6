#pragma once
// The system's own three-way verdict on whether a registry row's agent lives:
// dead with a reason, live with a basis word, or unknown with a reason.

#include <string>

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::row_verdict {

/// Which way the verdict went.
enum class Kind { Live, Dead, Unknown };

/// A verdict and its reason (dead, unknown) or basis word (live).
struct Verdict {
  Kind kind = Kind::Unknown;
  std::string text;
};

/// Dead for a terminal status ("registry status Exited") or a recorded pid that is
/// gone ("pid {} is gone (ESRCH)"); live while the inside-leg report is live
/// ("inside_leg") or the recorded pid exists ("pid"); otherwise unknown.
Verdict jiv_verdict(const state::RegistryEntry& row);

}  // namespace jiv::row_verdict
