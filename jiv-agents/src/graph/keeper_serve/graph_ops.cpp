/*
 * Runs named edits and queries on graph rows, chosen by a string and fed by JSON parameters.
 * apply_op_impl picks the operation and works on the rows in memory; handle_op runs it inside the
 * store's mutation frame under the store lock and returns the outcome, while handle_pure_op runs
 * it on rows supplied in the request and hands them back. Trouble is reported in two ways: a Fail
 * ends the call, while some expected misses come back as an ordinary answer object. Since
 * handle_op may run its step again, an operation must keep no state outside the rows it is given.
 */
#include "graph/keeper_serve/graph_ops.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/keeper/graph_keeper.h"
#include "graph/keeper/graph_keeper_links.h"
#include "graph/keeper/session_reap.h"
#include "graph/store/graph_db.h"

namespace jiv::graph_keeper {

namespace {

Fail no_node(std::string_view id) { return Fail::invalid(fmt::format("no node resolves to '{}'", id)); }

// Appends to a list member, making it an array when it is absent or not one.
void append_to(Json& row, std::string_view key, Json value) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_array()) {
    graph_store::set_key(row, key, Json::array());
    // The lookup is repeated because the first iterator was either the end or may not survive the
    // write.
    it = row.find(key);
  }
  it->push_back(std::move(value));
}

