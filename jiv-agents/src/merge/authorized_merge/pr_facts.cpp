#include "merge/authorized_merge/pr_facts.h"

namespace jiv::authorized_merge {

Result<PrFacts, std::string> facts_from_pulls(const json_text::Json&) {
  return Err(std::string("PR facts are not built into this jiv-agents yet"));
}

}  // namespace jiv::authorized_merge
