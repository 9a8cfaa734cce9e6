#include "fleet/reader_cost/reader_cost.h"

#include "cli/pending/pending.h"

namespace jiv::reader_cost {

int run(const std::vector<std::string>&) {
  return entry::refuse_pending("intel --readers", "the reader cost sampler");
}

}  // namespace jiv::reader_cost
