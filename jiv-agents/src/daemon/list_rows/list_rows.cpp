/*
 * Answers the agent list request: picks registry rows by the request's filters, measures their
 * sessions through a probe, and serves them as JSON sorted by how much they need attention.
 * `list_from` drives it all and reads the registry, the graph and the removal records through
 * `ListSources`, so the same path serves the full handler and the quick one. The probe's answer
 * becomes `ListRowFacts`, which the status and progress filters judge before rows are built. Facts
 * hold pointers into the registry snapshot and the answer, so both must outlive them. A finished
 * row then passes `apply_row_contradiction`, which withdraws claims that its own timestamps
 * disprove.
 */
#include "daemon/list_rows/list_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <filesystem>
#include <set>
#include <span>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/prs/node_prs.h"
#include "daemon/context/registry_access.h"
#include "gc/removals/removals.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"
#include "registry/identity/identity.h"
#include "session/model_price/session_cost.h"
#include "registry/row/row_helpers.h"

namespace jiv::daemon::list_rows {

namespace fs = std::filesystem;

namespace {

// The words a status filter may name. They must cover what `served_activity` returns, since
// `list_from` refuses a filter word missing from here.
constexpr std::string_view kActivity[] = {"writing", "quiet", "parked", "orphaned", "refused", "unknown"};
// The same rule for the first word returned by `progress_from_truth`.
constexpr std::string_view kProgress[] = {"advancing", "awaiting-operator", "parked", "refused", "unknown"};

bool one_of(std::span<const std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A value of another type counts as absent, so a numeric `status` means no filter rather than an
// error. An empty string is a value and does filter.
std::optional<std::string> param_text(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes the JSON boolean alone: the text "true" or the number 1 reads as false.
bool param_true(const Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// A path that cannot be resolved, such as a deleted directory, is kept as written, so two rows
// naming it alike still compare equal.
std::string canonical_dir(const std::string& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c.string();
}

// An empty optional becomes JSON null, so the served row keeps the key instead of losing it.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The first matching rule wins. Reachability and refusal come before the state, and "done" comes
// before the age, so a session that finished five seconds ago is parked and not writing. A probe
// without an age ends as "unknown".
std::string served_activity(const TruthProbe* t) {
  if (!t) return "unknown";
  if (t->reachability && *t->reachability == "unreachable") return "orphaned";
  if (t->provider_refusal) return "refused";
  if (t->state == "done") return "parked";
  if (t->last_activity_age_s) return *t->last_activity_age_s < 600.0 ? "writing" : "quiet";
  return "unknown";
}

// Null has two sources here: a probe that gave no basis, and a missing probe in a complete
// measurement. A missing probe in a measurement that was cut short says "unmeasured" instead.
Json basis_word(const TruthProbe* t, const std::optional<std::string>& field, bool cut_short) {
  if (t) return field ? Json(*field) : Json(nullptr);
  return cut_short ? Json("unmeasured") : Json(nullptr);
}

// The session id a list row shows, by its effective harness.
std::optional<std::string> session_id_of(const state::RegistryEntry& row, const std::string& harness) {
  if (harness == "codex") return row.codex_session_id ? row.codex_session_id : row.session_id;
  if (harness == "opencode")
    return row.harness_session_id && !row.harness_session_id->empty() ? row.harness_session_id : row.session_id;
  if (harness == "claude") return !row.short_id.empty() ? std::optional<std::string>(row.short_id) : row.session_id;
  if (harness == "gemini") return row.gemini_session_id ? row.gemini_session_id : row.session_id;
  return row.session_id;
}

// Seconds since the epoch of an exact "YYYY-MM-DDTHH:MM:SSZ" stamp; unlike the
// registry's reader, a leap second is refused rather than carried on.
std::optional<uint64_t> measured_secs(std::string_view s) {
  // Characters 17 and 18 are the seconds field of the 20-character stamp, so
  // "2026-06-30T23:59:60Z" stops here.
  if (s.size() == 20 && s.substr(17, 2) == "60") return std::nullopt;
  return time_text::rfc3339_like_to_secs(s);
}

// The row's identity and place: names, sessions, node, address, directory.
void put_identity(Json& r, const state::RegistryEntry& row, const std::string& harness,
                  const std::optional<NodePrMap>& prs) {
  r["name"] = row.name;
  r["harness"] = harness;
  r["provider"] = opt(row.provider);
  r["effort"] = opt(row.effort);
  r["harness_session_id"] = opt(row.harness_session_id);
  r["thread_id"] = opt(row.jiv_id);
  r["current_session_id"] = opt(row.harness_session_id);
  r["node"] = opt(row.node);
  r["node_reason"] = opt(row.node_reason);
  // The number and its basis come from one call, so a null number is served together with the
  // reason for it.
  auto [pr, pr_basis] = pr_pair(row.node, prs);
  r["pr"] = opt(pr);
  r["pr_basis"] = pr_basis;
  Json preds = Json::array();
  for (const auto& p : row.predecessor_session_ids) preds.push_back(p);
  r["predecessor_session_ids"] = preds;
  r["forked_from_session_id"] = opt(row.forked_from_session_id);
  r["short_id"] = row.short_id.empty() ? Json(nullptr) : Json(row.short_id);
  r["session_id"] = opt(session_id_of(row, harness));
  auto address = row_address(row);
  // `row_address` does not consider the short id. A claude row that has nothing else is still
  // addressable by it.
  if (!address && harness == "claude" && !row.short_id.empty()) address = row.short_id;
  r["address"] = opt(address);
  r["cwd"] = row.cwd;
  r["created_at"] = row.created_at;
}

// Liveness and the measured session truth (activity, reachability, progress).
void put_liveness_and_truth(Json& r, const ListRowFacts& f, uint64_t now_secs) {
  const state::RegistryEntry& row = *f.entry;
  r["last_message_at"] = opt(row.last_message_at);
  // A placeholder that `apply_row_contradiction` fills when it withdraws `last_message_at`.
  r["last_message_at_basis"] = nullptr;
  r["last_reconciled_at"] = opt(row.last_reconciled_at);
  std::string lbasis = served_liveness_basis(row.liveness, row.liveness_measured_at, now_secs);
  // A value that is not fresh is withheld, while its basis and measuring time are still served, so
  // a reader can see why it is null.
  r["liveness"] = lbasis == "fresh" ? opt(row.liveness) : Json(nullptr);
  r["liveness_basis"] = lbasis;
  r["liveness_measured_at"] = opt(row.liveness_measured_at);
  r["mail_unread"] = opt(row.mail_unread);
  // With a probe, its title is served even when empty, and the recorded one does not stand in for
  // it. The registry's title is used when there was no probe.
  r["harness_title"] = f.truth ? opt(f.truth->harness_title) : opt(row.harness_title);
  // The served "status" is the measured activity word, held in the facts as `liveness`. The
  // "liveness" key above is the recorded process liveness, a different thing.
  r["status"] = f.liveness;
  r["reachability"] = f.reachability;
  r["basis"] = f.basis;
  r["progress"] = f.progress;
  r["progress_basis"] = f.progress_basis;
  r["last_activity_age_s"] = f.last_activity_age_s;
  r["last_activity_basis"] = f.activity_basis;
  r["last_event_at"] = f.last_event_at;
  r["last_message"] = f.last_message;
  r["live_status"] = nullptr;
}

// The model as observed and as recorded, and the process that runs the agent.
void put_model_and_process(Json& r, const state::RegistryEntry& row, const Json& observed_model) {
  r["observed_model"] = observed_model;
  r["model"] = opt(row.model);
  r["model_basis"] = opt(row.model_basis);
  r["requested_model"] = opt(row.requested_model);
  r["model_substituted"] = opt(model_substitution_marker(row.requested_model, observed_model));
  r["pid"] = opt(row.pid);
  // Needed for a while only: `liveness_origin` reads it from the row before `drop_pid_start_time`
  // takes it out.
  r["pid_start_time"] = opt(row.pid_start_time);
  r["log_path"] = opt(row.log_path);
  r["mux"] = row.mux ? Json({{"session", row.mux->session}, {"pane_id", row.mux->pane_id}}) : Json(nullptr);
  r["substrate"] = opt(row.substrate);
}

// The role and where the agent came from.
void put_role_and_lineage(Json& r, const state::RegistryEntry& row) {
  if (row.role_level) {
    // A level without a scope still gives a role text: level 2 reads "L2 ?".
    std::string scope = row.role_scope && !row.role_scope->empty() ? *row.role_scope : "?";
    r["role"] = "L" + std::to_string(*row.role_level) + " " + scope;
  } else {
    r["role"] = nullptr;
  }
  r["role_level"] = opt(row.role_level);
  r["role_scope"] = opt(row.role_scope);
  r["role_grantor"] = opt(row.role_grantor);
  r["spawned_by_session"] = opt(row.spawned_by_session);
  r["lineage_kind"] = opt(row.lineage_kind);
  r["origin"] = opt(row.origin);
  r["delivery_policy"] = opt(row.delivery_policy);
  r["project_root"] = row.project_root;
}

// Copies the metric keys onto the row. A key that the row already has would be overwritten, so the
// metric names have to stay distinct from those set before.
void put_session_metrics(Json& r, const state::RegistryEntry& row) {
  Json metrics = model_price::served_session_metrics_keys(row);
  for (auto it = metrics.begin(); it != metrics.end(); ++it) r[it.key()] = std::move(it.value());
}

// Readers see the keys in order, so the object is rebuilt rather than shortened: keys a,
// pid_start_time, c, d come out as a, d, c. If pid_start_time is itself the last key, the erase
// removes it and the rebuild copies the rest unchanged.
void drop_pid_start_time(Json& r) {
  // The served row never carries pid_start_time: the last key takes its place.
  auto it = r.find("pid_start_time");
  if (it != r.end()) {
    std::string last_key;
    for (auto e = r.begin(); e != r.end(); ++e) last_key = e.key();
    // Copied before the erase, which destroys the element.
    Json last_val = r[last_key];
    r.erase(last_key);
    Json rebuilt = Json::object();
    for (auto e = r.begin(); e != r.end(); ++e) {
      if (e.key() == "pid_start_time")
        rebuilt[last_key] = last_val;
      else
        rebuilt[e.key()] = e.value();
    }
    r = std::move(rebuilt);
  }
}

// The order of the steps matters. The contradiction rules read keys that the steps before them
// wrote, and `pid_start_time` may go only after those rules have used it. The order of the steps
// also fixes the order of the served keys.
Json build_row(const ListRowFacts& f, uint64_t now_secs, const std::optional<NodePrMap>& prs) {
  const state::RegistryEntry& row = *f.entry;
  Json r = Json::object();
  put_identity(r, row, effective_harness(row), prs);
  put_liveness_and_truth(r, f, now_secs);
  put_model_and_process(r, row, f.observed_model);
  put_role_and_lineage(r, row);
  put_session_metrics(r, row);
  apply_row_contradiction(r, row.exited_at, time_text::now());
  drop_pid_start_time(r);
  return r;
}

// The instant of a retired row's `reaped_at`, when it parses as RFC 3339.
std::optional<time_text::Clock::time_point> reaped_instant(const Json& row) {
  auto it = row.find("reaped_at");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return time_text::parse_rfc3339(it->get_ref<const std::string&>());
}

// Takes the text out of the record, so a field can be served once. A missing one reads "not
// recorded", where `moved` below gives null.
Json recorded(std::optional<std::string>& v) { return v ? Json(std::move(*v)) : Json("not recorded"); }

Json moved(std::optional<std::string>& v) { return v ? Json(std::move(*v)) : Json(nullptr); }

}  // namespace

// Maps the asked node ids to their first pull request. The two kinds of empty result differ:
// nullopt means the graph could not be read, and an empty map means it was read, or did not need
// to be, and had nothing. `pr_pair` turns them into "graph-unreadable" and "no-pr".
std::optional<NodePrMap> node_primary_prs(const fs::path& graph, const std::set<std::string>& nodes) {
  NodePrMap map;
  if (nodes.empty()) return map;
  backlog::RowQuery q;
  q.filter.id_in = std::vector<std::string>(nodes.begin(), nodes.end());
  // An agent may still name a node that has since been archived, and its pull request is then
  // found as well.
  q.include_archived = true;
  q.fields = std::vector<std::string>{"id", "pr_number", "pr_url", "additional_prs"};
  // With neither the database nor a legacy file (nor its archive) there are no nodes: the answer
  // an open would give, without the open setting a database up.
  std::error_code ec;
  // The error code is tested after each check, so a path that could not be examined does not pass
  // for an absent one. In that case the open below is tried and decides.
  if (!fs::exists(backlog::database_path(graph), ec) && !ec && !fs::exists(graph, ec) && !ec &&
      !fs::exists(graph.parent_path() / "graph-archive.json", ec) && !ec)
    return map;
  auto conn = backlog::read_connection(graph);
  if (!conn) return std::nullopt;
  auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    // The store matches ids without regard to case; the map is keyed by the
    // stored id, so only an exact match of an asked id is kept.
    if (!nodes.count(text)) continue;
    // A node without a pull request is stored with an empty number, which `pr_pair` reads the same
    // way as an id missing from the map.
    map.insert_or_assign(text, org_board::prs::primary_pr(row));
  }
  return map;
}

// The node is tested first, so a row without one says "no-node" even when the graph is unreadable.
std::pair<std::optional<std::int64_t>, std::string> pr_pair(const std::optional<std::string>& node,
                                                            const std::optional<NodePrMap>& map) {
  if (!node || node->empty()) return {std::nullopt, "no-node"};
  if (!map) return {std::nullopt, "graph-unreadable"};
  auto it = map->find(*node);
  if (it != map->end() && it->second) return {it->second, "node"};
  return {std::nullopt, "no-pr"};
}

// The registry's rule decides whether the model was substituted, and this function just words the
// result. For other outcomes it returns nullopt, which the row serves as null.
std::optional<Json> model_substitution_marker(const std::optional<std::string>& requested, const Json& observed) {
  if (state::model_substitution(requested, std::optional<Json>(observed)) != "substituted") return std::nullopt;
  Json marker = Json::object();
  marker["requested"] = requested ? Json(*requested) : Json(nullptr);
  auto it = observed.is_object() ? observed.find("model") : observed.end();
  marker["observed"] = observed.is_object() && it != observed.end() ? *it : Json(nullptr);
  return marker;
}

// Builds the rows first and sorts afterwards by an index, so the stamps are parsed once per row
// and not at each comparison. The assignments fix the order of the served keys.
Json retired_rows(std::vector<removals::Removal> records) {
  std::vector<Json> rows;
  rows.reserve(records.size());
  for (auto& m : records) {
    Json r = Json::object();
    r["name"] = std::move(m.name);
    r["harness"] = moved(m.harness);
    r["session_id"] = moved(m.session_id);
    r["short_id"] = moved(m.short_id);
    r["cwd"] = moved(m.cwd);
    // The receipt alone separates the two states: a removal without one is "removed".
    r["state"] = m.receipt ? "reaped" : "removed";
    r["reaped_at"] = std::move(m.reaped_at);
    r["cause"] = recorded(m.cause);
    r["cause_at"] = recorded(m.cause_at);
    r["basis"] = recorded(m.basis);
    r["node"] = moved(m.node);
    r["resume"] = moved(m.resume);
    r["receipt"] = m.receipt ? Json(m.receipt->string()) : Json(nullptr);
    rows.push_back(std::move(r));
  }
  // Pairs each row's instant with its index in `rows`.
  std::vector<std::pair<std::optional<time_text::Clock::time_point>, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(reaped_instant(rows[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    // Rows with a readable instant go before those without. Two unreadable ones compare as equal,
    // and the stable sort leaves them in input order. Without this test the comparison below would
    // dereference an empty optional.
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return *a.first > *b.first;
  });
  Json out = Json::array();
  for (const auto& [at, i] : keys) out.push_back(std::move(rows[i]));
  return out;
}

// A non-empty environment setting overrides the graph path derived from the home.
fs::path list_graph_path(const paths::AgentsHome& home) {
  if (auto set = env::nonempty("JIV_GRAPH_JSON")) return fs::path(std::string(*set));
  return gc_sweep::graph_path(home.path());
}

// The real measurement behind the list. Its truncation mark is kept as `cut_short`, which later
// makes the rows without an answer say "unmeasured" instead of claiming that there was no
// evidence.
TruthAnswer daemon_probe(const std::vector<std::string>& handles) {
  auto measured = truth_probe::family1_truth_probe_many_measured_within(handles, std::nullopt);
  TruthAnswer answer;
  answer.cut_short = measured.truncated;
  answer.truth = std::move(measured.truth);
  return answer;
}

Json basis_word_from_truth(const TruthProbe* truth, bool cut_short) {
  return basis_word(truth, truth ? truth->basis : std::nullopt, cut_short);
}

Json activity_basis_from_truth(const TruthProbe* truth, bool cut_short) {
  return basis_word(truth, truth ? truth->last_activity_basis : std::nullopt, cut_short);
}

// Makes one set of facts per row, in the same order. The facts keep pointers to the row and to its
// probe inside `answer`, so neither may be destroyed or changed in structure while the facts are
// in use.
std::vector<ListRowFacts> project_rows(const std::vector<const state::RegistryEntry*>& rows,
                                       const TruthAnswer& answer) {
  std::vector<ListRowFacts> out;
  out.reserve(rows.size());
  for (const auto* row : rows) {
    ListRowFacts f;
    f.entry = row;
    // The handle must be built by the same function that `list_from` used to ask the probe, or the
    // answer would not be found.
    auto it = answer.truth.find(registry_truth_handle(*row));
    const TruthProbe* t = it == answer.truth.end() ? nullptr : &it->second;
    f.truth = t;
    f.liveness = served_activity(t);
    // A probe with a null model and a missing probe are served alike, so readers meet an object
    // with a `kind` in both cases.
    f.observed_model = t && !t->observed_model.is_null() ? t->observed_model : Json({{"kind", "no-transcript"}});
    f.reachability = t ? opt(t->reachability) : Json(nullptr);
    f.basis = basis_word_from_truth(t, answer.cut_short);
    // A non-finite age has no JSON number.
    f.last_activity_age_s = t && t->last_activity_age_s && std::isfinite(*t->last_activity_age_s)
                                ? Json(*t->last_activity_age_s)
                                : Json(nullptr);
    f.last_event_at = t ? opt(t->last_event_at) : Json(nullptr);
    f.last_message = t ? opt(t->last_message) : Json(nullptr);
    f.activity_basis = activity_basis_from_truth(t, answer.cut_short);
    // Progress is judged apart from activity and may differ: a session waiting for its operator
    // for 700 seconds is "quiet" and "awaiting-operator".
    std::tie(f.progress, f.progress_basis) =
        progress_from_truth(t, answer.cut_short, effective_harness(*row), row->route_settings_path);
    out.push_back(std::move(f));
  }
  return out;
}

// An absent filter accepts any word. The result points into `facts`, so that vector must stay
// alive and must not grow while the result is used.
std::vector<const ListRowFacts*> filter_rows(const std::vector<ListRowFacts>& facts,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& progress) {
  std::vector<const ListRowFacts*> out;
  for (const auto& f : facts)
    if ((!status || *status == f.liveness) && (!progress || *progress == f.progress)) out.push_back(&f);
  return out;
}

// The key under which a session is measured and looked up. An empty session id counts as missing,
// so the choice falls to the short id and then to the name.
std::string registry_truth_handle(const state::RegistryEntry& row) {
  if (row.harness_session_id && !row.harness_session_id->empty()) return *row.harness_session_id;
  if (!row.short_id.empty()) return row.short_id;
  return row.name;
}

// Returns the progress word and its basis, first match first. Unreachable comes before everything
// the transcript says, and refusals come before the state, so a refused session that says "done"
// is not reported as parked.
std::pair<std::string, std::string> progress_from_truth(const TruthProbe* t, bool cut_short, const std::string& harness,
                                                        const std::optional<std::string>& route_settings_path) {
  if (!t) return cut_short ? std::pair{"unknown", "unmeasured"} : std::pair{"unknown", "no-evidence"};
  if (t->reachability && *t->reachability == "unreachable") return {"unknown", "no-evidence"};
  // A claude row without a route settings path is expected to run an Anthropic model: an observed
  // "gpt-5" gives "model-refused". With such a path, another model is accepted and the later rules
  // decide.
  if (harness == "claude" && !route_settings_path && t->observed_model.is_object()) {
    const Json& m = t->observed_model;
    if (m.value("kind", "") == "observed" && m.contains("model") && m["model"].is_string() &&
        !is_anthropic_model(m["model"].get_ref<const std::string&>()))
      return {"refused", "model-refused"};
  }
  if (t->provider_refusal) return {"refused", "provider-refused"};
  if (t->state == "done") return {"parked", "promise"};
  if (t->state == "working" || t->state == "watching") {
    if (!t->last_activity_age_s) return {"unknown", "no-evidence"};
    // The limit is the one in `served_activity`. If one changes without the other, a row could be
    // "writing" and "silent" at once.
    return *t->last_activity_age_s < 600.0 ? std::pair{"advancing", "transcript-turn"} : std::pair{"unknown", "silent"};
  }
  if (t->state == "stalled") return {"unknown", "silent"};
  if (t->state == "your-move") return {"awaiting-operator", "operator-turn"};
  return {"unknown", "no-evidence"};
}

// Ignores surrounding blanks and case, so " Claude-Opus-4 " counts. The short names must match
// whole: "opus" does, "opus-4" does not.
bool is_anthropic_model(std::string_view model) {
  std::string m(text::trim(model, text::Blanks::Unicode));
  // The character goes through unsigned char because `tolower` is undefined for negative values,
  // which bytes outside ASCII may have.
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return m.rfind("claude-", 0) == 0 || m == "sonnet" || m == "haiku" || m == "fable" || m == "opus";
}

// Reads a row's time from RFC 3339 text or from a count of microseconds. For example
// 1772359200000000 is 2026-03-01T10:00:00Z, while 1772359200 yields nothing. Null, negative and
// fractional values yield nothing either.
std::optional<time_text::Clock::time_point> row_timestamp(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return time_text::parse_rfc3339(value->get_ref<const std::string&>());
  // Integers this large are microseconds; seconds since the epoch are ten digits and read as no time.
  if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    const auto us = value->get<std::uint64_t>();
    // The upper bound keeps the cast to a signed 64-bit count from overflowing.
    if (us <= 1'000'000'000'000ULL || us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return time_text::Clock::time_point(
        std::chrono::duration_cast<time_text::Clock::duration>(std::chrono::microseconds(static_cast<std::int64_t>(us))));
  }
  return std::nullopt;
}

namespace {

// A missing key gives a null pointer, whereas a key holding JSON null gives a pointer to that
// null, so callers test for both. The pointer may dangle once keys are added to or erased from the
// row, so fetch it again after a change.
const Json* row_key(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

bool text_is(const Json* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == want;
}

// The liveness origin of the recorded process and the basis when there is none:
// a process that started well after its row was created was resumed into it.
std::pair<Json, Json> liveness_origin(const Json& row) {
  // The checks run from the process to the row's creation to the process start, and the first gap
  // found names the basis. With an origin the basis is null, and with a basis the origin is null.
  const Json* pid = row_key(row, "pid");
  if (pid == nullptr || pid->is_null()) return {nullptr, "pid-absent"};
  const Json* created = row_key(row, "created_at");
  if (created == nullptr || created->is_null()) return {nullptr, "created-at-absent"};
  auto created_at = row_timestamp(created);
  if (!created_at) return {nullptr, "created-at-unreadable"};
  const Json* start = row_key(row, "pid_start_time");
  if (start == nullptr || start->is_null()) return {nullptr, "pid-start-absent"};
  auto started = row_timestamp(start);
  if (!started) return {nullptr, "pid-start-unreadable"};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*started - *created_at).count();
  // A row created at 10:00:00 whose process started at 10:10:00 is a "survivor", and from 10:10:01
  // it is "resumed". A process older than its row gives a negative difference and also counts as
  // "survivor".
  return {secs > 600 ? "resumed" : "survivor", nullptr};
}

}  // namespace

// Corrects a row in place where its own fields disagree. The rules run in sequence and need the
// times already on the row. A time that is missing or unreadable switches off the rule that needs
// it, leaving the claim as it was.
void apply_row_contradiction(Json& row, const std::optional<std::string>& exit_time, time_text::Clock::time_point now) {
  if (!row.is_object()) return;
  const Json* basis_v = row_key(row, "basis");
  // Copied now because the rules below may replace the row's basis, and the last rule has to name
  // the original one.
  const std::string basis = basis_v != nullptr && basis_v->is_string() ? basis_v->get<std::string>() : std::string();
  const bool spawning = text_is(row_key(row, "status"), "spawning");
  const auto last_event = row_timestamp(row_key(row, "last_event_at"));

  // A terminal verdict older than the newest event is stale evidence.
  if (text_is(row_key(row, "status"), "exited") || text_is(row_key(row, "status"), "orphaned")) {
    auto verdict_at = row_timestamp(row_key(row, "last_reconciled_at"));
    // A recorded exit is dated by the exit itself. Otherwise the verdict is as old as the last
    // reconciliation, which also stands in when the exit time does not parse.
    if (basis == "exit-recorded" && exit_time)
      if (auto exited = time_text::parse_rfc3339(*exit_time)) verdict_at = exited;
    if (verdict_at && last_event && *last_event > *verdict_at) {
      row["status"] = "unknown";
      row["basis"] = "stale-verdict-fresher-event";
    }
  }
  // A message cannot be newer than the transcript that holds it, beyond clock slack.
  if (auto message = row_timestamp(row_key(row, "last_message_at")); message && last_event) {
    // A lead of exactly two seconds is still accepted, and three seconds withdraws the message
    // time.
    if (*message - *last_event > std::chrono::seconds(2)) {
      row["last_message_at"] = nullptr;
      row["last_message_at_basis"] = "refused-newer-than-transcript";
    }
  }
  // A live process that has been spawning for ten minutes is no longer starting.
  if (spawning) {
    const Json* alive = row_key(row, "pid_alive");
    auto created = row_timestamp(row_key(row, "created_at"));
    // The process must be known to be alive. With `pid_alive` missing or false the row keeps its
    // "spawning" status.
    if (alive != nullptr && alive->is_boolean() && alive->get<bool>() && created &&
        now - *created > std::chrono::seconds(600)) {
      row["status"] = "quiet";
      row["basis"] = "stale-spawning-live-pid";
    }
  }
  // An input to the rule above and not a served key, like `superseded_live_status` further down.
  row.erase("pid_alive");
  auto [origin, origin_basis] = liveness_origin(row);
  row["liveness_origin"] = std::move(origin);
  row["liveness_origin_basis"] = std::move(origin_basis);
  const Json* superseded = row_key(row, "superseded_live_status");
  // Four things must hold: an earlier live status that is not empty, a session that is
  // unreachable, and a basis to name. A basis of "pane-gone" then reads
  // "contradicted-by-pane-gone".
  const bool contradicted = superseded != nullptr && superseded->is_string() &&
                            !superseded->get_ref<const std::string&>().empty() &&
                            text_is(row_key(row, "reachability"), "unreachable") && !basis.empty();
  row["live_status_basis"] = contradicted ? "contradicted-by-" + basis : std::string("not-probed");
  row.erase("superseded_live_status");
}

// A measurement counts as fresh for up to and including 120 seconds, so 120 is fresh and 121 is
// stale. A missing or unreadable time says "never-measured" even when a liveness value exists.
std::string served_liveness_basis(const std::optional<std::string>& liveness,
                                  const std::optional<std::string>& measured_at, uint64_t now_secs) {
  if (!liveness || !measured_at) return "never-measured";
  auto at = measured_secs(*measured_at);
  if (!at) return "never-measured";
  // A time in the future is stale. It has to be tested first, since the unsigned subtraction would
  // otherwise wrap to a huge age.
  if (*at > now_secs || now_secs - *at > 120) return "stale";
  return "fresh";
}

// A codex row prefers the handle derived from its `jiv_id`, with the known session ids passed
// along as aliases. Without one it falls back, like the other harnesses, to the canonical form of
// its session id, and an empty session id gives no address.
std::optional<std::string> row_address(const state::RegistryEntry& row) {
  std::vector<std::string> aliases;
  if (row.harness_session_id) aliases.push_back(*row.harness_session_id);
  if (row.related_session_id) aliases.push_back(*row.related_session_id);
  if (effective_harness(row) == "codex")
    if (auto h = identity::jiv_handle(row.jiv_id, aliases)) return h;
  if (row.harness_session_id && !row.harness_session_id->empty())
    return identity::canonical_handle(*row.harness_session_id);
  return std::nullopt;
}

// Ranks a finished row, lower first: a transcript silent for at least 600 seconds is 0, "silent"
// is 1, "no-evidence" is 2, and 4 is everything unremarkable. Rows whose process, pane or
// reachability is gone get 5 and sink to the end.
AttentionKey attention_sort_key(const Json& row) {
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = row.find(k);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing age counts as zero, so such a row sorts after the measured ones of its rank.
  double age = 0.0;
  if (auto it = row.find("last_activity_age_s"); it != row.end() && it->is_number()) age = it->get<double>();
  auto basis = text("basis");
  uint8_t rank = 4;
  // Tested before the transcript rule, so an unreachable session does not rise to the top merely
  // because its transcript is old.
  if (basis && (*basis == "pane-gone" || *basis == "process-gone"))
    rank = 5;
  else if (text("reachability") == std::optional<std::string>("unreachable"))
    rank = 5;
  else if (!basis)
    rank = 4;
  else if (*basis == "transcript" && age >= 600.0)
    rank = 0;
  else if (*basis == "silent")
    rank = 1;
  else if (*basis == "no-evidence")
    rank = 2;
  return {rank, age, text("name").value_or("")};
}

// Orders by rank, then the longest silence first, then by name. In rank 0 a row silent for 900
// seconds comes before one silent for 700.
void sort_by_attention(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    auto ka = attention_sort_key(a), kb = attention_sort_key(b);
    if (ka.rank != kb.rank) return ka.rank < kb.rank;
    uint64_t ba, bb;
    // For non-negative doubles the order of the bits is the order of the numbers, and comparing
    // integers gives the sort a strict order for any bit pattern.
    std::memcpy(&ba, &ka.age, sizeof ba);
    std::memcpy(&bb, &kb.age, sizeof bb);
    if (ba != bb) return ba > bb;
    return ka.name < kb.name;
  });
}

namespace {

using RegistrySource = std::function<Result<std::shared_ptr<const state::Registry>, state::StateError>()>;

// Where a list reads what lies beside the registry rows.
struct ListSources {
  // Returns a shared snapshot, which keeps the selected rows alive while the list is built.
  RegistrySource registry;
  std::function<std::optional<NodePrMap>(const std::set<std::string>& nodes)> node_prs;
  std::function<std::vector<removals::Removal>()> removals;
};

// The functions hold `ctx` by reference, so the sources must not outlive it.
ListSources home_sources(const Ctx& ctx) {
  ListSources s;
  s.registry = [&ctx] { return load_registry_cached(ctx.home.registry_json()); };
  s.node_prs = [&ctx](const std::set<std::string>& nodes) {
    return node_primary_prs(list_graph_path(ctx.home), nodes);
  };
  // The list shows what it can read; the reader's warnings are the feed's to print.
  s.removals = [&ctx] { return removals::read(ctx.home, std::nullopt).first; };
  return s;
}

// The one path of the list request: check the filter words, select rows, measure them, project,
// filter, build and sort. It touches the outside through `probe` and `sources` alone, and calls
// them just when there is something to ask. `handle_list_quick` relies on that to find out whether
// a request needs slow work.
protocol::Response list_from(const Probe& probe, const protocol::Request& req, const ListSources& sources) {
  const Json& params = req.params;
  bool all = param_true(params, "all");
  auto project_root = param_text(params, "project_root");
  auto cwd = param_text(params, "cwd");
  auto provider = param_text(params, "provider");
  auto status = param_text(params, "status");
  auto progress = param_text(params, "progress");
  // A wrong word is refused before the registry is read, so this answer does not depend on the
  // registry being readable.
  if (status && !one_of(kActivity, *status))
    return protocol::Response::err(req.id, protocol::ErrorCode::invalid_status,
                                   "invalid --status '" + *status +
                                       "' (status is served activity: writing | quiet | parked | orphaned | refused | "
                                       "unknown; process liveness is the liveness field on jiv agents list --json)");
  if (progress && !one_of(kProgress, *progress))
    return protocol::Response::err(req.id, protocol::ErrorCode::invalid_status,
                                   "invalid --progress '" + *progress +
                                       "' (expected: advancing | awaiting-operator | parked | refused | unknown)");
  // Both sides of the comparison are resolved, so a link and its target match. The resolved path
  // is also what `filters_applied` reports.
  if (cwd) cwd = canonical_dir(*cwd);

