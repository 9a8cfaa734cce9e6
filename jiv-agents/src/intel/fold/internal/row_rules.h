#pragma once
// The row rules the full read and the rollup entry's row share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intel/fold/fold.h"

namespace jiv::intel::fold_internal {

/// A row with what the call and the session file give, every turn label at 0.
SessionRow row_head(std::string_view harness, const transcript_source::SessionFile& file);

/// RFC 3339 of whole seconds; none outside the four-digit years.
std::optional<std::string> started_at(std::int64_t secs);

/// The binding, commits, kind, interruptions, substantive, idle and sampled
/// fields, from the counters, `duration_s` and `mtime` already set.
void finish_row(SessionRow& row, const FoldCtx& ctx, std::uint64_t aborted_turns);

}  // namespace jiv::intel::fold_internal
