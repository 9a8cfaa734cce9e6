/*
 * Grants, extends, drops and lists claims on keys, kept as rows of a SQL table in a claims
 * directory. The functions in jiv::claims are the outer layer: they validate, fold failures into
 * outcomes and consult the takeover hook, then hand over to jiv::claim_store, which resolves the
 * directory, opens the database and runs the statements. Acquire and renew first read and judge
 * the row, then write with a statement whose WHERE clause repeats the values they saw, so a row
 * changed in between is not overwritten on a stale judgement. Audit events follow the statement
 * they describe. The one piece of process-wide state here is the atomic takeover hook.
 */
#include "claims/store/lease.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/holder_identity.h"
#include "claims/store/internal/process_state.h"
#include "claims/store/probes.h"
#include "os/census/census.h"
#include "registry/identity/session_ambient.h"

namespace jiv::claim_store {

namespace fs = std::filesystem;
using claims::AcquireOutcome;
using claims::ClaimRecord;
using claims::ClaimState;
using Json = nlohmann::ordered_json;

namespace {

// Builds the upsert once and reuses the text. A conflicting row yields in two cases: it has the
// same holder, or it still equals the observation bound to ?14 to ?16. On an update acquired_at
// grows by at least 1, so it tells one acquisition from the next: with a stored 1000 and a clock
// at 990 the new value is 1001. A refused conflict returns no row, which is how the caller learns
// of it.
const std::string& acquire_sql() {
  static const std::string sql = [] {
    std::string now(kStoreNow);
    return fmt::format(
        "INSERT INTO claims ({cols}) VALUES (?1, ?2, ?3, {now}, CASE WHEN ?4 IS NULL THEN NULL ELSE {now}+?4 END, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(key) DO UPDATE SET holder=excluded.holder, schema_version=excluded.schema_version, "
        "acquired_at=MAX(excluded.acquired_at,claims.acquired_at+1), expires_at=excluded.expires_at, "
        "pid=excluded.pid, pid_unavailable=excluded.pid_unavailable, host=excluded.host, "
        "machine_id=excluded.machine_id, reason=excluded.reason, harness=excluded.harness, "
        "session_id=excluded.session_id, pid_provenance=excluded.pid_provenance, metadata=excluded.metadata "
        // A row of another machine goes only once its lease ran out on the store's clock:
        // its process cannot be probed from here.
        "WHERE claims.holder=excluded.holder OR (claims.holder IS ?14 AND claims.acquired_at IS ?15 AND "
        "claims.expires_at IS ?16 AND (?17 = 0 OR claims.expires_at <= {now})) "
        "RETURNING {cols}",
        fmt::arg("cols", kColumns), fmt::arg("now", now));
  }();
  return sql;
}

// Absent values are bound as SQL NULL. The statements compare such columns with IS, because =
// never matches NULL to NULL.
Value opt_int(const std::optional<std::int64_t>& v) { return v ? Value::integer(*v) : Value::null(); }
Value opt_pid(const std::optional<std::int32_t>& v) { return v ? Value::integer(*v) : Value::null(); }
Value opt_str(const std::optional<std::string>& v) { return v ? Value::text(*v) : Value::null(); }
Value text(std::string_view s) { return Value::text(std::string(s)); }
Json json_pid(const std::optional<std::int32_t>& v) { return v ? Json(*v) : Json(nullptr); }

claims::ProcessProbe default_probe() {
  return [](std::int64_t pid) { return claims::probe_pid(pid); };
}

// Used to refuse reasons made only of blanks; the reason that gets journaled keeps its own
// spacing.
std::string blank_trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// The time a peer took the key, as RFC 3339 in UTC with "+00:00".
std::string peer_time(std::int64_t ms) {
  // Outside these bounds the year would not fit four digits, so the plain number is printed:
  // 253402300800000, one past kMax, comes out as those digits.
  constexpr std::int64_t kMin = -62135596800000LL, kMax = 253402300799999LL;  // years 1 to 9999
  if (ms < kMin || ms > kMax) return std::to_string(ms);
  return time_text::rfc3339_shortest(time_text::Clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace

// Reads the row, decides whether it may be replaced, then lets one upsert insert, refresh or take
// over. The earlier read grants nothing by itself: if another process moves the row in between,
// the upsert matches nothing and the call ends as HeldByOther or as the retry error.
Result<AcquireOutcome, std::string> acquire(std::string_view key, std::string_view holder,
                                            const claims::AcquireOpts& opts, const claims::SessionWitness* witness) {
  JIV_TRY(claims::validate_inputs(key, holder, opts.ttl_ms, opts.pid, opts.pid_unavailable));
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(key, opts.root));
  JIV_ASSIGN_OR_RETURN(auto db, db_in(dir, key));
  JIV_ASSIGN_OR_RETURN(auto existing, record_for(db, key));
  // These stay NULL when there is no row or when the claim still stands. A NULL holder matches no
  // row that has one, so the statement can then only insert or refresh the caller's own claim.
  Value obs_holder = Value::null(), obs_acquired = Value::null(), obs_expires = Value::null();
  std::int64_t other_machine = 0;
  if (existing) {
    auto [state, basis] = claims_classify::classify_with_basis_and_exclusivity(
        *existing, claims::now_ms(), default_probe(), claims_classify::Exclusivity::Unknown, witness);
    // Live and Suspect claims are left to their holder; a row in another state is offered for
    // takeover through its exact holder, acquired_at and expires_at.
    if (state != ClaimState::Live && state != ClaimState::Suspect) {
      obs_holder = Value::text(existing->holder);
      obs_acquired = Value::integer(existing->acquired_at);
      obs_expires = opt_int(existing->expires_at);
      // With 1 the statement also demands that expires_at has passed on the store's clock. A
      // foreign row without an expiry then stays, since NULL <= now is not true.
      other_machine = claims::is_same_machine(existing->host, existing->machine_id) ? 0 : 1;
    }
  }
  ClaimRecord fresh = claims::make_claim(key, holder, opts);
  JIV_TRY(claims::validate_record(fresh));
  // The order must follow ?1 to ?17 in acquire_sql: thirteen column values, the three observed
  // values, then the machine flag. The ttl is bound rather than a finished expiry because the
  // statement adds it to the store's clock. Index 13 of columns_of is the metadata, the last of
  // the fourteen columns counted from 0.
  std::vector<Value> params = {Value::text(fresh.key),
                               Value::text(fresh.holder),
                               Value::integer(fresh.schema_version),
                               opt_int(opts.ttl_ms),
                               opt_pid(fresh.pid),
                               Value::integer(fresh.pid_unavailable ? 1 : 0),
                               Value::text(fresh.host),
                               opt_str(fresh.machine_id),
                               opt_str(fresh.reason),
                               opt_str(fresh.harness),
                               opt_str(fresh.session_id),
                               opt_str(fresh.pid_provenance),
                               columns_of(fresh)[13],
                               obs_holder,
                               obs_acquired,
                               obs_expires,
                               Value::integer(other_machine)};
  JIV_ASSIGN_OR_RETURN(auto rows, db.all(acquire_sql(), params));
  // A returned row means the claim was inserted or updated. It is decoded instead of reusing
  // fresh, because both of its times were computed inside the statement.
  if (!rows.empty()) {
    JIV_ASSIGN_OR_RETURN(auto stored, decode(rows.front()));
    Json data = claims::common_event_data(stored);
    std::string type = "claim_acquired";
    // The event type comes from the row read before the upsert: none gives claim_acquired, the
    // same holder gives claim_idempotent_reacquired, another holder gives claim_stale_reclaimed.
    if (existing) {
      type = existing->holder == holder ? "claim_idempotent_reacquired" : "claim_stale_reclaimed";
      data["previous_acquired_at"] = existing->acquired_at;
      data["previous_holder"] = existing->holder;
      data["previous_pid"] = json_pid(existing->pid);
    }
    if (stored.reason) data["reason"] = *stored.reason;
    claims::emit_audit_event(opts.events_root, type, std::move(data));
    return AcquireOutcome{AcquireOutcome::Acquired{std::move(stored)}};
  }
  // The upsert was refused, so the row is read again to name the holder that stands now, who may
  // differ from the one judged above.
  JIV_ASSIGN_OR_RETURN(auto standing, record_for(db, key));
  if (!standing) return Err(std::string(claims::kChangedAfterRefusal));
  return AcquireOutcome{claims::HeldByOther{standing->holder, standing->pid, standing->host}};
}

// Invalid input and store faults are errors; false means there was nothing this holder may renew:
// no row, another holder, no expiry, an expired lease judged Stale, or a row that changed before
// the update.
Result<bool, std::string> renew(std::string_view key, std::string_view holder, std::int64_t ttl_ms,
                                const std::optional<fs::path>& root, const claims::Evidence& evidence) {
  if (key.empty() || holder.empty() || ttl_ms <= 0)
    return Err(std::string("key, holder and positive ttl_ms are required"));
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(key, root));
  JIV_ASSIGN_OR_RETURN(auto db, db_in(dir, key));
  JIV_ASSIGN_OR_RETURN(auto row, record_for(db, key));
  if (!row || row->holder != holder || !row->expires_at) return false;
  // An expired lease whose holder still shows alive may be renewed; a stale one may not.
  if (*row->expires_at <= claims::now_ms() &&
      claims_classify::status_verdict_with(*row, evidence).first == ClaimState::Stale)
    return false;
  // Only pid, host, machine_id and session_id are taken from this record. Its expires_at goes
  // unused here, as the statement computes the expiry from the store's clock.
  ClaimRecord next = claims::renewed_record(*row, ttl_ms, evidence);
  // The WHERE clause pins acquired_at, expires_at and pid as read, so a renewal cannot extend a
  // later acquisition or undo a concurrent renewal. The columns it does not set, acquired_at among
  // them, keep their values.
  JIV_ASSIGN_OR_RETURN(
      auto n,
      db.execute(fmt::format("UPDATE claims SET expires_at={}+?4,pid=?6,host=?7,machine_id=?8,session_id=?9 "
                             "WHERE key=?1 AND holder=?2 AND acquired_at=?3 AND expires_at IS ?5 AND pid IS ?10",
                             kStoreNow),
                 {Value::text(row->key), Value::text(row->holder), Value::integer(row->acquired_at),
                  Value::integer(ttl_ms), opt_int(row->expires_at), opt_pid(next.pid), Value::text(next.host),
                  opt_str(next.machine_id), opt_str(next.session_id), opt_pid(row->pid)}));
  // The key is unique, so n is 0 or 1; 0 means another writer got to the row after the read.
  return n == 1;
}

// Deletes and fetches the row in one statement, so the journaled record is exactly the one
// removed. Expiry plays no part: a holder may release a lease that has already run out.
Result<std::optional<ClaimRecord>, std::string> release(std::string_view key, std::string_view holder,
                                                        const std::optional<fs::path>& root,
                                                        const std::optional<fs::path>& events_root) {
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(key, root));
  JIV_ASSIGN_OR_RETURN(auto db, db_in(dir, key));
  JIV_ASSIGN_OR_RETURN(auto rows,
                       db.all("DELETE FROM claims WHERE key=?1 AND holder=?2 RETURNING " + std::string(kColumns),
                              {text(key), text(holder)}));
  // Nothing was held under this holder, which is a normal result and leaves no event.
  if (rows.empty()) return std::optional<ClaimRecord>();
  JIV_ASSIGN_OR_RETURN(auto rec, decode(rows.front()));
  Json data = claims::common_event_data(rec);
  std::int64_t held = claims::now_ms() - rec.acquired_at;
  // The stored time can lie ahead of this clock, for example when an acquisition was pushed to
  // previous + 1. Stored 1001 against a clock at 1000 gives -1, journaled as 0.
  data["duration_held_ms"] = held < 0 ? 0 : held;
  claims::emit_audit_event(events_root, "claim_released", std::move(data));
  return std::optional<ClaimRecord>(std::move(rec));
}

// Removes the row without looking at holder, liveness or expiry. Unlike the observed variants it
// journals the override even when no row existed, leaving the previous_ fields out of the event in
// that case.
Result<Json, std::string> force_release(std::string_view key, std::string_view reason,
                                        const std::optional<fs::path>& root) {
  if (key.empty() || blank_trimmed(reason).empty())
    return Err(std::string("key and override reason must be non-empty"));
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(key, root));
  JIV_ASSIGN_OR_RETURN(auto db, db_in(dir, key));
  // Only holder and pid are returned, so the receipt does not need the rest of the row to decode.
  JIV_ASSIGN_OR_RETURN(auto rows, db.all("DELETE FROM claims WHERE key=?1 RETURNING holder, pid", {text(key)}));
  bool deleted = !rows.empty();
  // Both stay null when nothing was deleted, and the receipt carries them as null so that its
  // fields are the same either way.
  Json prev_holder = nullptr, prev_pid = nullptr;
  if (deleted) {
    if (auto h = rows.front()[0].as_text()) prev_holder = *h;
    if (rows.front().size() > 1)
      if (auto p = rows.front()[1].as_integer()) prev_pid = *p;
  }
  Json data = Json::object();
  data["key"] = std::string(key);
  data["override_reason"] = std::string(reason);
  if (deleted) {
    data["previous_holder"] = prev_holder;
    data["previous_pid"] = prev_pid;
  }
  claims::emit_audit_event(std::nullopt, "claim_force_overridden", std::move(data));
  JIV_ASSIGN_OR_RETURN(auto path, database_path(root));
  Json receipt = Json::object();
  receipt["key"] = std::string(key);
  receipt["path"] = path.string();
  receipt["archived"] = deleted;
  receipt["force_released"] = deleted;
  receipt["previous_holder"] = prev_holder;
  receipt["previous_pid"] = prev_pid;
  return receipt;
}

