/*
 * Runs the decisions listing command: it parses the words, lists matching decisions, and prints
 * them as text, as JSON or into a report file. A review mode leaves early and instead groups live
 * decisions that share a subject. In the normal listing the graph is read first, because the
 * listing, the law verdict, the near misses and the plan rulings all use it to tell which node a
 * subject names. The results are gathered in one JSON object that every output form starts from.
 * Usage errors return 2 and an unreadable index returns 1.
 */
#include "backlog/decisions/decisions_verb.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/decisions/decisions_cli.h"
#include "backlog/decisions/internal/print.h"
#include "backlog/decisions/rulings.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "graph/nodes/node_ref.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::backlog::decisions_cli {

const char* const kUsage =
    "usage: jiv backlog decisions [subject] [--limit N] [--lane law|coord|grant|unattributed] "
    "[--state live|retired|expired|superseded|retracted|unscoped|all] [--review-list] [--output PATH] "
    "[--format markdown|json] [--json|-J]";

namespace {

using print::err;
using print::kLabel;
using print::out;

std::string graph_unreadable(const std::string& error) {
  return fmt::format(
      "decide: the graph could not be read ({}), so a subject only matches the exact string it was recorded under.\n",
      error);
}

// The graph rows of the default store, none (with the warning) when unreadable or empty.
GraphCache graph_or_warn() {
  auto rows = read_graph_entries();
  if (!rows) {
    err(graph_unreadable(rows.error()));
    return std::nullopt;
  }
  // An empty store also gives no graph, but without a warning, since nothing failed.
  if (rows->empty()) return std::nullopt;
  return std::move(*rows);
}

// Needs `o.output` to be set, as it is dereferenced unchecked. A failed export returns the status
// carried by the error.
int emit_report(const Json& payload, const Options& o) {
  auto written = write_report(payload, *o.output, o.format);
  if (!written) {
    err(fmt::format("{}: cannot export report: {}\n", kLabel, written.error().text));
    return written.error().status;
  }
  return 0;
}

// Of the options only the output ones are read here; a subject, lane, state or limit does not
// narrow the review.
int run_review(const Options& o) {
  GraphCache graph;
  auto listing = list_core({std::nullopt, std::nullopt, "all", true}, graph);
  if (!listing) {
    err(fmt::format("{}: cannot read the decision index: {}\n", kLabel, listing.error()));
    return 1;
  }
  // The store is read here only if `graph` holds no rows after the listing.
  if (!graph || graph->empty()) graph = graph_or_warn();
  Json review = review_over_entries(*listing, graph);
  // A report path takes precedence over JSON output, as in the normal listing.
  if (o.output) return emit_report(review, o);
  if (o.json) {
    out(json_text::compact_dumps(review, false) + "\n");
    return 0;
  }
  for (const Json& g : review["groups"]) {
    out(fmt::format("REVIEW  {}\n", text_of(g, "subject")));
    for (const Json& d : g["decisions"])
      out(fmt::format("  {}  {}  {}  {}\n", text_of(d, "decision_id"), text_of(d, "lane"), text_of(d, "ts"),
                      text_of(d, "decision")));
  }
  const Json& dq = review["data_quality"];
  err(fmt::format("review list: {} group(s), {} subjectless, {} invalid authority value(s){}\n",
                  review["groups"].size(), dq["subjectless"].get<std::int64_t>(),
                  dq["invalid_authority"].get<std::int64_t>(), invalid_authority_detail(dq)));
  return 0;
}

}  // namespace

