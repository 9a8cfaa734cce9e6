/*
 * Command-line front of the roster sweep: it parses the flags, takes the grace period and scope
 * from the configuration of the working directory, lets judge decide over the loaded roster, and
 * prints the rendered summary. Without --apply the run is dry. It exits 0 after a report, 1 when
 * rows were probed but none resolved, and 2 on unknown arguments.
 */
#include <ostream>
#include <system_error>

#include "attribution/roster_reap/roster_reap.h"
#include "home/paths/paths.h"

namespace jiv::roster_reap {

RosterReapSummary roster_reap(const paths::AgentsHome& home, std::uint64_t retire_grace_secs, RosterScope scope,
                              bool dry_run, const Effects& fx) {
  return judge(home, load(home), retire_grace_secs, scope, dry_run, fx);
}

int run_roster_reap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Effects& fx) {
  bool json = false;
  bool dry_run = true;
  std::string other;
  for (const auto& a : args) {
    if (a == "--json" || a == "-J") {
      json = true;
    } else if (a == "--apply") {
      dry_run = false;
    } else {
      if (!other.empty()) other += ' ';
      other += a;
    }
  }
  // Unknown words are gathered first so that one message names them together: `--apply -j --json
  // apply` is refused with `-j apply`, before the environment or configuration is read.
  if (!other.empty()) {
    err << "jiv-agents: roster-reap takes no arguments other than --json/--apply (got: " << other << ")\n";
    return 2;
  }
  const auto home = paths::AgentsHome::from_env();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  const auto grace = agents_config::retire_grace_secs(cwd);
  const auto scope = agents_config::roster_scope(cwd);
  const auto summary = roster_reap(home, grace, scope, dry_run, fx);
  out << render(summary, json, dry_run);
  out.flush();
  // Probes that all came back unresolved measured nothing; an empty retired list
  // must not read as "nothing to do".
  if (summary.probed != 0 && summary.answered == 0) {
    err << "jiv-agents: roster-reap refused: probed " << summary.probed << " row(s), the truth probe resolved none\n";
    return 1;
  }
  return 0;
}

}  // namespace jiv::roster_reap
