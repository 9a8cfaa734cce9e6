#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {

CatchupResult run_catchup(const Deps&, const std::filesystem::path&) {
  CatchupResult r;
  r.outcome = "disabled";
  r.detail = "post-merge catch-up is not built into this jiv-agents yet";
  return r;
}

}  // namespace jiv::sync_canonical
