#pragma once
// The undispatched report: ready leaf nodes that name a plan and that nobody
// holds (no claim, no dispatch hold, no open blocker, no pull request, no batch
// or container role, no completion), in ready-queue order.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog_ready {
class RowPass;
}

namespace jiv::backlog::undispatched {

/// The optional scopes of a classification; each compared byte for byte.
struct Scope {
  std::optional<std::string> project;
  std::optional<std::string> mission;
  std::optional<std::string> roadmap;
  std::optional<std::string> parent;  ///< only descendants of this node
};

/// The undispatched report of the node rows (store order) and claim entries
/// (`key`, optional `state`), or "claims unreadable: …" / "graph unreadable: …".
/// A pass over the same rows shares its by-id table, plan reads and hold verdicts.
Result<json_text::Json, std::string> classify_planned_unclaimed(const std::vector<json_text::Json>& rows,
                                                                const std::vector<json_text::Json>& claims,
                                                                const Scope& scope = {},
                                                                backlog_ready::RowPass* pass = nullptr);

/// The report's rows that `rows` lacks, put ahead of `rows`: (combined, missed).
std::pair<std::vector<json_text::Json>, std::vector<json_text::Json>> prepend_missed_rows(
    std::vector<json_text::Json> rows, const json_text::Json& report);
/// As above, with the report's rows given in their order.
std::pair<std::vector<json_text::Json>, std::vector<json_text::Json>> prepend_missed_rows(
    std::vector<json_text::Json> rows, const std::vector<const json_text::Json*>& offered);

/// `backlog undispatched`: the words after the verb; the exit code.
int run(const std::vector<std::string>& words);

}  // namespace jiv::backlog::undispatched
