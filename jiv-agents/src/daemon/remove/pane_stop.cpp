#include "daemon/remove/pane_stop.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "daemon/probes/pane_precheck.h"
#include "daemon/remove/pane_kill.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"

namespace jiv::pane_stop {

namespace {

constexpr uint64_t kListSecs = 15;

// Up to `checks` checks `gap` apart, then one more.
bool gone_within(uint32_t pid, std::optional<uint64_t> start, int checks, std::chrono::milliseconds gap) {
  for (int i = 0; i < checks; ++i) {
    if (process_proof::pid_confirmed_dead(pid) || process_proof::pid_recycled(pid, start)) return true;
    std::this_thread::sleep_for(gap);
  }
  return process_proof::pid_confirmed_dead(pid) || process_proof::pid_recycled(pid, start);
}

std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : "; ") + n;
  return out;
}

}  // namespace

std::vector<PaneSighting> pane_list_via_jiv(const std::string& session) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"mux", "pane", "ls", "--server", session, "--json"});
  auto ran = bounded_cmd::output_with_timeout(std::move(cmd), kListSecs);
  if (!ran || !ran->success()) return {};
  auto doc = json_text::parse(ran->out);
  if (!doc || !doc->is_array()) return {};
  std::vector<PaneSighting> out;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    PaneSighting s{session, 0, std::nullopt};
    if (auto p = e.find("pane_id"); p != e.end() && p->is_number_unsigned()) s.pane_id = p->get<uint64_t>();
    if (auto c = e.find("child_pid"); c != e.end() && c->is_number_unsigned() && c->get<uint64_t>() <= UINT32_MAX)
      s.child_pid = static_cast<uint32_t>(c->get<uint64_t>());
    out.push_back(std::move(s));
  }
  return out;
}

PaneStop stop_pane_process_confirmed(const state::RegistryEntry& row) {
  auto pre = precheck_pane_stop(row);
  if (pre.kind == PanePrecheck::Kind::proven) return {pre.text, true};
  if (pre.kind == PanePrecheck::Kind::unprovable) return {pre.text, false};
  // The precheck proved the row's pid is the process it recorded, start time included.
  const uint32_t pid = *row.pid;
  const uint64_t start = *row.pid_start_time;
  std::vector<std::string> notes;
  std::optional<PaneSighting> host;
  if (row.mux)
    for (auto& s : pane_list_via_jiv(row.mux->session))
      if (s.child_pid == pid) {
        host = s;
        break;
      }
  if (host) {
    auto k = run_mux_pane_kill(host->session, host->pane_id);
    std::string where = fmt::format("pane {}:{} (child {})", host->session, host->pane_id, pid);
    if (k && *k) {
      notes.push_back(where + " killed");
    } else if (k) {
      notes.push_back(where + " already absent");
    } else {
      notes.push_back(where + " kill failed: " + k.error());
    }
  } else if (row.mux) {
    notes.push_back(fmt::format("no live pane hosts pid {} (stored {}:{} is stale or re-minted)", pid, row.mux->session,
                                row.mux->pane_id));
  } else {
    notes.push_back(fmt::format("no live pane hosts pid {}", pid));
  }
  auto confirmed = [&] { return PaneStop{fmt::format("{}; pid {} gone", joined(notes), pid), true}; };
  using namespace std::chrono_literals;
  if (gone_within(pid, start, 50, 100ms)) return confirmed();
  if (process_proof::signal_proven(pid, start, SIGTERM) == process_proof::SignalOutcome::sent) {
    notes.push_back(fmt::format("SIGTERM sent to {}", pid));
    if (gone_within(pid, start, 50, 100ms)) return confirmed();
  }
  if (process_proof::signal_proven(pid, start, SIGKILL) == process_proof::SignalOutcome::sent) {
    notes.push_back(fmt::format("SIGKILL sent to {}", pid));
    if (gone_within(pid, start, 20, 100ms)) return confirmed();
  }
  return {fmt::format("{}; pid {} still alive", joined(notes), pid), false};
}

}  // namespace jiv::pane_stop
