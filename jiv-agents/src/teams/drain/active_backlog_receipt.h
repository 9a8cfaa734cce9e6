#pragma once
// The drain targets the active-backlog configuration resolves to for a
// directory, and the `active-backlog-receipt` verb that prints them.

#include <filesystem>
#include <span>
#include <string>

#include "graph/nodes/active_backlog.h"

namespace jiv::active_backlog_receipt {

/// The report for `dir`: the facts of its configuration, the territories of the
/// live teams in `registry` and the nodes the state root's open questions hold
/// (the state root being two levels above `registry`; none without one). Never
/// fails: a failure comes back in `error`.
active_backlog::DrainResolve resolve_targets_report(const std::filesystem::path& dir,
                                                    const std::filesystem::path& registry);

/// {targets, missions, skip_reason} as one compact JSON line (no line feed).
std::string receipt_line(const active_backlog::DrainResolve& report);

/// The `active-backlog-receipt` verb: the receipt of the current directory on
/// standard output, exit 0; "active-backlog: {error}" on standard error, exit 1.
/// Arguments are ignored.
int run_active_backlog_receipt(std::span<const std::string> args);

}  // namespace jiv::active_backlog_receipt
