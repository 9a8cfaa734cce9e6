#include "gates/acceptance/acceptance.h"

#include "base/json_text/json_text.h"

namespace jiv::acceptance_evidence {

ProbeRun decide_probe_run(const std::vector<std::string>& /*args*/) {
  json_text::Json out = json_text::Json::object();
  out["reason"] = "the acceptance probe runner is not built into this jiv-agents yet";
  return {2, json_text::python_dumps(out)};
}

}  // namespace jiv::acceptance_evidence
