/*
 * Sorts the scan's records into failures and merge candidates, and finds the paths and bot names a
 * pass needs from the current directory or a record's checkout. Lookups do not report why they
 * failed: an unreadable working directory or a setting of the wrong shape simply gives an empty
 * result.
 */
#include "backlog/reconcile/pass_state.h"

#include <system_error>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"

namespace jiv::backlog::reconcile {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}
}  // namespace

Sweep classify(const std::vector<MergeDriftRecord>& records) {
  Sweep sweep;
  for (const auto& r : records) {
    // The error is tested first, so a record carrying one is never a candidate, even when its
    // state says "MERGED".
    if (r.error)
      sweep.failures.push_back(r);
    else if (r.state == "MERGED")
      sweep.candidates.push_back(r);
  }
  return sweep;
}

std::optional<fs::path> ledger_path_for_leg() {
  auto cwd = current_dir();
  if (!cwd) return std::nullopt;
  return paths::ledger_path(*cwd);
}

std::optional<fs::path> retro_pending_dir() {
  auto cwd = current_dir();
  if (!cwd) return std::nullopt;
  auto root = agents_config::state_dir(*cwd);
  if (!root) return std::nullopt;
  return *root / "retro-pending";
}

std::vector<std::string> required_bots_for(const MergeDriftRecord& record) {
  std::vector<std::string> bots;
  // A record without a checkout uses the configuration of the current directory.
  auto value = agents_config::config_value_deep(fs::path(record.cwd.value_or(".")), {"review", "github_apps"});
  if (!value) return bots;
  const auto* items = value->as_array();
  if (!items) return bots;
  for (const auto& item : *items)
    if (const auto* s = item.as_string(); s && !text::trim(*s).empty()) bots.push_back(*s);
  return bots;
}

}  // namespace jiv::backlog::reconcile
