#pragma once
// One transcript of one harness session folded into its intel session row.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "evidence/provenance/bus_index.h"
#include "evidence/sources/sources.h"
#include "feed/operator_witness/operator_witness.h"
#include "intel/fold/rollup.h"
#include "intel/records/records.h"

namespace jiv::intel {

/// What the ledger (or a worktree) binds a session to.
struct SessionBinding {
  std::vector<std::string> sessions;  ///< the ids bound together with this one
  std::optional<std::string> node;
  std::optional<std::uint64_t> pr_number;
};

/// What every session fold of one run reads besides its transcript.
struct FoldCtx {
  provenance::BusIndex bus;
  std::vector<json_text::Json> loop_checks;  ///< `loop_check` journal events
  operator_witness::SubmitIndex witness;
  std::map<std::string, SessionBinding> bindings;
  std::uint64_t days = 0;  ///< the window; 0: no lower bound
  std::uint64_t now = 0;   ///< Unix seconds, taken once per run
  /// The rollup cache while a run holds its lock; none: every transcript read in full.
  std::optional<intel_rollup::RollupStore> rollups;

  /// How often the checked-out head changed across the events of `sessions`
  /// (heads before "|" of their fingerprints, repeats in a row counted once).
  static std::uint64_t commits_for(const std::vector<json_text::Json>& loop_checks,
                                   const std::vector<std::string>& sessions);
};

/// The session row of one transcript: a Claude or Codex one through the
/// rollup cache when the context holds one, any other read in full. Never fails: what cannot be
/// read only leaves the row emptier. Uses up the witness's submits it binds.
SessionRow fold_session(std::string_view harness, const transcript_source::SessionFile& file,
                        const transcript_source::TranscriptSource& source, FoldCtx& ctx);

/// The mail-bus rows addressed to `session`, in `ts` order, judged against the
/// transcript `text` and the rest of the bus.
std::vector<RelayFacet> relay_facets(const provenance::BusIndex& bus, std::string_view session, std::string_view text);

/// Milliseconds of a turn time: truncated, saturating at the 64-bit range, 0 for not-a-number.
std::int64_t turn_ms(double secs);

}  // namespace jiv::intel
