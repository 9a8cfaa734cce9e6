/*
 * Turns a request body into one reply: the text is parsed, the method word picks a handler, and
 * the handler's value or failure is wrapped in an envelope with the request's id. Reads take rows
 * from the shared cache or from a query, work on their own copies and cut them to the fields asked
 * for. Commits check what the caller last saw against the present state under the exclusive store
 * lock, then write the full row list through one common step. Write methods that carry a request
 * id are also noted in a ledger before and after they run.
 */
#include "graph/keeper_serve/dispatch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "backlog/ready/board.h"
#include "backlog/scoreboard/provider.h"
#include "backlog/scoreboard/scoreboard.h"
#include "graph/api/graph_get.h"
#include "graph/api/node_reading.h"
#include "graph/keeper_serve/api_door.h"
#include "graph/keeper_serve/graph_ops.h"
#include "graph/keeper_serve/ready_board.h"
#include "graph/keeper_serve/store_exec.h"
#include "graph/keeper_serve/write_ledger.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "registry/ledger/ledger_axes.h"

namespace jiv::graph_keeper {

namespace {

// Guards the map below for both installing and looking up, so handlers may be added while requests
// are being served.
std::mutex g_handlers_mu;
// A function-local static is built on first use, so a handler can be installed from another file's
// static initialiser. The transparent std::less<> lets a string_view be looked up without first
// building a string.
std::map<std::string, MethodHandler, std::less<>>& handlers() {
  static std::map<std::string, MethodHandler, std::less<>> installed;
  return installed;
}

// The handler is copied out under the mutex and called after it is released, so a running handler
// may itself install others without deadlock. Null means that nothing is installed under that
// name.
MethodHandler installed_handler(std::string_view method) {
  std::lock_guard lock(g_handlers_mu);
  auto it = handlers().find(method);
  return it == handlers().end() ? nullptr : it->second;
}

using Clock = std::chrono::steady_clock;

// The order is the content here: `canonical_field_order` returns the names exactly as listed, so
// moving an entry changes the answer clients get.
constexpr std::string_view kFieldOrder[] = {
    "id", "status", "slug", "title", "priority", "rank", "type", "parent", "children", "project", "cwd", "domain",
    "blocked_by", "related", "dep", "stub_against", "contract_version", "locked_by", "locked_by_harness",
    "locked_by_harness_session", "session_id", "locked_at", "ownership_defect", "completed_at", "deferred_at",
    "deferred_reason", "deferred_kind", "touched_at", "has_brief", "roadmap_id", "vision_path", "details", "size",
    "batch", "cost_usd", "cost_sessions", "contained_in", "containment_surfaces", "plan_path", "pr_number", "pr_url",
    "additional_prs", "merge_status", "artifact_url", "completion_note", "progress_notes", "created_at", "supersedes",
    "superseded_by", "supersession", "collisions_acknowledged", "source", "source_kind", "source_project",
    "source_session_id", "source_harness", "source_cwd", "source_model", "source_effort", "source_parent_session",
    "source_team", "source_node_id", "source_plan_path", "source_inbox_msg", "request_origin", "origin_evidence",
    "spawned_by_session", "spawned_by_harness", "spawned_by_cwd", "sessions", "encounters", "queued_at",
    "queued_reason"};

// The overlay and the reading every read answer carries, whichever way its rows came.
void finish_read_rows(Rows& rows) {
  overlay_work_claim_statuses(rows);
  node_reading::attach_reading(rows);
}

// Only a JSON true turns this on; an absent member or any other type means false.
bool keep_malformed_of(const Json& params) {
  const Json& v = param_at(params, "keep_malformed");
  return v.is_boolean() && v.get<bool>();
}

// Serves both `read` and `read_strict`; the method word is not passed in, so the two get the same
// treatment here.
Out<Json> handle_read(StoreState& st, const Json& params) {
  bool keep_malformed = keep_malformed_of(params);
  JIV_ASSIGN_OR_RETURN(backlog::RowQuery q, row_query(params));
  // The caller's list is kept before `q.fields` is widened. Asking for ["id","_reading"] makes the
  // query fetch four more fields for the reading, and projecting to `callers` at the end removes
  // them again.
  std::optional<std::vector<std::string>> callers = q.fields;
  if (q.fields && std::find(q.fields->begin(), q.fields->end(), "_reading") != q.fields->end())
    for (const char* f : {"details", "current_state", "plan_path", "progress_notes"}) q.fields->push_back(f);
  Rows rows;
  // Only a request for everything can use the cache: no filter, no field list, archived rows
  // included.
  if (!has_param(params, "filter") && !callers && q.include_archived) {
    JIV_ASSIGN_OR_RETURN(auto shared, cached_entries(st, keep_malformed));
    // The rows are copied because the overlay and the reading below write into them, and the
    // cached list is shared.
    rows = *shared;
  } else {
    std::shared_lock lock(st.store_lock);
    JIV_ASSIGN_OR_RETURN(rows, query_entries(st, q, keep_malformed));
  }
  finish_read_rows(rows);
  // Projection comes last, since the overlay and the reading need fields the caller may not have
  // listed.
  if (callers) project_fields(rows, *callers);
  Json out = Json::object();
  out["entries"] = array_of(std::move(rows));
  return out;
}

// Answers in the order the ids were asked for. With "a" in the graph and "zz" not, ["a","zz","a"]
// gives `a` twice in `entries` and "zz" in `missing`. An unknown id does not fail the request, but
// an empty list or an id that is not a string does.
Out<Json> handle_read_ids(StoreState& st, const Json& params) {
  const Json& ids = param_at(params, "ids");
  if (!ids.is_array()) return Err(Fail::invalid("read_ids needs ids"));
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    if (!id.is_string()) return Err(Fail::invalid("read_ids ids must contain strings"));
    wanted.push_back(id.get<std::string>());
  }
  if (wanted.empty()) return Err(Fail::invalid("read_ids needs a non-empty ids list"));
  std::shared_lock lock(st.store_lock);
  backlog::RowQuery q;
  q.filter.id_in = wanted;
  // Archived rows are included so that an archived id is found and not reported as missing.
  q.include_archived = true;
  q.with_blockers = true;
  JIV_ASSIGN_OR_RETURN(Rows found, query_entries(st, q, false));
  Rows entries;
  Json missing = Json::array();
  for (const auto& id : wanted) {
    if (const Json* row = graph_get::find_entry(found, id))
      entries.push_back(*row);
    else
      missing.push_back(id);
  }
  finish_read_rows(entries);
  Json out = object_with_room(2);
  out["entries"] = array_of(std::move(entries));
  out["missing"] = std::move(missing);
  return out;
}

Out<Json> handle_plan_refs(StoreState& st) {
  std::shared_lock lock(st.store_lock);
  backlog::RowQuery q;
  q.include_archived = true;
  q.fields = std::vector<std::string>{"id", "plan_path", "cwd"};
  JIV_ASSIGN_OR_RETURN(Rows rows, query_entries(st, q, false));
  Json entries = Json::array();
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    Json ref = Json::object();
    for (const char* k : {"id", "plan_path", "cwd"}) {
      auto it = row.find(k);
      // An absent member is written as null, so each reference has the same three keys whatever
      // its row holds.
      ref[k] = it == row.end() ? Json(nullptr) : *it;
    }
    entries.push_back(std::move(ref));
  }
  Json out = Json::object();
  out["entries"] = std::move(entries);
  return out;
}

