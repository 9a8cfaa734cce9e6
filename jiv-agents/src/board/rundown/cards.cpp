/*
 * Turns loosely typed team, node and graph-row JSON into the HTML of the rundown's cards and table
 * rows. Values are read through type-checking accessors, so a member of the wrong type ends as a
 * default instead of an exception. The caller first builds an index of the graph rows; team_card
 * then writes header, counts, bar and table, and looks each node up in that index for its title,
 * PR link and worker rows. No state is shared apart from constant fallback values. members_of
 * stands apart: it compiles a scope into node ids and writes no HTML.
 */
#include "board/rundown/cards.h"

#include <algorithm>
#include <array>

#include "board/fold/org_fold.h"
#include "teams/names/team_store.h"

namespace jiv::rundown {

namespace {

using org_fold::esc;

// The order here is the order of the bar and legend. The size must match the entries: a larger one
// would leave empty names at the end, and an empty key would then pass for a known state.
constexpr std::array<std::string_view, 9> kKnownStates = {"in_progress", "in_review", "ready",    "blocked",   "design",
                                                          "idea",        "deferred",  "done",     "superseded"};
// Each active state also stands in kKnownStates. The two lists are independent, so a state added
// only here would count as active yet be listed among the unknown keys.
constexpr std::array<std::string_view, 5> kActiveStates = {"in_progress", "in_review", "ready", "blocked", "design"};

// A static, so that the reference handed out stays valid after the return.
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

/// The team's scope record, an empty object when it has none.
const Json& scope_record(const Json& team) {
  // The returned reference points into `team`, so it must not outlive that object. A scope_nodes
  // of another type, such as an array, counts as absent.
  if (team.is_object()) {
    auto it = team.find("scope_nodes");
    if (it != team.end() && it->is_object()) return *it;
  }
  return empty_object();
}

}  // namespace

// Returns a reference into `obj` or to one static null, which lets calls be nested without copies.
// A missing key and an explicit null look the same to the caller.
const Json& member(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// An empty string is still a text and is kept: a status of "" stays "" and does not become the
// fallback.
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  auto t = text_of(obj, key);
  return t ? *t : std::string(fallback);
}


std::optional<std::string> text_of(const Json& obj, std::string_view key) { return json_text::str_member(obj, key); }

std::optional<std::int64_t> int_of(const Json& obj, std::string_view key) { return json_text::i64_member(obj, key); }

// For visible text only. CSS classes are built from the raw state, so in_progress shows as "in
// progress" but keeps the class s-in_progress.
std::string display_state(std::string_view state) {
  std::string out(state);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

RowIndex index_rows(const std::vector<Json>& rows) {
  RowIndex index;
  for (const Json& row : rows) {
    // insert_or_assign lets a later row replace an earlier one; emplace would keep the first. The
    // index holds its own copy of each row.
    if (auto id = text_of(row, "id")) index.insert_or_assign(std::move(*id), row);
  }
  return index;
}

std::string section_title(const Json& team) {
  // An empty title is still a title and ends the search here.
  if (auto title = text_of(scope_record(team), "title")) return *title;
  const std::string scope = text_or(team, "scope", "-");
  // The cast keeps the level modulo 2^32, so 4294967298 is titled as level 2.
  if (auto level = int_of(team, "level")) return team_names::title(static_cast<std::uint32_t>(*level), scope, std::nullopt);
  return "L? " + scope;
}

std::optional<std::int64_t> active_sum(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  // Null means not measured, which differs from measured as zero: the card prints "owned
  // unmeasured" for the one and 0 for the other.
  if (v.is_null()) return std::nullopt;
  std::int64_t sum = 0;
  // Counts come from outside; a sum past the range wraps rather than faulting.
  for (std::string_view state : kActiveStates)
    sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(int_of(v, state).value_or(0)));
  return sum;
}

Segments counts_in_order(const Json& counts) {
  Segments out;
  if (!counts.is_object()) return out;
  // Walks the state list, not the object, so the output order does not depend on how the JSON
  // orders its keys.
  for (std::string_view state : kKnownStates) {
    if (auto n = int_of(counts, state); n && *n >= 1) out.emplace_back(std::string(state), *n);
  }
  // Unknown states are kept, after the known ones: {"zeta":1,"done":2,"alpha":3} gives done,
  // alpha, zeta.
  std::vector<std::string> others;
  for (const auto& [key, value] : counts.items()) {
    if (std::find(kKnownStates.begin(), kKnownStates.end(), key) == kKnownStates.end()) others.push_back(key);
  }
  std::sort(others.begin(), others.end());
  for (const std::string& key : others) {
    if (auto n = int_of(counts, key); n && *n >= 1) out.emplace_back(key, *n);
  }
  return out;
}

std::string bar_and_legend(const Segments& segments) {
  if (segments.empty()) return {};
  std::string label;
  std::string segs;
  std::string items;
  // `shown` and `cls` are escaped here, but `label` gathers raw text and is escaped once when the
  // bar is put together; escaping its parts as well would turn "<" into "&amp;lt;". The count
  // serves as the flex factor, so in a flex row counts of 3 and 1 take three quarters and one
  // quarter of the width without any percentage being computed.
  for (const auto& [state, count] : segments) {
    const std::string n = std::to_string(count);
    const std::string shown = esc(display_state(state));
    const std::string cls = esc(state);
    if (!label.empty()) label += ", ";
    label += display_state(state) + " " + n;
    segs += "<span class=\"seg s-" + cls + "\" style=\"flex:" + n + "\" title=\"" + shown + ": " + n + "\"></span>";
    items += "<li><span class=\"dot s-" + cls + "\"></span><span class=\"lg-n\">" + n + "</span><span class=\"lg-l\">" +
             shown + "</span></li>";
  }
  return "<div class=\"bar\" role=\"img\" aria-label=\"" + esc(label) + "\">" + segs + "</div><ul class=\"legend\">" +
         items + "</ul>";
}

std::string chip_td(std::string_view state) {
  return "<td><span class=\"chip s-" + esc(state) + "\">" + esc(display_state(state)) + "</span></td>";
}

std::string active_row(const Json& node, const RowIndex& index) {
  const std::string id = text_or(node, "id", "");
  auto found = index.find(id);
  // Null when the index has no such row; the title is then empty and a PR number is shown without
  // a link.
  const Json* graph = found == index.end() ? nullptr : &found->second;
  const std::string title = graph ? text_or(*graph, "title", "") : std::string();

  std::string work;
  // A slug is the visible text, with the title as its tooltip. Without a slug the title itself is
  // shown, and "-" when that is empty too.
  const std::string slug = text_or(node, "slug", "");
  if (!slug.empty()) {
    std::string shown = slug;
    std::replace(shown.begin(), shown.end(), '-', ' ');
    work = title.empty() ? "<td class=\"slug\">" + esc(shown) + "</td>"
                         : "<td class=\"slug\" title=\"" + esc(title) + "\">" + esc(shown) + "</td>";
  } else {
    work = "<td class=\"slug\">" + (title.empty() ? std::string("-") : esc(title)) + "</td>";
  }

  const Json& sessions = member(node, "sessions");
  const std::size_t n = sessions.is_array() ? sessions.size() : 0;
  const std::string worker = text_or(node, "worker", "");
  // Already escaped and led by its own separator, so it can be appended to either tooltip, and an
  // empty worker adds nothing.
  const std::string held = worker.empty() ? std::string() : " · held by " + esc(worker);
  const std::string ses = n >= 1 ? "<td class=\"num\"><span class=\"sess\" title=\"" + std::to_string(n) +
                                       " session(s) recorded" + held + "\">" + std::to_string(n) + "</span></td>"
                                 : "<td class=\"num\"><span class=\"sess zero\" title=\"no session recorded" + held +
                                       "\">0</span></td>";

  std::string pr;
  if (auto p = int_of(node, "pr_number")) {
    const std::string url = graph ? text_or(*graph, "pr_url", "") : std::string();
    // Only an encrypted web address becomes a link: the text comes from outside.
    if (url.size() >= 8 && url.compare(0, 8, "https://") == 0)
      pr = "<td class=\"num\"><a class=\"pr\" href=\"" + esc(url) + "\">#" + std::to_string(*p) + "</a></td>";
    else
      pr = "<td class=\"num\">#" + std::to_string(*p) + "</td>";
  } else {
    pr = "<td class=\"num\"><span class=\"pr none\">-</span></td>";
  }
  return "<tr><td class=\"id\">" + esc(id) + "</td>" + chip_td(text_or(node, "status", "")) + work + ses + pr + "</tr>";
}

std::string entry_row(const Json& node) {
  return "<tr><td class=\"id\">" + esc(text_or(node, "id", "")) + "</td><td class=\"slug\">" +
         esc(text_or(node, "title", "-")) + "</td>" + chip_td(text_or(node, "status", "")) + "<td class=\"num\">" +
         esc(text_or(node, "priority", "")) + "</td></tr>";
}

std::string team_card(const Json& team, const RowIndex& index, std::string_view needs, const WorkersRead& workers,
                      std::string_view generated) {
  const Json& sn = scope_record(team);
  const auto level = int_of(team, "level");
  const std::string status = text_or(team, "status", "-");

  std::string out;
  // An empty optional is unequal to 1, so a team without an integer level gets the plain role
  // card.
  out += level == 1 ? "<article class=\"team root\">" : "<article class=\"role\">";
  out += "<header class=\"ch\"><div class=\"ch-l\"><h2>" + esc(section_title(team)) + "</h2><span class=\"rung\">" +
         esc(text_or(team, "scope", "-")) + "</span><span class=\"" +
         (status == "live" ? "status-dot live" : "status-dot other") + "\" title=\"role status: " + esc(status) +
         "\"></span></div><div class=\"ch-r\">";
  // Three outcomes: only a JSON boolean says agree or disagree; a missing value or the text "true"
  // shows as unknown.
  const Json& agree = member(team, "agree");
  if (agree.is_boolean())
    out += agree.get<bool>() ? "<span class=\"tag tag-ok\">agree</span>" : "<span class=\"tag tag-bad\">disagree</span>";
  else
    out += "<span class=\"tag tag-warn\">unknown</span>";
  if (auto source = text_of(team, "team_source")) {
    const char* cls = (*source == "row" || *source == "manifest") ? "tag tag-warn" : *source == "split" ? "tag tag-bad" : "tag";
    out += std::string("<span class=\"") + cls + "\" title=\"which readers see this team\">" + esc(*source) + "</span>";
  }
  out += "</div></header>";

  // Escaped once here, so the lines below append both as they are.
  const std::string holder = esc(text_or(team, "holder", "-"));
  const std::string grantor = esc(text_or(team, "grantor", "-"));
  if (auto name = text_of(sn, "name"))
    out += "<p class=\"holder\">held by <b>" + esc(*name) + "</b> (" + holder + ") · granted by " + grantor + "</p>";
  else
    out += "<p class=\"holder\">held by <b>" + holder + "</b> · granted by " + grantor + "</p>";
  if (auto reason = text_of(team, "reason")) out += "<p class=\"holder\">" + esc(*reason) + "</p>";
  // Appended unescaped, so the caller must pass finished HTML.
  out += needs;
  if (!workers) out += "<p class=\"holder\">workers not read: " + esc(workers.error()) + "</p>";

  // An unresolved scope ends the card before any numbers, so this branch has to close the article
  // itself.
  if (text_of(sn, "status") == "unresolved") {
    out += "<p class=\"holder\">scope fold: unresolved - " + esc(text_or(sn, "reason", "")) + "</p></article>";
    return out;
  }
  const auto owned = active_sum(sn, "owned_counts");
  out += "<div class=\"stats\">";
  out += owned ? "<span><b>" + std::to_string(*owned) + "</b> owned active</span>" : "<span>owned unmeasured</span>";
  out += "<span><b>" + std::to_string(int_of(sn, "total").value_or(0)) + "</b> nodes</span><span><b>" +
         std::to_string(active_sum(sn, "counts").value_or(0)) + "</b> active</span><span><b>" +
         std::to_string(int_of(member(sn, "counts"), "done").value_or(0)) + "</b> done</span></div>";
  // Adds nothing when no state has a positive count; the table follows either way.
  out += bar_and_legend(counts_in_order(member(sn, "counts")));
  out += "<div class=\"tscroll\"><table><caption>Active territory</caption><thead><tr><th>node</th><th>state</th>"
         "<th>work</th><th class=\"num\">ses</th><th class=\"num\">PR</th></tr></thead><tbody>";
  const Json& nodes = member(sn, "nodes");
  if (nodes.is_array()) {
    for (const Json& node : nodes) {
      out += active_row(node, index);
      // The node's own row is already written, so a failed worker read costs only the worker rows.
      if (!workers) continue;
      const Json* graph = nullptr;
      if (auto id = text_of(node, "id")) {
        auto it = index.find(*id);
        if (it != index.end()) graph = &it->second;
      }
      // Stands in for a missing graph row, so node_rows always gets a valid reference.
      static const Json kNone;
      out += ledger_workers::node_rows(node, graph ? *graph : kNone, *workers, generated);
    }
  }
  out += "</tbody></table></div></article>";
  return out;
}

std::optional<std::set<std::string>> members_of(const Json& team, const std::vector<Json>& rows,
                                                const ProjectMap& projects) {
  const auto scope = text_of(team, "scope");
  const auto level = int_of(team, "level");
  if (!scope || !level) return std::nullopt;
  // Takes the full rows, not the index, together with the team's own level. Both must be present,
  // so a team lacking either ends above.
  auto ids = org_fold::compile_forced(*scope, rows, projects, *level);
  if (!ids) return std::nullopt;
  // The set drops repeated ids and sorts them.
  return std::set<std::string>(ids->begin(), ids->end());
}

}  // namespace jiv::rundown
