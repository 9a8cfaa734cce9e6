/*
 * Turns a saved fold and a categorisation run into one enriched fold, or into a single refusal
 * line. The function score carries the call: it reads the fold, loads the facets of the sampled
 * rows, holds the run against those facets, reads the graph, and writes categories, populations,
 * suggestions and, given a prior, a scorecard into the same fold document. That order matters,
 * since suggestions and scorecard read the categories block stored before them. Lookups in the
 * documents go through member_or_null and as_count, so a member that is absent or of the wrong
 * shape reads as no value instead of throwing. run_categories_to turns the outcome into output and
 * an exit code.
 */
#include "intel/categories/categories.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <utility>

#include "base/json_text/equal.h"
#include "base/text/text.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "intel/insights/insights.h"
#include "os/safe_read/safe_read.h"

namespace jiv::intel_insights {
namespace {

namespace fs = std::filesystem;

// A count as the fold writes one: an integer from 0 to 2^64-1.
std::optional<std::uint64_t> as_count(const Json& v) {
  // Unsigned goes first because is_number_integer is true for unsigned values too, and a value
  // above 2^63-1 would turn negative when read as int64.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Floats end up here even when they are whole: 4.0 is no count, and neither is -1 or "4".
  return std::nullopt;
}

// Gives a reference, either into obj or to one shared null, so calls can be nested without a check
// at each level. The reference holds only while obj lives and its member list is not changed.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A share in tenths of a percent, halves away from zero.
Json share_pct(std::uint64_t n, std::uint64_t d) {
  // An empty population gives 0.0; the division below would give NaN or infinity, which JSON
  // cannot hold.
  if (d == 0) return 0.0;
  // Rounds in tenths and then scales back: 1 of 16 is 62.5 tenths, rounded to 63, so 6.3. The
  // result stays a double, so a full share prints as 100.0.
  return std::round(static_cast<double>(n) * 1000.0 / static_cast<double>(d)) / 10.0;
}

// A session id names its facet file only when it is one plain file-name
// component: the id comes from a file handed in, and must not reach outside
// the facets directory.
bool plain_component(const std::string& id) {
  // The absolute path case is covered by the slash test: joining a directory with an absolute path
  // would drop the directory. A NUL is refused because the system would end the file name there.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// Sums over the rows that the names find. A name without a row drops out of every figure, and a
// name listed twice counts twice.
Json metrics_of(const std::vector<std::string>& names, std::uint64_t denominator,
                const std::map<std::string, FoldRow>& rows, const std::map<std::string, bool>& merged,
                const std::map<std::string, Facet>& facets) {
  std::vector<const FoldRow*> found;
  for (const auto& name : names)
    if (auto it = rows.find(name); it != rows.end()) found.push_back(&it->second);
  std::uint64_t tool_use = 0, commits = 0, tool_errors = 0, interruptions = 0, with_pr = 0, merged_prs = 0,
                breaches = 0, output = 0;
  std::vector<std::uint64_t> tool_uses, durations;
  // Starts false for no rows, so that an empty group reports null tokens and not a sum of 0.
  bool every_tokens = !found.empty();
  std::map<std::string, std::uint64_t> friction;
  for (const FoldRow* r : found) {
    tool_use += r->tool_use;
    tool_uses.push_back(r->tool_use);
    commits += r->commits;
    // A negative duration counts as 0 and still takes part in the median; a row without a duration
    // is left out of it.
    if (r->duration_s) durations.push_back(*r->duration_s < 0 ? 0 : static_cast<std::uint64_t>(*r->duration_s));
    if (r->tokens)
      output += r->tokens->output;
    else
      every_tokens = false;
    if (r->tool_errors)
      for (const auto& [cls, n] : *r->tool_errors) tool_errors += n;
    interruptions += r->interruptions;
    if (r->pr_number) ++with_pr;
    // Counted per session, not per node: two sessions on one merged node add two. With an
    // unreadable graph the map is empty and the count stays 0.
    if (r->node)
      if (auto m = merged.find(*r->node); m != merged.end() && m->second) ++merged_prs;
    for (const RelayIn& relay : r->relay)
      if (!relay.within_contract) ++breaches;
    if (auto f = facets.find(r->session); f != facets.end()) ++friction[f->second.friction];
  }
  // Writes a missing value as null, so that the median of nothing is not mistaken for 0.
  const auto opt = [](std::optional<std::uint64_t> v) { return v ? Json(*v) : Json(); };
  Json friction_json = Json::object();
  for (const auto& [word, n] : friction) friction_json[word] = n;
  Json m = Json::object();
  m["sessions"] = static_cast<std::uint64_t>(found.size());
  // The share uses the rows found, not the names listed, so it can differ from a share taken over
  // the list length.
  m["share_pct"] = share_pct(found.size(), denominator);
  m["tool_use"] = Json{{"total", tool_use}, {"median", opt(median_of(tool_uses))}};
  m["commits"] = commits;
  m["duration_s"] = Json{{"median", opt(median_of(durations))}};
  // One row without tokens makes the whole sum null, because a partial sum would look like the
  // full one.
  m["tokens"] = Json{{"output", every_tokens ? Json(output) : Json()}};
  m["tool_errors"] = tool_errors;
  m["interruptions"] = interruptions;
  m["prs"] = Json{{"with_pr", with_pr}, {"merged", merged_prs}};
  m["relay_breaches"] = breaches;
  m["friction"] = std::move(friction_json);
  return m;
}

// Reads the count back from a built item, so the sort in category_metrics uses the figure that is
// printed.
std::uint64_t sessions_of(const Json& item) {
  return as_count(member_or_null(member_or_null(item, "metrics"), "sessions")).value_or(0);
}

std::string name_of(const Json& item) {
  const Json& n = member_or_null(item, "name");
  return n.is_string() ? n.get<std::string>() : std::string();
}

// The refusals of one call: each one line on standard error, exit 2.
struct Refusal {
  // Holds the text without its line end; run_categories_to adds that when printing.
  std::string line;
};

// Checks the encoding before any parsing, so a file with broken UTF-8 is refused as unreadable and
// not as invalid JSON. The error is the bare reason; score puts the option and the path in front.
Result<std::string, std::string> read_text(const std::string& path) {
  auto text = safe_read::read_regular(path, safe_read::kStoreDocCap);
  if (!text) return Err(text.error().reason);
  if (!text::valid_utf8(*text)) return Err(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::string run_problem(const std::string& run, const std::string& problem) {
  return "jiv-agents intel: --categories " + run + ": " + problem;
}

// The node facts the suggestions and the merged counts need, or why the graph
// could not be read.
struct GraphFacts {
  // Holds only nodes whose status is a string. A node without one is missing here, and
  // build_suggestion then reports it as not in the graph.
  std::map<std::string, std::string> status;
  // Has an entry for every row with a usable id, false unless the merge status is exactly
  // "merged".
  std::map<std::string, bool> merged;
  // When set, both maps are empty. The text is shown to the reader in place of a node state and as
  // merge_state.
  std::optional<std::string> unavailable;
};

// A graph that cannot be read is not an error of the call: the reason is handed on in the facts,
// and scoring continues without node checks.
GraphFacts read_graph(const fs::path& graph) {
  GraphFacts facts;
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "status", "merge_status"};
  // Sessions and suggestions may name nodes that have been archived since, so those rows are asked
  // for as well.
  q.include_archived = true;
  auto rows = graph_store::read_rows_where(graph, q);
  if (!rows) {
    facts.unavailable = "unavailable: " + rows.error().message();
    return facts;
  }
  for (const Json& row : *rows) {
    const Json& id = member_or_null(row, "id");
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
    const std::string& key = id.get_ref<const std::string&>();
    const Json& merge = member_or_null(row, "merge_status");
    facts.merged[key] = merge.is_string() && merge.get_ref<const std::string&>() == "merged";
    if (const Json& s = member_or_null(row, "status"); s.is_string()) facts.status[key] = s.get<std::string>();
  }
  return facts;
}

// The run agrees with the facets: every judged session placed exactly once,
// subcategories inside their parent.
Result<void, std::string> check_placement(const Run& run, const std::map<std::string, Facet>& judged) {
  // Spans all categories, so the failing emplace below catches both a session in two categories
  // and one listed twice in the same category.
  std::map<std::string, std::string> category_of;
  std::set<std::string> placed;
  for (const RunCategory& c : run.categories) {
    for (const std::string& id : c.sessions) {
      if (!judged.count(id)) return Err("session " + id + " has no current facet");
      if (!category_of.emplace(id, c.name).second) return Err("session " + id + " is in two categories");
      placed.insert(id);
    }
    // The parent's own list is the only one that counts here: a subcategory may not bring in a
    // session that sits in another category.
    const std::set<std::string> parent(c.sessions.begin(), c.sessions.end());
    // Starts anew for each category. That is enough, since the parent test ties its sessions to
    // this category and no session has two.
    std::map<std::string, std::string> subcategory_of;
    for (const RunSubcategory& s : c.subcategories)
      for (const std::string& id : s.sessions) {
        if (!judged.count(id)) return Err("session " + id + " has no current facet");
        if (!parent.count(id))
          return Err("session " + id + " is in subcategory " + s.name + " but not in its parent " + c.name);
        if (!subcategory_of.emplace(id, s.name).second) return Err("session " + id + " is in two categories");
        placed.insert(id);
      }
  }
  // The opposite direction: the loops above prove that every placed session is judged, this one
  // that every judged session is placed.
  for (const auto& [id, facet] : judged)
    if (!placed.count(id)) return Err("session " + id + " is judged but in no category");
  return {};
}

// Checks one suggestion and builds its output; the first problem ends it. The fold must already
// hold the new categories block, because friction and unjudged metrics are resolved from it. n
// counts from 1 and serves only the message.
Result<Json, std::string> build_suggestion(const SuggestionIn& s, std::size_t n, const Facets& facets,
                                           const GraphFacts& graph, const Json& fold) {
  const std::string label = "suggestion " + std::to_string(n) + " (" + s.friction + ")";
  if (s.example_sessions.empty()) return Err(label + ": no example session named");
  for (const std::string& id : s.example_sessions) {
    auto f = facets.current.find(id);
    if (f == facets.current.end()) return Err(label + ": example session " + id + " is not judged");
    // An example has to show the very friction the suggestion is about, so being judged is not
    // enough.
    if (f->second.friction != s.friction)
      return Err(label + ": example session " + id + " is judged " + f->second.friction + ", not " + s.friction);
  }
  static const std::set<std::string> kinds = {"law", "hook", "config", "node"};
  if (!kinds.count(s.fix.kind)) return Err(label + ": fix kind " + s.fix.kind + " (known: law, hook, config, node)");
  std::string node_state;
  // Without a graph the node cannot be checked, so any name is accepted and the reason stands
  // where its state would be.
  if (graph.unavailable) {
    node_state = *graph.unavailable;
  } else {
    auto st = graph.status.find(s.node);
    if (st == graph.status.end())
      return Err(label + ": node " + s.node + " is not in the graph; file it (jiv backlog idea) or name an open node");
    if (st->second == "done" || st->second == "superseded")
      return Err(label + ": node " + s.node + " is " + st->second + ", not open; file or match an open node");
    node_state = st->second;
  }
  // The value of the metric now is stored as the baseline, which a later scorecard compares with
  // its own fold. An unknown friction word resolves to 0 and is no refusal.
  const auto baseline = resolve_metric(s.metric, fold);
  if (!baseline)
    return Err(label + ": metric " + s.metric +
               " does not resolve (known: friction:<word>, tool_errors, interruptions, unanswered, undelivered, "
               "unjudged)");
  Json events = Json::object();
  const Json& fold_events = member_or_null(fold, "events");
  for (const std::string& name : s.events) {
    // A zero count is accepted; only an absent event or a value that is no count refuses the
    // suggestion.
    const auto count = as_count(member_or_null(fold_events, name.c_str()));
    if (!count) return Err(label + ": event " + name + " is not in the fold's events block");
    events[name] = *count;
  }
  const Json& scope = member_or_null(fold, "events_scope");
  Json out = Json::object();
  out["friction"] = s.friction;
  out["cause"] = s.cause;
  out["example_sessions"] = s.example_sessions;
  out["evidence"] = s.evidence;
  out["events"] = std::move(events);
  out["events_scope"] = scope.is_string() ? scope : Json("machine-global");
  out["fix"] = Json{{"kind", s.fix.kind}, {"target", s.fix.target}, {"text", s.fix.text}};
  out["node"] = s.node;
  out["node_state"] = node_state;
  out["metric"] = s.metric;
  out["baseline"] = *baseline;
  return out;
}

// The whole call; a refusal is its one line.
Result<Json, Refusal> score(const std::string& run_path, const std::string& fold_path, const fs::path& facets_dir,
                            const std::optional<std::string>& prior_path, const fs::path& graph_path) {
  // Refusals come in a fixed order: fold, run, placement, suggestions, prior. Only the first
  // problem is reported.
  const std::string fold_at = "jiv-agents intel: --fold " + fold_path;
  auto fold_text = read_text(fold_path);
  if (!fold_text) return Err(Refusal{fold_at + ": unreadable: " + fold_text.error()});
  std::string parse_error;
  auto parsed = json_text::parse(*fold_text, &parse_error);
  if (!parsed) return Err(Refusal{fold_at + ": invalid JSON: " + parse_error});
  Json fold = std::move(*parsed);
  if (!member_or_null(fold, "sample").is_object()) return Err(Refusal{fold_at + " was folded without --sample"});
  // A reference into the fold, for use only before the first store_member: adding a member can
  // move the others and leave it dangling.
  const Json& sessions = member_or_null(fold, "sessions");
  if (!sessions.is_array()) return Err(Refusal{fold_at + ": no sessions array"});

  // Elements that read_fold_row cannot read, and rows outside the sample, are skipped without a
  // word. They count neither as unjudged nor in the denominator.
  std::vector<FoldRow> sampled;
  for (const Json& element : sessions)
    if (auto row = read_fold_row(element); row && row->sampled) sampled.push_back(std::move(*row));
  const Facets facets = load_facets(sampled, facets_dir);

  auto run_text = read_text(run_path);
  if (!run_text) return Err(Refusal{run_problem(run_path, "unreadable: " + run_text.error())});
  auto run = read_run(*run_text);
  if (!run) return Err(Refusal{run_problem(run_path, "invalid JSON: " + run.error())});
  if (run->schema != 1) return Err(Refusal{run_problem(run_path, "unsupported schema " + std::to_string(run->schema))});
  if (auto placed = check_placement(*run, facets.current); !placed)
    return Err(Refusal{run_problem(run_path, placed.error())});

  const GraphFacts graph = read_graph(graph_path);
  // One row per session, the last one winning when an id repeats. Its size is therefore the number
  // of distinct sampled sessions: four rows with one repeated id give a denominator of 3.
  std::map<std::string, FoldRow> rows;
  for (const FoldRow& r : sampled) rows.insert_or_assign(r.session, r);

  Json categories = Json::object();
  categories["question_key"] = run->question_key;
  categories["judged"] = static_cast<std::uint64_t>(facets.current.size());
  categories["unjudged"] = facets.unjudged;
  categories["items"] = category_metrics(run->categories, rows, graph.merged, facets.current, rows.size());
  // Tells the reader that the merged counts of 0 come from an unread graph, not from a lack of
  // merged work.
  if (graph.unavailable) categories["merge_state"] = *graph.unavailable;
  // Must come before the suggestions are built, since resolve_metric looks for this block in the
  // fold.
  store_member(fold, "categories", std::move(categories));
  // A copy, so that the other population figures survive; anything but an object is replaced by a
  // new one.
  Json populations = member_or_null(fold, "populations");
  if (!populations.is_object()) populations = Json::object();
  store_member(populations, "judged", static_cast<std::uint64_t>(facets.current.size()));
  store_member(fold, "populations", std::move(populations));

  Json suggestions = Json::array();
  for (std::size_t i = 0; i < run->suggestions.size(); ++i) {
    auto built = build_suggestion(run->suggestions[i], i + 1, facets, graph, fold);
    if (!built) return Err(Refusal{run_problem(run_path, built.error())});
    suggestions.push_back(std::move(*built));
  }
  store_member(fold, "suggestions", std::move(suggestions));

  // The prior is read last, so its problems show only once the fold and the run have passed, and
  // they still refuse the whole call.
  if (prior_path) {
    const std::string prior_at = "jiv-agents intel: --score-prior " + *prior_path;
    auto prior_text = read_text(*prior_path);
    if (!prior_text) return Err(Refusal{prior_at + ": unreadable: " + prior_text.error()});
    auto prior = json_text::parse(*prior_text, &parse_error);
    if (!prior) return Err(Refusal{prior_at + ": invalid JSON: " + parse_error});
    Json verdicts = scorecard(*prior, fold);
    store_member(fold, "scorecard", Json{{"prior", *prior_path}, {"verdicts", std::move(verdicts)}});
  }
  // The last member moves into the place of the session rows: the scorecard when a prior was
  // given, otherwise the suggestions, provided the saved fold did not hold them already.
  remove_member(fold, "sessions");
  return fold;
}

}  // namespace

Facets load_facets(const std::vector<FoldRow>& rows, const fs::path& dir) {
  Facets out;
  std::vector<std::string> failed;
  std::map<std::string, std::string> reason;
  for (const FoldRow& row : rows) {
    std::string why;
    if (!plain_component(row.session)) {
      why = "missing";
    } else if (auto text = safe_read::read_regular(dir / (row.session + ".json"), safe_read::kConfigCap); !text) {
      why = "missing";
    } else if (auto facet = read_facet(*text); !facet) {
      why = "invalid: " + facet.error();
    } else if (facet->key.mtime != row.mtime || facet->key.size != row.size) {
      why = "stale key";
    } else {
      out.current.insert_or_assign(row.session, std::move(*facet));
      continue;
    }
    // Only the first failure of an id gets in, which fixes both its reason and its place in the
    // order.
    if (reason.emplace(row.session, why).second) failed.push_back(row.session);
  }
  // Decided after the loop, because a later row of the same session may have brought a current
  // facet.
  for (const std::string& id : failed)
    if (!out.current.count(id)) out.unjudged.push_back(Json{{"session", id}, {"reason", reason[id]}});
  return out;
}

Json category_metrics(const std::vector<RunCategory>& categories, const std::map<std::string, FoldRow>& rows,
                      const std::map<std::string, bool>& merged, const std::map<std::string, Facet>& facets,
                      std::uint64_t denominator) {
  std::vector<Json> items;
  for (const RunCategory& c : categories) {
    Json subs = Json::array();
    for (const RunSubcategory& s : c.subcategories) {
      Json sub = Json::object();
      sub["name"] = s.name;
      sub["description"] = s.description;
      sub["sessions"] = static_cast<std::uint64_t>(s.sessions.size());
      // The name counts of both lists are used here, while the metrics below count the rows found.
      sub["share_pct"] = share_pct(s.sessions.size(), c.sessions.size());
      sub["metrics"] = metrics_of(s.sessions, c.sessions.size(), rows, merged, facets);
      subs.push_back(std::move(sub));
    }
    Json item = Json::object();
    item["name"] = c.name;
    item["description"] = c.description;
    item["metrics"] = metrics_of(c.sessions, denominator, rows, merged, facets);
    item["subcategories"] = std::move(subs);
    items.push_back(std::move(item));
  }
  // Stable, so that entries equal in both count and name keep the order of the run. Names compare
  // by byte, which puts "Alpha" before "beta" and "B" before "a".
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    const auto sa = sessions_of(a), sb = sessions_of(b);
    if (sa != sb) return sa > sb;
    return name_of(a) < name_of(b);
  });
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

std::optional<std::uint64_t> resolve_metric(const std::string& name, const Json& fold) {
  const Json& categories = member_or_null(fold, "categories");
  static const std::string kFriction = "friction:";
  // "friction:" alone is accepted and asks for the empty word; "friction" without the colon falls
  // through and does not resolve.
  if (name.size() >= kFriction.size() && name.compare(0, kFriction.size(), kFriction) == 0) {
    const std::string word = name.substr(kFriction.size());
    const Json& items = member_or_null(categories, "items");
    if (!items.is_array()) return std::nullopt;
    std::uint64_t sum = 0;
    // Adds the categories only. Subcategory sessions are part of their parent's, so adding them
    // would count them twice. A word that no item has gives 0, not nothing.
    for (const Json& item : items)
      sum += as_count(member_or_null(member_or_null(member_or_null(item, "metrics"), "friction"), word.c_str()))
                 .value_or(0);
    return sum;
  }
  if (name == "unjudged") {
    const Json& unjudged = member_or_null(categories, "unjudged");
    if (!unjudged.is_array()) return std::nullopt;
    return static_cast<std::uint64_t>(unjudged.size());
  }
  if (name == "unanswered" || name == "undelivered")
    return as_count(member_or_null(member_or_null(fold, "totals"), name.c_str()));
  const Json& activity = member_or_null(fold, "activity");
  if (name == "tool_errors") {
    const Json& errors = member_or_null(activity, "tool_errors");
    if (!errors.is_object()) return std::nullopt;
    std::uint64_t sum = 0;
    // A class whose value is no count adds 0 and does not spoil the sum.
    for (const auto& [cls, n] : errors.items()) sum += as_count(n).value_or(0);
    return sum;
  }
  if (name == "interruptions") return as_count(member_or_null(activity, "interruptions"));
  return std::nullopt;
}

Json scorecard(const Json& prior, const Json& current) {
  Json verdicts = Json::array();
  const Json& suggestions = member_or_null(prior, "suggestions");
  if (!suggestions.is_array()) return verdicts;
  const auto requested = [](const Json& f) { return member_or_null(member_or_null(f, "sample"), "requested"); };
  const auto question = [](const Json& f) { return member_or_null(member_or_null(f, "categories"), "question_key"); };
  // The figures compare only when both folds cover the same days, scope, sample and question. Days
  // compare as optional counts, so two folds without a usable count are equal, while 7 and "7"
  // differ.
  const bool comparable = as_count(member_or_null(prior, "days")) == as_count(member_or_null(current, "days")) &&
                          json_text::json_equal(member_or_null(prior, "scope"), member_or_null(current, "scope")) &&
                          json_text::json_equal(requested(prior), requested(current)) &&
                          json_text::json_equal(question(prior), question(current));
  for (const Json& s : suggestions) {
    const Json& metric = member_or_null(s, "metric");
    std::optional<std::uint64_t> now;
    // A metric that is no string is looked up as the empty name, which does not resolve, so the
    // verdict stays unmeasured.
    if (comparable) now = resolve_metric(metric.is_string() ? metric.get<std::string>() : std::string(), current);
    const auto baseline = as_count(member_or_null(s, "baseline"));
    std::string verdict = "unmeasured";
    // Lower is better for these counts: from a baseline of 4, a 2 is moved, a 4 unchanged and a 6
    // worse.
    if (baseline && now) verdict = *now < *baseline ? "moved" : *now == *baseline ? "unchanged" : "worse";
    Json v = Json::object();
    v["friction"] = member_or_null(s, "friction");
    v["node"] = member_or_null(s, "node");
    v["metric"] = metric;
    v["prior"] = member_or_null(s, "baseline");
    v["current"] = now ? Json(*now) : Json();
    v["verdict"] = verdict;
    if (!comparable) v["reason"] = "prior report population differs (scope, period, sample, or question)";
    verdicts.push_back(std::move(v));
  }
  return verdicts;
}

// A null doc becomes an object and any other non-object makes the library throw, so score makes
// sure of an object before it calls.
void store_member(Json& doc, const std::string& key, Json value) { doc[key] = std::move(value); }

void remove_member(Json& doc, const std::string& key) {
  if (!doc.is_object()) return;
  auto& members = json_text::members(doc);
  auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (at == members.end()) return;
  // Keys are const in the member list, so the list is rebuilt with the last
  // member moved into the place of the one removed.
  Json::object_t::Container rebuilt;
  rebuilt.reserve(members.size() - 1);
  const auto removed = at - members.begin();
  const auto last = static_cast<std::ptrdiff_t>(members.size()) - 1;
  for (std::ptrdiff_t i = 0; i < last; ++i) {
    // Removing b from a, b, c, d takes d at index 1 and gives a, d, c. If the last member is the
    // one removed, the loop ends before it and nothing moves.
    auto& m = members[static_cast<std::size_t>(i == removed ? last : i)];
    rebuilt.emplace_back(m.first, std::move(m.second));
  }
  members.swap(rebuilt);
}

int run_categories_to(const std::string& run, const std::string& fold, const fs::path& facets_dir,
                      const std::optional<std::string>& score_prior, const fs::path& graph, std::ostream& out,
                      std::ostream& err) {
  auto scored = score(run, fold, facets_dir, score_prior, graph);
  if (!scored) {
    err << scored.error().line << "\n" << std::flush;
    return 2;
  }
  // The text is complete before anything is written, so an exception while dumping leaves no half
  // line; the output is then an empty object, still with exit code 0.
  std::string text;
  try {
    text = json_text::compact_dumps(*scored, false);
  } catch (const Json::exception&) {
    text = "{}";
  }
  out << text << "\n" << std::flush;
  return 0;
}

int run_categories(const std::string& run, const std::string& fold, const fs::path& facets_dir,
                   const std::optional<std::string>& score_prior) {
  return run_categories_to(run, fold, facets_dir, score_prior, graph_get::default_graph_path(), std::cout, std::cerr);
}

}  // namespace jiv::intel_insights