Json digests_json(const std::map<std::string, std::int64_t>& versions) {
  Json out = Json::object();
  for (const auto& [id, v] : versions) out[id] = v;
  return out;
}

// Gives a client what it needs for a later commit: `version` serves as the expected version of
// `commit` and the `base_version` of `commit_rows`, and `base_digests` holds the row versions by
// id.
Out<Json> handle_begin(StoreState& st) {
  // The row versions are read before the entries. If a write lands in between, the client gets
  // older digests beside newer rows, so a later `commit_rows` on a row it changed is refused as a
  // conflict instead of overwriting it.
  JIV_ASSIGN_OR_RETURN(auto versions, row_versions(st, nullptr));
  std::shared_lock lock(st.store_lock);
  JIV_ASSIGN_OR_RETURN(auto gated, cached_entries_gated(st));
  lock.unlock();
  Json out = object_with_room(3);
  out["version"] = std::move(gated.second);
  out["entries"] = Json(*gated.first);
  out["base_digests"] = digests_json(versions);
  return out;
}

// An absent, negative, fractional or non-numeric attempt counts as the first, 1, while an explicit
// 0 stays 0. The second test is for non-negative integers stored as signed, which
// is_number_unsigned does not accept.
std::uint64_t attempt_of(const Json& params) {
  const Json& a = param_at(params, "attempt");
  if (a.is_number_unsigned()) return a.get<std::uint64_t>();
  if (a.is_number_integer() && a.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(a.get<std::int64_t>());
  return 1;
}

// The guarded write of a whole row list under the store lock the caller holds;
// the gate is counted once the caller has released it.
struct Written {
  Out<Json> reply;
  std::uint64_t bytes = 0;
};

// The caller must hold the store lock exclusively. `expected` goes into the mutate request as the
// version the rows were based on. A failed write returns with zero bytes and leaves the cache
// alone; a good one refreshes the cache before the caller lets go of the lock.
Written publish(StoreState& st, Rows rows, std::string expected, const Json& params) {
  graph_store::MutateRequest req;
  req.plan_rungs = plan_rung_map(params);
  req.rows = std::move(rows);
  req.expected_version = std::move(expected);
  if (st.canonical) req.release_report_path = st.graph;
  auto written = graph_store::locked_mutate_with_hook(st.graph, std::move(req), st.lock_timeout, nullptr);
  if (!written) return {Err(from_store(written.error())), 0};
  refresh_cache_after_publish(st);
  // The byte count must be read first, because the next line moves the outcome into the reply.
  std::uint64_t bytes = outcome_gate_bytes(*written);
  return {outcome_json(std::move(*written)), bytes};
}

// Replaces the whole graph with the given rows. The caller's `version` is the only guard, so
// unlike `commit_rows` this cannot let an unrelated row change in the meantime.
Out<Json> handle_commit(StoreState& st, const Json& params) {
  const Json& version = param_at(params, "version");
  if (!version.is_string()) return Err(Fail::invalid("commit needs a version"));
  const Json& entries = param_at(params, "entries");
  if (!entries.is_array()) return Err(Fail::invalid("commit needs entries"));
  // The rows are converted before the lock is asked for, which keeps a large commit's copying out
  // of the time others wait.
  Rows rows = entries.get<Rows>();
  auto asked = Clock::now();
  std::unique_lock lock(st.store_lock);
  auto waited = Clock::now() - asked;
  Written w = publish(st, std::move(rows), version.get<std::string>(), params);
  // The lock is released before the gate is recorded, so that bookkeeping does not hold up the
  // next writer. `waited` covers only the time spent getting the lock.
  lock.unlock();
  record_gate(st, waited, w.bytes, attempt_of(params));
  return std::move(w.reply);
}

// Merges a partial change into the present rows. All checks on the request come before the lock.
// Then conflicts are looked for row by row, the full list is rebuilt, and publish writes it. One
// conflicting id refuses the whole request, so a change is not applied in part.
Out<Json> handle_commit_rows(StoreState& st, const Json& params) {
  const Json& base = param_at(params, "base_version");
  if (!base.is_string()) return Err(Fail::invalid("commit_rows needs base_version"));
  const Json& changed = param_at(params, "changed");
  if (!changed.is_array()) return Err(Fail::invalid("commit_rows needs changed rows"));
  // Two changed rows with one id are refused, since nothing would say which one wins. A repeated
  // removed id is harmless, and the set folds it into one.
  std::set<std::string> changed_ids;
  for (const auto& row : changed) {
    auto id = graph_store::entry_id(row);
    if (!id) return Err(Fail::invalid("commit_rows changed row needs an id"));
    if (!changed_ids.insert(*id).second)
      return Err(Fail::invalid(fmt::format("commit_rows changed id {} appears twice", graph_store::debug_quote(*id))));
  }
  const Json& removed = param_at(params, "removed");
  if (!removed.is_array()) return Err(Fail::invalid("commit_rows needs removed ids"));
  std::set<std::string> removed_ids;
  for (const auto& id : removed) {
    if (!id.is_string()) return Err(Fail::invalid("commit_rows removed id must be a string"));
    removed_ids.insert(id.get<std::string>());
  }
  for (const auto& id : removed_ids)
    if (changed_ids.contains(id))
      return Err(Fail::invalid(fmt::format("commit_rows id {} is both changed and removed", graph_store::debug_quote(id))));
  std::set<std::string> touched = changed_ids;
  touched.insert(removed_ids.begin(), removed_ids.end());

  auto asked = Clock::now();
  std::unique_lock lock(st.store_lock);
  auto waited = Clock::now() - asked;
  // The version and the rows are both read under the exclusive lock that is held through the
  // publish. This same version becomes the expected one there, so it describes the rows the merge
  // was built on.
  JIV_ASSIGN_OR_RETURN(std::string current, state_version(st));
  JIV_ASSIGN_OR_RETURN(Rows rows, read_state(st));
  std::vector<std::string> conflicts;
  const Json& digests = param_at(params, "base_digests");
  // With digests, only the touched rows are compared, so a change to some other row since the base
  // does not conflict; `base_version` must still be a string but is not compared.
  if (digests.is_object()) {
    std::vector<std::string> ids(touched.begin(), touched.end());
    JIV_ASSIGN_OR_RETURN(auto now, row_versions(st, &ids));
    for (const auto& id : ids) {
      // Empty stands for "no such row", on both sides. Seen 3 and held 3 agree, and a new id is
      // empty on both sides and agrees too. Seen 3 against held 4, or against a deleted row, is a
      // conflict, as is an id the client did not know that exists by now.
      std::optional<std::int64_t> seen;
      if (auto it = digests.find(id); it != digests.end()) {
        // is_number_integer is also true for unsigned values, hence the extra test. Unsigned
        // values above INT64_MAX and values that are not integers leave `seen` empty, so they
        // conflict with a row that exists instead of wrapping round to a wrong number.
        if (it->is_number_integer() && !it->is_number_unsigned())
          seen = it->get<std::int64_t>();
        else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          seen = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
      auto at = now.find(id);
      std::optional<std::int64_t> held = at == now.end() ? std::nullopt : std::optional(at->second);
      if (seen != held) conflicts.push_back(id);
    }
  } else if (current != base.get_ref<const std::string&>()) {
    // Without digests nothing tells which row changed, so when the graph version differs every
    // touched id is named.
    conflicts.assign(touched.begin(), touched.end());
  }
  if (!conflicts.empty()) {
    // A refused commit still waited for the lock, so it is counted in the gate as well, with zero
    // bytes written.
    lock.unlock();
    record_gate(st, waited, 0, attempt_of(params));
    return Err(Fail{"conflict", fmt::format("graph conflict on {}; nothing was written - confirm with `jiv backlog get "
                                            "<id>`, then retry",
                                            fmt::join(conflicts, ", "))});
  }
  // The pointers refer to rows inside `params`, which outlives this function, so no row is copied
  // until it is placed.
  std::map<std::string, const Json*> by_id;
  for (const auto& row : changed) by_id[*graph_store::entry_id(row)] = &row;
  std::unordered_set<std::string> placed;
  Rows next;
  next.reserve(rows.size() + changed.size());
  // Rebuilds the list in its present order. From [a, b, c] with b and d changed and a removed: a
  // is skipped, b is replaced where it stands, c is kept, and the loop below appends d, giving [b,
  // c, d].
  for (auto& row : rows) {
    const std::string* id = graph_store::entry_id_ref(row);
    // A row without an id cannot be named by the request, so it is carried over untouched.
    if (!id) {
      next.push_back(std::move(row));
      continue;
    }
    // A removed id that is not in the graph simply matches nothing here.
    if (removed_ids.contains(*id)) continue;
    if (auto it = by_id.find(*id); it != by_id.end()) {
      placed.insert(*id);
      next.push_back(*it->second);
      continue;
    }
    next.push_back(std::move(row));
  }
  // What was not placed had no counterpart in the graph, so it is new; new rows go to the end in
  // the order the request lists them.
  for (const auto& row : changed)
    if (!placed.contains(*graph_store::entry_id(row))) next.push_back(row);
  Written w = publish(st, std::move(next), std::move(current), params);
  lock.unlock();
  record_gate(st, waited, w.bytes, attempt_of(params));
  return std::move(w.reply);
}

// Works only on the entries in the request and takes no store state, so it needs no lock and saves
// nothing. run_method sends three method words here, which leaves `recompute` for the last branch.
Out<Json> handle_pure(const Json& params, std::string_view method) {
  const Json& entries = param_at(params, "entries");
  if (!entries.is_array()) return Err(Fail::invalid("pure methods need entries"));
  Rows rows = entries.get<Rows>();
  if (method == "defaults") {
    graph_store::apply_defaults(rows, keep_malformed_of(params));
  } else if (method == "overlay") {
    graph_store::apply_readiness_overlay(rows);
  } else {
    auto rungs = plan_rung_map(params);
    // A null pointer tells the recompute that the request supplied no plan rungs.
    graph_store::recompute_statuses_with_plan_rungs(rows, rungs ? &*rungs : nullptr);
  }
  Json out = Json::object();
  out["entries"] = array_of(std::move(rows));
  return out;
}

// Built-in words are tested first and installed handlers last, so installing a handler under a
// built-in name has no effect. Failures come back as values, which handle_parsed turns into an
// error reply.
Out<Json> run_method(StoreState& st, std::string_view method, const Json& params) {
  if (method == "read" || method == "read_strict") return handle_read(st, params);
  if (method == "read_ids") return handle_read_ids(st, params);
  if (method == "read_file") return handle_read_file(st);
  if (method == "read_archive") return handle_read_archive(params);
  if (method == "begin") return handle_begin(st);
  if (method == "commit") return handle_commit(st, params);
  if (method == "commit_rows") return handle_commit_rows(st, params);
  if (method == "op") return handle_op(st, params);
  if (method == "api") return handle_api(st, params);
  if (method == "pure_op") return handle_pure_op(params);
  if (method == "ready") return handle_ready(st, params);
  if (method == "settle_edges") return handle_settle_edges(params);
  if (method == "defaults" || method == "overlay" || method == "recompute") return handle_pure(params, method);
  if (method == "plan_refs") return handle_plan_refs(st);
  if (method == "write_status") return handle_write_status(st, params);
  if (method == "export_status") {
    auto v = backlog::version(st.graph);
    if (!v) return Err(Fail{"sqlite", "sqlite: " + v.error().message()});
    Json out = Json::object();
    out["version"] = std::move(*v);
    return out;
  }
  if (method == "keeper_scan") return store_exec::handle_keeper_scan(st);
  if (method == "ledger_backstop") {
    // The backstop works over the graph the keeper holds; a graph it cannot
    // read refuses the request before the ship ledger is looked at.
    auto rows = cached_entries(st, false);
    if (!rows) return Err(Fail::invalid(rows.error().message));
    auto report = ledger_axes::ledger_backstop_core(**rows, params);
    if (!report) return Err(Fail::invalid(report.error()));
    return std::move(*report);
  }
  if (method == "normalize_plan_path") {
    auto path = opt_str(params, "path");
    std::optional<std::string> norm;
    // An absent or empty path skips the normalising and is answered with a null `path`, not with
    // an error.
    if (path && !path->empty()) norm = graph_store::normalize_plan_path(*path);
    Json out = Json::object();
    out["path"] = norm ? Json(*norm) : Json(nullptr);
    return out;
  }
  if (method == "canonical_field_order") {
    Json fields = Json::array();
    for (auto f : kFieldOrder) fields.push_back(std::string(f));
    Json out = Json::object();
    out["fields"] = std::move(fields);
    return out;
  }
  if (method == "scoreboard_classify") return scoreboard::classify(params);
  if (method == "scoreboard_by_provider") {
    auto answer = scoreboard_provider::view(params);
    if (!answer) return Err(Fail::invalid(answer.error()));
    return std::move(*answer);
  }
  if (method == "effective_verb") {
    auto answer = backlog_ready::serve_effective_verb(params);
    if (!answer) return Err(Fail::invalid(answer.error()));
    return std::move(*answer);
  }
  // Methods whose service sits above this area, installed by the program that serves them.
  if (MethodHandler handler = installed_handler(method)) return handler(st, params);
  return Err(Fail::invalid(fmt::format("unknown store method {}", graph_store::debug_quote(method))));
}

}  // namespace

// A failed reply has `error` with a kind and a message where ok_reply has `result`; clients tell
// them apart by `ok`.
Json err_reply(std::uint64_t id, std::string_view kind, std::string_view message) {
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = false;
  Json err = Json::object();
  err["kind"] = std::string(kind);
  err["message"] = std::string(message);
  out["error"] = std::move(err);
  return out;
}

Json ok_reply(std::uint64_t id, Json result) {
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = true;
  out["result"] = std::move(result);
  return out;
}

// An id that is absent, negative or not an integer becomes 0, so a reply can be built for any
// request. A client that wants to match replies to requests should therefore avoid 0.
std::uint64_t request_id_of(const Json& request) {
  const Json& id = param_at(request, "id");
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return 0;
}

// Installing under a name that is already taken replaces the earlier handler. A null handler makes
// the method unknown again, because run_method tests the handler before calling it.
void set_method_handler(std::string_view method, MethodHandler handler) {
  std::lock_guard lock(g_handlers_mu);
  handlers()[std::string(method)] = handler;
}

// Decides which methods get ledger entries. `api` counts as a whole, so its read operations are
// recorded too when they carry a request id.
bool is_write_method(std::string_view method) {
  return method == "op" || method == "api" || method == "commit" || method == "commit_rows";
}

void project_fields(Rows& rows, const std::vector<std::string>& fields) {
  // The set holds views into `fields`, so that list must stay alive and unchanged until the loop
  // ends.
  std::unordered_set<std::string_view> keep(fields.begin(), fields.end());
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    Json cut = Json::object();
    for (auto& [k, v] : row.items())
      if (keep.contains(k)) cut[k] = std::move(v);
    row = std::move(cut);
  }
}

