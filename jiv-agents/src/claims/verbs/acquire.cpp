/*
 * Carries out the acquire command: it parses the words, settles which pid or lease backs the
 * claim, and takes one of three roads. A lane request is handed to the lane command, a plain
 * request goes to the store's acquire, and a request with --handover-from first tries to rebind
 * the standing row. The rebind reads the row, checks its holder and whether it is live, and swaps
 * in a new record only if the row is still the one it read. When the rebind is refused, or finds
 * that the caller already held the row, the ordinary acquire runs after all, unless --bind-only
 * asked for the bind alone.
 */
#include "claims/verbs/acquire.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "claims/cli/claim_cli.h"
#include "claims/lanes/claim_lanes_cli.h"
#include "claims/store/audit_events.h"
#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/holder_identity.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "claims/store/read_at_path.h"
#include "claims/verbs/do_rows.h"
#include "claims/verbs/session_witness.h"
#include "registry/identity/session_ambient.h"

namespace jiv::claim_cli::acquire {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using claims::ClaimRecord;

// This holder prefix marks the rows that compare_and_rebind lets pass to a different holder.
constexpr std::string_view kLaunchWindow = "spawn-handover:";

constexpr const char* kLaneMisuse =
    "validation error: --lane takes no KEY and no --holder, and requires --max-lanes (a lane slot is acquired by lane "
    "id, not by claim key)\n";
constexpr const char* kCapWithoutLane = "validation error: --max-lanes is the lane-slot cap and requires --lane <id>\n";
constexpr const char* kNoKey = "validation error: KEY is required (or use --lane <id>)\n";
constexpr const char* kNoHolder = "validation error: --holder is required\n";
constexpr const char* kPidConflict = "validation error: --pid and --pid-unavailable are mutually exclusive\n";
constexpr const char* kPidUnavailableNeedsTtl = "validation error: --pid-unavailable requires --ttl\n";
constexpr const char* kHandoverNeedsPid =
    "validation error: --handover-from needs a durable pid (run from a harness session) or --pid-unavailable with "
    "--ttl; the transient CLI pid would leave the claim STALE the moment it exits\n";
// Outside a session and without a TTL the only process left to back the claim is
// this command's own, which exits at once: the claim would be reported acquired and
// be free for any other holder to take over a moment later.
constexpr const char* kNeedsDurablePid =
    "validation error: a claim needs a durable pid: run from a harness session, pass --pid <pid>, or pass "
    "--pid-unavailable with --ttl; the transient CLI pid would leave the claim STALE the moment it exits\n";

/// The parsed words of one acquire.
struct LeafArgs {
  // Absent and written-but-empty stay distinct here. The code that reads a member decides whether
  // the two mean the same, by going through non_empty or not.
  std::optional<std::string> key, holder, reason, ttl, pid_provenance, host, harness, session_id, metadata, root,
      handover_from, lane;
  std::optional<std::int64_t> ttl_ms, max_lanes;
  std::optional<std::int32_t> pid;
  bool pid_given = false;  ///< --pid was written, valid or not
  bool pid_unavailable = false, bind_only = false, json = false;
};

// substr clamps to the length of the text, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string pid_text(const std::optional<std::int32_t>& pid) { return pid ? std::to_string(*pid) : "None"; }

// Treats a flag written with an empty value as if it had not been written.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  return s && !s->empty() ? s : std::nullopt;
}

int bad_parameter(std::string_view message, std::ostream& err) {
  return claim_cli::usage_refusal(err, "jiv agents claim acquire [OPTIONS] [key]", "jiv agents claim acquire --help",
                                  "Error: Invalid value: " + std::string(message));
}