  auto loaded = sources.registry();
  if (!loaded) return registry_read_failed(req.id, loaded.error());
  const state::Registry* reg = loaded->get();

  std::vector<const state::RegistryEntry*> selected;
  for (const auto& row : reg->agents) {
    // `all` lifts the project restriction and no other: the cwd and provider filters still apply.
    if (!all && project_root && row.project_root != *project_root) continue;
    if (cwd && canonical_dir(row.cwd) != *cwd) continue;
    if (provider && (!row.provider || *row.provider != *provider)) continue;
    selected.push_back(&row);
  }
  // Collected from the selected rows before the status and progress filters, because those need
  // the measurement. A set asks for a shared node once.
  std::set<std::string> nodes;
  for (auto* row : selected)
    if (row->node) nodes.insert(*row->node);
  std::vector<std::string> handles;
  std::set<std::string> seen;
  for (auto* row : selected) {
    auto h = registry_truth_handle(*row);
    // Rows that share a handle are measured once, and each of them finds the same answer in
    // `project_rows`.
    if (seen.insert(h).second) handles.push_back(h);
  }
  TruthAnswer answer = handles.empty() ? TruthAnswer{} : probe(handles);
  uint64_t answered = 0;
  for (const auto& h : handles) answered += answer.truth.count(h);

