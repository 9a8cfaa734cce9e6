#pragma once
// The `lead-rundown` verb: the rundown page's inputs gathered (the org JSON its
// caller prepared, the backlog rows, the registry's team splits, the org board,
// the ledger workers and the reload interval), the page rendered and published
// by rename.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace jiv::rundown {

/// `backlog.page_reload_s` looked up from `start` when it is an integer of 0
/// or more, else 60.
std::int64_t page_reload_secs(const std::filesystem::path& start);

/// `jiv-agents lead-rundown --org-json PATH|- --graph PATH --generated TS --out PATH`
/// (`--team-json` names the org JSON too): 0 with "rundown: {out}" printed, 1
/// when an input or the write fails, 2 on a usage error.
int run_lead_ledger(std::span<const std::string> words);

}  // namespace jiv::rundown
