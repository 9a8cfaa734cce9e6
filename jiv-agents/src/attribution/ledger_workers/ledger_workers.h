#pragma once
// The worker rows of the lead rundown: for each node on a team card, one HTML
// row per live worker session and a folded row of the node's former sessions.
// Every roster value is text to the page, never markup.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::ledger_workers {

using json_text::Json;

/// The roster as the page reads it.
struct Workers {
  /// Node id to its workers' roster rows, each list in byte order of `name`.
  std::map<std::string, std::vector<Json>> by_node;
  /// (harness, id) of every roster row that has not exited, leads included.
  std::set<std::pair<std::string, std::string>> live_ids;
};

/// The roster of `jiv agents list --json`, or a one-line message.
Result<Workers, std::string> read();
/// The same over the printed roster (a bare array, or an object with `agents`).
Result<Workers, std::string> from_roster(std::string_view printed);

/// "unmeasured" when the member is absent or null, a non-empty string as it
/// is, any other value as its compact JSON text.
std::string text(const Json& row, std::string_view key);
/// Whole seconds from `stamp` to `now` as "{n}s", "{n}m" or "{n}h";
/// "unmeasured" when either is not RFC 3339.
std::string age(std::string_view stamp, std::string_view now);
/// "{value} ({basis})" of the member and its "_basis" twin.
std::string based(const Json& row, std::string_view key);
/// An unsigned integer with "," between groups of three; else "unmeasured".
std::string tokens(const Json& value);

/// The HTML of one worker's row at the page's generation time.
std::string worker_row(const Json& row, std::string_view now);

/// The node's worker rows, then its former-sessions row; empty when it has neither.
/// `graph` is the node's graph record, or null when there is none.
std::string node_rows(const Json& node, const Json& graph, const Workers& workers, std::string_view now);

}  // namespace jiv::ledger_workers
