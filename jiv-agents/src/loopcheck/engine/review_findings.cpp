/*
 * Collects a node's unresolved review findings from the backlog store and words a block reason
 * around the lowest id among them.
 */
#include "loopcheck/engine/review_findings.h"

#include <algorithm>

#include "graph/api/typed_api.h"

namespace jiv::loopcheck::review_findings {

std::string summary_of(const std::string& body) {
  std::string line = body.substr(0, body.find('\n'));
  // A carriage return goes only when a newline followed it: "fix\r\nmore" gives "fix", while a
  // body of one line that ends in \r keeps it.
  if (line.size() != body.size() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

OpenFindings open_findings_from_store(const std::filesystem::path& graph_path, const std::optional<std::string>& node) {
  OpenFindings out;
  auto all = backlog::api::findings(graph_path, node, false);
  if (!all) {
    // The caller must look at `error` before it reads an empty list as nothing open.
    out.error = all.error().message();
    return out;
  }
  for (const auto& f : *all)
    if (!f.resolved_at) out.findings.push_back({f.finding_id, summary_of(f.body)});
  std::stable_sort(out.findings.begin(), out.findings.end(),
                   [](const OpenFinding& a, const OpenFinding& b) { return a.finding_id < b.finding_id; });
  return out;
}

std::string build_findings_block_reason(const std::vector<OpenFinding>& findings) {
  const auto& first = findings.front();
  // Three findings give " [+2 more]"; a single one adds nothing.
  std::string more = findings.size() > 1 ? " [+" + std::to_string(findings.size() - 1) + " more]" : "";
  return "open review finding " + first.finding_id + ": " + first.summary + " - address it, then `jiv backlog note --resolve " +
         first.finding_id + "`" + more;
}

}  // namespace jiv::loopcheck::review_findings