Result<Options, std::string> parse_options(const std::vector<std::string>& words) {
  Options o;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Ends parsing at once: words after the help flag are not checked, though an error before it
    // has already been returned.
    if (w == "-h" || w == "--help") {
      o.help = true;
      return o;
    }
    // "--limit=5" splits into "--limit" and "5", and "--limit=" carries an empty value rather than
    // a missing one. Without "=" the name is the whole word.
    const std::size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = w.substr(eq + 1);
    if (name == "-J" || name == "--json" || name == "--review-list") {
      if (inline_value) return Err(fmt::format("{} takes no value", name));
      (name == "--review-list" ? o.review_list : o.json) = true;
      continue;
    }
    // Options that store text share one path through this pointer. --limit stays outside because
    // its value must be a number. When an option is repeated, the last value stands.
    std::optional<std::string>* slot = name == "--lane"      ? &o.lane
                                       : name == "--state"   ? &o.state
                                       : name == "--output"  ? &o.output
                                       : name == "--format"  ? &o.format
                                       : name == "--subject" ? &o.subject_flag
                                                             : nullptr;
    if (slot || name == "--limit") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else {
        if (i + 1 >= words.size()) return Err(fmt::format("{} needs a value", name));
        // Advancing `i` consumes the value, so it is not read again as an option or a subject.
        value = words[++i];
      }
      if (slot) {
        *slot = value;
      } else {
        auto n = text::parse_decimal<std::int64_t>(value, {.plus = true, .minus = true});
        if (!n) return Err(fmt::format("invalid --limit '{}'", value));
        o.limit = *n;
      }
      continue;
    }
    // A lone "-" passes as a subject, and so does a word like "a=b", which is kept whole.
    if (w.size() > 1 && w[0] == '-') return Err(fmt::format("no such option: {}", w));
    positionals.push_back(w);
  }
  if (positionals.size() > 1) return Err(std::string("at most one subject"));
  if (!positionals.empty()) o.subject = positionals.front();
  return o;
}

std::vector<NearMiss> near_miss_subjects(const std::string& subject, const GraphCache& graph) {
  const std::string needle = text::unicode_lower(text::trim(subject, text::Blanks::Unicode));
  // An empty text is contained in every subject and would make all of them near misses.
  if (needle.empty()) return {};
  auto read = decision_index::read_store_rows_counted(decisions_journal());
  // Near misses are only hints, so a failed read gives none instead of an error.
  if (!read) return {};
  static const graph_store::Rows kNoRows;
  Matcher matcher(graph ? *graph : kNoRows, subject);
  // Counts distinct decision ids per subject as spelled, so several rows of one decision count
  // once.
  std::map<std::string, std::set<std::string>> ids;
  for (const Json& row : read->rows) {
    const std::string raw = text_of(row, "subject");
    const std::string s = text::unicode_lower(text::trim(raw, text::Blanks::Unicode));
    // Subjects that do match are left out, whether by text or by node, because the listing covers
    // them.
    if (s.empty() || s == needle || matcher.matches(raw)) continue;
    // Containment either way is enough: "login" is near "login page", and the other way round.
    if (s.find(needle) == std::string::npos && needle.find(s) == std::string::npos) continue;
    ids[raw].insert(text_of(row, "decision_id"));
  }
  std::vector<NearMiss> misses;
  for (const auto& [raw, set] : ids) misses.emplace_back(raw, static_cast<std::int64_t>(set.size()));
  // The map delivers subjects in byte order and the sort is stable, so equal counts stay in that
  // order. Sorting before the cut to ten keeps the most frequent.
  std::stable_sort(misses.begin(), misses.end(), [](const NearMiss& a, const NearMiss& b) { return a.second > b.second; });
  if (misses.size() > 10) misses.resize(10);
  return misses;
}

