#include "fleet/test_hold/test_hold.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/json_text/json_text.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::test_hold {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::chrono::milliseconds kLockWait = std::chrono::hours(24);

Result<std::string, std::string> announce_to_all(const std::string& body) {
  return announce::announce_all("jiv/fleet-incident", "test-hold", body);
}

void announce(Outcome& out, Announcer send, const std::string& body) {
  auto r = send(body);
  if (r)
    out.announced = *r;
  else
    out.announce_error = r.error();
}

}  // namespace

std::string pause_text(const PauseState& s) {
  Json j = Json::object();
  j["generation"] = s.generation;
  Json paused = Json::array();
  for (const auto& [pid, start] : s.paused) paused.push_back(Json::array({pid, start}));
  j["paused"] = std::move(paused);
  j["announced"] = s.announced ? Json(*s.announced) : Json(nullptr);
  return json_text::compact_dumps(j, false);
}

std::optional<PauseState> parse_pause(const std::string& text) {
  auto v = json_text::parse(text);
  if (!v) return std::nullopt;
  // An object by its keys, or an array of the three in their order; the
  // announcement may be left out either way.
  const Json* g = nullptr;
  const Json* p = nullptr;
  const Json* a = nullptr;
  if (v->is_object()) {
    if (auto it = v->find("generation"); it != v->end()) g = &*it;
    if (auto it = v->find("paused"); it != v->end()) p = &*it;
    if (auto it = v->find("announced"); it != v->end()) a = &*it;
  } else if (v->is_array() && v->size() >= 2 && v->size() <= 3) {
    g = &(*v)[0];
    p = &(*v)[1];
    if (v->size() == 3) a = &(*v)[2];
  }
  if (!g || !g->is_number_unsigned() || !p || !p->is_array()) return std::nullopt;
  PauseState s;
  s.generation = g->get<uint64_t>();
  for (const auto& e : *p) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned() || !e[1].is_number_unsigned()) return std::nullopt;
    uint64_t pid = e[0].get<uint64_t>();
    if (pid > UINT32_MAX) return std::nullopt;
    s.paused.emplace_back(static_cast<uint32_t>(pid), e[1].get<uint64_t>());
  }
  if (a && !(a->is_null() || a->is_string())) return std::nullopt;
  if (a && a->is_string()) s.announced = a->get<std::string>();
  return s;
}

std::optional<std::string> Outcome::line() const {
  if (!announced && !announce_error && paused == 0 && resumed == 0 && killed == 0) return std::nullopt;
  std::string l = "tests: paused " + std::to_string(paused) + ", resumed " + std::to_string(resumed) + ", killed " +
                  std::to_string(killed);
  if (announced)
    l += "; announced " + *announced;
  else if (announce_error)
    l += "; announcement failed: " + *announce_error;
  return l;
}

Result<Outcome, std::string> reconcile(const paths::AgentsHome& home, Announcer send) {
  if (!send) send = announce_to_all;
  const fs::path dir = home.path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(dir.string() + ": " + ec.message());
  const fs::path store = dir / "test-pause.json";
  const fs::path lock_path = dir / "test-pause.json.lock";
  auto lock = file_lock::lock_exclusive(lock_path, kLockWait);
  if (!lock) return Err("cannot lock " + lock_path.string() + ": " + lock.error().message());

  std::optional<PauseState> held;
  if (auto text = safe_read::read_regular(store, safe_read::kSmallRecordCap)) held = parse_pause(*text);

  Outcome out;
  auto verdict = fleet_incident::read_at(fleet_incident::fleet_stop_path(home));
  if (std::holds_alternative<fleet_incident::Unreadable>(verdict)) return out;
  const auto* stopped = std::get_if<fleet_incident::Stopped>(&verdict);
  if (stopped && stopped->record.holds_scope("tests")) {
    const auto& record = stopped->record;
    PauseState next;
    next.generation = record.generation;
    if (held) {
      next.paused = held->paused;
      next.announced = held->announced;
    } else {
      // Announced once per hold: when its store is first written.
      std::string lead = record.changed_by == "machine_watch"
                             ? record.reason +
                                   ". Running fleet tests end now (CI covers them) until it cools down. New workers "
                                   "pause too if it stays this busy."
                             : "Tests are held by " + record.changed_by + " (" + record.reason + ").";
      announce(out, send, lead + " Keep coding. Do not rerun tests. Wait for the all-clear.");
      next.announced = out.announced;
    }
    if (auto w = atomic_file::write_file_atomic(store, pause_text(next)); !w)
      return Err(store.string() + ": " + w.error().message());
    return out;
  }
  if (!held) return out;
  for (const auto& [pid, start] : held->paused)
    if (process_proof::signal_proven(pid, start, SIGCONT) == process_proof::SignalOutcome::sent) ++out.resumed;
  announce(out, send, "All clear: the test hold is lifted. Tests may run again.");
  if (!fs::remove(store, ec) && ec) return Err(store.string() + ": " + ec.message());
  return out;
}

}  // namespace jiv::test_hold
