#pragma once
// The authorized merge of one pull request: its gates decide, then it merges,
// arms GitHub's auto-merge or only reports the merge authorized. The decision
// is not built into this jiv-agents yet, so every request answers unknown and
// fails closed: nothing is merged or armed before merge authority exists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::authorized_merge {

/// The one result of an observed decision.
struct Outcome {
  enum class Kind { merged, armed, authorized, held, refused, head_changed, unknown, failed };
  Kind kind = Kind::unknown;
  std::string detail;                      ///< held, refused, unknown, failed
  std::string head;                        ///< merged, armed, authorized
  std::string expected_head, actual_head;  ///< head_changed

  static Outcome unknown(std::string detail) { return {Kind::unknown, std::move(detail), {}, {}, {}}; }
  /// The outcome word: "merged", "armed", "authorized", "held", "refused",
  /// "head_changed", "unknown" or "failed".
  std::string_view word() const;
  /// The head for merged, armed and authorized; the head move for head_changed;
  /// else the detail.
  std::string text() const;
};

/// What the decision is asked to do once every gate passes.
enum class Effect { merge, arm, preview };

/// One decision's request. Unset facts are read by the decision itself.
struct Request {
  std::filesystem::path cwd;
  bool approved = false;
  std::optional<std::string> auto_merge_source;
};

/// The outside reads and acts of a decision as production runs them.
struct RealProbes {};

/// Decides `request` and acts with `effect` when its gates allow; every refusal
/// or unreadable fact comes back as an outcome.
Outcome run_observed(const RealProbes& probes, Effect effect, const Request& request);

}  // namespace jiv::authorized_merge
