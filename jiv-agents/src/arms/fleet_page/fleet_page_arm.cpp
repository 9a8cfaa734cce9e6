/*
 * Builds one HTML page from the fleet report and records how the attempt went. emit_one resolves
 * the state directory, analyzes the fleet, renders and writes the page, then journals a tick row
 * from the resulting Outcome. A missing state directory or a failed write also becomes an Outcome,
 * so these failures leave a row too.
 */
#include "arms/fleet_page/fleet_page_arm.h"

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "drivers/claude/claude_drive.h"
#include "feed/fleet_page/fleet_page.h"
#include "fleet/load/fleet_load.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "mail/control_drain/mail_control_drain.h"
#include "board/rundown/lead_rundown.h"
#include "rundown/page/write_atomic.h"

namespace jiv::fleet_page::arm {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDetailChars = 200;

// Cuts the detail by code points rather than bytes, so a long error text is not split inside a
// multi-byte character.
Outcome failed(const std::string& detail) {
  return Outcome{0, std::string("error"), std::string(text::first_code_points(detail, kDetailChars))};
}

}  // namespace

std::int64_t reload_secs(const fs::path& root) { return rundown::page_reload_secs(root); }

Outcome emit_one(const paths::AgentsHome& home, const fs::path& root) {
  // The lambda gives the early returns for failures one common exit, so they still reach
  // journal_tick below.
  Outcome out = [&] {
    const auto state_root = agents_config::state_dir(root);
    if (!state_root) return failed("no state dir resolves from the daemon cwd");
    fleet_load::Inputs inputs;
    inputs.state_dir = *state_root;
    inputs.home = paths::AgentsHome::from_env().path();
    inputs.roots.claude_projects = claude_drive::claude_projects_dir();
    inputs.roots.bus_log = mail_control_drain::bus_log_path(*state_root);
    // The clock is read once, so the time shown on the page is the instant the analysis used.
    inputs.now = time_text::now();
    const auto report = fleet_load::analyze(inputs);
    const std::string page =
        fleet_page::render(report, time_text::rfc3339_ms(inputs.now), reload_secs(root));
    const fs::path target = state_layout::place(*state_root, "fleet.html");
    if (auto wrote = rundown::write_atomic(target, page); !wrote) return failed(wrote.error());
    return Outcome{1, std::nullopt,
                   "fleet.html rendered: " + std::to_string(report.coverage.readings.rows) + " readings, " +
                       std::to_string(report.coverage.fold.files_read) + " transcripts read, " +
                       std::to_string(report.coverage.fold.pending_files) + " pending"};
  }();
  daemon_arms::journal_tick(home, kArmName, out.acted, out.skip_reason, out.detail, kPeriod.count());
  return out;
}

void run_arm(const daemon::Ctx& ctx) { (void)emit_one(ctx.home, ctx.options.workdir); }

}  // namespace jiv::fleet_page::arm