// The voter key of an encounter: `voter_key` when a string, else `session_id`.
std::string voter_key(const Json& rec) {
  // A string is taken even when empty: {"voter_key": "", "session_id": "s1"} gives an empty key
  // and not s1, which op_append_encounter then refuses as unidentified.
  if (!rec.is_object()) return {};
  if (auto it = rec.find("voter_key"); it != rec.end() && it->is_string()) return it->get<std::string>();
  if (auto it = rec.find("session_id"); it != rec.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Gives the time quoted in the duplicate message. A created_at that is present settles the answer
// even when it is not a string, so {"created_at": null, "ts": "t1"} gives "None"; ts is read only
// when created_at is absent.
std::string encounter_time(const Json& rec) {
  if (auto it = rec.find("created_at"); it != rec.end()) return it->is_string() ? it->get<std::string>() : "None";
  if (auto it = rec.find("ts"); it != rec.end() && it->is_string()) return it->get<std::string>();
  return "None";
}

// A non-null completed_at makes a row terminal whatever its status says. The explicit null that
// defer_facts writes does not, so the status then decides.
bool is_terminal(const Json& row) {
  if (auto it = row.find("completed_at"); it != row.end() && !it->is_null()) return true;
  auto s = graph_store::s_str(row, "status");
  return s && (*s == "done" || *s == "superseded");
}

// A JSON integer in the signed 64-bit range.
std::optional<std::int64_t> int64_of(const Json& v) {
  // is_number_integer holds for signed and unsigned values alike, so the unsigned ones are split
  // off and range-checked: 9223372036854775807 passes, while 9223372036854775808 and 1.5 give
  // nullopt.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// Classifies and applies the changes one at a time, so a refused value ends the call with the
// earlier fields already changed in rows. Under handle_op that error makes the step fail instead
// of answering write.
Out<Json> op_update_fields(Rows& rows, const Json& p) {
  JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
  const Json& fields = param_at(p, "fields");
  if (!fields.is_object()) return Err(Fail::invalid("update_fields needs fields"));
  auto at = find_exact(rows, id);
  if (!at) return Err(no_node(id));
  std::size_t applied = 0;
  for (const auto& [key, value] : fields.items()) {
    JIV_ASSIGN_OR_RETURN(FieldUpdate u, FieldUpdate::from_value(key, value));
    // Null means leave the field alone and is not counted: {"title": "New", "label": null} answers
    // with applied 1.
    if (u.form == FieldUpdate::Form::Keep) continue;
    apply_field_update(rows[*at], key, u);
    ++applied;
  }
  Json out = Json::object();
  out["applied"] = applied;
  return out;
}

// Builds the session row before the node is looked up, so bad session data is reported even for an
// unknown id. A failure to build it is a Fail, whereas the two flags from session_append are
// passed back as the answer.
Out<Json> op_session_append(Rows& rows, const Json& p) {
  JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
  JIV_ASSIGN_OR_RETURN(std::string phase, param_str(p, "phase"));
  JIV_ASSIGN_OR_RETURN(std::string harness, param_str(p, "harness"));
  JIV_ASSIGN_OR_RETURN(std::string session, param_str(p, "session_id"));
  auto effort = opt_str(p, "effort"), started = opt_str(p, "started_at"), ended = opt_str(p, "ended_at");
  std::optional<Json> observed;
  // A null observed is kept as a present value, distinct from an absent one; a null merge_grant
  // counts as absent.
  if (has_param(p, "observed")) observed = param_at(p, "observed");
  std::optional<Json> grant;
  if (has_param(p, "merge_grant") && !param_at(p, "merge_grant").is_null()) grant = param_at(p, "merge_grant");
  // The views point into the optionals declared above, which must stay alive until session_row
  // returns.
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  auto row = session_row(phase, harness, session, view(effort), view(started), view(ended), observed, grant);
  if (!row) return Err(from_store(row.error()));
  auto [found, added] = session_append(rows, id, std::move(*row));
  Json out = Json::object();
  out["found"] = found;
  out["added"] = added;
  return out;
}

// Keeps a voter from being recorded twice on one row. A record without a key, an unknown node and
// a repeated voter are refused through the answer, with appended false and a reason word, so a
// caller can tell them apart; a missing record parameter or a node_id that is not a string is a
// Fail.
Out<Json> op_append_encounter(Rows& rows, const Json& p) {
  JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
  if (!has_param(p, "record")) return Err(Fail::invalid("append_encounter needs a record"));
  const Json& rec = param_at(p, "record");
  Json out = Json::object();
  auto refuse = [&](std::string error, const char* reason) {
    out["appended"] = false;
    out["error"] = std::move(error);
    out["reason"] = reason;
    return out;
  };
  std::string key = voter_key(rec);
  if (key.empty())
    return refuse("an encounter with no voter key (session_id) is not readable back to a transcript", "unidentified");
  auto at = find_exact(rows, id);
  if (!at) return refuse(fmt::format("no node resolves to '{}'", id), "missing");
  Json& row = rows[*at];
  // Stored records are compared by the same voter_key rule, so an older one known only by
  // session_id matches a new one whose voter_key holds the same text. The new key is non-empty by
  // now, so stored records without a key cannot match it.
  if (auto it = row.find("encounters"); it != row.end() && it->is_array()) {
    for (const auto& e : *it)
      if (voter_key(e) == key)
        return refuse(fmt::format("voter {} already recorded an encounter on {} at {}", key, id, encounter_time(e)),
                      "duplicate");
  }
  append_to(row, "encounters", rec);
  out["appended"] = true;
  out["error"] = nullptr;
  out["reason"] = nullptr;
  return out;
}

Out<Json> op_append_wave_note(Rows& rows, const Json& p) {
  JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
  if (!has_param(p, "note")) return Err(Fail::invalid("append_wave_note needs a note"));
  Json out = Json::object();
  auto at = find_exact(rows, id);
  // A missing node and a terminal one both answer found false, and the error text tells them
  // apart. The index must be tested first, since it is dereferenced by the terminal check.
  if (!at || is_terminal(rows[*at])) {
    out["found"] = false;
    out["error"] = at ? fmt::format("wave target '{}' is terminal", id) : fmt::format("no node resolves to '{}'", id);
    return out;
  }
  append_to(rows[*at], "progress_notes", param_at(p, "note"));
  out["found"] = true;
  out["error"] = nullptr;
  return out;
}

Out<Json> op_defer(Rows& rows, const Json& p) {
  JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
  JIV_ASSIGN_OR_RETURN(std::string reason, param_str(p, "reason"));
  std::optional<std::string> kind = opt_str(p, "kind");
  // These two exact reasons imply expired only when the kind parameter is absent. A kind sent as
  // null or as a non-string turns the default off and reaches defer_facts as no kind.
  if (!has_param(p, "kind") && (reason == "stale-quarantine (guard)" || reason == "stale >30d, drained by maintain"))
    kind = "expired";
  JIV_TRY(defer_facts(rows, id, reason, kind));
  Json out = Json::object();
  out["deferred"] = true;
  return out;
}

}  // namespace

// Returns a reference into params, or to one shared null when params is not an object or lacks the
// name. Absent and null therefore look alike, and callers that must separate them ask has_param.
// The reference must not be used after params is gone.
const Json& param_at(const Json& params, std::string_view name) {
  static const Json kNull = nullptr;
  if (!params.is_object()) return kNull;
  auto it = params.find(name);
  return it == params.end() ? kNull : *it;
}

bool has_param(const Json& params, std::string_view name) {
  return params.is_object() && params.find(name) != params.end();
}

Out<std::string> param_str(const Json& params, std::string_view name) {
  const Json& v = param_at(params, name);
  if (!v.is_string()) return Err(Fail::invalid(fmt::format("{} must be a string", name)));
  return v.get<std::string>();
}

// A value of the wrong type is treated as absent and not refused, so a node_id of 7 gives nullopt;
// param_str is the strict counterpart.
std::optional<std::string> opt_str(const Json& params, std::string_view name) {
  const Json& v = param_at(params, name);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Scans in order and returns the first match, so the earliest row wins if an id repeats. The
// result is an index, which holds only while the rows before it are neither added to nor removed.
std::optional<std::size_t> find_exact(const Rows& rows, std::string_view id) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (const std::string* own = graph_store::entry_id_ref(rows[i]); own && *own == id) return i;
  return std::nullopt;
}

// Sorts a JSON value into one of four forms. Null is Keep, {"clear": true} is Clear, a string with
// visible content is Text, and a blank string is refused for every field. Anything else is Value,
// such as 5 or [], except that title, details and completion_note accept no such value. {"clear":
// false} is not a clear request, so it is stored as a plain object in other fields and refused for
// those three.
Out<FieldUpdate> FieldUpdate::from_value(std::string_view field, const Json& value) {
  auto refuse = [&] {
    return Fail{"empty_field_update",
                fmt::format("a field update carries no value: refusing to write an empty value to '{}': pass real "
                            "content; clearing a populated field is a separate explicit operation",
                            field)};
  };
  if (value.is_null()) return FieldUpdate{Form::Keep, nullptr};
  if (value.is_string()) {
    if (text::trim(value.get_ref<const std::string&>(), text::Blanks::Unicode).empty()) return Err(refuse());
    return FieldUpdate{Form::Text, value};
  }
  if (value.is_object()) {
    auto it = value.find("clear");
    if (it != value.end() && it->is_boolean() && it->get<bool>()) return FieldUpdate{Form::Clear, nullptr};
  }
  if (field == "title" || field == "details" || field == "completion_note") return Err(refuse());
  return FieldUpdate{Form::Value, value};
}

// Clear removes the key itself and does not store null, so later lookups find the member absent.
void apply_field_update(Json& row, std::string_view field, const FieldUpdate& update) {
  if (!row.is_object()) return;
  switch (update.form) {
    case FieldUpdate::Form::Keep:
      return;
    case FieldUpdate::Form::Clear:
      row.erase(std::string(field));
      return;
    case FieldUpdate::Form::Text:
    case FieldUpdate::Form::Value:
      graph_store::set_key(row, field, update.value);
      return;
  }
}

// Marks a row as deferred. The node, the reason and the kind are all checked before the first
// write, so a refusal leaves the row as it was. A reason made only of Unicode blanks counts as
// blank.
Out<void> defer_facts(Rows& rows, std::string_view node_id, std::string_view reason,
                      const std::optional<std::string>& kind) {
  static constexpr std::string_view kKinds[] = {"junk",    "later",      "expired",    "blocked",   "wont_do",
                                                "carveout", "retracted", "superseded", "contingent", "internal_only"};
  auto at = find_exact(rows, node_id);
  if (!at) return Err(no_node(node_id));
  if (text::trim(reason, text::Blanks::Unicode).empty())
    return Err(Fail::invalid(
        fmt::format("refused: {} deferred_reason cannot be blank. Supply it with: --reason <why>", node_id)));
  if (kind && std::find(std::begin(kKinds), std::end(kKinds), *kind) == std::end(kKinds))
    return Err(Fail::invalid(fmt::format("deferred_kind must be one of {}", fmt::join(kKinds, ", "))));
  Json& row = rows[*at];
  graph_store::set_key(row, "locked_by", nullptr);
  graph_store::set_key(row, "locked_at", nullptr);
  // Nulling completed_at stops it from making the row terminal; status is not touched here, so a
  // row whose status is done still counts as terminal.
  graph_store::set_key(row, "completed_at", nullptr);
  graph_store::set_key(row, "deferred_at", time_text::rfc3339_seconds(time_text::now()));
  graph_store::set_key(row, "deferred_reason", std::string(reason));
  // Without a kind, a deferred_kind already on the row stays.
  if (kind) graph_store::set_key(row, "deferred_kind", *kind);
  return {};
}

// Matches the name exactly and edits rows in place; what becomes of the rows is the caller's
// decision. An unknown name is a Fail, and that includes canonicalize, which handle_pure_op deals
// with before coming here.
Out<Json> apply_op_impl(Rows& rows, std::string_view name, const Json& params) {
  const Json& p = params;
  if (name == "defer") return op_defer(rows, p);
  if (name == "set_related") {
    JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
    const Json& desired = param_at(p, "desired");
    if (!desired.is_array()) return Err(Fail::invalid("set_related needs desired"));
    std::vector<std::string> wanted;
    // Entries that are not strings are skipped, so ["a", 3] asks for a alone, and an empty array
    // is passed on as an empty list.
    for (const auto& d : desired)
      if (d.is_string()) wanted.push_back(d.get<std::string>());
    auto done = set_related(rows, id, wanted);
    if (!done) return Err(from_store(done.error()));
    Json out = Json::object();
    out["ok"] = true;
    return out;
  }
  if (name == "end_mission") {
    JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
    auto at = find_exact(rows, id);
    if (!at) return Err(no_node(id));
    // Erasing an absent key does nothing, so ending a mission twice gives the same answer.
    rows[*at].erase("mission_active");
    Json out = Json::object();
    out["mission_active"] = false;
    return out;
  }
  if (name == "find_for_pr") {
    auto number = int64_of(param_at(p, "pr_number"));
    if (!number) return Err(Fail::invalid("find_for_pr needs pr_number"));
    auto repo = opt_str(p, "repo");
    // Starts as an array so that a negative number or a search without matches still answers with
    // a list and not null.
    Json ids = Json::array();
    // No pull request has a negative number, so no row carries one.
    if (*number >= 0)
      for (auto& id : carrier_ids(rows, static_cast<std::uint64_t>(*number), repo)) ids.push_back(std::move(id));
    Json out = Json::object();
    out["ids"] = std::move(ids);
    return out;
  }
  if (name == "update_fields") return op_update_fields(rows, p);
  if (name == "session_append") return op_session_append(rows, p);
  if (name == "append_encounter") return op_append_encounter(rows, p);
  if (name == "append_wave_note") return op_append_wave_note(rows, p);
  if (name == "session_reap_open") {
    auto id = opt_str(p, "node_id");
    JIV_ASSIGN_OR_RETURN(std::string phase, param_str(p, "phase"));
    JIV_ASSIGN_OR_RETURN(std::string harness, param_str(p, "harness"));
    JIV_ASSIGN_OR_RETURN(std::string session, param_str(p, "session_id"));
    auto ended = opt_str(p, "ended_at");
    // The node is optional here, unlike in session_remove_open: a missing or non-string node_id is
    // passed as nullopt.
    auto out = session_reap_open(rows, id ? std::optional<std::string_view>(*id) : std::nullopt, phase, harness,
                                 session, ended ? std::optional<std::string_view>(*ended) : std::nullopt);
    if (!out) return Err(from_store(out.error()));
    return std::move(*out);
  }
  if (name == "session_remove_open") {
    JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
    JIV_ASSIGN_OR_RETURN(std::string phase, param_str(p, "phase"));
    JIV_ASSIGN_OR_RETURN(std::string harness, param_str(p, "harness"));
    JIV_ASSIGN_OR_RETURN(std::string session, param_str(p, "session_id"));
    JIV_ASSIGN_OR_RETURN(std::string started, param_str(p, "started_at"));
    auto done = session_remove_open(rows, id, phase, harness, session, started);
    if (!done) return Err(from_store(done.error()));
    Json out = Json::object();
    out["found"] = done->first;
    out["removed"] = done->second;
    return out;
  }
  if (name == "append_progress_note") {
    JIV_ASSIGN_OR_RETURN(std::string id, param_str(p, "node_id"));
    Json out = Json::object();
    auto at = find_exact(rows, id);
    if (!at) {
      out["found"] = false;
      out["plan_path"] = nullptr;
      return out;
    }
    // Terminal rows are accepted here, unlike in append_wave_note. The row's plan_path goes back
    // with the answer, whatever its type, or null when the row has none.
    append_to(rows[*at], "progress_notes", param_at(p, "note"));
    out["found"] = true;
    auto pp = rows[*at].find("plan_path");
    out["plan_path"] = pp == rows[*at].end() ? Json(nullptr) : *pp;
    return out;
  }
  if (name == "plan_path_owner_conflict") {
    auto id = opt_str(p, "node_id");
    auto plan = opt_str(p, "plan_path");
    auto owner = graph_store::plan_path_owner_conflict(rows, id ? std::optional<std::string_view>(*id) : std::nullopt,
                                                       plan ? std::optional<std::string_view>(*plan) : std::nullopt);
    Json out = Json::object();
    out["owner"] = owner ? Json(*owner) : Json(nullptr);
    return out;
  }
  return Err(Fail::invalid(fmt::format("unknown op {}", graph_store::debug_quote(name))));
}

// Tells no map apart from an empty one: a missing or non-object plan_rungs gives nullopt, while {}
// gives an empty map. Values that are not strings are skipped, so {"a": "x", "b": 3} keeps only a.
std::optional<graph_store::PlanRungs> plan_rung_map(const Json& params) {
  const Json& v = param_at(params, "plan_rungs");
  if (!v.is_object()) return std::nullopt;
  graph_store::PlanRungs out;
  for (const auto& [k, val] : v.items())
    if (val.is_string()) out[k] = val.get<std::string>();
  return out;
}

// Takes the outcome by value so that its rows can be moved into the answer without a copy. The
// releases are listed only when same_store is set; otherwise closure_releases is an empty array.
Json outcome_json(graph_store::MutateOutcome outcome) {
  Json out = object_with_room(6);
  out["entries"] = array_of(std::move(outcome.rows));
  out["dropped"] = outcome.non_object_rows;
  out["backup"] = nullptr;
  out["shadow_warning"] = nullptr;
  Json releases = Json::array();
  if (outcome.same_store)
    for (const auto& [id, rung] : outcome.released) {
      Json r = Json::object();
      r["id"] = id;
      r["rung"] = rung;
      releases.push_back(std::move(r));
    }
  out["closure_releases"] = std::move(releases);
  out["is_canonical"] = outcome.same_store;
  return out;
}

// Runs one operation against the store and reports both its own answer and the resulting rows.
// With a base_version, the write goes ahead only if the store is still at that version; without
// one, the operation applies to whatever rows the store holds at that moment.
Out<Json> handle_op(StoreState& st, const Json& params) {
  const Json& name = param_at(params, "name");
  if (!name.is_string()) return Err(Fail::invalid("op needs a name"));
  const std::string& word = name.get_ref<const std::string&>();
  const Json& op_params = param_at(params, "params");
  auto base = opt_str(params, "base_version");
  const std::string conflict = graph_store::StoreError::version_conflict().message();
  // Held until return, so the version check, the write and the cache refresh form one unit for
  // other holders of this lock.
  std::unique_lock lock(st.store_lock);
  if (base) {
    // An early check that spares the work when the caller is already behind. It does not replace
    // still_base, because another writer may publish between this point and the graph lock.
    JIV_ASSIGN_OR_RETURN(std::string version, state_version(st));
    if (*base != version) return Err(Fail{"conflict", conflict});
  }
  // The store's verb frame reads the rows, runs the step (again after a
  // conflict with another writer) and publishes only what the step moved.
  std::optional<Fail> refused;
  Json op_out;
  std::map<std::string, std::string> status_before;
  graph_store::MutationStep step = [&](Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    // Each run starts afresh: a refusal or a status left from an earlier run would describe rows
    // that are no longer the ones being changed.
    refused.reset();
    if (st.canonical) {
      status_before.clear();
      for (const auto& r : rows)
        if (auto id = graph_store::entry_id(r)) status_before[*id] = graph_store::s_str(r, "status").value_or("");
    }
    auto out = apply_op_impl(rows, word, op_params);
    if (!out) {
      // StoreError carries only the message here, so the whole Fail is kept aside for the caller
      // to receive with its own code.
      refused = out.error();
      return Err(graph_store::StoreError::mutation_failed(out.error().message));
    }
    op_out = std::move(*out);
    return graph_store::StepAnswer::write;
  };
  // Under the graph lock: the caller's snapshot must still be the store's.
  graph_store::Hook still_base = [&](const Rows&) -> Result<void, graph_store::StoreError> {
    auto v = backlog::version(st.graph);
    if (!v) return Err(graph_store::StoreError::sqlite(v.error()));
    if (*v != *base) return Err(graph_store::StoreError::refused(conflict));
    return {};
  };
  // The hook is passed only when a base was given, since it dereferences base.
  auto written = graph_store::mutate_rows(st.graph, st.lock_timeout, plan_rung_map(op_params), base ? &still_base : nullptr,
                                          step);
  if (!written) {
    // The order matters: a refusal by the operation itself comes first, then the version conflict,
    // recognised by both its kind and the exact text still_base used, and last the general
    // translation of store errors.
    if (refused) return Err(*refused);
    if (base && written.error().kind == graph_store::StoreError::Kind::Refused && written.error().text == conflict)
      return Err(Fail{"conflict", conflict});
    return Err(from_store(written.error()));
  }
  refresh_cache_after_publish(st);
  if (!*written) return Err(Fail{"io", "io: the graph write published nothing"});
  graph_store::MutateOutcome& outcome = **written;
  if (st.canonical) {
    // For the canonical store the releases are worked out here from the statuses noted by the
    // step, replacing whatever the outcome held.
    outcome.same_store = true;
    outcome.released.clear();
    for (const auto& r : outcome.rows) {
      auto id = graph_store::entry_id(r);
      auto now = graph_store::s_str(r, "status");
      if (!id || !now || (*now != "done" && *now != "superseded")) continue;
      auto was = status_before.find(*id);
      // Only a move into a closed status counts. A row going from blocked to done is released, one
      // going from done to superseded is not, and a row that did not exist before is released if
      // it arrives closed.
      if (was != status_before.end() && (was->second == "done" || was->second == "superseded")) continue;
      outcome.released.emplace_back(*id, *now);
    }
  }
  Json out = Json::object();
  out["op"] = std::move(op_out);
  out["outcome"] = outcome_json(std::move(outcome));
  return out;
}

// Works on a copy of the entries in the request and takes no store state, so it needs neither lock
// nor version. The answer carries the full list of rows after the operation, and a Fail returns no
// rows at all.
Out<Json> handle_pure_op(const Json& params) {
  const Json& name = param_at(params, "name");
  if (!name.is_string()) return Err(Fail::invalid("pure_op needs a name"));
  const Json& entries = param_at(params, "entries");
  if (!entries.is_array()) return Err(Fail::invalid("pure_op needs entries"));
  Rows rows = entries.get<Rows>();
  Json op_out;
  if (name == "canonicalize") {
    graph_store::canonicalize_entries(rows);
    op_out = Json::object();
    op_out["ok"] = true;
  } else {
    JIV_ASSIGN_OR_RETURN(op_out, apply_op_impl(rows, name.get_ref<const std::string&>(), param_at(params, "params")));
  }
  Json out = object_with_room(2);
  out["entries"] = array_of(std::move(rows));
  out["op"] = std::move(op_out);
  return out;
}

}  // namespace jiv::graph_keeper
