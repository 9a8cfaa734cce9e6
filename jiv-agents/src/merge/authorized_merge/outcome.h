#pragma once
// The records every merge decision is told in: the one `Outcome` of a decision
// and the `Blocker`s a preview collects, with the small rules several steps of
// the decision share (the first error line, the stale-base remedy, the
// rerun-recovered hold, the backlog rows a walk reads).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::authorized_merge {

/// The one result of an observed decision.
struct Outcome {
  enum class Kind { merged, armed, authorized, held, refused, head_changed, unknown, failed };
  Kind kind = Kind::unknown;
  std::string detail;                          ///< held, refused, unknown, failed
  std::string head;                            ///< merged, armed, authorized
  std::string expected_head, actual_head;      ///< head_changed
  std::optional<std::string> note;             ///< merged
  std::optional<std::string> cleanup_failure;  ///< merged
  std::optional<std::string> merge_grant;      ///< merged, armed

  static Outcome of(Kind kind, std::string detail);
  static Outcome unknown(std::string detail) { return of(Kind::unknown, std::move(detail)); }
  /// A merged, armed or authorized outcome of `head`.
  static Outcome landed(Kind kind, std::string head);
  static Outcome moved(std::string expected_head, std::string actual_head);
  /// The outcome word: "merged", "armed", "authorized", "held", "refused",
  /// "head_changed", "unknown" or "failed".
  std::string_view word() const;
  /// The head for merged, armed and authorized; the head move for head_changed;
  /// else the detail.
  std::string text() const;
  /// {"outcome", "detail", then the variant's own fields}; absent ones left out.
  json_text::Json to_json() const;
};

/// One reason a merge may not go ahead, with how a caller must treat it.
struct Blocker {
  enum class Class { held, refused, unknown };
  std::string code;    ///< snake-case word, such as "merge_slot_held"
  std::string detail;  ///< the human text
  Class cls = Class::unknown;

  static Blocker held(std::string code, std::string detail) { return {std::move(code), std::move(detail), Class::held}; }
  static Blocker refused(std::string code, std::string detail) {
    return {std::move(code), std::move(detail), Class::refused};
  }
  static Blocker unknown(std::string code, std::string detail) {
    return {std::move(code), std::move(detail), Class::unknown};
  }
  bool operator==(const Blocker&) const = default;
  /// {"code", "class", "detail"}.
  json_text::Json to_json() const;
};

/// "held", "refused" or "unknown".
std::string_view class_word(Blocker::Class cls);

/// The blockers as a JSON array, in order.
json_text::Json blockers_json(const std::vector<Blocker>& blockers);

/// The three-way answer of a gate probe: a block with its text, a pass, or an
/// unknown with what could not be read (never a pass).
struct GateVerdict {
  enum class Kind { block, pass, unknown };
  Kind kind = Kind::unknown;
  std::string detail;  ///< block and unknown
  static GateVerdict block(std::string detail) { return {Kind::block, std::move(detail)}; }
  static GateVerdict pass() { return {Kind::pass, {}}; }
  static GateVerdict unknown(std::string detail) { return {Kind::unknown, std::move(detail)}; }
  bool operator==(const GateVerdict&) const = default;
};

/// The checks reading of one PR, as the status read reports it.
struct ChecksRead {
  /// Unresolved optional review findings: none absent, a value its reading.
  struct Unresolved {
    bool readable = true;
    std::int64_t count = 0;
    bool operator==(const Unresolved&) const = default;
  };
  std::optional<Unresolved> optional_reviews_unresolved;
  std::optional<bool> rerun_recovered;
  std::optional<std::vector<std::string>> recovered_failures;
  std::string verdict = "unknown";
  std::optional<std::string> missing_checks;
};

/// The first telling line of a tool's error output, cut to 200 characters:
/// the first non-blank line that is not a "jiv config:" warning, else the first
/// non-blank line, else "no error output".
std::string first_line(std::string_view text);

/// The remedy for a PR whose CI did not test the current base.
std::string stale_remedy(std::uint64_t pr, std::string_view base);

/// The backlog's node rows; none when the backlog cannot be read.
std::optional<std::vector<json_text::Json>> walk_entries();

/// A hold while the checks are green only after a rerun of a failed attempt,
/// unless the request accepts the flake.
std::optional<Blocker> flake_blocker(bool accept_flake, const ChecksRead& checks);

}  // namespace jiv::authorized_merge