  uint64_t now_secs = time_text::now_epoch_secs();
  auto facts = project_rows(selected, answer);
  // With no node to look up, an empty map stands for a graph that was read, and the graph stays
  // closed.
  const std::optional<NodePrMap> prs = nodes.empty() ? std::optional<NodePrMap>(NodePrMap{}) : sources.node_prs(nodes);
  std::vector<Json> rows;
  // Status and progress are words derived from the measurement, so they can filter here and not in
  // the selection above.
  for (const auto* f : filter_rows(facts, status, progress)) rows.push_back(build_row(*f, now_secs, prs));
  if (rows.size() >= 2) sort_by_attention(rows);

  Json filters = Json::object();
  filters["cwd"] = opt(cwd);
  filters["provider"] = opt(provider);
  filters["status"] = opt(status);
  filters["progress"] = opt(progress);
  Json result = Json::object();
  Json agents = Json::array();
  for (auto& r : rows) agents.push_back(std::move(r));
  result["agents"] = std::move(agents);
  result["filters_applied"] = std::move(filters);
  result["fields_omitted"] = Json::array();
  // Counts distinct handles rather than rows, taken before the status and progress filters, so it
  // may differ from the number of agents served.
  result["truth_probe_asked"] = handles.size();
  result["truth_probe_answered"] = answered;
  // The removal records are read only when the retired sessions are asked for.
  result["retired_sessions"] = all ? retired_rows(sources.removals()) : Json::array();
  // Counts the retired rows as served. The cwd, provider, status and progress filters do not
  // narrow them.
  result["retired_count"] = result["retired_sessions"].size();
  return protocol::Response::ok(req.id, std::move(result));
}

}  // namespace

// Takes the probe as an argument, so a caller can supply prepared truth while the registry, graph
// and removals still come from the home.
protocol::Response handle_list_with_truth(const Probe& probe, const Ctx& ctx, const protocol::Request& req) {
  return list_from(probe, req, home_sources(ctx));
}

protocol::Response handle_list(const Ctx& ctx, const protocol::Request& req) {
  return handle_list_with_truth(daemon_probe, ctx, req);
}

// Tries to answer without slow work, and returns nullopt when the request must go to the pool. It
// runs the ordinary `list_from` with sources that do no reading but note that they were asked. An
// answer stands if none was asked: a refused filter word, for example, or a selection without rows
// when `all` is not set.
std::optional<protocol::Response> handle_list_quick(const Ctx& ctx, const protocol::Request& req) {
  // A cwd filter resolves directories on disk; that stays on the blocking pool.
  if (param_text(req.params, "cwd")) return std::nullopt;
  // Looks at the cached registry, and without a cached one the request is left to the pool.
  auto reg = peek_registry_cached(ctx.home.registry_json());
  if (!reg) return std::nullopt;
  using Loaded = Result<std::shared_ptr<const state::Registry>, state::StateError>;
  // Measuring reads transcripts: a list with rows to measure goes to the pool.
  bool asked = false;
  // Its empty answer would make the rows look unmeasured, which does no harm because `asked`
  // causes the whole result to be dropped.
  auto refuse = [&asked](const std::vector<std::string>& handles) {
    asked = asked || !handles.empty();
    return TruthAnswer{};
  };
  // So do the graph's node rows and the removal records.
  ListSources sources;
  // The snapshot is held by this function, so the reference stays valid through the call below.
  sources.registry = [&reg] { return Loaded(reg); };
  sources.node_prs = [&asked](const std::set<std::string>&) {
    asked = true;
    return std::optional<NodePrMap>();
  };
  sources.removals = [&asked] {
    asked = true;
    return std::vector<removals::Removal>();
  };
  auto answer = list_from(refuse, req, sources);
  if (asked) return std::nullopt;
  return answer;
}

}  // namespace jiv::daemon::list_rows
