#pragma once
// What the board shows beside the cards, read from a snapshot or a claim sweep:
// the live claims, each node's pull request and session, and the sessions of
// finished work. None fails: a text they cannot read gives nothing or an empty map.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/backlog_view/queue.h"

namespace jiv::backlog_view {

/// Node id to holder from a claim sweep's JSON: live "node:" claims, and live
/// "dispatch:" claims where no node claim names the node; nothing when unreadable.
std::optional<LiveClaims> live_claims_from_sweep(std::string_view sweep);

/// Node id to pull request number.
std::map<std::string, std::uint64_t> derive_pr_map(std::string_view snapshot);

/// Node id to the first 8 characters of its harness lock, else of its last execute or ship session.
std::map<std::string, std::string> derive_session_map(std::string_view snapshot);

/// (harness, session id) of every session recorded on a finished node.
std::set<std::pair<std::string, std::string>> done_session_ids_in(const std::vector<json_text::Json>& rows);

}  // namespace jiv::backlog_view
