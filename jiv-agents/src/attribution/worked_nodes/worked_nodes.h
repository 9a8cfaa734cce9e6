#pragma once
// Who works on what, for a gate that must not let work through unseen: every
// store it cannot read is a refusal (exit 3), never an empty answer.
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace jiv::worked_nodes {

/// One agent row of the request.
struct GateRow {
  std::string name;
  std::string label;    ///< reported for the row; the name when not given
  std::string session;  ///< empty when not given
  std::optional<std::string> node;
};

/// The session records of one open node that bear on crediting.
struct NodeSeats {
  std::string node;
  std::vector<std::string> live;    ///< sessions with an open record, in record order
  std::set<std::string> closed_only;  ///< sessions whose records on the node all ended
};

/// `worked-nodes [--rows-file <path>]`: the request from the file or standard input.
int run_worked_nodes(const std::vector<std::string>& args);
/// The same with the answer and refusals written to the streams given.
int run_worked_nodes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace jiv::worked_nodes
