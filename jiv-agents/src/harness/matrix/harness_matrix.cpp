#include "harness/matrix/harness_matrix.h"

#include "cli/pending/pending.h"

namespace jiv::harness_matrix {

int run_client(const std::vector<std::string>&) {
  return entry::refuse_pending("harness-matrix", "the harness matrix documents");
}

}  // namespace jiv::harness_matrix
