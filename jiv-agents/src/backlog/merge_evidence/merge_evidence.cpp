#include "backlog/merge_evidence/merge_evidence.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace jiv::backlog::merge_evidence {

std::vector<PrRef> node_pr_refs(const json_text::Json& row) {
  // The row reading of the node references, except that a blank URL names no
  // pull request and so is no evidence to match against.
  std::vector<PrRef> refs = node_ref::node_pr_refs(row);
  for (auto& r : refs)
    if (r.url && text::trim(*r.url, text::Blanks::Unicode).empty()) r.url.reset();
  return refs;
}

}  // namespace jiv::backlog::merge_evidence