/// The member a flag with a text value fills, or none.
std::optional<std::string> LeafArgs::*text_flag(std::string_view a) {
  // Pairs a flag with the member it fills, so a new text flag needs just a field and a row in the
  // table.
  struct Row {
    std::string_view flag;
    std::optional<std::string> LeafArgs::*member;
  };
  static constexpr Row kRows[] = {
      {"--holder", &LeafArgs::holder},
      {"--reason", &LeafArgs::reason},
      {"-R", &LeafArgs::reason},
      {"--ttl", &LeafArgs::ttl},
      {"--pid-provenance", &LeafArgs::pid_provenance},
      {"--host", &LeafArgs::host},
      {"--harness", &LeafArgs::harness},
      {"--session-id", &LeafArgs::session_id},
      {"--metadata", &LeafArgs::metadata},
      {"--root", &LeafArgs::root},
      {"--handover-from", &LeafArgs::handover_from},
      {"--lane", &LeafArgs::lane},
  };
  for (const auto& r : kRows)
    if (r.flag == a) return r.member;
  // A null member pointer tests as false, which sends parse on to its other branches.
  return nullptr;
}

/// Fills `a` from the words; an exit status when a word is refused.
std::optional<int> parse(std::span<const std::string> args, LeafArgs& a, std::ostream& err) {
  // Signs are accepted while parsing, so "--ttl-ms -5" is read as -5 and left for the later range
  // check to judge.
  const text::DecimalForm signed_form{.plus = true, .minus = true};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const bool last = i + 1 == args.size();
    auto needs_value = [&] {
      err << "jiv-agents: claim: " << w << " requires a value\n";
      return 2;
    };
    if (auto member = text_flag(w)) {
      if (last) return needs_value();
      // The next word is taken as the value even if it looks like a flag: "--reason --json" sets
      // the reason to "--json". A repeated flag overwrites the earlier value.
      a.*member = args[++i];
    } else if (w == "--ttl-ms" || w == "--max-lanes") {
      if (last) return needs_value();
      auto n = text::parse_decimal<std::int64_t>(args[++i], signed_form);
      // An unreadable number gets the same refusal as a missing one.
      if (!n) return needs_value();
      (w == "--ttl-ms" ? a.ttl_ms : a.max_lanes) = n;
    } else if (w == "--pid") {
      // A missing or unreadable pid is refused only after the TTL is read.
      a.pid_given = true;
      // Leaves pid empty while pid_given is true; run recognises a bad --pid by that pair.
      a.pid = last ? std::nullopt : text::parse_pid(args[++i]);
    } else if (w == "--pid-unavailable") {
      a.pid_unavailable = true;
    } else if (w == "--bind-only") {
      a.bind_only = true;
    } else if (w == "--json" || w == "-J") {
      a.json = true;
    } else if (w == "--verbose" || w == "--holding-recovery-lock") {
      // accepted for the callers that pass them; they change nothing
    } else if (w.size() > 1 && w[0] == '-') {
      // Must come after the known flags. A single "-" is too short to count as a flag and is taken
      // as the key.
      err << "jiv-agents: claim: unknown flag " << w << "\n";
      return 2;
    } else if (a.key) {
      err << "jiv-agents: claim: unexpected extra argument " << w << "\n";
      return 2;
    } else {
      a.key = w;
    }
  }
  return std::nullopt;
}

// Rebuilds a word list for the lane command instead of passing the caller's words on, so an option
// reaches that command only if it is added here. The lease defaults to "1h".
int lane_road(const LeafArgs& a, std::ostream& out, std::ostream& err) {
  // An empty --holder counts as not given.
  if (a.key || !a.max_lanes || non_empty(a.holder)) {
    err << kLaneMisuse;
    return 2;
  }
  std::vector<std::string> words = {
      "--lane", *a.lane, "--max-lanes", std::to_string(*a.max_lanes), "--ttl", non_empty(a.ttl).value_or("1h")};
  if (a.json) words.emplace_back("--json");
  return claim_lanes_cli::run_lane_acquire(words, out, err);
}