Json review_over_entries(const ListOut& listing, const GraphCache& graph) {
  // "role" is what the decide door records for a lead's ruling, as valid as "team".
  static const std::set<std::string, std::less<>> kValid = {"",          "team",     "role",         "agent",
                                                            "operator", "beastmode", "chat_attested"};
  Json subjectless = Json::array();
  std::map<std::string, std::int64_t> invalid;
  std::int64_t invalid_total = 0;
  std::map<std::string, std::pair<std::string, Json>> groups;
  for (const Json& row : listing.rows) {
    const std::string subject(text::trim(text_of(row, "subject"), text::Blanks::Unicode));
    // Missing subjects and invalid authority values are counted for rows of any lifecycle; the
    // filter for live rows comes only after both.
    if (subject.empty()) subjectless.push_back(review_row(row));
    if (auto a = row.find("authority_source"); a != row.end() && a->is_string() && !kValid.count(a->get<std::string>())) {
      ++invalid[a->get<std::string>()];
      ++invalid_total;
    }
    if (text_of(row, "lifecycle") != "live" || subject.empty()) continue;
    // The prefixes keep the two kinds of key apart, so a subject text that looks like a node id
    // cannot fall into that node's group. Without a graph, subjects group by their lower-cased
    // text alone.
    std::string key;
    if (graph && !graph->empty())
      if (const Json* node = node_ref::resolve_tiers(*graph, subject))
        if (auto id = graph_store::entry_id(*node)) key = "node:" + *id;
    if (key.empty()) key = "text:" + text::unicode_lower(subject);
    // The first row of a group gives it its displayed subject; later spellings do not change it.
    auto [it, fresh] = groups.try_emplace(key, subject, Json::array());
    it->second.second.push_back(review_row(row));
  }
  Json out_groups = Json::array();
  // A single live decision has nothing to be compared with and is left out. Map order puts node
  // groups ahead of text groups.
  for (auto& [key, group] : groups)
    if (group.second.size() >= 2) out_groups.push_back(Json{{"subject", group.first}, {"decisions", group.second}});
  // Goes last and, unlike the groups above, appears even with one row.
  if (!subjectless.empty()) out_groups.push_back(Json{{"subject", "(unscoped)"}, {"decisions", subjectless}});
  std::vector<std::pair<std::string, std::int64_t>> values(invalid.begin(), invalid.end());
  // Most frequent first; equal counts keep the alphabetical order of the map.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json value_list = Json::array();
  for (const auto& [value, count] : values) value_list.push_back(Json{{"value", value}, {"count", count}});
  Json review = Json::object();
  review["groups"] = std::move(out_groups);
  review["data_quality"] = Json{{"subjectless", static_cast<std::int64_t>(subjectless.size())},
                                {"invalid_authority", invalid_total},
                                {"invalid_authority_values", std::move(value_list)}};
  review["damaged"] = listing.damaged;
  return review;
}

