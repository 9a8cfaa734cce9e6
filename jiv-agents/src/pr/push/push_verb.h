#pragma once
// The guarded push: an agent's branch reaches origin only after the
// protected-branch, clean-tree, integration, citation, test-delta,
// remote-only-work and in-flight checks, with a lease on the remote head.

#include <iosfwd>
#include <span>
#include <string>
#include <variant>

#include "pr/push/gh_checks.h"
#include "pr/push/push_ctx.h"

namespace jiv::pr_push {

/// Pushed: the short sha and the CI label ("settled", "red-cancel", "bypassed").
struct Pushed {
  std::string short_sha;
  std::string ci;
};
struct InFlight {
  Flight flight;
};
struct ChecksUnreadable {
  std::string error;
};
struct Failed {
  std::string text;
};
using PushOutcome = std::variant<Pushed, InFlight, ChecksUnreadable, Failed>;

/// Pushes the checkout's branch to origin behind the CI gate; `head` is the
/// remote head the in-flight check reads (empty when there is none). Cancel
/// failures are reported on `err`.
PushOutcome guarded_push(const PushCtx& ctx, const std::string& head, std::ostream& err);

/// The `pr-push` verb: the words after it; the exit code.
int run_push(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_push(std::span<const std::string> args);

}  // namespace jiv::pr_push