// An explicit --root wins; otherwise the key itself determines the root.
std::optional<fs::path> root_for(const LeafArgs& a, std::string_view key) {
  if (a.root) return fs::path(*a.root);
  return claims_root::claims_root_for(key);
}

// Returns 0 when acquired, 1 when another holder has the claim or contention won, 2 for invalid
// input and 3 for other store errors. The holder must be set, which run checks before any road
// that leads here.
int ordinary_acquire(const LeafArgs& a, const std::string& key, std::optional<std::int32_t> pid, bool pid_unavailable,
                     std::optional<std::int64_t> ttl_ms, std::ostream& out, std::ostream& err) {
  // Parsed from the raw words again even after a declined hand-over, because that road keeps its
  // parsed copy to itself.
  auto metadata = claim_cli::parse_metadata_arg(a.metadata);
  if (!metadata) return bad_parameter(metadata.error(), err);
  const std::string& holder = *a.holder;
  if (auto ok = claims::validate_inputs(key, holder, ttl_ms, pid, pid_unavailable); !ok) {
    err << "validation error: " << ok.error() << "\n";
    return 2;
  }
  const claims::Identity ambient = claims::resolve_identity();
  // A harness given on the command line replaces the one found in the surroundings, even when it
  // is empty.
  const std::optional<std::string> harness = a.harness ? a.harness : ambient.harness;

  claims::AcquireOpts opts;
  opts.ttl_ms = ttl_ms;
  opts.reason = non_empty(a.reason);
  opts.metadata = std::move(*metadata);
  // The caller's own statement is taken as it is; otherwise the provenance is worked out from the
  // pid, the lease and the harness.
  opts.pid_provenance = a.pid_provenance ? *a.pid_provenance : resolve_pid_provenance(pid, ttl_ms.has_value(), harness);
  opts.root = root_for(a, key);
  // Without an identity of its own the store stamps the ambient one itself.
  if (a.harness || a.session_id)
    opts.identity = claims::Identity{a.session_id ? a.session_id : ambient.session_id.value_or(""),
                                     a.harness ? a.harness : ambient.harness.value_or("")};
  opts.host = a.host;
  opts.pid = pid;
  opts.pid_unavailable = pid_unavailable;

  // Work keys are often held for a session rather than a process: a standing claim
  // whose process is gone still stands while the registry shows its session alive.
  claims::SessionWitness witness;
  if (starts_with(key, "node:") || starts_with(key, "task:")) witness = claim_verbs::default_session_witness().first;
  // For keys other than "node:" and "task:" the witness is empty and a null pointer is passed, so
  // no registry lookup of ours takes part.
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, witness ? &witness : nullptr);

  if (auto* got = std::get_if<claims::AcquireOutcome::Acquired>(&outcome.value)) {
    const ClaimRecord& rec = got->record;
    // A launch-window holder holds the node for a worker that does not run yet;
    // the worker's own acquire opens the row.
    if (starts_with(key, "node:") && !starts_with(holder, kLaunchWindow))
      claim_cli::stamp_do_on_acquire(key, rec, holder, err);
    if (a.json)
      out << claim_cli::claim_json_string(rec) << "\n";
    else
      out << "acquired: " << key << " (holder=" << holder << ", pid=" << pid_text(rec.pid) << ")\n";
    return 0;
  }
  if (auto* held = std::get_if<claims::HeldByOther>(&outcome.value)) {
    // The sentence goes to the error stream with or without --json, which keeps the output stream
    // free for the JSON object.
    err << "claim '" << key << "' held by " << held->holder << " (pid=" << pid_text(held->pid)
        << ", host=" << held->host << ")\n";
    if (a.json) {
      Json o = Json::object();
      o["outcome"] = "held_by_other";
      o["holder"] = held->holder;
      // JSON gets a real null here, whereas the sentence above prints "None".
      o["pid"] = held->pid ? Json(*held->pid) : Json(nullptr);
      o["host"] = held->host;
      out << json_text::compact_dumps(o, false) << "\n";
    }
    return 1;
  }
  // std::get throws if the outcome is neither of the two handled above nor an error, so a new kind
  // of outcome needs its own branch before this line.
  const std::string& message = std::get<claims::AcquireOutcome::Error>(outcome.value).message;
  // Contention is recognised by the wording of the message. Changing that wording in the store
  // would turn exit status 1 into 3.
  if (message.find("contention retries") != std::string::npos) {
    err << "contention error: " << message << "\n";
    return 1;
  }
  err << "transient error: " << message << "\n";
  return 3;
}

