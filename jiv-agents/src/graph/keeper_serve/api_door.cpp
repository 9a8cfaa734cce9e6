/*
 * Answers one `api` request by the word in its `op` member. The reads with a function of their own
 * hold the store lock shared while they collect rows, then shape the reply, and give the graph
 * version beside it. The other operations share one chain of branches: each checks or decodes its
 * members first, takes the store lock exclusively, and calls the backlog layer on the graph path.
 * After a write the row cache is refreshed while that lock is still held, so the next holder of
 * the lock finds the cache already brought up to date.
 */
#include "graph/keeper_serve/api_door.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "backlog/api_writes/api_writes.h"
#include "graph/api/node_reading.h"
#include "graph/api/decision_rows.h"
#include "graph/api/decision_writes.h"
#include "graph/api/typed_api.h"
#include "graph/search/search.h"
#include "graph/writes/comment_thread.h"
#include "graph/store/graph_db.h"
#include "graph/keeper_serve/graph_ops.h"
#include "graph/store/table_bridge.h"

namespace jiv::graph_keeper {

namespace aw = backlog::api_writes;

namespace {

// An `id` that is absent or not text is the empty id: it names no node.
std::string id_of(const Json& params) {
  const Json& v = param_at(params, "id");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Absence is refused just like a wrong type. The reads that name a node take their `id` through
// here, so they fail on a missing id, while the writes use id_of and pass the empty id on.
Out<std::string> string_param(const Json& params, std::string_view key) {
  const Json& v = param_at(params, key);
  if (!v.is_string()) return Err(Fail::invalid(fmt::format("{} must be a string", key)));
  return v.get<std::string>();
}

// An optional text member: a string is used, absence and any other type mean none.
std::optional<std::string> opt_string(const Json& params, std::string_view key) {
  const Json& v = param_at(params, key);
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// A required typed member: absent is "needs", anything present (null too) is decoded.
template <class Decode>
auto typed(const Json& params, std::string_view key, Decode decode) -> Out<typename decltype(decode(params))::value_type> {
  // The return type is taken from the decoder's own result, so one helper serves every input type.
  // A decoder's message is prefixed with the member's name, as in "bad input: ...", to tell the
  // caller which part of the request was wrong.
  if (!has_param(params, key)) return Err(Fail::invalid(fmt::format("api op needs {}", key)));
  auto r = decode(param_at(params, key));
  if (!r) return Err(Fail::invalid(fmt::format("bad {}: {}", key, r.error())));
  return std::move(*r);
}

// Shared ending of the writes whose result has a `success` flag. The caller must still hold the
// store lock exclusively. The cache is refreshed only on success; an unsuccessful result is still
// returned as a normal reply, and only an ApiError becomes a refusal.
template <class T>
Out<Json> answered(StoreState& st, Result<T, backlog::api::ApiError> r) {
  if (!r) return Err(Fail::invalid(r.error().text));
  if (r->success) refresh_cache_after_publish(st);
  return aw::reply_json(*r);
}

// A single-node write's reply: `success` is whether the write found its node and changed it.
Out<Json> node_written(StoreState& st, Result<backlog::api::NodeWriteResult, backlog::api::ApiError> r) {
  if (!r) return Err(Fail::invalid(r.error().text));
  // Repacking the result as a NodePayload puts `changed` in the success position, so answered()
  // skips the cache refresh when the write changed nothing.
  return answered(st, Result<aw::NodePayload, backlog::api::ApiError>(
                          aw::NodePayload{std::move(r->node), r->api_version, r->changed}));
}

// Decision writes build their reply by hand. The cache is refreshed even when `written` is false;
// only an error returns before that.
Out<Json> decision_written(StoreState& st, Result<backlog::api::DecisionWriteResult, backlog::api::ApiError> r) {
  if (!r) return Err(Fail::invalid(r.error().text));
  refresh_cache_after_publish(st);
  Json out = Json::object();
  out["success"] = r->written;
  out["event"] = std::move(r->record);
  out["version"] = r->api_version;
  return out;
}

// Serves one page of nodes. The filter is a member of its own, while the paging members are read
// straight from `params`. Both are decoded before the lock is taken, so a malformed request does
// not wait for a writer.
Out<Json> nodes_read(StoreState& st, const Json& params) {
  backlog::api::NodeFilter filter;
  if (has_param(params, "filter")) {
    auto f = aw::decode_node_filter(param_at(params, "filter"));
    if (!f) return Err(Fail::invalid("bad filter: " + f.error()));
    filter = std::move(*f);
  }
  auto page = aw::decode_page(params);
  if (!page) return Err(Fail::invalid("bad page: " + page.error()));
  std::shared_lock lock(st.store_lock);
  JIV_ASSIGN_OR_RETURN(auto rows, cached_entries(st, false));
  // Ordinals and rows are fetched under one hold of the lock, so that a write taking the lock
  // exclusively cannot fall between them and pair rows with the ordinals of another state.
  auto ordinals = backlog::row_ordinals(st.graph);
  if (!ordinals) return Err(Fail{"sqlite", "sqlite: " + ordinals.error().message()});
  auto found = backlog::api::nodes_in_with_ordinals(*rows, filter, *page, *ordinals);
  // The page has been built by now, so turning its nodes into JSON need not keep writers waiting.
  lock.unlock();
  auto version = backlog::api::version(st.graph);
  if (!version) return Err(Fail::invalid(version.error()));
  Json nodes = Json::array();
  for (auto& n : found.nodes) nodes.push_back(std::move(n).to_json());
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  out["page_info"] = aw::page_info_json(found.page_info);
  out["version"] = *version;
  return out;
}

// What the read takes from the database beyond the caller's own fields: what
// every row needs, what the filter tests and what the reading is made of.
std::vector<std::string> widened_fields(std::vector<std::string> fields, const backlog::api::NodeFilter& filter) {
  // For fields ["id","_reading"] and a label filter, the base list adds thirteen names ("id" is
  // already there), the filter adds "tags" and the reading adds four, which makes twenty. Callers
  // keep their own list apart and cut the rows back to it afterwards.
  static constexpr const char* kBase[] = {"id",         "status",     "slug",     "title",
                                          "type",       "priority",   "project",  "parent",
                                          "archived_at", "created_at", "locked_by", "locked_by_harness",
                                          "locked_by_harness_session", "locked_at"};
  const bool reading = std::find(fields.begin(), fields.end(), "_reading") != fields.end();
  // A name the caller already listed is not added twice, and the caller's names keep their places
  // at the front.
  const auto add = [&](const char* name) {
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.emplace_back(name);
  };
  for (const char* f : kBase) add(f);
  // Without the column it tests, a filter would have nothing to compare against on a row read with
  // a narrow field list.
  if (filter.label) add("tags");
  if (filter.session_id) add("sessions");
  if (reading)
    for (const char* f : {"details", "current_state", "plan_path", "progress_notes"}) add(f);
  return fields;
}

// Each object row keeps exactly the listed members, in its own order.
void project(Rows& rows, const std::vector<std::string>& keep) {
  // A listed field that the row lacks is not filled in, so rows in one answer may have different
  // members. Entries that are not objects pass through unchanged. The values are moved out, which
  // is why the old row is replaced at once.
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    Json out = Json::object();
    for (auto& [k, v] : row.items())
      if (std::find(keep.begin(), keep.end(), k) != keep.end()) out[k] = std::move(v);
    row = std::move(out);
  }
}

// Serves raw rows, not typed nodes. The rows are this call's own once the inner block ends, so the
// reading, the projection and the reply are made without the lock.
Out<Json> rows_read(StoreState& st, const Json& params) {
  JIV_ASSIGN_OR_RETURN(auto query, row_query(params));
  Rows rows;
  {
    std::shared_lock lock(st.store_lock);
    // The cache holds whole entries, so it can answer only a request that neither filters, narrows
    // the fields nor leaves out archived rows. Anything else goes to a query.
    if (!has_param(params, "filter") && !query.fields && query.include_archived) {
      JIV_ASSIGN_OR_RETURN(auto entries, cached_entries(st, false));
      // This copy is needed: attach_reading and project change the rows in place, and the cached
      // entries are shared with other requests.
      rows = *entries;
    } else {
      // `read` is the widened copy, while `query` keeps the caller's field list for the projection
      // below.
      backlog::RowQuery read = query;
      if (read.fields) read.fields = widened_fields(*read.fields, read.filter);
      JIV_ASSIGN_OR_RETURN(rows, query_entries(st, read, false));
    }
  }
  // The reading must be attached before the projection, which may drop the very fields it is made
  // from, such as "details" or "plan_path".
  node_reading::attach_reading(rows);
  if (query.fields) project(rows, *query.fields);
  auto version = backlog::api_version(st.graph);
  if (!version) return Err(Fail::invalid(version.error().message()));
  Json out = object_with_room(2);
  out["rows"] = array_of(std::move(rows));
  out["version"] = *version;
  return out;
}

// Looks up one node by id. An id that matches nothing is not an error: the reply then has a null
// `node` beside the version.
Out<Json> node_read(StoreState& st, const Json& params) {
  JIV_ASSIGN_OR_RETURN(auto query, row_query(params));
  JIV_ASSIGN_OR_RETURN(auto id, string_param(params, "id"));
  backlog::RowQuery read = query;
  // This replaces an `id_in` the request's own filter may have carried, so `id` alone names the
  // node; the other conditions of that filter stay in force.
  read.filter.id_in = std::vector<std::string>{id};
  if (read.fields) read.fields = widened_fields(*read.fields, read.filter);
  std::optional<backlog::model::Node> found;
  {
    std::shared_lock lock(st.store_lock);
    auto ordinals = backlog::row_ordinals(st.graph);
    if (!ordinals) return Err(Fail{"sqlite", "sqlite: " + ordinals.error().message()});
    JIV_ASSIGN_OR_RETURN(auto rows, query_entries(st, read, false));
    found = backlog::api::node_in_with_ordinals(rows, *ordinals, id);
  }
  Json node = nullptr;
  if (found) {
    // The node is wrapped in a one-row list so that the same projection can be used as for rows.
    // It runs after to_json, because a typed node may write out members the caller did not list.
    Rows one{std::move(*found).to_json()};
    if (query.fields) project(one, *query.fields);
    node = std::move(one.front());
  }
  auto version = backlog::api::version(st.graph);
  if (!version) return Err(Fail::invalid(version.error()));
  Json out = Json::object();
  out["node"] = std::move(node);
  out["version"] = *version;
  return out;
}

// Searches the graph for the text `q`. A `limit` that is not an integer is ignored, not refused,
// and the search then gets no limit from the caller.
Out<Json> search_read(StoreState& st, const Json& params) {
  JIV_ASSIGN_OR_RETURN(auto q, string_param(params, "q"));
  std::optional<std::int64_t> limit;
  if (const Json& v = param_at(params, "limit"); v.is_number_integer()) limit = v.get<std::int64_t>();
  std::shared_lock lock(st.store_lock);
  auto hits = backlog::search::search(st.graph, q, limit);
  if (!hits) return Err(Fail::invalid(hits.error().message()));
  lock.unlock();
  auto version = backlog::api::version(st.graph);
  if (!version) return Err(Fail::invalid(version.error()));
  Json out = Json::object();
  out["rows"] = *hits;
  out["version"] = *version;
  return out;
}

// Serves one page of a node's comments. The lock covers only the fetch; the comments are turned
// into JSON after it is released.
Out<Json> comments_read(StoreState& st, const Json& params) {
  JIV_ASSIGN_OR_RETURN(auto id, string_param(params, "id"));
  auto page = aw::decode_page(params);
  if (!page) return Err(Fail::invalid("bad page: " + page.error()));
  std::shared_lock lock(st.store_lock);
  auto thread = backlog::api::comments(st.graph, id, *page);
  if (!thread) return Err(Fail::invalid(thread.error().text));
  lock.unlock();
  Json nodes = Json::array();
  for (const auto& c : thread->nodes) nodes.push_back(backlog::model::comment_to_json(c));
  auto version = backlog::api::version(st.graph);
  if (!version) return Err(Fail::invalid(version.error()));
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  out["page_info"] = aw::page_info_json(thread->page_info);
  out["version"] = *version;
  return out;
}

// Each branch finishes its checks and decoding before it takes the lock, so a bad request is
// refused without blocking others. The lock is a local of the branch and is held until the reply
// has been built, which covers the cache refresh as well. A new write must keep that order:
// decode, lock, write, refresh.
Out<Json> write_op(StoreState& st, std::string_view op, const Json& params) {
  const std::filesystem::path& g = st.graph;
  if (op == "node_create") {
    JIV_ASSIGN_OR_RETURN(auto in, typed(params, "input", aw::decode_node_create));
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::node_create(g, in));
  }
  if (op == "node_update") {
    JIV_ASSIGN_OR_RETURN(auto in, typed(params, "input", aw::decode_node_update));
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::node_update(g, id_of(params), in));
  }
  if (op == "node_batch_update") {
    // Both members must decode before anything is written, so a bad `input` cannot leave some of
    // the listed nodes updated.
    JIV_ASSIGN_OR_RETURN(auto ids, typed(params, "ids", aw::decode_string_list));
    JIV_ASSIGN_OR_RETURN(auto in, typed(params, "input", aw::decode_node_update));
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::node_batch_update(g, ids, in));
  }
  if (op == "node_delete") {
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::node_delete(g, id_of(params)));
  }
  if (op == "dispatch_set") {
    std::optional<backlog::model::Dispatch> d;
    // A null dispatch skips the decoder and is handed on as no value, whereas a value of the wrong
    // shape is refused.
    if (const Json& v = param_at(params, "dispatch"); !v.is_null()) {
      auto r = aw::decode_dispatch(v);
      if (!r) return Err(Fail::invalid("bad dispatch: " + r.error()));
      d = std::move(*r);
    }
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::dispatch_set(g, id_of(params), d));
  }
  if (op == "label_add" || op == "label_remove") {
    JIV_ASSIGN_OR_RETURN(auto name, string_param(params, "name"));
    std::unique_lock lock(st.store_lock);
    // The two label words share this branch, and the last argument tells them apart: true adds the
    // label, false removes it. The relation and archive pairs below work the same way.
    return answered(st, aw::label_mutation(g, id_of(params), name, op == "label_add"));
  }
  if (op == "session_append") {
    JIV_ASSIGN_OR_RETURN(auto row, typed(params, "row", aw::decode_session_record));
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::session_append(g, id_of(params), row));
  }
  if (op == "encounter_create") {
    JIV_ASSIGN_OR_RETURN(auto in, typed(params, "input", aw::decode_encounter));
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::encounter_create(g, id_of(params), in));
  }
  if (op == "pull_request_attach") {
    JIV_ASSIGN_OR_RETURN(auto in, typed(params, "input", aw::decode_pull_request));
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::pull_request_attach(g, id_of(params), in));
  }
  if (op == "relation_create" || op == "relation_delete") {
    JIV_ASSIGN_OR_RETURN(auto related, string_param(params, "related"));
    // A request without `type` means a plain `related` edge. A type that is given but does not
    // decode is refused and does not fall back to this default.
    aw::RelationType type = aw::RelationType::related;
    if (has_param(params, "type")) {
      auto t = aw::decode_relation_type(param_at(params, "type"));
      if (!t) return Err(Fail::invalid("bad type: " + t.error()));
      type = *t;
    }
    std::unique_lock lock(st.store_lock);
    return answered(st, aw::edge_list(g, id_of(params), related, type, op == "relation_create"));
  }
  if (op == "node_archive" || op == "node_unarchive") {
    std::unique_lock lock(st.store_lock);
    return node_written(st, backlog::api::stamp_archived(g, id_of(params), op == "node_archive"));
  }
  if (op == "session_end") {
    // The session and who ended it are required. The three optional members below are dropped when
    // they are not strings, so a numeric `ended_at` acts like an absent one.
    JIV_ASSIGN_OR_RETURN(auto session_id, string_param(params, "session_id"));
    JIV_ASSIGN_OR_RETURN(auto ended_by, string_param(params, "ended_by"));
    const auto phase = opt_string(params, "phase");
    const auto harness = opt_string(params, "harness");
    const auto ended_at = opt_string(params, "ended_at");
    std::unique_lock lock(st.store_lock);
    return node_written(st, backlog::api::session_end(g, id_of(params), session_id, ended_by, phase, harness, ended_at));
  }
  if (op == "comment_create") {
    JIV_ASSIGN_OR_RETURN(auto in, typed(params, "input", aw::decode_comment_create));
    // The keeper cannot tell who sent the request, so its comments never speak as the operator.
    std::unique_lock lock(st.store_lock);
    return node_written(st, backlog::api::comment_create(g, id_of(params), in, backlog::api::VerifiedCaller{"agent"}));
  }
  if (op == "finding_create") {
    JIV_ASSIGN_OR_RETURN(auto in, typed(params, "input", aw::decode_finding));
    std::unique_lock lock(st.store_lock);
    auto r = backlog::api::finding_create(g, id_of(params), in);
    // An error returns before the refresh, so the cache is rebuilt only after a finding was
    // stored. This reply has no `success` member; getting an `ok` answer is the sign that it
    // worked.
    if (!r) return Err(Fail::invalid(r.error().text));
    refresh_cache_after_publish(st);
    Json out = Json::object();
    out["finding_id"] = r->finding_id;
    out["node_id"] = r->node_id;
    out["version"] = r->api_version;
    return out;
  }
  if (op == "finding_resolve") {
    const auto session = opt_string(params, "session");
    std::unique_lock lock(st.store_lock);
    auto r = backlog::api::finding_resolve(g, id_of(params), session);
    if (!r) return Err(Fail::invalid(r.error().text));
    refresh_cache_after_publish(st);
    Json out = Json::object();
    out["finding_id"] = r->finding_id;
    out["status"] = r->outcome;
    out["resolved_at"] = r->resolved_at;
    out["version"] = r->api_version;
    return out;
  }
  if (op == "decision_record" || op == "decision_retract") {
    // Only the presence of `event` is checked here. The value is handed on undecoded, so judging
    // its shape is left to the decision functions.
    if (!has_param(params, "event")) return Err(Fail::invalid("api op needs event"));
    const Json& event = param_at(params, "event");
    std::unique_lock lock(st.store_lock);
    return decision_written(st, op == "decision_record" ? backlog::api::decision_record(g, event)
                                                        : backlog::api::decision_retract(g, event));
  }
  if (op == "decisions") {
    const auto node = opt_string(params, "node");
    const auto decision_id = opt_string(params, "decision_id");
    std::unique_lock lock(st.store_lock);
    // Both filters are optional and are passed on as given. Unlike the reads above, this reply
    // carries no `version`, and neither does `findings_list`.
    auto rows = backlog::api::decisions(g, node, decision_id);
    if (!rows) return Err(Fail::invalid(rows.error()));
    Json out = Json::object();
    out["rows"] = array_of(std::move(*rows));
    return out;
  }
  if (op == "findings_list") {
    const auto id = opt_string(params, "id");
    // Only a JSON true limits the list to open findings; 1 or "true" counts as false.
    const bool open_only = param_at(params, "open_only").is_boolean() && param_at(params, "open_only").get<bool>();
    std::unique_lock lock(st.store_lock);
    auto found = backlog::api::findings(g, id, open_only);
    if (!found) return Err(Fail::invalid(found.error().text));
    Json list = Json::array();
    for (const auto& f : *found) list.push_back(backlog::model::finding_to_json(f));
    Json out = Json::object();
    out["findings"] = std::move(list);
    return out;
  }
  return Err(Fail::invalid(fmt::format("unknown api op {}", graph_store::debug_quote(op))));
}

}  // namespace

// The reads are tried first, and every other word goes to write_op, which also answers `decisions`
// and `findings_list` and refuses words it does not know. A new read must therefore be added above
// that last call.
Out<Json> handle_api(StoreState& st, const Json& params) {
  const Json& op = param_at(params, "op");
  if (!op.is_string()) return Err(Fail::invalid("api needs an op"));
  const auto& word = op.get_ref<const std::string&>();
  if (word == "nodes") return nodes_read(st, params);
  if (word == "rows") return rows_read(st, params);
  if (word == "node") return node_read(st, params);
  if (word == "search") return search_read(st, params);
  if (word == "comments") return comments_read(st, params);
  if (word == "version") {
    auto v = backlog::api::version(st.graph);
    if (!v) return Err(Fail::invalid(v.error()));
    Json out = Json::object();
    out["version"] = *v;
    return out;
  }
  return write_op(st, word, params);
}

}  // namespace jiv::graph_keeper
