/*
 * Runs one pass of backlog sharing: the setting is checked first, then the flush and the sync run
 * in that order on the same graph path. run_with takes both steps as functions, so run_arm can
 * bind the real ones and a test can pass its own.
 */
#include "daemon/arms/backlog_share_arm.h"

#include <iostream>

#include "daemon/arms/internal/process_state.h"
#include "graph/model/settings.h"
#include "graph/share/backlog_share_sync.h"
#include "graph/store/share_access.h"

namespace jiv::backlog_share_arm {

void run_with(const daemon_arms::StoreSetting& share, std::atomic<bool>& warned, std::ostream& err,
              const std::filesystem::path& graph_path, const Step& flush, const Step& sync) {
  if (!daemon_arms::store_or_warn(share, "backlog-share", warned, err)) return;
  // A failed flush is printed but does not return, so changes are still pulled while local writes
  // cannot go out.
  if (auto r = flush(graph_path); !r) err << "backlog-share: flush: " << r.error() << "\n" << std::flush;
  if (auto r = sync(graph_path); !r) err << "backlog-share: sync: " << r.error() << "\n" << std::flush;
}

void run_arm(const daemon::Ctx&) {
  const auto& access = graph_store::share_access();
  auto flush = [&access](const std::filesystem::path& p) -> Result<void, std::string> {
    auto r = backlog_share::flush(access, p);
    if (!r) return Err(r.error().message());
    return {};
  };
  auto sync = [&access](const std::filesystem::path& p) -> Result<void, std::string> {
    auto r = backlog_share::sync(access, p);
    if (!r) return Err(r.error().message());
    return {};
  };
  run_with(store_remote::share_backlog(), daemon_arms::state::backlog_share_warned, std::cerr,
           backlog::settings::graph_path(), flush, sync);
}

}  // namespace jiv::backlog_share_arm