// Journals a completed rebind. The record is the new row, so the pid and state it replaced have to
// be passed in separately.
void emit_rebound(const ClaimRecord& rec, const std::optional<std::int32_t>& previous_pid,
                  std::string_view previous_state, std::string_view mode) {
  Json data = claims::common_event_data(rec);
  data["previous_pid"] = previous_pid ? Json(*previous_pid) : Json(nullptr);
  data["previous_state"] = previous_state;
  data["mode"] = mode;
  claims::emit_audit_event(std::nullopt, "claim_rebound", std::move(data));
}

/// The stored metadata with the caller's entries laid over it, and the dispatching
/// session remembered when the launch-window claim named one.
Json handover_metadata(const ClaimRecord& stored, const Json& given) {
  // The caller's entries win: stored {"a":1,"b":2} with given {"b":3} becomes {"a":1,"b":3}.
  // Stored metadata that is not an object is replaced by an empty one.
  Json merged = stored.metadata.is_object() ? stored.metadata : Json::object();
  for (auto it = given.begin(); it != given.end(); ++it) merged[it.key()] = it.value();
  // An existing dispatched_by_session, from either side, is left alone. The stored session id has
  // to be saved here because the new row may carry the worker's id in its place.
  if (stored.session_id && !stored.session_id->empty() && !merged.contains("dispatched_by_session"))
    merged["dispatched_by_session"] = *stored.session_id;
  return merged;
}

// Tries the rebind once and interprets the mode it returns. With --bind-only the result is final:
// 0 with the claim and mode as JSON, or 3. Without it, anything but a real hand-over continues
// into the ordinary acquire, whose exit status is then returned.
int handover_road(const LeafArgs& a, const std::string& key, std::optional<std::int32_t> pid, bool pid_unavailable,
                  std::optional<std::int64_t> ttl_ms, const Json& metadata, std::ostream& out, std::ostream& err) {
  const claims::Identity ambient = claims::resolve_identity();
  const std::optional<std::string> harness = a.harness ? a.harness : ambient.harness;
  const std::optional<std::string> session_id = a.session_id ? a.session_id : ambient.session_id;
  const std::string provenance =
      a.pid_provenance ? *a.pid_provenance : resolve_pid_provenance(pid, ttl_ms.has_value(), harness);
  const std::string& expected = *a.handover_from;
  auto bound = compare_and_rebind(key, expected, *a.holder, harness, session_id, provenance, non_empty(a.reason),
                                  metadata, pid, pid_unavailable, ttl_ms, root_for(a, key));
  if (a.bind_only) {
    // The caller asked only whether the bind holds: a refusal must not turn into a fresh acquire.
    if (!bound) {
      err << "handover declined: " << bound.error() << "\n";
      return 3;
    }
    Json o = Json::object();
    o["claim"] = claims::to_json(bound->first);
    o["mode"] = bound->second;
    out << json_text::compact_dumps(o, false) << "\n";
    return 0;
  }
  if (!bound) {
    err << "handover declined: " << bound.error() << "\n";
    // A declined bind is not the end: the key may be free by now, or be open to an ordinary
    // acquire, which decides for itself.
    return ordinary_acquire(a, key, pid, pid_unavailable, ttl_ms, out, err);
  }
  // The modes "idempotent" and "rebound" mean the caller's holder already had the row. The rebind
  // has rewritten it by this point, and the ordinary acquire then applies its own rules and output
  // to it.
  if (bound->second != "handover") return ordinary_acquire(a, key, pid, pid_unavailable, ttl_ms, out, err);
  if (starts_with(key, "node:")) claim_cli::stamp_do_on_acquire(key, bound->first, *a.holder, err);
  if (a.json)
    out << claim_cli::claim_json_string(bound->first) << "\n";
  else
    out << "acquired " << key << " (handover from " << expected << ")\n";
  return 0;
}

}  // namespace

