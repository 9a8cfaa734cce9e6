#pragma once
// The review findings a node still has open in the backlog store, and the block
// reason that asks the agent to close them before a promise counts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::loopcheck::review_findings {

/// One unresolved finding: its id and the first line of its body.
struct OpenFinding {
  std::string finding_id, summary;
};

/// The open findings, sorted by id; on a store error none, and the error text.
struct OpenFindings {
  std::vector<OpenFinding> findings;
  std::optional<std::string> error;
};

/// The first line of a finding body, without a carriage return before its end.
std::string summary_of(const std::string& body);

/// The node's (or every node's) open findings in the graph at `graph_path`,
/// sorted by id in byte order, equal ids in store order.
OpenFindings open_findings_from_store(const std::filesystem::path& graph_path, const std::optional<std::string>& node);

/// The block reason naming the first of `findings`, which must not be empty.
std::string build_findings_block_reason(const std::vector<OpenFinding>& findings);

}  // namespace jiv::loopcheck::review_findings