// Guards against removing a claim other than the one the caller judged: delete_observed reports
// whether the row still matched, and without a match there is no event and both flags in the
// receipt are false.
Result<Json, std::string> force_release_observed_in_directory(const fs::path& dir, std::string_view key,
                                                              std::string_view reason, const ClaimRecord& observed) {
  if (key != observed.key || blank_trimmed(reason).empty())
    return Err(std::string("expected claim key and override reason must match"));
  JIV_ASSIGN_OR_RETURN(bool deleted, delete_observed(dir, observed));
  if (deleted) {
    Json data = claims::common_event_data(observed);
    data["override_reason"] = std::string(reason);
    claims::emit_audit_event(std::nullopt, "claim_force_overridden", std::move(data));
  }
  JIV_ASSIGN_OR_RETURN(auto path, database_path_from_directory(dir));
  Json receipt = Json::object();
  receipt["key"] = std::string(key);
  receipt["path"] = path.string();
  receipt["archived"] = deleted;
  receipt["force_released"] = deleted;
  receipt["previous_holder"] = deleted ? Json(observed.holder) : Json(nullptr);
  return receipt;
}

Result<Json, std::string> force_release_observed(std::string_view key, std::string_view reason,
                                                 const std::optional<fs::path>& root, const ClaimRecord& observed) {
  // Checked here as well as in the callee, so that a mismatched key or blank reason fails before a
  // directory is resolved.
  if (key != observed.key || blank_trimmed(reason).empty())
    return Err(std::string("expected claim key and override reason must match"));
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(key, root));
  return force_release_observed_in_directory(dir, key, reason, observed);
}

