/*
 * Deletes the claims that belong to a stopped session and accounts for them in a receipt. The rows
 * come from one listing over the given directories, and held_by decides which of them belong to
 * the stopped holder. A matching row backed by a pid must first pass a machine check and, for some
 * harnesses, a process probe, either of which can put it in the kept list. What remains is deleted
 * directory by directory, on condition that the row still is as it was listed, and ends up as
 * released or failed. Rows of other holders show up only in the scanned count.
 */
#include "claims/store/release_stopped.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "claims/store/claim_db.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"

namespace jiv::claims::release_stopped {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Matches by the shape of the holder string, and by the row's own session id. A hand-over row is
// decided by the agent's name alone, so "spawn-handover:w1" belongs to name "w1" whatever the
// session id is.
bool held_by(const ClaimRecord& r, const StoppedHolder& who) {
  // A spawn hand-over is held in the agent's name, before any session exists.
  if (starts_with(r.holder, "spawn-handover:")) return r.holder.substr(15) == who.name;
  if (!who.session_id) return false;
  std::string sid(text::trim(*who.session_id));
  // A blank id must match nothing: compared further, it would claim a row whose holder is a bare
  // "session:".
  if (sid.empty()) return false;
  if (r.session_id == sid) return true;
  for (const char* prefix : {"target-session:", "review-session:", "session:"})
    if (r.holder == prefix + sid) return true;
  if (starts_with(r.holder, "mux-placement:")) {
    auto last = r.holder.rfind(':');
    // The session id is the last segment: "mux-placement:lane:3:abc" matches "abc", while
    // "mux-placement:lane:abc:3" yields "3" and does not. The prefix itself holds a colon, so
    // rfind finds one.
    return r.holder.substr(last + 1) == sid;
  }
  return false;
}

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

// The ordered JSON type keeps insertion order, so the assignments to `out` fix the order of the
// keys. Lists start as arrays so that an empty one prints as [] and not as null.
Json StopReleaseReceipt::to_json() const {
  Json out = Json::object();
  Json rel = Json::array(), kep = Json::array(), d = Json::array(), rd = Json::array();
  for (const auto& r : released) rel.push_back(Json{{"key", r.key}, {"holder", r.holder}, {"path", r.path}});
  for (const auto& k : kept) kep.push_back(Json{{"key", k.key}, {"holder", k.holder}, {"observed", k.observed}});
  Json fail = Json::array();
  for (const auto& f : failed) fail.push_back(Json{{"key", f.key}, {"holder", f.holder}, {"error", f.error}});
  for (const auto& p : dirs) d.push_back(path_text(p));
  for (const auto& p : read_dirs) rd.push_back(path_text(p));
  out["released"] = std::move(rel);
  out["kept"] = std::move(kep);
  out["scanned"] = scanned;
  out["dirs"] = std::move(d);
  out["read_dirs"] = std::move(rd);
  out["failed"] = std::move(fail);
  return out;
}

Result<StopReleaseReceipt, std::string> release_for_stopped_session(const StoppedHolder& who,
                                                                    const std::vector<fs::path>& dirs,
                                                                    const std::optional<fs::path>& events_root) {
  JIV_ASSIGN_OR_RETURN(auto listing, claims::list_in_result_with_policy(dirs, std::nullopt, true, false));
  StopReleaseReceipt receipt;
  receipt.scanned = listing.records.size();
  receipt.dirs = dirs;
  receipt.read_dirs = listing.dirs;
  for (const auto& r : listing.records) {
    if (!held_by(r, who)) continue;
    // A row without a pid has no process to ask about and goes straight to the delete.
    if (r.pid) {
      // A pid means something only on the machine that recorded it, so this check comes before the
      // probe.
      if (!claims::is_same_machine(r.host, r.machine_id)) {
        receipt.kept.push_back({r.key, r.holder, "off-host " + r.host});
        continue;
      }
      // A Codex process may serve several sessions: its pid says nothing about this one.
      if (claims::pid_dies_with_session(r.harness)) {
        auto probe = claims::probe_pid(*r.pid);
        if (probe.kind == claims::PidProbe::Kind::Alive) {
          receipt.kept.push_back({r.key, r.holder, "pid " + std::to_string(*r.pid) + " present"});
          continue;
        }
        // A process that may not be inspected still exists, so its claim is kept like that of a
        // live one.
        if (probe.kind == claims::PidProbe::Kind::AccessDenied) {
          receipt.kept.push_back({r.key, r.holder, "pid " + std::to_string(*r.pid) + " access-denied"});
          continue;
        }
      }
    }
    // A row found in no directory as it was listed was renewed, taken over or
    // re-acquired meanwhile; a failed delete is reported unless another directory deletes it.
    std::optional<std::string> failure;
    bool released = false;
    for (const auto& dir : dirs) {
      // The result has two levels: an error when the delete failed, and false when this directory
      // does not hold the row as listed.
      auto deleted = claim_store::delete_observed(dir, r);
      if (!deleted) {
        // The first error is the one reported, and it is dropped if a later directory deletes the
        // row.
        if (!failure) failure = deleted.error();
        continue;
      }
      if (!*deleted) continue;
      released = true;
      Json data = claims::common_event_data(r);
      int64_t held = time_text::now_unix_ms() - r.acquired_at;
      // A wall clock set back would give a negative time: acquired at 5000 and released at 4000 is
      // journaled as 0, not -1000.
      data["duration_held_ms"] = held < 0 ? 0 : held;
      claims::emit_audit_event(events_root, "claim_released", std::move(data));
      auto db = claim_store::database_path_from_directory(dir);
      receipt.released.push_back({r.key, r.holder, db ? path_text(*db) : path_text(dir)});
      break;
    }
    if (!released) receipt.failed.push_back({r.key, r.holder, failure.value_or("claim changed since the scan")});
  }
  return receipt;
}

}  // namespace jiv::claims::release_stopped