int run(const std::vector<std::string>& words) {
  auto parsed = parse_options(words);
  if (!parsed) {
    err(fmt::format("{}: {}\n{}\n", kLabel, parsed.error(), kUsage));
    return 2;
  }
  Options o = std::move(*parsed);
  if (o.help) {
    out(fmt::format("{}\n  --subject DEPRECATED: pass the subject as the positional argument.\n", kUsage));
    return 0;
  }
  // Checked before the alias is copied over, since afterwards the two forms could not be told
  // apart.
  if (o.subject && o.subject_flag) {
    err(fmt::format("{}: pass either <subject> or --subject (deprecated), not both\n", kLabel));
    return 2;
  }
  if (o.subject_flag) {
    err("warning: --subject is deprecated; use <subject> instead. The alias will be removed in a future release.\n");
    o.subject = o.subject_flag;
  }
  // Branches off before the lane check, so a bad --lane value is not reported in review mode.
  if (o.review_list) return run_review(o);
  if (o.lane && *o.lane != "law" && *o.lane != "coord" && *o.lane != "grant" && *o.lane != "unattributed") {
    err(fmt::format("{}: --lane must be law, coord, grant, or unattributed\n", kLabel));
    return 2;
  }
  GraphCache graph;
  // Without a subject there is nothing to resolve, so the store is not read at this point.
  if (o.subject) graph = graph_or_warn();
  auto listing = list_core({o.subject, o.lane, o.state, false}, graph);
  if (!listing) {
    err(fmt::format("{}: cannot read the decision index: {}\n", kLabel, listing.error()));
    return 1;
  }
  // From here on a set `graph` means there are rows, and the code below need only test for
  // presence.
  if (graph && graph->empty()) graph.reset();
  std::optional<Json> law;
  // The verdict on the current law is asked for only with a subject, the law lane and the live
  // state together.
  if (o.subject && o.lane == "law" && o.state == "live") {
    auto verdict = current_law_core(*o.subject, graph);
    if (!verdict) {
      err(fmt::format("{}: cannot read the decision index: {}\n", kLabel, verdict.error()));
      return 1;
    }
    law = std::move(*verdict);
  }
  const std::vector<Json>& rows = listing->rows;
  // The message quotes the reason of the first unknown row but counts all of them.
  if (auto first = std::find_if(rows.begin(), rows.end(), [](const Json& r) { return text_of(r, "lifecycle") == "unknown"; });
      first != rows.end()) {
    auto n = std::count_if(rows.begin(), rows.end(), [](const Json& r) { return text_of(r, "lifecycle") == "unknown"; });
    err(fmt::format("{}: {}, so {} coord ruling(s) read UNKNOWN, not unscoped.\n", kLabel,
                    text_of(*first, "lifecycle_reason"), n));
  }
  // A limit below 1 shows everything. With five rows, a limit of 2 shows two and marks the result
  // as truncated; a limit of 9 shows five.
  const std::size_t shown = o.limit >= 1 ? std::min<std::size_t>(rows.size(), static_cast<std::size_t>(o.limit)) : rows.size();
  std::vector<NearMiss> misses;
  std::optional<Json> rulings;
  // Stays null without a subject, which a reader can tell from the empty array of a subject that
  // matched nothing.
  Json matched_by = nullptr;
  if (o.subject) {
    misses = near_miss_subjects(*o.subject, graph);
    const std::string t(text::trim(*o.subject, text::Blanks::Unicode));
    std::optional<std::string> node;
    // A well-formed id is used as it stands, so plan rulings can be looked up even when the graph
    // could not be read.
    if (node_ref::is_wellformed_node_id(t))
      node = t;
    else if (graph)
      node = resolved_twice(*graph, t);
    if (node) rulings = plan_rulings_in(*node);
    const std::string lowered = text::unicode_lower(t);
    matched_by = Json::array();
    // A row whose decision id equals the lower-cased subject counts as found by id, and every
    // other row as found by subject. Both can be true of one listing.
    bool by_id = false, by_subject = false;
    for (const Json& r : rows) {
      (text::unicode_lower(text_of(r, "decision_id")) == lowered ? by_id : by_subject) = true;
    }
    if (by_id) matched_by.push_back("decision_id");
    if (by_subject) matched_by.push_back("subject");
  }
  Json object = Json::object();
  object["subject"] = listing->label;
  object["decisions"] = Json(std::vector<Json>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown)));
  // Counts the rows before the limit, so a reader can see how many were held back.
  object["total"] = rows.size();
  object["truncated"] = shown < rows.size();
  object["damaged"] = listing->damaged;
  object["matched_by"] = matched_by;
  object["near_misses"] = Json::array();
  for (const auto& [s, n] : misses) object["near_misses"].push_back(Json{{"subject", s}, {"count", n}});
  if (rulings) object["plan_rulings"] = *rulings;
  // Copies the verdict's keys to the top level after the others are set, so a key of the same name
  // takes the verdict's value.
  if (law)
    for (auto it = law->begin(); it != law->end(); ++it) object[it.key()] = it.value();
  if (o.output) {
    // An exported report holds all rows whatever the limit, so the cut list and its flag are
    // replaced in a copy.
    Json report = object;
    report["decisions"] = rows;
    report["truncated"] = false;
    return emit_report(report, o);
  }
  if (o.json) {
    out(json_text::compact_dumps(object, false) + "\n");
    return 0;
  }
  render_human(object, {law, rulings, o.subject, o.lane, o.state, misses, graph});
  return 0;
}

}  // namespace jiv::backlog::decisions_cli