// Another holder on this same machine gives no message: only a holder elsewhere counts as a peer
// that took the key.
std::optional<std::string> taker(const ClaimRecord& current, std::string_view key, std::string_view holder) {
  if (current.holder == holder || claims::is_same_machine(current.host, current.machine_id)) return std::nullopt;
  return fmt::format("{} is now held by {} on {} since {}: this machine's lease ran out on the store clock", key,
                     current.holder, current.host, peer_time(current.acquired_at));
}

std::optional<std::string> lost_to_peer(std::string_view key, std::string_view holder) {
  auto rec = read(key, std::nullopt);
  // A failed read and a missing row both give none, so an empty answer does not prove that the
  // holder still has the key.
  if (!rec || !*rec) return std::nullopt;
  return taker(**rec, key, holder);
}

// With include_all the rows are returned unjudged, so neither the witness nor the process probe is
// consulted.
Result<std::vector<ClaimRecord>, std::string> records_in(const fs::path& dir, std::optional<std::string_view> prefix,
                                                         bool include_all, const claims::Evidence& evidence) {
  JIV_ASSIGN_OR_RETURN(auto rows, rows_in(dir, prefix));
  if (include_all) return rows;
  std::optional<claims::SessionWitness> witness;
  // The witness is built once from the whole set of rows, before the loop below starts moving
  // records out of it.
  if (evidence.witness_for) witness = evidence.witness_for(rows);
  // One reading of the clock serves the whole loop, so two rows with the same expiry are judged
  // against the same instant.
  std::int64_t now = claims::now_ms();
  std::vector<ClaimRecord> kept;
  for (auto& r : rows) {
    auto state = claims_classify::classify_with_basis_and_exclusivity(
                     r, now, default_probe(), claims_classify::Exclusivity::Unknown, witness ? &*witness : nullptr)
                     .first;
    if (state == ClaimState::Live || state == ClaimState::Suspect) kept.push_back(std::move(r));
  }
  return kept;
}

