/*
 * Decides whether a row whose mux pane has died can move to its still loaded app-server thread,
 * and makes that move when asked. The checks go from the loaded registry through the pane probe to
 * the thread list, and the first one that settles the matter returns its verdict. Only a row that
 * passes them all reaches the update, which finds the row again before clearing anything. The
 * journal event is appended only after the update reports a change.
 */
#include "resume/keeper/lane_heal.h"

#include <algorithm>

#include "base/json_text/json_text.h"
#include "client/verbs/trace_verb.h"
#include "home/paths/paths.h"
#include "journal/agents_event/agents_event.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace jiv::lane_heal {

namespace {

using Json = json_text::Json;

LaneVerdict unmeasurable(std::string reason, std::optional<PaneRef> pane = std::nullopt) {
  return {"unmeasurable", std::move(reason), std::move(pane)};
}

}  // namespace

std::string verdict_json(const LaneVerdict& v) {
  Json out = Json::object();
  out["verdict"] = v.verdict;
  out["reason"] = v.reason ? Json(*v.reason) : Json(nullptr);
  if (v.pane) {
    Json pane = Json::object();
    pane["session"] = v.pane->session;
    pane["pane_id"] = v.pane->pane_id;
    out["pane"] = std::move(pane);
  } else {
    out["pane"] = nullptr;
  }
  return json_text::compact_dumps(out, false);
}

LaneVerdict heal_dead_pane_binding(const paths::AgentsHome& home, std::string_view session_id, bool rewrite,
                                   const PaneProbe& probe, const std::function<LoadedThreads()>& loaded_threads) {
  auto reg = registry_read::load(home.registry_json());
  if (!reg) return unmeasurable("registry-unreadable");
  const state::RegistryEntry* row = nullptr;
  for (const auto& r : reg->agents)
    if (r.harness_session_id == std::optional<std::string>(session_id)) {
      row = &r;
      break;
    }
  // A missing row and a row without a mux get the same verdict. A second heal of a rebound row
  // also ends here, because the first one cleared its mux.
  if (!row || !row->mux) return {"no-mux-ref", std::nullopt, std::nullopt};
  const PaneRef pane{row->mux->session, row->mux->pane_id};
  switch (probe(pane.session, pane.pane_id)) {
    case PaneLiveness::live:
      return {"live-pane", std::nullopt, pane};
    case PaneLiveness::unknown:
      return unmeasurable("mux-probe-unknown", pane);
    case PaneLiveness::dead:
      break;
  }
  // Tested before loaded_threads is called, so the app-server is not asked about rows of another
  // harness.
  if (row->harness != std::optional<std::string>("codex")) return {"dead-pane", "not-codex", pane};
  const LoadedThreads threads = loaded_threads();
  if (const auto* error = std::get_if<std::string>(&threads)) return unmeasurable(*error, pane);
  const auto& ids = std::get<std::vector<std::string>>(threads);
  if (std::find(ids.begin(), ids.end(), session_id) == ids.end()) return {"dead-pane", "thread-not-loaded", pane};
  if (!rewrite) return {"dead-pane-loaded", std::nullopt, pane};

  const std::string name = row->name;
  const std::string sid(session_id);
  const state::MuxRef probed{pane.session, pane.pane_id};
  // The row is checked again under the registry lock: one another writer
  // re-pointed since the probe is left as it now stands.
  auto changed = state::update_registry(home.registry_json(), [&](state::Registry& r) {
    for (auto& entry : r.agents) {
      if (entry.name != name || entry.harness_session_id != std::optional<std::string>(sid)) continue;
      // With s1/7 probed and s1/9 now in the row, this returns false before any field is touched,
      // and the caller reports row-changed.
      if (entry.mux != std::optional<state::MuxRef>(probed)) return false;
      // The pid and its start time go together with the mux, so the thread row keeps nothing that
      // identifies the dead pane's process.
      entry.mux.reset();
      entry.pid.reset();
      entry.pid_start_time.reset();
      entry.substrate = "thread";
      entry.host_mode = "interactive";
      return true;
    }
    return false;
  });
  // A failed update, a vanished row and a re-pointed row all end here. The verdict carries no
  // pane, since the probed one may no longer be the row's.
  if (!changed || !*changed) return unmeasurable("row-changed");
  agents_event::append_agents_event(client_verbs::trace_events_path(home), "agent_lane_rebound",
                                    {{"name", name},
                                     {"session_id", sid},
                                     {"from_session", pane.session},
                                     {"from_pane_id", pane.pane_id},
                                     {"to", "codex-app-server-thread"}});
  return {"rebound-thread", std::nullopt, std::nullopt};
}

}  // namespace jiv::lane_heal
