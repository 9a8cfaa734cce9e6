/*
 * Holds the side effects the arms share: the private home directory, the tick row and the warning
 * printed once. None of the three tells its caller that something failed.
 */
#include "daemon/arms/arm_rows.h"

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"
#include "loops/runtime/journal.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/private_mode/private_mode.h"

namespace jiv::daemon_arms {

void ensure_home(const paths::AgentsHome& home) {
  std::error_code ec;
  private_mode::create_private_directories(home.path(), ec);
}

void journal_tick(const paths::AgentsHome& home, const std::string& arm, std::uint64_t acted,
                  const std::optional<std::string>& skip_reason, const std::optional<std::string>& detail,
                  std::uint64_t interval_s) {
  const auto paths = tick_ledger::journals(home);
  loop_runtime::Journal journal{paths.front(), paths.back()};
  (void)journal.append_readout_row("control_plane_tick",
                                   tick_ledger::tick_data(arm, "daemon", acted, skip_reason, detail, interval_s));
}

std::optional<store_remote::Remote> store_or_warn(const StoreSetting& setting, std::string_view prefix,
                                                  std::atomic<bool>& warned, std::ostream& err) {
  // A failed Result is a broken setting; a good one may still hold an empty optional, which is
  // returned below without a word.
  if (!setting) {
    // exchange sets the flag and yields its old value in one step, so threads sharing it print one
    // line between them.
    if (!warned.exchange(true)) err << prefix << ": " << setting.error().text << "\n" << std::flush;
    return std::nullopt;
  }
  return *setting;
}

}  // namespace jiv::daemon_arms
