/*
 * Turns claim records into the JSON that `claim list` prints and that a sweep reports. Both paths
 * resolve the holder's session, classify the record with a session witness, and then read the
 * label that the witness left in a shared slot, so that slot has to be emptied after each
 * classification. The list parses its flags, loads records from a given root or the default
 * stores, and renders them one at a time. The sweep narrows the records first, primes one witness
 * for the whole selection, judges its rows at a single instant and adds a bucket to each.
 */
#include "claims/verbs/claim_payloads.h"

#include <algorithm>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "claims/store/classify.h"
#include "claims/store/holder_identity.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "claims/verbs/session_witness.h"
#include "claims/verbs/sweep_selection.h"
#include "session/first_check/first_check.h"

namespace jiv::claim_verbs {

namespace fs = std::filesystem;
using claims::ClaimRecord;
using claims::ClaimState;
using Json = nlohmann::ordered_json;
using claims_classify::Exclusivity;

namespace {

// A suspect claim whose lease ran out while its session could not be settled is
// given this long before anyone may take it.
constexpr std::int64_t kUnresolvedGraceMs = 1'800'000;

claims::PidProbe probe(std::int64_t pid) { return claims::probe_pid(pid); }

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// An optional string still goes to the plain overload above, because a non-template function wins
// over a template on an equal match.
template <class Int>
Json or_null(const std::optional<Int>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The end of the lease is inclusive: with expires_at 300001 a record is live at 300000 and expired
// at 300001. A record without expires_at does not expire.
bool expired_at(const ClaimRecord& r, std::int64_t now) { return r.expires_at && now >= *r.expires_at; }

// The record's metadata with the dispatching session added; an existing value wins.
Json metadata_with(const ClaimRecord& r, const std::optional<std::string>& claim_session) {
  // Metadata that is not an object is replaced by an empty one, so the key lookup and insertion
  // below work on an object.
  Json meta = r.metadata.is_object() ? r.metadata : Json::object();
  if (claim_session && !meta.contains("dispatched_by_session")) meta["dispatched_by_session"] = *claim_session;
  return meta;
}

// Unlike or_null, an absent value leaves the key out of the object altogether instead of writing
// null.
void add_optional(Json& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

// Reads the witness's label of the classification just made and clears it.
std::optional<std::string> take(const LastBasis& last) {
  // Moving the string out leaves the optional engaged, so the reset is what empties the slot.
  // Without it, a record whose classification sets no label would report a leftover from the one
  // before.
  std::optional<std::string> label = std::move(*last);
  last->reset();
  return label;
}

}  // namespace

Json claim_status_value(const ClaimRecord& rec) {
  auto [witness, last] = default_session_witness();
  IndexCell cell;
  auto [subject, claim_session] = holder_session_fields(rec, cell);
  const claims::SessionWitness as_store_witness = witness;
  // Exclusivity is Unknown because a single record cannot show whether other claims name the same
  // pid. The sweep, which holds the full set, can work it out.
  auto [state, basis] = claims_classify::classify_with_basis_and_exclusivity(rec, std::nullopt, probe,
                                                                             Exclusivity::Unknown, &as_store_witness);
  const std::int64_t now = claims::now_ms();
  Json o = Json::object();
  o["key"] = rec.key;
  o["state"] = std::string(claims::state_name(state));
  o["basis"] = basis;
  o["holder"] = rec.holder;
  o["schema_version"] = rec.schema_version;
  o["pid"] = or_null(rec.pid);
  o["pid_unavailable"] = rec.pid_unavailable;
  o["host"] = rec.host;
  o["machine_id"] = or_null(rec.machine_id);
  o["acquired_at"] = rec.acquired_at;
  o["expires_at"] = or_null(rec.expires_at);
  o["expired"] = expired_at(rec, now);
  add_optional(o, "reason", rec.reason);
  add_optional(o, "harness", rec.harness);
  add_optional(o, "session_id", subject);
  add_optional(o, "session_basis", take(last));
  // Metadata is written only when something is in it, so readers must accept a missing key.
  if (Json meta = metadata_with(rec, claim_session); !meta.empty()) o["metadata"] = std::move(meta);
  auto caller = claims::resolve_identity();
  // A lead's own node claim is not occupied for the child it dispatches.
  if (first_check::lead_can_delegate(rec, caller.session_id, caller.harness)) o["dispatch_occupied"] = false;
  return o;
}

int run_claim_list(std::span<const std::string> args) { return run_claim_list(args, std_streams::out(), std_streams::err()); }

// Returns 2 for a bad command line, 1 when the records cannot be read, and 0 otherwise, including
// when nothing matches, which prints an empty array.
int run_claim_list(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<fs::path> root;
  std::optional<std::string> prefix;
  bool include_stale = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-J" || word == "--json") continue;  // the output is JSON in any case
    if (word == "--include-stale") {
      include_stale = true;
    } else if (word == "--root" || word == "--prefix") {
      if (i + 1 >= args.size()) {
        err << "jiv-agents: claim list: " << word << " requires a value\n";
        return 2;
      }
      if (word == "--root")
        root = fs::path(args[++i]);
      else
        prefix = args[++i];
    } else {
      err << "jiv-agents: claim list: unknown flag " << word << "\n";
      return 2;
    }
  }
  // The view points into `prefix`, which must stay alive and unchanged until the listing calls
  // return.
  auto prefix_view = prefix ? std::optional<std::string_view>(*prefix) : std::nullopt;
  const auto evidence = registry_evidence();
  // The empty error is only a starting value; both branches below overwrite it.
  Result<std::vector<ClaimRecord>, std::string> records = Err(std::string());
  if (root) {
    auto listing =
        claims::list_in_result_with_policy({*root / ".jiv" / "claims"}, prefix_view, include_stale, false, evidence);
    if (listing)
      records = std::move(listing->records);
    else
      records = Err(listing.error());
  } else {
    records = claims::list(prefix_view, std::nullopt, include_stale, evidence);
  }
  if (!records) {
    err << "jiv-agents: claim list: " << records.error() << "\n";
    return 1;
  }
  Json array = Json::array();
  for (const auto& r : *records) array.push_back(claim_status_value(r));
  out << json_text::compact_dumps(array, false) << "\n";
  return 0;
}

// The bucket name is empty exactly when provably_dead is true. Location is tested before state: a
// record from another machine is offhost if it has a machine id or is unexpired, even when
// classified stale. An expired one without a machine id falls through and is judged by its state.
SweepBucket sweep_bucket(const ClaimRecord& r, ClaimState state, bool expired) {
  if (!claims::is_same_machine(r.host, r.machine_id)) {
    // Without a machine id the host name alone places it, and only until it expires.
    if (r.machine_id || !expired) return {"offhost", false};
  }
  if (state == ClaimState::Suspect) return {"suspect", false};
  if (state == ClaimState::Stale) return {"", true};
  return {"live", false};
}

Json claim_sweep_payload_from_records(const std::vector<ClaimRecord>& records, const std::optional<std::string>& prefix,
                                      const std::vector<std::string>& keys, bool all) {
  // Reads the clock once, so that every row is compared with the same instant.
  return claim_sweep_payload_at(records, prefix, keys, all, claims::now_ms());
}

Json claim_sweep_payload_at(const std::vector<ClaimRecord>& records, const std::optional<std::string>& prefix,
                            const std::vector<std::string>& keys, bool all, std::int64_t now) {
  // Built from all the records, not just the selected ones, so a prefix does not hide another
  // claim on the same pid. When explicit keys are given the map stays empty and every record
  // counts as Unknown.
  std::map<std::pair<std::string, std::int32_t>, bool> exclusive;
  if (keys.empty()) exclusive = claims_classify::pid_exclusivity(records);
  auto exclusivity_of = [&](const ClaimRecord& r) {
    if (!r.pid || !keys.empty()) return Exclusivity::Unknown;
    // A pid means something only within its machine, so the lookup pairs it with the machine id,
    // or with the host name when there is none.
    auto it = exclusive.find({r.machine_id ? *r.machine_id : r.host, *r.pid});
    if (it == exclusive.end()) return Exclusivity::Unknown;
    return it->second ? Exclusivity::Exclusive : Exclusivity::Shared;
  };

  SweepSelection selection{std::set<std::string>(keys.begin(), keys.end()), prefix, all};
  // These pointers refer into `records`, which must outlive them and not be resized meanwhile.
  std::vector<const ClaimRecord*> selected;
  for (const auto& r : records)
    if (selection.covers(r)) selected.push_back(&r);

  auto [witness, last] = session_witness_primed_within(selected, std::nullopt);
  const claims::SessionWitness as_store_witness = witness;
  IndexCell cell;  // loaded at most once, by the first worker holder
  std::vector<Json> rows;
  rows.reserve(selected.size());
  for (const ClaimRecord* p : selected) {
    const ClaimRecord& rec = *p;
    auto [subject, claim_session] = holder_session_fields(rec, cell);
    auto [state, basis] =
        claims_classify::classify_with_basis_and_exclusivity(rec, now, probe, exclusivity_of(rec), &as_store_witness);
    // Has to follow this record's classification and precede the next one, since the witness has
    // one slot for its label.
    auto session_basis = take(last);
    const bool expired = expired_at(rec, now);
    const SweepBucket bucket = sweep_bucket(rec, state, expired);

    Json o = Json::object();
    o["key"] = rec.key;
    o["state"] = std::string(claims::state_name(state));
    o["holder"] = rec.holder;
    o["schema_version"] = rec.schema_version;
    o["host"] = rec.host;
    o["pid"] = or_null(rec.pid);
    o["basis"] = basis;
    o["expired"] = expired;
    o["provably_dead"] = bucket.provably_dead;
    o["bucket"] = std::string(bucket.bucket);
    o["machine_id"] = or_null(rec.machine_id);
    o["pid_unavailable"] = rec.pid_unavailable;
    o["pid_provenance"] = or_null(rec.pid_provenance);
    o["acquired_at"] = rec.acquired_at;
    o["expires_at"] = or_null(rec.expires_at);
    add_optional(o, "reason", rec.reason);
    add_optional(o, "harness", rec.harness);
    add_optional(o, "session_id", subject);
    add_optional(o, "session_basis", session_basis);
    // With expires_at 300001 the row gives reclaimable_at 2100001. Other suspect rows carry no
    // such time.
    if (state == ClaimState::Suspect && basis == "ttl-expired-unresolved" && rec.expires_at)
      o["reclaimable_at"] = *rec.expires_at + kUnresolvedGraceMs;
    if (Json meta = metadata_with(rec, claim_session); !meta.empty()) o["metadata"] = std::move(meta);
    rows.push_back(std::move(o));
  }
  // Orders rows by key; the stable sort keeps records with equal keys in their incoming order.
  // get_ref compares the strings without copying them and relies on "key" being a string, as set
  // above.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["key"].get_ref<const std::string&>() < b["key"].get_ref<const std::string&>();
  });
  Json out = Json::object();
  out["claims"] = Json(std::move(rows));
  return out;
}

}  // namespace jiv::claim_verbs
