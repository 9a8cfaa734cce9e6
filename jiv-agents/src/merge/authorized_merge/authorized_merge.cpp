#include "merge/authorized_merge/authorized_merge.h"

namespace jiv::authorized_merge {

std::string_view Outcome::word() const {
  switch (kind) {
    case Kind::merged:
      return "merged";
    case Kind::armed:
      return "armed";
    case Kind::authorized:
      return "authorized";
    case Kind::held:
      return "held";
    case Kind::refused:
      return "refused";
    case Kind::head_changed:
      return "head_changed";
    case Kind::unknown:
      return "unknown";
    case Kind::failed:
      return "failed";
  }
  return "unknown";
}

std::string Outcome::text() const {
  switch (kind) {
    case Kind::merged:
    case Kind::armed:
    case Kind::authorized:
      return head;
    case Kind::head_changed:
      return "the PR head moved from " + expected_head + " to " + actual_head + " between validation and the effect";
    default:
      return detail;
  }
}

Outcome run_observed(const RealProbes&, Effect, const Request&) {
  // Without the gates nothing can be shown safe to merge: fail closed.
  return Outcome::unknown("merge authority is not built into this jiv-agents yet; nothing was merged or armed");
}

}  // namespace jiv::authorized_merge