// Runs one parsed request and always answers with an envelope, for a failure too. A method that is
// not a string is passed on as the empty name.
Json handle_parsed(StoreState& st, const Json& request) {
  std::uint64_t id = request_id_of(request);
  const Json& m = param_at(request, "method");
  std::string method = m.is_string() ? m.get<std::string>() : std::string();
  const Json& params = param_at(request, "params");
  std::optional<std::string> ledger_id;
  // Only a write method with a non-empty `request_id` is put in the ledger; the envelope's own
  // `id` plays no part in that.
  if (is_write_method(method))
    if (auto rid = opt_str(params, "request_id"); rid && !rid->empty()) ledger_id = std::move(rid);
  // The start is noted before the method runs, so a write cut off midway leaves a started entry
  // without a done one.
  if (ledger_id) record_write_started(st, *ledger_id);
  auto result = run_method(st, method, params);
  Json reply = result ? ok_reply(id, std::move(*result)) : err_reply(id, result.error().kind, result.error().message);
  // The full reply is recorded, refusals included, so the entry shows how the write ended and not
  // just that it did.
  if (ledger_id) record_write_done(st, *ledger_id, reply);
  return reply;
}

Json handle_request(StoreState& st, std::string_view body) {
  std::string error;
  auto request = json_text::parse(body, &error);
  // No id can be read from text that does not parse, so the reply uses 0, the same value
  // request_id_of falls back to.
  if (!request) return err_reply(0, "malformed_frame", "request is not JSON: " + error);
  return handle_parsed(st, *request);
}

}  // namespace jiv::graph_keeper
