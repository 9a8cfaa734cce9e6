#include "daemon/probes/claims_release.h"

#include "claims/store/claims_root.h"
#include "claims/store/release_stopped.h"
#include "daemon/context/context.h"
#include "home/paths/paths.h"

namespace jiv::daemon {

namespace fs = std::filesystem;

void release_stopped_claims_into(const Emitter& emitter, const std::string& name,
                                 const std::optional<std::string>& session_id, const std::optional<std::string>& cwd,
                                 const std::string& verb, Json& result) {
  if (!result.is_object()) return;
  std::vector<fs::path> dirs;
  if (auto global = claims_root::global_claims_dir()) dirs.push_back(*global);
  if (cwd && !cwd->empty()) {
    if (auto space = paths::space_dir_opt(*cwd)) {
      fs::path local = *space / "claims";
      if (std::find(dirs.begin(), dirs.end(), local) == dirs.end()) dirs.push_back(local);
    }
  }
  if (dirs.empty()) return;
  auto receipt = claims::release_stopped::release_for_stopped_session({name, session_id}, dirs, std::nullopt);
  if (!receipt) {
    emitter.emit("agent_stop_claims_released", Json{{"name", name}, {"verb", verb}, {"error", receipt.error()}});
    return;
  }
  Json doc = receipt->to_json();
  Json data = Json::object();
  data["name"] = name;
  data["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  data["verb"] = verb;
  data["released"] = doc["released"];
  data["kept"] = doc["kept"];
  // Claims left in place although nothing backs them would otherwise show only in the answer.
  if (!receipt->failed.empty()) data["failed"] = doc["failed"];
  emitter.emit("agent_stop_claims_released", data);
  result["claims"] = std::move(doc);
}

}  // namespace jiv::daemon
