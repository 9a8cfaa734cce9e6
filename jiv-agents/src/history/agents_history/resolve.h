#pragma once
// From the operator's target to the sessions whose cards are printed: a PR
// reference, else a node some record knows, else a session handle or name,
// searched in the loaded records only; and the per-session lookups the card reads.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "history/agents_history/sources.h"

namespace jiv::agents_history::resolve {

struct Resolved {
  std::vector<std::string> sessions;  ///< newest first, each once (ASCII case aside)
  std::vector<Json> ledger_rows;      ///< matched entries that name no session
  bool repo_slug_unresolved = false;  ///< a PR reference matched without a repository slug
};

/// The sessions found so far, keyed by the lowercased id: the id as first recorded and its latest time.
using SessionMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

Resolved resolve(std::string_view target, const Sources& sources);

void record_session(SessionMap& map, std::string_view id, const std::optional<std::string>& time);
void add_graph_sessions(SessionMap& map, const Json& graph_row);
void add_entry_sessions(SessionMap& map, const Json& entry);
/// The session ids a ledger entry names, without "unresolved:" markers or repeats.
std::vector<std::string> session_ids(const Json& entry);

/// The session's reap receipts, newest first; none while a live row speaks for it.
std::vector<const Receipt*> receipts_for(const Sources& sources, std::string_view session);
/// The first graph row listing the session, with that session row.
std::optional<std::pair<const Json*, const Json*>> node_for_session(std::string_view session, const Sources& sources);
/// The elements of the row's `sessions` array.
std::vector<const Json*> graph_session_rows(const Json& graph_row);
/// Every session row naming the session, in graph order, then array order.
std::vector<const Json*> graph_session_rows_for(const Sources& sources, std::string_view session);
/// The ledger entries naming the session, in ledger order.
std::vector<const Json*> ledger_for_session(const Sources& sources, std::string_view session);

}  // namespace jiv::agents_history::resolve
