#pragma once
// Notice routing: the warnings the backlog sweeps leave in each workspace's
// result files reach the owners of the work. Each owner gets one notice with
// all of its warnings; the same set is not sent to the same owner again within
// a day; a result file whose owners were all served is renamed ".shown".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "teams/owner_ladder/owner_ladder.h"

namespace jiv::notice_route::pass {

/// One warning read from a result file.
struct Warning {
  std::string message;
  std::optional<std::string> node;
  const char* kind = "";  ///< promise_unmet, promise_unknown, sync_catchup, orphan_bound, orphan_held
  bool operator==(const Warning& o) const {
    return message == o.message && node == o.node && std::string_view(kind) == o.kind;
  }
};

/// "{kind}:{node}:{message}", the node empty when absent.
std::string fingerprint_of(const Warning& w);

/// A result file's reader: its warnings in file order; malformed text gives none.
class ResultReader {
 public:
  virtual ~ResultReader() = default;
  virtual std::vector<Warning> read(std::string_view text) const = 0;
};
/// `.reconcile-result.json`.
class ReconcileReader : public ResultReader {
 public:
  std::vector<Warning> read(std::string_view text) const override;
};
/// `.orphan-plans-result.json`.
class OrphanReader : public ResultReader {
 public:
  std::vector<Warning> read(std::string_view text) const override;
};

/// The (node, reason) pairs of a reconcile array member; elements without a text node skipped.
std::vector<std::pair<std::string, std::string>> read_reconcile(std::string_view text, std::string_view member);

/// The warnings routed to one owner key in one pass.
struct OwnerGroup {
  std::vector<Warning> warnings;
  owner_ladder::Owner owner;
};

/// The lowercase SHA-256 of the group's fingerprints, sorted and joined with "|".
std::string notice_digest(const std::vector<Warning>& warnings);
/// The subject of a group's operator question.
std::string question_subject(const std::vector<Warning>& warnings);
/// The text of `q-{digest8}.md`.
std::string question_page(const std::string& subject, const std::vector<Warning>& warnings);

/// What a pass did: the detail, the skip reason and the owners notified.
struct PassOutcome {
  std::string detail;
  std::optional<std::string> skip_reason;
  std::uint64_t notified = 0;
};

/// What a pass reaches outside the result files; `run_pass` gives the real ones.
struct PassWorld {
  /// The workspace roots in reading order.
  std::vector<std::filesystem::path> roots;
  /// The owner of one warning.
  std::function<owner_ladder::Owner(const Warning&)> resolve;
  /// Wakes a lead's session with the text; whether it got it.
  std::function<bool(const std::string& session, const std::string& text)> wake;
};

/// One pass over the unread result files of the workspaces of `workspace`.
Result<PassOutcome, std::string> run_pass(const std::filesystem::path& agents_home,
                                          const std::filesystem::path& workspace);
/// The same over a given world.
PassOutcome run_pass_in(const PassWorld& world);

}  // namespace jiv::notice_route::pass
