/*
 * Builds approval requests, files them, records decisions on them and works out whether a request
 * is approved. A request is known by its digest, which links the requests and decisions tables.
 * submit and record_decision share one pattern: build the event, write the row and its outbox
 * entry in a single transaction, then drain the outbox to the journal after the commit. verdict
 * writes nothing; it reads both rows and then applies expiry, class policy, the operator's prompt
 * and the approver list. A decision needs a filed request first, and an approval counts only if
 * these checks pass at the time of asking.
 */
#include "gates/effect/effect_requests.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "config/agents_config/agents_config.h"
#include "feed/operator_witness/operator_witness.h"
#include "gates/effect/effect_store.h"
#include "home/paths/paths.h"

namespace jiv::effect_gate {

using json_text::Json;
using time_text::Clock;

namespace {

// How long before its decision an operator's prompt attests a decision written in an agent session.
constexpr std::int64_t kAttendedWindowMs = 10 * 60 * 1000;

// The fields that go into the digest, which submit also copies into its event. request_id and
// created_at are left out so that a repeat under another id or at another minute is the same
// request. Adding or removing a field here changes the digest of new requests, and those already
// filed would no longer be found.
Json named_fields(const EffectRequest& r) {
  Json o = Json::object();
  o["principal_id"] = r.principal_id;
  o["work_order_id"] = r.work_order_id;
  o["attempt_id"] = r.attempt_id;
  o["effect_id"] = r.effect_id;
  o["effect_class"] = r.effect_class;
  o["destination"] = r.destination;
  o["action_digest"] = r.action_digest;
  o["expires_at"] = r.expires_at;
  return o;
}

std::int64_t unix_micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The result is dropped because the callers already hold the error they will return.
void rollback(store_conn::Conn& conn) { (void)conn.exec("ROLLBACK"); }

}  // namespace

// Computed afresh on each call, so changing one of the hashed fields afterwards gives a different
// digest.
std::string EffectRequest::request_digest() const { return effect_map::canonical_digest(named_fields(*this)); }

EffectRequest hook_request(std::string_view principal, std::string_view effect_id,
                           const effect_map::MappedEffect& effect, Clock::time_point at) {
  EffectRequest r;
  r.request_id = "hook-" + effect.action_digest.substr(0, 16);
  r.principal_id = std::string(principal);
  r.work_order_id = "unclaimed";
  // A hook has no separate attempt to name, so the principal stands in both fields.
  r.attempt_id = std::string(principal);
  r.effect_id = std::string(effect_id);
  r.effect_class = effect.effect_class;
  r.destination = effect.destination;
  r.action_digest = effect.action_digest;
  r.created_at = time_text::isoformat(at);
  // Rounding down to the hour is what makes calls within it share a digest. A call at 10:17:03
  // gives 10:00 plus 90,000 seconds, which is 11:00 the next day. An approval can thus last from
  // just over 24 hours, for a call at the end of the hour, to 25 hours.
  const auto hour = std::chrono::floor<std::chrono::hours>(at);
  r.expires_at = time_text::isoformat(hour + std::chrono::seconds(kRequestLifeSecs));
  return r;
}

Result<std::string, std::string> submit(store_conn::Conn& conn, const std::filesystem::path& db,
                                        const std::optional<std::filesystem::path>& journal,
                                        const EffectRequest& r) {
  if (effect_map::classify(r.effect_class) == effect_map::EffectDisposition::deny)
    return Err("denied_effect_class: effect class " + r.effect_class + " is denied by core policy");
  const std::string digest = r.request_digest();
  // The event carries the time of filing, which may differ from the created_at held in the
  // request.
  const auto now = time_text::now();
  Json ordered = Json::object();
  ordered["request_digest"] = digest;
  ordered["request_id"] = r.request_id;
  const Json named = named_fields(r);
  for (auto it = named.begin(); it != named.end(); ++it) ordered[it.key()] = it.value();
  ordered["event_id"] = digest.substr(0, 16) + "-" + std::to_string(unix_micros(now));
  Json event = Json::object();
  event["ts"] = time_text::rfc3339_seconds(now);
  event["type"] = "approval_requested";
  event["source"] = "approvals";
  event["data"] = std::move(ordered);
  const std::string payload = event.dump();

  // IMMEDIATE takes the write lock at the start, so no other writer can file the same digest
  // between the lookup and the insert. If it fails there is no transaction to roll back.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return Err(begun.error().message());
  auto found = conn.query_text("SELECT request_digest FROM requests WHERE request_digest = ?", digest);
  if (!found) {
    rollback(conn);
    return Err(found.error().message());
  }
  // Already filed: the existing row stands, the new request_id is ignored and no second event is
  // queued.
  if (*found) {
    if (auto done = conn.exec("COMMIT"); !done) return Err(done.error().message());
    return digest;
  }
  auto put = conn.run(
      "INSERT INTO requests (request_digest, request_id, principal_id, work_order_id, attempt_id, effect_id, "
      "effect_class, destination, action_digest, created_at, expires_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      digest, r.request_id, r.principal_id, r.work_order_id, r.attempt_id, r.effect_id, r.effect_class, r.destination,
      r.action_digest, r.created_at, r.expires_at);
  if (!put) {
    rollback(conn);
    return Err(put.error().message());
  }
  // The local string named digest does not hide the namespace, as lookup before "::" ignores
  // variables. The hash covers the payload too, which holds the filing time in microseconds.
  const std::string event_id = digest::hex(digest::sha256(digest + payload));
  // Queued inside the same transaction, so a request cannot be committed without its event.
  if (auto queued = conn.run("INSERT INTO outbox (event_id, payload) VALUES (?,?)", event_id, payload); !queued) {
    rollback(conn);
    return Err(queued.error().message());
  }
  if (auto done = conn.exec("COMMIT"); !done) {
    rollback(conn);
    return Err(done.error().message());
  }
  // Runs after the commit, so the journal is not told of a request that was then rolled back. The
  // request counts as filed whatever the drain achieves.
  drain(conn, db, journal);
  return digest;
}

Result<void, std::string> record_decision(store_conn::Conn& conn, const std::filesystem::path& db,
                                          const std::optional<std::filesystem::path>& journal, const Decision& d,
                                          Clock::time_point at) {
  // One string serves the row and the event, so the two cannot disagree. It holds whole seconds.
  const std::string decided_at = time_text::rfc3339_seconds(at);
  const char* word = d.approve ? "approved" : "declined";
  Json data = Json::object();
  data["request_digest"] = d.digest;
  data["deciding_principal_id"] = d.principal;
  data["decision"] = word;
  data["decided_at"] = decided_at;
  data["transport"] = d.transport;
  Json event = Json::object();
  event["ts"] = decided_at;
  event["type"] = "approval_decided";
  event["source"] = "approvals";
  event["data"] = std::move(data);
  const std::string payload = event.dump();

  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return Err(begun.error().message());
  auto filed = conn.query_text("SELECT request_digest FROM requests WHERE request_digest = ?", d.digest);
  // The failed query must be tested before the result is dereferenced. Both cases roll back first,
  // then differ in the error returned.
  if (!filed || !*filed) {
    rollback(conn);
    if (!filed) return Err(filed.error().message());
    return Err("no effect request was filed under " + d.digest);
  }
  auto earlier = conn.query_text("SELECT decision FROM decisions WHERE request_digest = ?", d.digest);
  // The lookup and the insert share one write transaction, so of two rival decisions the later one
  // sees the earlier and is refused.
  if (!earlier || *earlier) {
    rollback(conn);
    if (!earlier) return Err(earlier.error().message());
    return Err("request " + d.digest + " is already decided (" + **earlier + ")");
  }
  // The principal is stored as given. Whether it may approve this class is settled in verdict,
  // which reads the configuration when asked.
  auto put = conn.run(
      "INSERT INTO decisions (request_digest, deciding_principal_id, decision, decided_at, transport) VALUES (?,?,?,?,?)",
      d.digest, d.principal, std::string(word), decided_at, d.transport);
  if (!put) {
    rollback(conn);
    return Err(put.error().message());
  }
  const std::string event_id = digest::hex(digest::sha256(d.digest + payload));
  if (auto queued = conn.run("INSERT INTO outbox (event_id, payload) VALUES (?,?)", event_id, payload); !queued) {
    rollback(conn);
    return Err(queued.error().message());
  }
  if (auto done = conn.exec("COMMIT"); !done) {
    rollback(conn);
    return Err(done.error().message());
  }
  drain(conn, db, journal);
  return {};
}

// An error means that the store or the expiry could not be read; false means the request was read
// and is not approved, or is not on file. The cheap checks on the rows come before the journal and
// configuration are consulted.
Result<bool, std::string> verdict(store_conn::Conn& conn, const std::filesystem::path& cwd, std::string_view digest,
                                  Clock::time_point at) {
  std::string effect_class, expires_at;
  {
    auto st = conn.prepare("SELECT effect_class, expires_at FROM requests WHERE request_digest = ?");
    if (!st) return Err(st.error().message());
    st->bind(1, digest);
    auto row = st->step();
    if (!row) return Err(row.error().message());
    if (!*row) return false;
    effect_class = st->col_text(0);
    expires_at = st->col_text(1);
  }
  std::string decision, principal, decided_at;
  std::optional<std::string> transport;
  {
    auto st = conn.prepare(
        "SELECT decision, deciding_principal_id, decided_at, transport FROM decisions WHERE request_digest = ?");
    if (!st) return Err(st.error().message());
    st->bind(1, digest);
    auto row = st->step();
    if (!row) return Err(row.error().message());
    if (!*row) return false;
    decision = st->col_text(0);
    principal = st->col_text(1);
    decided_at = st->col_text(2);
    // A NULL transport stays empty and skips the session check below.
    if (!st->is_null(3)) transport = st->col_text(3);
  }
  if (decision != "approved") return false;
  const auto expires = time_text::parse_rfc3339(expires_at);
  if (!expires) return Err("unreadable expires_at " + expires_at + ": not an RFC 3339 time");
  // The expiry instant itself is already too late.
  if (at >= *expires) return false;
  // The class is looked up again now, so a request whose class has since become denied loses its
  // approval.
  if (effect_map::classify(effect_class) == effect_map::EffectDisposition::deny) return false;
  // A decision written from an agent session counts only when the operator
  // prompted that session in the minutes before it: an agent cannot approve
  // its own effect by writing the row itself.
  if (transport && transport->starts_with("session:")) {
    const auto decided = time_text::parse_rfc3339(decided_at);
    if (!decided) return false;
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(decided->time_since_epoch()).count();
    // "session:" is 8 characters, and the rest is the session id. For a decision at 10:20:00 the
    // window runs from 10:10:00, so a prompt at 10:15:00 attests it and one at 10:00:00 does not.
    if (!operator_witness::submitted_since(paths::AgentsHome::from_env().events_jsonl(), transport->substr(8),
                                           ms - kAttendedWindowMs, ms))
      return false;
  }
  return authorized(cwd, principal, effect_class);
}

bool authorized(const std::filesystem::path&, std::string_view principal, std::string_view effect_class) {
  const auto table = agents_config::config_lookup_global({"approvals", "authorized_principals"});
  // A missing or misshapen table lists nobody, so the answer is no.
  if (!table || !table->as_table()) return false;
  const auto lists = [&](const std::string& key) {
    const agents_config::ConfigValue* v = table->get(key);
    if (!v || !v->as_array()) return false;
    // Names must match exactly, and items that are not strings are passed over.
    for (const auto& item : *v->as_array())
      if (item.as_string() && *item.as_string() == principal) return true;
    return false;
  };
  // The two lists add up: a principal under "*" is accepted even when the class has a list of its
  // own.
  return lists(std::string(effect_class)) || lists("*");
}

}  // namespace jiv::effect_gate
