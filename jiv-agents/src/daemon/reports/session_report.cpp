/*
 * Takes a harness's report of its own session id and records it on the matching registry row. The
 * request is validated, optionally held until a row appears, and then handled in one transaction:
 * the pick finds the row and how it matched, and apply changes it accordingly. What the later
 * steps need is carried out of the transaction in an Outcome, from which the handler updates the
 * role manifest, journals one stored or dropped event and builds the reply.
 */
#include "daemon/reports/session_report.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>

#include "base/text/text.h"
#include "daemon/context/registry_access.h"
#include "daemon/reports/report.h"
#include "home/paths/paths.h"
#include "teams/lead_state/lead_state.h"
#include "registry/state/update.h"

namespace jiv::session_report {

namespace {

using daemon::Json;

struct Report {
  std::string harness, session_id;
  std::optional<std::string> transcript_path, source, agent_self;
  bool wait_row = false;
};

// Returns the string untouched, blanks included, and nothing for an empty one. A null object is
// accepted, which is how a missing payload is read.
std::optional<std::string> nonempty_string(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> trimmed_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto t = text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<Report, std::string> read_params(const Json& params) {
  if (!params.is_object()) return tl::make_unexpected(std::string("params must be an object"));
  Report r;
  auto h = trimmed_string(params, "harness");
  if (!h) return tl::make_unexpected(std::string("missing `harness`"));
  r.harness = *h;
  // A static null for a missing payload: both arms of the conditional below are then const
  // lvalues, so `payload` binds to one without a copy and never dangles.
  static const Json kNone = nullptr;
  auto pit = params.find("payload");
  const Json& payload = pit != params.end() && pit->is_object() ? *pit : kNone;
  // The hook's own payload is used exactly as the harness wrote it; the flags are trimmed.
  if (auto s = nonempty_string(payload, "session_id"))
    r.session_id = *s;
  else if (auto t = trimmed_string(params, "session_id"))
    r.session_id = *t;
  else
    return tl::make_unexpected(std::string("no session id in the payload or --session-id"));
  r.transcript_path = nonempty_string(payload, "transcript_path");
  r.source = nonempty_string(payload, "source");
  // The payload's own source wins; the flag only fills the gap.
  if (!r.source) r.source = trimmed_string(params, "source");
  r.agent_self = trimmed_string(params, "agent_self");
  // Only a JSON true turns waiting on; 1 or "true" is ignored.
  auto w = params.find("wait_row");
  r.wait_row = w != params.end() && w->is_boolean() && w->get<bool>();
  return r;
}

// Filled in while the transaction runs and read after it. `recorded_x` and `recorded_y` are set
// only for id_cap, `name` only for a stored report, and `arm` only when the row received its first
// session and has a role.
struct Outcome {
  enum class Kind { no_row, stored, id_cap } kind = Kind::no_row;
  bool related_filled = false;
  std::string recorded_x, recorded_y;
  std::string name;
  std::optional<ArmRecord> arm;
};

// The report applied to the row found for it as `kind`, or to none.
Outcome apply(state::RegistryEntry* found, MatchKind kind, const Report& r) {
  Outcome o;
  if (!found) return o;
  auto& row = *found;
  switch (kind) {
    case MatchKind::backfill:
      // A codex row records the id in both of its fields here, so it does not depend on the
      // back-fill described below.
      if (daemon::effective_harness(row) == "codex") {
        row.harness_session_id = r.session_id;
        row.codex_session_id = r.session_id;
      } else {
        // The transaction's alias back-fill copies it into an empty harness_session_id.
        row.claude_session_uuid = r.session_id;
      }
      promoted_first_fill(row, o.arm);
      break;
    // Found by name, so the row may hold other sessions. With A recorded, a report of B fills the
    // related slot; a later C is refused and answered with [A, B], while A or B again only
    // refreshes the row.
    case MatchKind::self: {
      std::string x = row.harness_session_id.value_or("");
      std::string y = row.related_session_id.value_or("");
      if (x.empty()) {
        row.harness_session_id = r.session_id;
        promoted_first_fill(row, o.arm);
      } else if (x == r.session_id || y == r.session_id) {
        // Already one of the row's two sessions: only the common refresh below.
      } else if (!y.empty()) {
        // A row holds at most two sessions; a third is refused and named.
        o.kind = Outcome::Kind::id_cap;
        o.recorded_x = x;
        o.recorded_y = y;
        // Returns before the common part, so a refused report changes neither status, transcript
        // path nor source.
        return o;
      } else {
        row.related_session_id = r.session_id;
        o.kind = Outcome::Kind::stored;
        o.related_filled = true;
      }
      break;
    }
    case MatchKind::holds:
      break;
  }
  o.kind = Outcome::Kind::stored;
  // Only a spawning row is moved to live; any other status stays as it is. A transcript path or
  // source missing from the report leaves the stored one in place.
  if (row.status == state::AgentStatus::Spawning) row.status = state::AgentStatus::Live;
  if (r.transcript_path) row.transcript_path = r.transcript_path;
  if (r.source) row.start_source = r.source;
  o.name = row.name;
  return o;
}

// Checks the length of 36 and the hyphens at 8, 13, 18 and 23 only; the other characters are not
// tested for being hex digits.
bool uuid_shaped(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}

// Polls every 250 ms for up to ten seconds and blocks the caller meanwhile. The match itself is
// thrown away, because the row can change before the transaction, where the search runs again. A
// failed load counts as "not yet", and running out of time is no error: the report then simply
// goes on.
void wait_for_row(const daemon::Ctx& ctx, const Report& r) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto reg = daemon::load_registry_asserted(ctx.home.registry_json());
    if (reg && find_row(reg->agents, r.harness, r.session_id, r.agent_self)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

namespace {

// One search for rows held by value and by pointer, so that the waiting loop and the locked pick
// cannot disagree on what matches.
template <class Row>
std::optional<std::pair<MatchKind, size_t>> match_row(const std::vector<Row>& rows, const std::string& harness,
                                                      const std::string& session_id,
                                                      const std::optional<std::string>& agent_self) {
  auto at = [&](size_t i) -> const state::RegistryEntry& {
    if constexpr (std::is_pointer_v<Row>) {
      return *rows[i];
    } else {
      return rows[i];
    }
  };
  // The order is the rule: a row that already holds the session beats a backfill match, and both
  // beat the agent's own name. This pass covers all rows before the next kind is tried.
  for (size_t i = 0; i < rows.size(); ++i)
    if (daemon::entry_holds_session(at(i), session_id)) return std::pair{MatchKind::holds, i};
  if (harness == "codex" || harness == "claude") {
    auto m = daemon::report::find_uuid_backfill_row(rows, session_id);
    if (m.kind == daemon::report::BackfillMatch::Kind::one) return std::pair{MatchKind::backfill, m.index};
    // Two or more candidates end the search; the agent's name is not used to choose between them.
    if (m.kind == daemon::report::BackfillMatch::Kind::ambiguous) return std::nullopt;
  }
  if (agent_self)
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& row = at(i);
      // A name alone is not enough: the row must also run the harness that sent the report.
      if (daemon::effective_harness(row) != harness) continue;
      if (row.name == *agent_self ||
          std::find(row.aliases.begin(), row.aliases.end(), *agent_self) != row.aliases.end())
        return std::pair{MatchKind::self, i};
    }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<MatchKind, size_t>> find_row(const std::vector<state::RegistryEntry>& rows,
                                                     const std::string& harness, const std::string& session_id,
                                                     const std::optional<std::string>& agent_self) {
  return match_row(rows, harness, session_id, agent_self);
}

// The form used by the pick inside the transaction; the index returned is a position in this
// vector of pointers.
std::optional<std::pair<MatchKind, size_t>> find_row(const std::vector<const state::RegistryEntry*>& rows,
                                                     const std::string& harness, const std::string& session_id,
                                                     const std::optional<std::string>& agent_self) {
  return match_row(rows, harness, session_id, agent_self);
}

// Copies what the manifest step needs out of the row, since that step runs after the transaction.
// A row without a role level or with an empty scope leaves the slot untouched, and a blank harness
// is left out.
void promoted_first_fill(const state::RegistryEntry& row, std::optional<ArmRecord>& slot) {
  if (!row.role_level || !row.role_scope || row.role_scope->empty()) return;
  std::optional<std::string> harness;
  if (row.harness && !text::trim(*row.harness, text::Blanks::Unicode).empty()) harness = row.harness;
  slot = ArmRecord{*row.role_scope, row.cwd, harness};
}

// Writes the session into an existing role manifest. The report is already stored by then, so a
// failure is journaled and not returned to the caller.
void arm_role_manifest(const daemon::Ctx& ctx, const ArmRecord& arm, const std::string& session_id,
                       const std::string& name) {
  auto failed = [&](const std::string& error) {
    Json d = Json::object();
    d["name"] = name;
    d["scope"] = arm.role_scope;
    d["session_id"] = session_id;
    d["error"] = error;
    ctx.emitter.emit("role_manifest_arm_failed", d);
  };
  auto space = paths::space_dir_opt(arm.cwd);
  if (!space) return;
  auto path = lead_state::manifest_path(*space, arm.role_scope);
  if (!path) return failed(path.error());
  std::error_code ec;
  // Only a team armed with its manifest gets the session; none is created here.
  if (!std::filesystem::is_regular_file(*path, ec)) return;
  std::vector<std::pair<std::string, std::string>> fields = {{"harness_session_id", session_id}};
  if (arm.harness) fields.emplace_back("harness", *arm.harness);
  if (auto w = lead_state::set_manifest_fields(*space, arm.role_scope, fields, std::nullopt); !w) failed(w.error());
}

protocol::Response handle_session_report(const daemon::Ctx& ctx, const protocol::Request& req) {
  auto read = read_params(req.params);
  if (!read) return protocol::Response::err(req.id, protocol::ErrorCode::invalid_params, read.error());
  const Report& r = *read;
  // Done before the transaction, so the registry is not locked during the wait.
  if (r.wait_row) wait_for_row(ctx, r);
  // The pick runs once, under the lock, before the mutation: the kind it found the row as is the mutation's.
  MatchKind kind = MatchKind::holds;
  auto pick = [&](const std::vector<const state::RegistryEntry*>& rows) -> std::optional<size_t> {
    auto found = find_row(rows, r.harness, r.session_id, r.agent_self);
    if (!found) return std::nullopt;
    kind = found->first;
    return found->second;
  };
  // What apply returns becomes the value of `done`. apply also runs without a row, in which case
  // the outcome stays no_row.
  auto done = state::update_registry_row(ctx.home.registry_json(), pick,
                                         [&](state::RowEdit& edit) { return apply(edit.row, kind, r); });
  if (!done)
    return protocol::Response::err(req.id, protocol::ErrorCode::internal,
                                   "registry write failed during session report: " + done.error().message());
  const Outcome& o = *done;
  // An id of another shape stays on the row but is not written to the manifest.
  if (o.kind == Outcome::Kind::stored && o.arm && uuid_shaped(r.session_id))
    arm_role_manifest(ctx, *o.arm, r.session_id, o.name);
  Json result = Json::object();
  Json d = Json::object();
  switch (o.kind) {
    case Outcome::Kind::stored:
      d["name"] = o.name;
      d["harness"] = r.harness;
      d["session_id"] = r.session_id;
      d["related_filled"] = o.related_filled;
      d["source"] = r.source ? Json(*r.source) : Json(nullptr);
      ctx.emitter.emit("session_report_stored", d);
      result["stored"] = true;
      result["related_filled"] = o.related_filled;
      break;
    // No matching row is an ordinary reply with stored set to false, not a protocol error.
    case Outcome::Kind::no_row:
      d["harness"] = r.harness;
      d["session_id"] = r.session_id;
      d["reason"] = "unknown_session";
      ctx.emitter.emit("session_report_dropped", d);
      result["stored"] = false;
      result["dropped"] = "unknown_session";
      break;
    // Both the event and the reply carry the two sessions already held, so the caller can see what
    // blocked the third.
    case Outcome::Kind::id_cap:
      d["harness"] = r.harness;
      d["session_id"] = r.session_id;
      d["reason"] = "id_cap";
      d["recorded"] = Json::array({o.recorded_x, o.recorded_y});
      ctx.emitter.emit("session_report_dropped", d);
      result["stored"] = false;
      result["dropped"] = "id_cap";
      result["recorded"] = Json::array({o.recorded_x, o.recorded_y});
      break;
  }
  return protocol::Response::ok(req.id, std::move(result));
}

}  // namespace jiv::session_report
