/*
 * Turns typed board operations into store requests and checks the shape of each reply before
 * handing back typed values. Every function builds a JSON parameter object, sends it through call,
 * and passes a failure on as its error text; done_session_ids alone swallows failures. Most
 * operations are a single request, while floating a node to the top reads a snapshot, computes a
 * rank and writes it against that snapshot's version, starting over when the store reports a
 * conflict. Nothing is kept between calls.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "board/backlog_view/columns.h"
#include "board/backlog_view/side_facts.h"
#include "board/store_client/store_client.h"

namespace jiv::store_client {

namespace {

// Starting from an explicit array makes an empty list travel as [] and not as null.
Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Gives null when the value is not an object or lacks the key; a key holding JSON null still gives
// a pointer. The pointer leads into the value passed in, which must outlive it.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Anything but an array, a missing member included, becomes an empty list. The elements are
// copied, so the list may outlive the reply.
std::vector<Json> array_of(const Json* v) {
  if (!v || !v->is_array()) return {};
  return std::vector<Json>(v->begin(), v->end());
}

Json api_params(const char* op) {
  Json p = Json::object();
  p["op"] = op;
  return p;
}

}  // namespace

Result<BoardFacts, std::string> board_facts(const std::filesystem::path& graph, const std::vector<std::string>& claimed,
                                            const std::optional<Json>& entries) {
  Json params = Json::object();
  params["board"] = true;
  params["claimed"] = string_array(claimed);
  // Without entries the key is left out altogether, which the store can tell apart from an empty
  // list.
  if (entries) params["entries"] = *entries;
  JIV_ASSIGN_OR_RETURN(Json result, call(graph, "ready", std::move(params)));
  const Json* ids = member(result, "ids");
  // The ids list is the one part that must be present; underway and effective_priority may be
  // missing and then stay empty.
  if (!ids || !ids->is_array()) return Err(std::string("the store keeper predates the board mode; run jiv doctor update"));
  BoardFacts facts;
  // Elements that are not strings are dropped without an error: ["b",3,"a"] gives b and a, in that
  // order.
  for (const auto& id : *ids)
    if (id.is_string()) facts.ids.push_back(id.get<std::string>());
  if (const Json* u = member(result, "underway"); u && u->is_array())
    for (const auto& id : *u)
      if (id.is_string()) facts.underway.insert(id.get<std::string>());
  if (const Json* e = member(result, "effective_priority")) facts.effective_priority = effective_priorities(*e);
  return facts;
}

Outcome flow(const std::filesystem::path& graph, Json entries, Json rows) {
  Json params = Json::object();
  params["entries"] = std::move(entries);
  params["rows"] = std::move(rows);
  JIV_ASSIGN_OR_RETURN(Json result, call(graph, "scoreboard_classify", std::move(params)));
  const Json* f = member(result, "flow");
  // A missing key is the sole error. A flow of false or null is a valid answer and is returned as
  // it is.
  if (!f) return Err(std::string("the store classifier returned no flow"));
  return *f;
}

Result<std::vector<Json>, std::string> rows(const std::filesystem::path& graph, const std::optional<Json>& filter,
                                            const std::optional<std::vector<std::string>>& fields) {
  Json params = api_params("rows");
  if (filter) params["filter"] = *filter;
  if (fields) params["fields"] = string_array(*fields);
  JIV_ASSIGN_OR_RETURN(Json result, call(graph, "api", std::move(params)));
  // A reply whose "rows" is missing or is no array reads as no rows, not as a failure.
  return array_of(member(result, "rows"));
}

Result<NodesPage, std::string> nodes(const std::filesystem::path& graph, const NodesQuery& q) {
  Json params = api_params("nodes");
  // The filter is always sent, as null when unset. The other keys appear just when asked for, and
  // include_archived just when true.
  params["filter"] = q.filter;
  if (q.first) params["first"] = *q.first;
  if (q.after) params["after"] = *q.after;
  if (q.include_archived) params["include_archived"] = true;
  if (q.order_by) params["order_by"] = *q.order_by;
  if (q.fields) params["fields"] = string_array(*q.fields);
  JIV_ASSIGN_OR_RETURN(Json result, call(graph, "api", std::move(params)));
  // Paging data is required, unlike the node list: without it a caller could not tell whether more
  // pages follow.
  auto page = read_page(member(result, "page_info"));
  if (!page) return Err("bad page_info: " + page.error());
  return NodesPage{array_of(member(result, "nodes")), *page};
}

Result<std::int64_t, std::string> version(const std::filesystem::path& graph) {
  JIV_ASSIGN_OR_RETURN(Json result, call(graph, "api", api_params("version")));
  const Json* v = member(result, "version");
  // Floating-point numbers do not pass, so 3.0 is refused although it is whole.
  if (v && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      // Values up to 9223372036854775807 fit the signed result. One more would turn negative in
      // the cast, so it drops through to the error below.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    } else {
      return v->get<std::int64_t>();
    }
  }
  return Err(std::string("the store returned no version"));
}

namespace {

// Wraps a named change in the "op" method, with the change's own parameters nested under "params".
// The store's result is discarded, and no base version is sent, unlike the write in rank_top_once.
Result<void, std::string> op(const std::filesystem::path& graph, const char* name, Json inner) {
  Json params = Json::object();
  params["name"] = name;
  params["params"] = std::move(inner);
  JIV_TRY(call(graph, "op", std::move(params)));
  return {};
}

}  // namespace

Result<std::string, std::string> end_mission(const std::filesystem::path& graph, const std::string& node_id) {
  Json p = Json::object();
  p["node_id"] = node_id;
  JIV_TRY(op(graph, "end_mission", std::move(p)));
  return "end mission: " + node_id;
}

Result<std::string, std::string> defer(const std::filesystem::path& graph, const std::string& node_id,
                                       const std::string& reason) {
  Json p = Json::object();
  p["node_id"] = node_id;
  p["reason"] = reason;
  JIV_TRY(op(graph, "defer", std::move(p)));
  return "defer: " + node_id;
}

}  // namespace jiv::store_client

namespace jiv::store_client {

namespace {

// Ranks this far out are sentinels (pinned to an end), not places among peers.
constexpr double kRankSentinel = 1e15;

// Whole ranks print without a fraction, 2.0 as "2", while 1.5 stays "1.5". The integer cast needs
// a value within the 64-bit range, which the sentinel limit ensures for ranks computed here.
std::string rank_text(double r) {
  if (r == static_cast<double>(static_cast<std::int64_t>(r))) return fmt::format("{:.0f}", r);
  return fmt::format("{}", r);
}

// A missing project and one that is not a string both read as empty, so nodes without a project
// are peers of one another.
std::string project_of(const Json& entry) {
  const Json* p = member(entry, "project");
  return p && p->is_string() ? p->get<std::string>() : std::string();
}

// One read and one write. The version, entries and target pointers all lead into snap, so it has
// to stay alive and unchanged until the request is built.
Result<std::string, std::string> rank_top_once(const std::filesystem::path& graph, const std::string& node_id) {
  JIV_ASSIGN_OR_RETURN(Json snap, call(graph, "begin", Json::object()));
  const Json* version = member(snap, "version");
  if (!version || !version->is_string()) return Err(std::string("the store returned no snapshot version"));
  const Json* entries = member(snap, "entries");
  if (!entries || !entries->is_array()) return Err(std::string("the store returned no entries"));
  const Json* target = nullptr;
  for (const auto& e : *entries) {
    const Json* id = member(e, "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == node_id) {
      target = &e;
      break;
    }
  }
  if (!target) return Err(fmt::format("no node resolves to '{}'", node_id));
  const auto column = backlog_view::kanban_column(*target, false, false);
  const std::string project = project_of(*target);
  std::optional<double> lowest;
  for (const auto& e : *entries) {
    const Json* id = member(e, "id");
    // The node's own rank must not count. With ranks of 3 for the target and 7 for its nearest
    // peer the result is 6, still on top; counting itself, it would sink by one on every call.
    if (id && id->is_string() && id->get_ref<const std::string&>() == node_id) continue;
    if (project_of(e) != project || backlog_view::kanban_column(e, false, false) != column) continue;
    const Json* rank = member(e, "rank");
    if (!rank || !rank->is_number()) continue;
    double r = rank->get<double>();
    // Written as a negation so that NaN, for which every comparison is false, is skipped along
    // with the sentinels.
    if (!(std::abs(r) < kRankSentinel)) continue;
    if (!lowest || r < *lowest) lowest = r;
  }
  // One below the lowest peer, or 0 when no peer has a usable rank.
  const double new_rank = lowest ? *lowest - 1.0 : 0.0;
  Json fields = Json::object();
  fields["rank"] = new_rank;
  Json inner = Json::object();
  inner["node_id"] = node_id;
  inner["fields"] = std::move(fields);
  Json params = Json::object();
  params["name"] = "update_fields";
  params["params"] = std::move(inner);
  // Ties the write to the snapshot the rank was computed from. Without it, two writers could read
  // the same lowest rank and both store the same value.
  params["base_version"] = *version;
  JIV_TRY(call(graph, "op", std::move(params)));
  return fmt::format("float to top: {} (rank {})", node_id, rank_text(new_rank));
}

}  // namespace

// Makes at most three attempts. Each one reads a new snapshot, because after a conflict the lowest
// rank may have changed too.
Result<std::string, std::string> rank_top(const std::filesystem::path& graph, const std::string& node_id) {
  for (int attempt = 0;; ++attempt) {
    auto done = rank_top_once(graph, node_id);
    // The prefix "version conflict" is 16 characters long and must open the message. Success, any
    // other error, or a conflict on the third attempt (attempt 2) is returned as it stands.
    if (done || attempt >= 2 || done.error().size() < 16 || done.error().rfind("version conflict", 0) != 0) return done;
  }
}

}  // namespace jiv::store_client

namespace jiv::store_client {

std::set<std::pair<std::string, std::string>> done_session_ids(const std::filesystem::path& graph) {
  auto got = rows(graph, std::nullopt,
                  std::vector<std::string>{"status", "_status", "merge_status", "completed_at", "sessions"});
  // A failed read looks the same to the caller as a board without finished sessions.
  if (!got) return {};
  return backlog_view::done_session_ids_in(*got);
}

}  // namespace jiv::store_client