// Answers "session-prover" only if the pid is known, a lease is set, the harness's pid ends with
// its session, and the pid equals that of the session found around this process. Every other case
// is "ambient".
std::string resolve_pid_provenance(std::optional<std::int32_t> pid, bool ttl_known,
                                   const std::optional<std::string>& harness) {
  if (!pid || !ttl_known || !claims::pid_dies_with_session(harness)) return "ambient";
  auto session = spawn_context::session_identity_ambient(static_cast<std::uint32_t>(::getpid()));
  // The sign is tested before the cast, since -1 would turn into 4294967295 as an unsigned number.
  if (session.pid && *pid >= 0 && *session.pid == static_cast<std::uint32_t>(*pid)) return "session-prover";
  return "ambient";
}

// Builds the row that replaces `stored` without writing it. Absent arguments keep the stored
// value; for holder, session id and metadata an empty value counts as absent too. The pid is
// ignored when pid_unavailable is set.
ClaimRecord rebound_claim(const ClaimRecord& stored, std::int32_t pid, std::optional<std::int64_t> ttl_ms,
                          const std::optional<std::string>& holder, const std::optional<std::string>& reason,
                          const std::optional<std::string>& harness, const Json* metadata,
                          const std::string& pid_provenance, bool pid_unavailable,
                          const std::optional<std::string>& session_id) {
  const std::int64_t now = claims::now_ms();
  ClaimRecord r;
  r.key = stored.key;
  r.holder = holder && !holder->empty() ? *holder : stored.holder;
  r.pid_unavailable = pid_unavailable;
  // The schema version follows from the backing: 2 for a row without a pid, 1 for a row with one.
  r.schema_version = pid_unavailable ? 2 : 1;
  if (!pid_unavailable) r.pid = pid;
  r.acquired_at = now;
  // A given TTL is used as it is, and the 60000 ms floor applies only to an inherited lease.
  // Stored times 1000 to 31000 give 30000 ms, raised to 60000; 1000 to 3601000 keeps its 3600000.
  // If neither side has an expiry, the new row has none.
  if (ttl_ms) {
    r.expires_at = now + *ttl_ms;
  } else if (stored.expires_at) {
    // Keep the stored lease length, but never hand over a lease that runs out before
    // its new process can renew it.
    r.expires_at = now + std::max<std::int64_t>(*stored.expires_at - stored.acquired_at, 60'000);
  }
  // Host and machine come from this process and not from the stored row, because the new pid
  // belongs to this machine.
  r.host = claims::hostname();
  if (auto m = claims::machine_id(); !m.empty()) r.machine_id = std::move(m);
  r.harness = harness ? harness : stored.harness;
  r.reason = reason ? reason : stored.reason;
  r.session_id = session_id && !session_id->empty() ? session_id : stored.session_id;
  r.metadata = metadata && !metadata->empty() ? *metadata : stored.metadata;
  // Tests the harness the new row ends up with, which may be the stored one, so a provenance claim
  // is not kept for a harness whose pid outlives its sessions.
  r.pid_provenance = claims::pid_dies_with_session(r.harness) ? pid_provenance : std::string("ambient");
  return r;
}

// Replaces the standing row on behalf of `holder`, provided `expected_holder` still has it. The
// mode is "idempotent" or "rebound" when the holder stays the same, and "handover" when it
// changes. Each refusal returns a message and leaves the row as it was.
Result<std::pair<ClaimRecord, std::string>, std::string> compare_and_rebind(
    std::string_view key, std::string_view expected_holder, std::string_view holder,
    const std::optional<std::string>& harness, const std::optional<std::string>& session_id,
    const std::string& pid_provenance, const std::optional<std::string>& reason, const Json& metadata,
    std::optional<std::int32_t> pid, bool pid_unavailable, std::optional<std::int64_t> ttl_ms,
    const std::optional<fs::path>& root) {
  if (!pid) pid_unavailable = true;
  // Without a pid this command's own stands in for the comparison and the message below;
  // rebound_claim does not store it, because pid_unavailable is set.
  const std::int32_t this_pid = pid ? *pid : static_cast<std::int32_t>(::getpid());
  JIV_ASSIGN_OR_RETURN(auto path, claims::claim_path(key, root));
  // Two levels again: an unreadable row is an error, while an empty result means there is no row.
  auto read = claim_store::read_at_path(path);
  if (!read)
    return Err(std::string("claim corrupted; cannot verify ownership (use `jiv agents claim release --force`)"));
  if (!*read)
    return Err(
        std::string("claim vanished; this target no longer owns the node (use `jiv do target start` to reclaim)"));
  const ClaimRecord& stored = **read;
  // Checks what the caller believed against the row as read. A change after this point is caught
  // by the swap further down.
  if (stored.holder != expected_holder)
    return Err("holder mismatch: expected '" + std::string(expected_holder) + "', claim held by '" + stored.holder +
               "' (pid=" + pid_text(stored.pid) + ")");
  const claims::ClaimState state = claim_verbs::status_verdict(stored).first;
  const bool live = state == claims::ClaimState::Live;
  const std::string off_host =
      "owner is off-host or machine identity is unverifiable; death unproven, will not rebind a foreign claim";

  ClaimRecord next;
  std::string mode;
  const std::string previous_state(claims::state_name(state));
  // Same holder: this is a resume, and the question is whether the process asking is the one that
  // owns the row.
  if (holder == stored.holder) {
    // A live row may be renewed only by its own pid: stored 100 and this 100 passes, stored 100
    // and this 200 is refused. A live row without a pid is refused as well, since nothing ties it
    // to this process.
    if (live && (!stored.pid || *stored.pid != this_pid))
      return Err("concurrent writer: claim held by live pid " + pid_text(stored.pid) + ", this pid is " +
                 std::to_string(this_pid) + "; refusing to rebind a live owner");
    if (!live && !claims::is_same_machine(stored.host, stored.machine_id)) return Err(off_host);
    // The session recorded in the row has priority; the caller's id only fills a gap.
    const auto& own_session = stored.session_id && !stored.session_id->empty() ? stored.session_id : session_id;
    // The empty arguments keep the stored holder, reason, harness and metadata, so a resume renews
    // the backing and times without changing what the claim says.
    next = rebound_claim(stored, this_pid, ttl_ms, std::nullopt, std::nullopt, std::nullopt, nullptr, pid_provenance,
                         pid_unavailable, own_session);
    mode = live ? "idempotent" : "rebound";
  } else {
    // Different holder: only a launch-window row may change hands, so an ordinary claim cannot be
    // taken by naming its holder in --handover-from.
    if (!starts_with(stored.holder, kLaunchWindow))
      return Err("holder '" + stored.holder +
                 "' is not a launch-window holder; only a spawn-side handover claim can be taken over");
    // A live launch-window claim is the spawn waiting for exactly this worker; a dead
    // one may be taken only where its death can be proven.
    if (!live && !claims::is_same_machine(stored.host, stored.machine_id)) return Err(off_host);
    const Json merged = handover_metadata(stored, metadata);
    // Unlike a resume, a hand-over passes the worker's own reason, harness and session id, and
    // what the worker leaves out is inherited from the launch-window row.
    next = rebound_claim(stored, this_pid, ttl_ms, std::string(holder), reason, harness, &merged, pid_provenance,
                         pid_unavailable, session_id);
    mode = "handover";
  }
  // Compares against the row exactly as read, so the checks above still hold for what is replaced.
  // An empty result means another writer changed it first, and nothing was written.
  JIV_ASSIGN_OR_RETURN(auto swapped, claim_store::replace_observed_at(path, stored, next));
  if (!swapped) return Err(std::string("claim changed during resume bind; retry"));
  // Emitted after the swap, so a refused or lost bind leaves no event. It has to precede the
  // return, which moves the record and mode away.
  emit_rebound(*swapped, stored.pid, previous_state, mode);
  return std::pair<ClaimRecord, std::string>(std::move(*swapped), std::move(mode));
}

int run(std::span<const std::string> args) { return run(args, std_streams::out(), std_streams::err()); }

// Validates in a fixed order, which decides the message shown when several things are wrong. It
// then settles the backing: an explicit pid, else the open session's pid, else a bare lease if a
// TTL is known.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  LeafArgs a;
  if (auto refused = parse(args, a, err)) return *refused;
  // Comes before the key and holder checks, because a lane request must have neither.
  if (a.lane) return lane_road(a, out, err);
  if (a.max_lanes) {
    err << kCapWithoutLane;
    return 2;
  }
  if (!a.key) {
    err << kNoKey;
    return 2;
  }
  if (!non_empty(a.holder)) {
    err << kNoHolder;
    return 2;
  }
  if (a.pid && a.pid_unavailable) {
    err << kPidConflict;
    return 2;
  }
  auto parsed_ttl = claim_cli::parse_ttl_expression(a.ttl.value_or(""));
  if (!parsed_ttl) return bad_parameter(parsed_ttl.error(), err);
  // Reported only after the TTL has been parsed, so a bad --ttl is named first when both are
  // wrong.
  if (a.pid_given && !a.pid) return bad_parameter("value is not a valid integer", err);

  std::optional<std::int64_t> ttl_ms = a.ttl_ms;  // --ttl-ms is range-checked by the road that uses it
  // When both forms are given, --ttl overrides --ttl-ms.
  if (*parsed_ttl) {
    auto checked = claim_cli::ttl_ms_checked(**parsed_ttl);
    if (!checked) {
      err << "validation error: " << checked.error() << "\n";
      return 2;
    }
    ttl_ms = *checked;
  }

  std::optional<std::int32_t> pid;
  bool pid_unavailable = a.pid_unavailable;
  if (a.pid) {
    pid = a.pid;
  } else if (!a.pid_unavailable) {
    // The session's pid is preferred even when a TTL is known; the lease stands alone only when no
    // session is found.
    if (auto session = claims::open_session_pid())
      pid = session;
    else if (ttl_ms)
      pid_unavailable = true;
  }
  // Reached only with an explicit --pid-unavailable, since the fallback above sets the flag just
  // when a TTL exists.
  if (pid_unavailable && !ttl_ms) {
    err << kPidUnavailableNeedsTtl;
    return 2;
  }
  if (!pid && !pid_unavailable) {
    err << (a.handover_from ? kHandoverNeedsPid : kNeedsDurablePid);
    return 2;
  }
  if (!a.handover_from) return ordinary_acquire(a, *a.key, pid, pid_unavailable, ttl_ms, out, err);
  // Parsed before the bind so that malformed metadata is refused while the standing row is still
  // untouched.
  auto metadata = claim_cli::parse_metadata_arg(a.metadata);
  if (!metadata) return bad_parameter(metadata.error(), err);
  return handover_road(a, *a.key, pid, pid_unavailable, ttl_ms, *metadata, out, err);
}

}  // namespace jiv::claim_cli::acquire
