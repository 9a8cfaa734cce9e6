/*
 * Answers each projection call with an empty list of rewritten files: the arguments go unread,
 * hence the parameters without names, and no plan document changes when a verb runs it after its
 * write.
 */
#include "plans/plan_doc/plan_project.h"

namespace jiv::plan_doc::project {

std::vector<std::filesystem::path> project_graph_nodes(const std::vector<json_text::Json>&,
                                                       const std::vector<std::string>&,
                                                       const std::optional<std::filesystem::path>&,
                                                       const std::optional<NodeFields>&,
                                                       const std::optional<std::string>&,
                                                       const std::optional<NodeFields>&) {
  return {};
}

}  // namespace jiv::plan_doc::project
