// The escalation scoreboard's fold: escalations from the events, node stats
// from the ledger's executions in the window, buckets by model and escalation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backlog/scoreboard/local_time.h"
#include "backlog/scoreboard/members.h"
#include "backlog/scoreboard/provider.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"

namespace jiv::scoreboard_escalation {
namespace {

namespace lt = scoreboard::local_time;
namespace mb = scoreboard::members;
using scoreboard_provider::parse_local;

// The window length in days when the input gives no usable since_days. The heading in render falls
// back to the same value, so the two agree.
constexpr std::int64_t kDefaultDays = 28;

/// An envelope's key from its "data" object when that holds it, else from the top.
const Json* data_or_top(const Json& v, std::string_view key) {
  // Whatever is found in "data" wins, even when its type is wrong: a number there makes data_text
  // return nothing, although the top level may hold a string.
  if (const Json* data = mb::at(v, "data"); data != nullptr && data->is_object()) {
    if (const Json* m = mb::at(*data, key)) return m;
  }
  return mb::at(v, key);
}

// The result points into the string held by `v`, so it lives no longer than `v` does unchanged.
// Callers that keep the text copy it into a std::string.
std::optional<std::string_view> data_text(const Json& v, std::string_view key) {
  const Json* m = data_or_top(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

// "kind" is consulted only when "type" yields no text, so an event carrying both is judged by
// "type".
std::optional<std::string_view> event_type(const Json& v) {
  if (auto t = mb::text(v, "type")) return t;
  return mb::text(v, "kind");
}

/// The node a capability escalation delegated, when `event` is one.
std::optional<std::string> escalated_node(const Json& event) {
  // Comparing optionals makes a missing type unequal to "delegated", so absent and different
  // values are rejected alike. The handoff_kind test below works the same way.
  if (event_type(event) != std::optional<std::string_view>("delegated")) return std::nullopt;
  auto node = data_text(event, "node_id");
  if (!node || node->empty()) return std::nullopt;
  if (data_text(event, "handoff_kind") != std::optional<std::string_view>("capability_escalation")) return std::nullopt;
  return std::string(*node);
}

// Looks at the top level only, unlike data_text. A missing text and one that parse_local can't
// read both come back as no time, and each caller decides what an undated record means.
std::optional<std::int64_t> time_at(const Json& v, std::string_view key) {
  auto t = mb::text(v, key);
  return t ? parse_local(*t) : std::nullopt;
}

// A missing cost counts as zero, so the execution still brings its node into the window.
double amount(const Json* v) { return scoreboard_provider::num(v).value_or(0.0); }

// JSON has no form for NaN or infinity, so those become null just like an absent value.
Json finite_or_null(std::optional<double> v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

// What the executions in the window say about one node. first_model_at means something only once
// first_model is set; its zero is not a time. cost_total covers all counted executions of the
// node, whichever model ran them.
struct NodeStat {
  std::optional<std::string> first_model;
  std::int64_t first_model_at = 0;
  double cost_total = 0.0;
};

// The nodes sharing a model and an escalated flag. node_spend gets one value per node, zeros
// included, while hours_to_merge can be shorter than merged_count because a merged node lacking
// usable dates adds no duration.
struct Bucket {
  std::vector<double> hours_to_merge, node_spend;
  std::uint64_t node_count = 0, merged_count = 0;
  double spend_total = 0.0;
};

// The totals that view stores on the "ok" path are unsigned. Another kind of value, a signed
// integer included, reads as 0.
std::uint64_t count_of(const Json& v, std::string_view key) {
  const Json* m = mb::at(v, key);
  return m != nullptr && m->is_number_unsigned() ? m->get<std::uint64_t>() : 0;
}

// Works from the finished state alone, so the text shows no figure that the returned view lacks,
// apart from the stayed count it derives by subtraction.
std::string render(const Json& state) {
  const std::int64_t since = mb::int64_of(mb::at(state, "since_days")).value_or(kDefaultDays);
  std::string out = fmt::format("jiv-agents scoreboard-escalation (last {}d)\n\n", since);
  // A no_data state carries neither rows nor an escalated count, so the table must not be
  // attempted.
  if (mb::text(state, "state") == std::optional<std::string_view>("no_data")) {
    return out + "  no node outcomes in window.\n";
  }
  const std::uint64_t nodes = count_of(state, "nodes");
  const std::uint64_t escalated = count_of(state, "escalated_nodes");
  const Json* pct = mb::at(state, "model_pct");
  // The subtraction is unsigned and needs escalated <= nodes. That holds because view adds to both
  // totals from the same bucket counts.
  out += fmt::format("  nodes in window: {} (escalated {}, stayed {})\n  model attributed: {}% of nodes\n\n", nodes,
                     escalated, nodes - escalated, pct != nullptr ? pct->dump() : std::string("null"));
  struct Col {
    const char* title;
    std::size_t width;
    bool left;
  };
  // Titles, widths and alignment are matched to the cells of a row by position. A new column needs
  // an entry here and one at the same place in `cells`.
  static constexpr Col kCols[] = {{"model", 26, true},       {"esc", 4, true},     {"nodes", 6, false},
                                  {"merged", 7, false},      {"merge%", 7, false}, {"med hrs", 9, false},
                                  {"med $/node", 12, false}, {"spend$", 10, false}};
  out += "  ";
  for (const Col& c : kCols) out += scoreboard_provider::pad(c.title, c.width, c.left);
  out += "\n";
  const Json* rows = mb::at(state, "rows");
  if (rows == nullptr || !rows->is_array()) return out;
  auto integer = [](const Json& r, std::string_view key) {
    return std::to_string(mb::int64_of(mb::at(r, key)).value_or(0));
  };
  for (const Json& r : *rows) {
    const Json* hours = mb::at(r, "median_hours_to_merge");
    const Json* spend = mb::at(r, "median_spend_usd");
    const Json* total = mb::at(r, "spend_usd");
    // Same order as kCols. A null median prints as n/a, so it can't be mistaken for a real zero; a
    // median of 1.5 hours prints as 1.5h.
    const std::string cells[] = {
        std::string(mb::text(r, "model").value_or("")),
        mb::is_true(mb::at(r, "escalated")) ? "yes" : "",
        integer(r, "nodes"),
        integer(r, "merged"),
        integer(r, "merge_rate_pct"),
        hours != nullptr && hours->is_number() ? fmt::format("{}h", hours->get<double>()) : std::string("n/a"),
        spend != nullptr && spend->is_number() ? fmt::format("{:.2f}", spend->get<double>()) : std::string("n/a"),
        fmt::format("{:.2f}", total != nullptr && total->is_number() ? total->get<double>() : 0.0)};
    out += "  ";
    for (std::size_t i = 0; i < std::size(kCols); ++i)
      out += scoreboard_provider::pad(cells[i], kCols[i].width, kCols[i].left);
    out += "\n";
  }
  return out;
}

}  // namespace

// Folds in stages whose order matters: escalations are collected first, then the nodes seen in the
// window, then each node is placed in a bucket by model and escalated flag, and the buckets become
// rows. A node enters through an execution in the window or through an escalation that is undated
// or in the window.
Result<Json, std::string> view(const Json& input) {
  const std::int64_t since_days = mb::int64_of(mb::at(input, "since_days")).value_or(kDefaultDays);
  auto end = scoreboard_provider::window_end(input);
  if (!end) return Err(end.error());
  const std::int64_t now = *end;
  // Both the multiplication and the subtraction are checked, since a huge since_days would
  // overflow. The order of the tests matters: span is read only when it exists, and start only
  // after a subtraction that fitted.
  auto span = lt::checked_mul(since_days, lt::kDay);
  std::int64_t start = 0;
  if (!span || __builtin_sub_overflow(now, *span, &start) || !lt::placeable(start)) {
    return Err(fmt::format("scoreboard: since_days {} is out of range", since_days));
  }
  // Both ends count, so a time equal to start or to now is inside.
  auto in_window = [&](std::int64_t t) { return start <= t && t <= now; };

  // Static because `list` returns a reference, and the fallback must outlive the lambda call. A
  // missing or non-array member then behaves as an empty list.
  static const Json kNone = Json::array();
  auto list = [&](std::string_view key) -> const Json& {
    const Json* m = mb::at(input, key);
    return m != nullptr && m->is_array() ? *m : kNone;
  };
  const Json& graph_rows = list("entries");
  const Json& ledger = list("rows");
  const Json& events = list("events");

  // The latest dated escalation of each node names its model; an undated one is
  // earlier than any dated one, and an equal time keeps the first.
  std::map<std::string, std::optional<std::int64_t>> escalated_at;
  // Written together with escalated_at, so both maps hold the same nodes.
  std::map<std::string, std::string> escalation_model;
  // The window is not applied here. A node escalated before the window but executed inside it
  // still counts as escalated and takes its model from that event.
  for (const Json& e : events) {
    auto node = escalated_node(e);
    if (!node) continue;
    const std::optional<std::int64_t> at = time_at(e, "ts");
    auto it = escalated_at.find(*node);
    // With 100 stored, a new 100 or an undated event is skipped and 101 replaces it. With an
    // undated one stored, a dated event replaces it and another undated one does not.
    if (it != escalated_at.end() && !(at && (!it->second || *at > *it->second))) continue;
    escalated_at[*node] = at;
    auto model = data_text(e, "model");
    // The winning event decides alone: if it names no model the node becomes "unknown", even when
    // an event it replaced had named one.
    escalation_model[*node] = model && !model->empty() ? std::string(*model) : std::string("unknown");
  }

  std::map<std::string, NodeStat> stats;
  for (const Json& entry : ledger) {
    if (mb::text(entry, "type") != std::optional<std::string_view>("execution")) continue;
    auto node = data_text(entry, "graph_node_id");
    if (!node || node->empty()) continue;
    auto completed = time_at(entry, "completed");
    // An execution without a readable completion time is dropped, whereas an undated escalation is
    // kept further down.
    if (!completed || !in_window(*completed)) continue;
    // The lookup creates the entry, so a node counts from its first execution in the window even
    // if that has neither cost nor model.
    NodeStat& stat = stats[std::string(*node)];
    stat.cost_total += amount(mb::at(entry, "cost_usd"));
    auto model = mb::nonempty_text(entry, "model");
    // The earliest completion that names a model wins, whatever the ledger order: model a at 50
    // followed by model b at 30 gives b. Equal times keep the one read first.
    if (model && (!stat.first_model || *completed < stat.first_model_at)) {
      stat.first_model = std::string(*model);
      stat.first_model_at = *completed;
    }
  }
  for (const Json& e : events) {
    auto node = escalated_node(e);
    if (!node) continue;
    auto at = time_at(e, "ts");
    // Adds escalated nodes that have no execution in the window, with zero spend. try_emplace
    // leaves the stats of a node already present untouched.
    if (!at || in_window(*at)) stats.try_emplace(*node);
  }

  // The pointers refer to rows inside `input`, which outlives this map. When an id occurs twice
  // the later row wins.
  std::map<std::string, const Json*> rows_by_id;
  for (const Json& r : graph_rows) {
    if (auto id = mb::text(r, "id")) rows_by_id[std::string(*id)] = &r;
  }

  std::map<std::pair<std::string, bool>, Bucket> buckets;
  for (const auto& [node, stat] : stats) {
    const bool escalated = escalated_at.count(node) != 0;
    std::string model = "unknown";
    // An escalated node goes under the model it was escalated to, not the one that first ran it,
    // although its spend includes the earlier executions in the window.
    if (escalated) {
      if (auto it = escalation_model.find(node); it != escalation_model.end()) model = it->second;
    } else if (stat.first_model) {
      model = *stat.first_model;
    }
    Bucket& b = buckets[{model, escalated}];
    ++b.node_count;
    auto row = rows_by_id.find(node);
    if (row != rows_by_id.end() &&
        mb::text(*row->second, "merge_status") == std::optional<std::string_view>("merged")) {
      ++b.merged_count;
      auto merged_at = time_at(*row->second, "merged_at");
      if (!merged_at) merged_at = time_at(*row->second, "completed_at");
      auto created = time_at(*row->second, "created_at");
      if (merged_at && created) {
        // The integer division drops part minutes before converting to hours: 5430 seconds become
        // 90 minutes, hence 1.5.
        const double hours = static_cast<double>((*merged_at - *created) / 60) / 60.0;
        // A merge dated before creation gives no duration, yet the node stays in merged_count. A
        // difference of less than a minute has already been cut to zero and is kept.
        if (hours >= 0) b.hours_to_merge.push_back(hours);
      }
    }
    b.node_spend.push_back(stat.cost_total);
    b.spend_total += stat.cost_total;
  }

  // The map walks models in byte order with the stayed bucket first; the
  // escalated one leads its model.
  Json rows = Json::array();
  std::uint64_t total = 0, escalated_nodes = 0, attributed = 0;
  for (auto it = buckets.begin(); it != buckets.end();) {
    auto next = std::next(it);
    std::vector<decltype(it)> group{it};
    // The flag is a bool and the map is sorted by model first, so a model has at most two buckets
    // and they are adjacent. Advancing `next` here stops the outer loop from visiting the second
    // one again.
    if (next != buckets.end() && next->first.first == it->first.first) group.insert(group.begin(), next++);
    for (auto g : group) {
      const auto& [key, b] = *g;
      Json r = Json::object();
      r["model"] = key.first;
      r["escalated"] = key.second;
      r["nodes"] = b.node_count;
      r["merged"] = b.merged_count;
      // Open means not merged, which also covers nodes that have no row in the graph at all.
      r["open"] = b.node_count - b.merged_count;
      r["merge_rate_pct"] =
          b.node_count == 0 ? std::uint64_t{0} : scoreboard_provider::pct_half_even(b.merged_count, b.node_count);
      r["median_hours_to_merge"] = finite_or_null(scoreboard_provider::percentile(b.hours_to_merge, 50));
      r["median_spend_usd"] = finite_or_null(scoreboard_provider::percentile(b.node_spend, 50));
      // Rounded to cents after summing, so small costs are not lost one by one: a total of 1.236
      // becomes 1.24.
      r["spend_usd"] = finite_or_null(std::round(b.spend_total * 100.0) / 100.0);
      total += b.node_count;
      if (key.second) escalated_nodes += b.node_count;
      // "unknown" is the marker for a node without a model, so its buckets are left out of the
      // attributed share. With 3 of 4 nodes attributed, model_pct is 75.
      if (key.first != "unknown") attributed += b.node_count;
      rows.push_back(std::move(r));
    }
    it = next;
  }

  Json state = Json::object();
  if (rows.empty() || total == 0) {
    state["state"] = "no_data";
    state["since_days"] = since_days;
    state["nodes"] = 0;
  } else {
    state["state"] = "ok";
    state["since_days"] = since_days;
    state["nodes"] = total;
    state["escalated_nodes"] = escalated_nodes;
    state["model_pct"] = scoreboard_provider::pct_half_even(attributed, total);
    state["rows"] = std::move(rows);
  }
  // Must run before the move below, which empties `state`.
  std::string text = render(state);
  Json result = Json::object();
  result["view"] = std::move(state);
  result["text"] = std::move(text);
  return result;
}

}  // namespace jiv::scoreboard_escalation
