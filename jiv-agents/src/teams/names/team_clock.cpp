/*
 * Keeps a lead's tenure in the team store, so that its start and term outlast the manifest that
 * first armed it. A check-in beat reads the scope's manifest and stamps it into the record of that
 * scope; the stamp first looks through all records for a clock the manifest continues and carries
 * over its start and, if need be, its term. The lead's view makes the same lookup but only reads,
 * laying the clock over a copy of the manifest. Stamping takes the store's lock, while the view
 * takes none.
 */
#include "teams/names/team_clock.h"

#include <cstdio>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "lead/termination/lead_termination.h"
#include "os/safe_read/safe_read.h"
#include "teams/names/store_lock.h"
#include "teams/territory/territory.h"

namespace jiv::team_names {

namespace {

/// Negative when `a` is earlier than `b`, zero when they are the same time.
int compare_stamps(const std::string& a, const std::string& b) {
  // Instants are compared only when both stamps parse; one unreadable stamp sends the pair to a
  // byte comparison. As instants, 10:00+02:00 and 08:00Z are equal, though their bytes differ.
  const auto ta = time_text::parse_rfc3339(a);
  const auto tb = time_text::parse_rfc3339(b);
  if (ta && tb) return *ta < *tb ? -1 : *tb < *ta ? 1 : 0;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

bool blank(const std::string& s) { return text::trim(s, text::Blanks::Unicode).empty(); }

}  // namespace

// Asks whether `b` is strictly earlier, so a tie returns `a` exactly as it was written.
std::string ts_earlier(const std::string& a, const std::string& b) { return compare_stamps(b, a) < 0 ? b : a; }

// Works in two steps: pick the session's latest armed clock over all records, then decide by scope
// whether the manifest continues it. If that clock is refused, older ones are not tried.
std::optional<LeadClock> clock_for(const std::map<std::string, TeamNameRecord>& records,
                                   const lead_termination::LeadManifest& manifest) {
  const std::string& session = manifest.harness_session_id;
  if (blank(session)) return std::nullopt;
  const std::string canon = territory::canonical_scope(manifest.scope);
  const std::string& created = manifest.created_at;
  const LeadClock* kept = nullptr;
  for (const auto& [key, record] : records) {
    if (!record.lead || record.lead->session != session || record.lead->armed_at.empty()) continue;
    // Strictly later, so of two clocks armed at the same time the first in key order stays. The
    // pointer reaches into `records`, which is not changed here.
    if (!kept || compare_stamps(record.lead->armed_at, kept->armed_at) > 0) kept = &*record.lead;
  }
  if (!kept) return std::nullopt;
  // Over the manifest's own scope only the manifest that armed the clock
  // continues its tenure; a newer one starts another.
  if (kept->scope == canon) {
    if (kept->armed_at != created) return std::nullopt;
    return *kept;
  }
  // Over another scope, a manifest written after the clock was armed there (a
  // rescope) continues that tenure.
  if (created.empty() || compare_stamps(created, kept->armed_at) < 0) return std::nullopt;
  return *kept;
}

Result<void, std::string> stamp_lead(const std::filesystem::path& store, const lead_termination::LeadManifest& manifest,
                                     const std::optional<std::string>& term, std::chrono::milliseconds lock_wait) {
  if (blank(manifest.harness_session_id) || blank(manifest.created_at)) return {};
  const std::string canon = territory::canonical_scope(manifest.scope);
  // The lock is held until return, so that no other holder of it can write between this read and
  // the write below.
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  // Must come before the record is changed: the clock being continued may be the very one replaced
  // below.
  const std::optional<LeadClock> previous = clock_for(doc.teams, manifest);
  if (auto it = doc.teams.find(canon); it != doc.teams.end()) {
    LeadClock clock;
    clock.session = manifest.harness_session_id;
    clock.scope = canon;
    clock.armed_at = manifest.created_at;
    // A lead that started on 1 January and rescopes with a manifest of 2 January keeps 1 January;
    // without a previous clock the tenure starts with the manifest.
    clock.started_at = previous ? ts_earlier(previous->started_at, manifest.created_at) : manifest.created_at;
    // The passed term wins over the manifest's, and the manifest's over the one carried from the
    // previous clock.
    if (term) {
      clock.term = *term;
    } else if (!manifest.term.empty()) {
      clock.term = manifest.term;
    } else if (previous) {
      clock.term = previous->term;
    }
    it->second.lead = std::move(clock);
    it->second.updated_at = time_text::now_rfc3339_like();
  }
  return write_store(store, doc);
}

std::optional<std::string> stamp_beat_lead(const std::filesystem::path& store,
                                           const Result<std::filesystem::path, std::string>& manifest) {
  auto warn = [](const std::string& why) {
    std::fprintf(stderr, "lead-checkin: WARNING: lead clock not stamped: %s\n", why.c_str());
    return std::optional<std::string>();
  };
  if (!manifest) return warn(manifest.error());
  auto text = safe_read::read_regular(*manifest, safe_read::kSmallRecordCap);
  if (!text) return warn(manifest->string() + ": " + text.error().reason);
  auto parsed = lead_termination::parse_lead_manifest(*text);
  if (!parsed) return warn(manifest->string() + ": no frontmatter");
  if (auto stamped = stamp_lead(store, *parsed, std::nullopt); !stamped) return warn(stamped.error());
  // Without a session the stamp above succeeded by doing nothing, so there is no session to
  // report.
  if (parsed->harness_session_id.empty()) return std::nullopt;
  return parsed->harness_session_id;
}

lead_termination::LeadManifest lead_view(const lead_termination::LeadManifest& manifest) {
  const auto home = paths::AgentsHome::from_env_opt();
  if (!home) return manifest;
  auto doc = read(home->path() / "team_names.json");
  if (!doc) return manifest;
  const auto clock = clock_for(doc->teams, manifest);
  if (!clock) return manifest;
  lead_termination::LeadManifest out = manifest;
  // The start can only move back: a clock from December under a manifest of February shows
  // December.
  out.created_at = manifest.created_at.empty() ? clock->started_at : ts_earlier(clock->started_at, manifest.created_at);
  if (manifest.term.empty() && clock->term) out.term = *clock->term;
  return out;
}

}  // namespace jiv::team_names
