/*
 * Sets, releases and reports the hold on a node, answering each request with a JSON receipt. `run`
 * checks the payload, reads the graph rows, resolves the node and picks the operation; a verdict
 * over rows given in the payload does not open the graph. A hold lives in the node's plan file or,
 * when no plan resolves, in the `dispatch_hold` field of its row, so set and release each have two
 * branches. In the plan branch the order is lock, check, edit in memory, write.
 */
#include "merge/holds/hold_ops.h"

#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "merge/holds/disarm.h"
#include "merge/holds/hold_store.h"
#include "merge/holds/release_authority.h"
#include "merge/holds/row_index.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::merge_hold {

namespace fs = std::filesystem;
using json_text::Json;
using backlog_ready::HoldState;

namespace {

// The fields every hold operation reads of the graph's rows, in this order.
const std::vector<std::string>& read_fields() {
  // The graph query asks for just these fields, so one that code below starts to read has to be
  // added here. Rows given in `entries` do not pass through this list.
  static const std::vector<std::string> fields{
      "id",           "slug",         "title",      "type",       "status",         "priority",
      "rank",         "project",      "cwd",        "domain",     "difficulty",     "parent",
      "blocked_by",   "plan_path",    "pr_number",  "archived_at", "created_at",    "touched_at",
      "completed_at", "locked_by",    "locked_by_harness", "locked_by_harness_session", "locked_at",
      "session_id",   "contained_in", "dispatch_hold", "superseded_by", "deferred_at"};
  return fields;
}

// A member as text: its string, else empty (a value of another type counts as absent).
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

std::string dump(const Json& j) { return j.dump(); }

// Digits only, between `min` and `max` of them.
std::optional<unsigned> digits(std::string_view s, std::size_t min, std::size_t max) {
  // The length cap also rules out overflow: callers allow at most four digits, so the value stays
  // at or below 9999.
  if (s.size() < min || s.size() > max) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// A calendar date "%Y-%m-%d", read as the dispatch-hold reader reads a review
// date, so that a date accepted here reads back as a held hold.
bool is_date(std::string_view s) {
  // Padding is optional: "2025-1-2" splits at positions 4 and 6 into 2025, 1 and 2 and passes. A
  // leading dash leaves an empty year, and a third dash lands in the day as a non-digit; both
  // fail.
  const auto a = s.find('-');
  if (a == std::string_view::npos) return false;
  const auto b = s.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  auto y = digits(s.substr(0, a), 1, 4), m = digits(s.substr(a + 1, b - a - 1), 1, 2), d = digits(s.substr(b + 1), 1, 2);
  if (!y || !m || !d) return false;
  // The digits alone do not make a date: 2025-02-30 gets this far and is rejected by `ok()`.
  return std::chrono::year_month_day{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                     std::chrono::day(*d)}
      .ok();
}

// Seven days after the current UTC day. The sum is made in whole days before the split into year,
// month and day, so it carries over: 2025-12-28 gives 2026-01-04.
std::string default_review_on() {
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(7);
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string already_held(const std::string& id, const std::string& reason, const std::string& release_when) {
  return fmt::format(
      "node {} is already held: reason={} release_when={}; lift it with `jiv do pr hold release {} --evidence <proof>`",
      id, reason, release_when, id);
}

// The checkout `gh` resolves the node's repository from: the row's `cwd` when it
// is a directory, else the door's own.
std::optional<fs::path> checkout_of(const Json& row) {
  const std::string cwd = text_of(row, "cwd");
  // With an error code a path that cannot be examined does not throw; it counts as no directory.
  std::error_code ec;
  if (cwd.empty() || !fs::is_directory(cwd, ec)) return std::nullopt;
  return fs::path(cwd);
}

// What one operation knows: the payload, the graph, the rows read, the resolved
// row and its id. The rows by id are built only by the operations that walk
// containment (a set never does, and reads only the rows its reference names).
struct Ctx {
  // The references point at locals of `run`, so a context must not outlive that call. `index()`
  // builds a new map each time.
  const Json& payload;
  fs::path graph;
  const graph_store::Rows& rows;
  const Json& row;
  std::string id;
  std::map<std::string, Json> index() const { return rows_by_id(rows); }
};

// Null means nothing holds the node any more. The index is needed because a container's hold can
// remain after the node's own is gone.
Json still_held_by(const Json& row, const std::map<std::string, Json>& index) {
  auto v = backlog_ready::dispatch_hold_verdict(row, index);
  return v ? Json(v->first) : Json(nullptr);
}

// Checks the whole payload before it takes a lock or writes, and disarms last, so auto-merge is
// touched only once the hold stands.
std::string set_hold(const Ctx& c) {
  const std::string reason = text_of(c.payload, "reason"), release_when = text_of(c.payload, "release_when"),
                    set_by = text_of(c.payload, "set_by");
  // Stops at the first blank value in this order. An absent member or one of another type has
  // already become an empty string, so it is refused in the same way.
  for (auto [value, flag] : {std::pair{&reason, "reason"}, std::pair{&release_when, "release-when"},
                             std::pair{&set_by, "set-by"}})
    if (blank(*value)) return dump(receipt("refused", 2, fmt::format("set needs a non-blank --{}", flag)));
  // Only an absent or non-string date gets the default. An empty string is taken as given and then
  // fails the date check.
  const auto review = c.payload.find("review_on");
  const std::string review_on =
      review != c.payload.end() && review->is_string() ? review->get<std::string>() : default_review_on();
  if (!is_date(text::trim(review_on, text::Blanks::Unicode)))
    return dump(receipt("refused", 2, fmt::format("--review-on must parse as YYYY-MM-DD, got: {}", review_on)));

  Json hold = Json::object();
  hold["reason"] = reason;
  hold["release_when"] = release_when;
  hold["review_on"] = review_on;
  hold["set_by"] = set_by;

  Json plan_field = nullptr;
  if (auto plan = resolve_plan(c.row, c.id)) {
    // The lock stays in scope to the end of this branch. With the check for an existing hold moved
    // above it, two sets could both find none and both write.
    auto lock = PlanLock::acquire(*plan);
    if (!lock) return dump(lock.error());
    // Compares with `none`, not `active`, so a hold in any other state also blocks a second set.
    if (backlog_ready::dispatch_hold(c.row) != HoldState::none) {
      const HoldFields f = existing_hold_fields(*plan);
      return dump(receipt("refused", 3, already_held(c.id, f.reason, f.release_when)));
    }
    auto block = hold_block(hold);
    if (!block) return dump(receipt("error", 2, "block serialization failed: " + block.error()));
    auto text = read_text_file(*plan);
    if (!text) return dump(receipt("error", 2, "plan read failed: " + text.error()));
    auto edited = insert_before_closing_fence(*text, *block);
    if (!edited) return dump(receipt("error", 1, fmt::format("plan {} has no closing --- fence; refusing to edit", plan->string())));
    // The edit existed only in memory until here, so the earlier exits leave the plan untouched.
    // The last argument is the state the hold must then read as: active for a set, none for a
    // release.
    if (auto w = write_proven(*plan, *edited, c.row, *text, HoldState::active); !w) return dump(w.error());
    plan_field = plan->string();
  } else {
    if (backlog_ready::dispatch_hold(c.row) != HoldState::none) {
      const auto own = c.row.find("dispatch_hold");
      // A named local because `h` may bind to it; a `dispatch_hold` that is not an object is then
      // described with empty texts.
      const Json none = Json::object();
      const Json& h = own != c.row.end() && own->is_object() ? *own : none;
      return dump(receipt("refused", 3, already_held(c.id, text_of(h, "reason"), text_of(h, "release_when"))));
    }
    auto written = mutate_node_hold(c.graph, c.id, hold);
    if (!written) return dump(written.error());
    // Judges the rows the write returned, since `c.row` was read before it. Should the node be
    // missing from them, `c.row` still shows no hold, so this ends in the clearing below.
    const Json* back = graph_get::find_entry(written->rows, c.id);
    if (backlog_ready::dispatch_hold(back ? *back : c.row) != HoldState::active) {
      // Takes the field back so that a hold that does not read as active is not left behind. If
      // that fails too, its error is the answer.
      if (auto cleared = mutate_node_hold(c.graph, c.id, std::nullopt); !cleared) return dump(cleared.error());
      return dump(receipt("error", 1, fmt::format("node {} hold readback missed Held; the field was cleared", c.id)));
    }
  }

  Json out = receipt("held", 0, "");
  out["node"] = c.id;
  out["action"] = "set";
  out["plan"] = plan_field;
  out["hold"] = hold;
  // A failed disarm leaves the hold standing: the door's own hold probe
  // disarms again on every merge it refuses.
  if (auto pr = pr_number(c.row)) {
    out["pr"] = *pr;
    out["disarm"] = disarm_automerge(*pr, checkout_of(c.row));
  } else {
    out["pr"] = nullptr;
    out["disarm"] = "skipped";
  }
  return dump(out);
}

// Refuses blank evidence, then a node without a hold of its own, then evidence the authority check
// turns down. Auto-merge is left as it is, hence the fixed "skipped".
std::string release_hold(const Ctx& c) {
  const fs::path decisions = decision_index::default_state_path() / "decisions.jsonl";
  const fs::path journal = paths::AgentsHome::from_env().events_jsonl();
  const std::string evidence = text_of(c.payload, "evidence");
  if (blank(evidence)) return dump(receipt("refused", 2, "release needs a non-blank --evidence"));
  const std::string nothing = fmt::format("node {} carries no merge hold; nothing to release", c.id);

  Json plan_field = nullptr, still = nullptr;
  if (auto plan = resolve_plan(c.row, c.id)) {
    auto lock = PlanLock::acquire(*plan);
    if (!lock) return dump(lock.error());
    // A hold that reaches the node only through a container is not its own.
    if (backlog_ready::dispatch_hold(c.row) == HoldState::none) return dump(receipt("refused", 3, nothing));
    // Read from the plan under the lock, so the evidence is judged against the very hold about to
    // be removed.
    const HoldFields f = existing_hold_fields(*plan);
    if (auto refused = release_evidence_refusal(c.id, f.set_by, f.reason + "\n" + f.release_when, evidence, c.graph,
                                                decisions, journal))
      return dump(*refused);
    auto text = read_text_file(*plan);
    if (!text) return dump(receipt("error", 2, "plan read failed: " + text.error()));
    auto edited = remove_hold_block(*text);
    if (!edited)
      return dump(receipt("error", 3, fmt::format("plan {} carries no dispatch_hold block to remove", plan->string())));
    if (auto w = write_proven(*plan, *edited, c.row, *text, HoldState::none); !w) return dump(w.error());
    plan_field = plan->string();
    still = still_held_by(c.row, c.index());
  } else {
    const auto own = c.row.find("dispatch_hold");
    // Any value but null counts as the node's own hold, so a malformed one reaches the evidence
    // check too, with empty texts when it is not an object.
    if (own == c.row.end() || own->is_null()) return dump(receipt("refused", 3, nothing));
    const Json none = Json::object();
    const Json& h = own->is_object() ? *own : none;
    if (auto refused = release_evidence_refusal(c.id, text_of(h, "set_by"),
                                                text_of(h, "reason") + "\n" + text_of(h, "release_when"), evidence,
                                                c.graph, decisions, journal))
      return dump(*refused);
    auto written = mutate_node_hold(c.graph, c.id, std::nullopt);
    if (!written) return dump(written.error());
    const Json* back = graph_get::find_entry(written->rows, c.id);
    // Uses the returned rows, because the ones read at the start still carry the hold just
    // removed. The plan branch wrote nothing to the graph and keeps the first rows.
    still = still_held_by(back ? *back : c.row, rows_by_id(written->rows));
  }

  Json out = receipt("released", 0, "");
  out["node"] = c.id;
  out["action"] = "release";
  out["plan"] = plan_field;
  Json hold = Json::object();
  hold["evidence"] = evidence;
  hold["still_held_by"] = still;
  out["hold"] = hold;
  out["disarm"] = "skipped";
  return dump(out);
}

// `row` may be JSON null, when the given entries lack the node.
std::string verdict_of(const Json& row, const std::map<std::string, Json>& index) {
  auto v = backlog_ready::hold_verdict_receipt(row, index);
  return v ? verdict_receipt(*v) : dump(receipt("absent", 0, ""));
}

}  // namespace

// `owner` can differ from the node asked about, since a container's hold reaches the nodes in it.
// An invalid hold is reported with code 0 like a held one: the state tells them apart.
std::string verdict_receipt(const backlog_ready::HoldVerdictReceipt& v) {
  Json out = receipt(v.is_active ? "held" : "invalid", 0, "");
  out["owner"] = v.holder_id;
  out["guard_reason"] = v.receipt;
  out["reason"] = v.reason;
  out["release_when"] = v.release_when;
  out["review_on"] = v.review_on;
  out["set_by"] = v.set_by;
  out["detail"] = v.hold_note;
  return dump(out);
}

// Takes a non-negative integer or its decimal text with at most one leading plus: "+12" gives 12.
// A fraction, a negative number or stray characters give none, and a set then skips the disarm.
std::optional<std::uint64_t> pr_number(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("pr_number");
  if (it == row.end()) return std::nullopt;
  // Tested first because the JSON library also calls unsigned values integers, and one above the
  // signed range would not survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view s = it->get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. At 1844674407370955161 a further 5 gives
    // exactly the maximum and passes, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string run(std::string_view op, const Json& payload) {
  const auto node_it = payload.is_object() ? payload.find("node") : payload.end();
  if (!payload.is_object() || node_it == payload.end() || !node_it->is_string() ||
      node_it->get_ref<const std::string&>().empty())
    return dump(receipt("refused", 2, "payload needs a node id or slug"));
  const std::string node = node_it->get<std::string>();
  std::string_view word = op;
  // "hold-set" and "set" mean the same operation.
  if (word.size() >= 5 && word.starts_with("hold-")) word.remove_prefix(5);

  // Here the node must equal a row's id exactly; slugs resolve only on the graph road. `entries`
  // that is not an array falls through to the graph.
  if (word == "verdict")
    if (auto entries = payload.find("entries"); entries != payload.end() && entries->is_array()) {
      const auto index = rows_by_id(entries->get<std::vector<Json>>());
      auto found = index.find(node);
      return verdict_of(found != index.end() ? found->second : Json(nullptr), index);
    }

  const auto g = payload.find("graph");
  const fs::path graph = g != payload.end() && g->is_string() ? fs::path(g->get<std::string>())
                                                               : graph_store::default_graph_path();
  auto conn = backlog::read_connection(graph);
  if (!conn) return dump(receipt("refused", 5, "graph read failed: " + conn.error().message()));
  backlog::RowQuery query;
  query.fields = read_fields();
  // A set looks at its own row only, so only the rows its reference can name
  // (by id or slug, ASCII case folded, as the lookup below matches) are read;
  // the lookup among them picks the row it would pick among all.
  if (word == "set") query.filter.id_in = std::vector<std::string>{node};
  auto rows = backlog::query_rows(*conn, query, backlog::RowReadMode::Normal);
  if (!rows) return dump(receipt("refused", 5, "graph read failed: " + rows.error().message()));

  const Json* row = graph_get::find_entry(*rows, node);
  if (!row) return dump(receipt("refused", 2, fmt::format("no node resolves to '{}'", node)));
  auto id = row->find("id");
  // From here on the row's own id is used, even when the request named a slug; the request's text
  // serves only if the row has no string id.
  const std::string node_id = id != row->end() && id->is_string() ? id->get<std::string>() : node;
  const Ctx c{payload, graph, *rows, *row, node_id};
  if (word == "set") return set_hold(c);
  if (word == "release") return release_hold(c);
  if (word == "verdict") return verdict_of(*row, c.index());
  // An unknown operation is told only after the graph read and the lookup, so a failure in either
  // is reported first.
  return dump(receipt("refused", 2, fmt::format("unknown hold op: {}", word)));
}


}  // namespace jiv::merge_hold
