#include "merge/authorized_door/production_probes.h"

#include <nlohmann/json.hpp>

#include "merge/probes/base_lineage.h"
#include "merge/probes/dispatch_hold.h"
#include "merge/probes/merge_result.h"
#include "merge/probes/probe_run.h"
#include "pr_status/door/run_door.h"

namespace jiv::authorized_merge::door {

Probes production_probes() {
  Probes p = standalone_probes();
  p.base_lineage = [](const Probes::Path& cwd, const PrFacts& f) {
    return gate_probes::base_lineage(cwd, f, gate_probes::command_runner(30));
  };
  p.merge_result = [](const Probes::Path& cwd, const PrFacts& f) {
    return gate_probes::merge_result(cwd, f, gate_probes::command_runner(30));
  };
  p.checks_read = [](const Probes::Path& cwd, std::uint64_t pr) {
    json_text::Json request = json_text::Json::object();
    request["cwd"] = cwd.string();
    request["pr"] = pr;
    // Only the reply's text is read: an exit code or a stderr says nothing the
    // fallback reading (verdict "unknown") does not.
    return checks_read_from_reply(pr_status::cache::run_door("status-read", request).stdout_text);
  };
  p.dispatch_hold = [](const Probes::Path& cwd, const PrFacts& f) { return gate_probes::dispatch_hold(cwd, f); };
  return p;
}

}  // namespace jiv::authorized_merge::door