Result<std::vector<ClaimRecord>, std::string> records_db(const std::optional<fs::path>& root,
                                                         std::optional<std::string_view> prefix, bool include_all,
                                                         const claims::Evidence& evidence) {
  auto dir = claims::claims_dir_for(root);
  if (!dir) return Err(std::string("claims root is unavailable"));
  return records_in(*dir, prefix, include_all, evidence);
}

Result<std::vector<ClaimRecord>, std::string> list_repo_space(std::string_view prefix, bool include_all,
                                                              const claims::Evidence& evidence) {
  // The directory is resolved from a key, so one is made up from the prefix: "lane-slot:" becomes
  // "lane-slot:probe". It is never stored or looked up as a claim.
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(std::string(prefix) + "probe", std::nullopt));
  return records_in(dir, prefix, include_all, evidence);
}

}  // namespace jiv::claim_store

namespace jiv::claims {

namespace fs = std::filesystem;

// Builds the record without touching the store. The pid is replaced only if the recorded one no
// longer serves and a substitute is found; otherwise the old pid stays and just the expiry moves.
ClaimRecord renewed_record(const ClaimRecord& held, std::int64_t ttl_ms, const Evidence& evidence) {
  std::int64_t now = now_ms();
  ClaimRecord r = held;
  // Three conditions open the way to a new pid: the claim is not marked as having none, its
  // harness is one whose pid dies with the session, and it belongs to this machine, where
  // processes can be probed.
  bool rebind =
      !held.pid_unavailable && pid_dies_with_session(held.harness) && is_same_machine(held.host, held.machine_id);
  if (rebind && held.pid) {
    auto p = probe_pid(*held.pid);
    // Being alive is not enough, because the system reuses pid numbers. The start time must also
    // fit the time the claim was acquired, or the number may belong to a later process.
    if (p.kind == PidProbe::Kind::Alive && started_by(p.start_ms, held.acquired_at)) rebind = false;
  }
  if (rebind) {
    std::optional<std::int32_t> found;
    // The registry is asked first, and only for a claim that names a session; the session around
    // the current process is the fallback.
    if (held.session_id && !held.session_id->empty() && evidence.registry_pid) found = evidence.registry_pid(held);
    if (!found) {
      auto amb = spawn_context::session_identity_ambient(static_cast<std::uint32_t>(::getpid()));
      // The upper bound keeps the cast to a signed 32-bit pid below from overflowing, and a zombie
      // is refused because it no longer runs.
      if (amb.pid && *amb.pid > 0 && *amb.pid <= 2147483647U && !census::pid_is_zombie(*amb.pid)) {
        auto start = census::start_time_micros(*amb.pid);
        // The start time comes in microseconds and acquired_at is in milliseconds, hence the
        // division: 1700000000123456 becomes 1700000000123.
        if (start && started_by(static_cast<std::int64_t>(*start / 1000), held.acquired_at))
          found = static_cast<std::int32_t>(*amb.pid);
      }
    }
    // Host and machine are refreshed together with the pid, since a pid means something only on
    // its own machine. An empty machine id is stored as absent.
    if (found) {
      r.pid = found;
      r.host = hostname();
      auto m = machine_id();
      r.machine_id = m.empty() ? std::nullopt : std::optional<std::string>(m);
    }
  }
  // A recorded session id is kept; only a missing one is filled in from the current identity.
  if (!r.session_id)
    if (auto id = resolve_identity(); id.session_id) r.session_id = id.session_id;
  r.expires_at = now + ttl_ms;
  return r;
}

// Tries the ordinary acquire first and turns to the takeover hook only after a refusal. The hook
// gets the row as read after that refusal, and its answer becomes an error, an acquisition or the
// original refusal.
AcquireOutcome acquire_with_session_witness(std::string_view key, std::string_view holder, const AcquireOpts& opts,
                                            const SessionWitness* witness) {
  auto got = claim_store::acquire(key, holder, opts, witness);
  if (!got) return AcquireOutcome{AcquireOutcome::Error{got.error()}};
  if (!std::holds_alternative<HeldByOther>(got->value)) return std::move(*got);
  // The standing row is read back even without a takeover rule, so a store fault is still reported.
  auto standing = claim_store::read(key, opts.root);
  if (!standing) return AcquireOutcome{AcquireOutcome::Error{standing.error()}};
  // Loaded once into a local, so the null test and the call see the same function even if the hook
  // is replaced meanwhile.
  TakeoverHook hook = internal::takeover_hook().load();
  // The hook rules only on keys starting with "node:". Without a hook, for other keys, or when the
  // row has vanished, the first refusal is returned unchanged.
  if (!hook || !key.starts_with("node:") || !*standing) return std::move(*got);
  Takeover answer = hook(key, holder, opts, **standing);
  if (auto* failed = std::get_if<claims::TakeoverError>(&answer))
    return AcquireOutcome{AcquireOutcome::Error{std::move(failed->message)}};
  if (auto* swap = std::get_if<claims::TakeoverSwap>(&answer)) {
    // A lost swap means another mover changed the row first; a new attempt reads the winner.
    if (!swap->stored) return AcquireOutcome{AcquireOutcome::Error{std::string(kChangedAfterRefusal)}};
    return AcquireOutcome{AcquireOutcome::Acquired{std::move(*swap->stored)}};
  }
  return std::move(*got);
}

// Takes effect from the next refused acquire in this process; storing null switches the takeover
// rule off.
void set_takeover_hook(TakeoverHook hook) { internal::takeover_hook().store(hook); }

namespace internal {

// A function-local static is ready on first call, so the hook can be set from another file's
// static initialiser.
std::atomic<TakeoverHook>& takeover_hook() {
  static std::atomic<TakeoverHook> hook{nullptr};
  return hook;
}

}  // namespace internal

AcquireOutcome acquire(std::string_view key, std::string_view holder, const AcquireOpts& opts) {
  return acquire_with_session_witness(key, holder, opts, nullptr);
}

Result<void, std::string> release(std::string_view key, std::string_view holder, const std::optional<fs::path>& root,
                                  const std::optional<fs::path>& events_root) {
  if (key.empty() || holder.empty()) return Err(std::string("key and holder must be non-empty"));
  // The deleted record is dropped here; callers that need it use the claim_store variant.
  JIV_TRY(claim_store::release(key, holder, root, events_root));
  return {};
}

// Has no error channel: a failed read is printed to stderr and reported as Corrupted, keeping it
// apart from Free, which means that the read worked and found no row.
std::pair<ClaimState, std::optional<ClaimRecord>> status(std::string_view key, const std::optional<fs::path>& root,
                                                         const Evidence& evidence) {
  auto rec = claim_store::read(key, root);
  if (!rec) {
    std::fprintf(stderr, "claim status %.*s: %s\n", static_cast<int>(key.size()), key.data(), rec.error().c_str());
    return {ClaimState::Corrupted, std::nullopt};
  }
  if (!*rec) return {ClaimState::Free, std::nullopt};
  return {claims_classify::status_verdict_with(**rec, evidence).first, std::move(*rec)};
}

// The first directory that cannot be read fails the whole listing, so a partial result is never
// passed off as complete.
Result<Listing, std::string> list_in_result_with_policy(const std::vector<fs::path>& dirs,
                                                        std::optional<std::string_view> prefix, bool include_all,
                                                        bool unexpired_only, const Evidence& evidence) {
  std::map<std::string, ClaimRecord> merged;
  Listing listing;
  for (const auto& d : dirs) {
    // For unexpired_only the rows are fetched unjudged, and the expiry test below replaces the
    // liveness check.
    JIV_ASSIGN_OR_RETURN(auto recs, claim_store::records_in(d, prefix, include_all || unexpired_only, evidence));
    listing.dirs.push_back(d);
    for (auto& r : recs) {
      // A row without an expiry is kept, and one that expires exactly now is dropped.
      if (unexpired_only && r.expires_at && *r.expires_at <= now_ms()) continue;
      // Filtering comes before merging, so a row dropped from a later directory does not hide the
      // same key from an earlier one.
      merged[r.key] = std::move(r);
    }
  }
  // The map is walked in key order, so the records come out sorted by key and not by directory.
  for (auto& [_, r] : merged) listing.records.push_back(std::move(r));
  return listing;
}

Result<std::vector<ClaimRecord>, std::string> list_in(const std::vector<fs::path>& dirs,
                                                      std::optional<std::string_view> prefix, bool include_all,
                                                      const Evidence& evidence) {
  JIV_ASSIGN_OR_RETURN(auto l, list_in_result_with_policy(dirs, prefix, include_all, false, evidence));
  return std::move(l.records);
}

Result<std::vector<ClaimRecord>, std::string> list_strict(std::string_view prefix) {
  // No evidence is passed, so claims are judged without a session witness.
  auto listing = list_in_result_with_policy(claim_dirs(std::nullopt), prefix, false, false);
  if (!listing) return tl::make_unexpected(listing.error());
  return std::move(listing->records);
}

Result<std::vector<ClaimRecord>, std::string> list(std::optional<std::string_view> prefix,
                                                   const std::optional<fs::path>& root, bool include_all,
                                                   const Evidence& evidence) {
  return list_in(claim_dirs(root), prefix, include_all, evidence);
}

}  // namespace jiv::claims
