/*
 * Chooses up to a given number of ready nodes that can run side by side and, with a claim, takes a
 * lane slot for each. run_lane_fill parses the words, forwards them unless the tracker backend is
 * the graph, and prints what select_lane_fill returns. The selection reads node claims, busy
 * domains and open work once, then picks at most one node per pass: it rereads the frontier, takes
 * the first candidate that fits, and adds it to the live picture that later passes are judged by.
 */
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/advance_fill/advance_fill.h"
#include "backlog/advance_fill/internal/context.h"
#include "backlog/advance_fill/internal/process_state.h"
#include "backlog/create/create_cli.h"
#include "backlog/forward/forward.h"
#include "backlog/ready/config_int.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/config_dirs.h"
#include "graph/model/settings.h"
#include "needs/held/held.h"

namespace jiv::backlog::advance_fill {

namespace fs = std::filesystem;

namespace internal {

// One hook for the whole process, empty until set. The fill calls it with the pass number, counted
// from 1, before that pass reads the frontier.
std::function<void(std::uint64_t)>& before_pass() {
  static std::function<void(std::uint64_t)> hook;
  return hook;
}

// The pointer reaches into row and is good only while the row is unchanged. Null covers a row that
// is no object, a missing key and a value that is not text.
const std::string* text_at(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A staleness_days that is missing or below 1 leaves the context's default in place.
PlanContext plan_context(const fs::path& working_root) {
  PlanContext c;
  c.now_ms = std::max<std::int64_t>(time_text::now_unix_ms(), 0);
  // The threshold is read from the Claude configuration, as the ready selection's own verbs read it.
  if (auto v = backlog_ready::backlog_config_int(claude_roster::config_dir(), "staleness_days"); v && *v >= 1)
    c.staleness_days = static_cast<std::uint64_t>(*v);
  const fs::path graph = settings::graph_path();
  // A graph path without a directory part has no parent to look in, so the working root stands in.
  c.held = needs::held_map(graph.has_parent_path() ? graph.parent_path() : working_root, working_root);
  return c;
}

fs::path verb_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  return fs::path(create_cli::repo_root(cwd));
}

// True means the words went to the Python side and the caller must not run the verb itself.
bool hand_over(const char* verb, const std::vector<std::string>& words) {
  if (settings::tracker_backend() == "graph") return false;
  forward::forward_to_python(verb, words);
  return true;
}

// The text is complete before anything is written, so a failed dump leaves no half document on
// stdout.
void print_json(const Json& value, const char* fallback) {
  std::string out;
  try {
    out = json_text::indented_dumps(value, 2, false);
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8 cannot be written as JSON.
    out = fallback;
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace internal

using internal::text_at;

namespace {

std::string domain_of(const Json& row) {
  const std::string* d = text_at(row, "domain");
  return d ? *d : std::string();
}

std::optional<std::uint64_t> parse_max(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned overflow wraps silently. For
    // 18446744073709551615 the last digit is 5 and the bound (max - 5) / 10 equals v, so it
    // passes; a last digit of 6 lowers the bound by one and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A release that fails is ignored so that the remaining slots are still given back.
void release_all(const std::vector<Json>& chosen, const Root& root) {
  for (const auto& row : chosen)
    if (const std::string* id = text_at(row, "id")) (void)claims::lanes::release_lane_slot(*id, root);
}

}  // namespace

// A repeated option keeps its last value. The word after a value option is taken as it stands, so
// "-p --claim" names a project "--claim" and claims nothing.
std::optional<FillArgs> parse_fill_args(const std::vector<std::string>& words) {
  FillArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--claim") {
      a.claim = true;
    } else if (w == "--json" || w == "-J") {
      a.json = true;
    } else if (w == "--max" || w == "-p" || w == "--project" || w == "--mission") {
      if (i + 1 >= words.size()) return std::nullopt;
      const std::string& v = words[++i];
      if (w == "--max") {
        auto n = parse_max(v);
        if (!n) return std::nullopt;
        a.max = *n;
      } else if (w == "--mission") {
        a.mission = v;
      } else {
        a.project = v;
      }
    } else {
      return std::nullopt;
    }
  }
  return a;
}

Json fill_report(std::uint64_t requested) {
  return Json{{"requested", requested}, {"filled", 0}, {"stop", "no-candidate"}, {"excluded", Json::array()}};
}

void push_excluded(Json& report, const std::vector<Json>& records) {
  if (records.empty() || !report.is_object()) return;
  auto it = report.find("excluded");
  if (it == report.end() || !it->is_array()) return;
  for (const auto& r : records) it->push_back(r);
}

Result<std::pair<std::vector<Json>, Json>, std::string> select_lane_fill(std::uint64_t max,
                                                                        const std::optional<std::string>& project,
                                                                        const std::optional<std::string>& mission,
                                                                        bool claim, const Root& claims_root,
                                                                        const fs::path& working_root) {
  Json report = fill_report(max);
  std::vector<Json> selection;
  if (max == 0) return std::make_pair(std::move(selection), std::move(report));
  const internal::PlanContext ctx = internal::plan_context(working_root);
  auto claimed = claimed_node_ids();
  if (!claimed) return tl::unexpected(claimed.error());
  // Unlike the claimed ids above, a failure to read either of these counts as nothing live, and
  // the fill goes on.
  IdSet domains = live_lane_domains(claims_root).value_or(IdSet{});
  std::vector<Json> open = live_worked_entries(claims_root, settings::graph_path()).value_or(std::vector<Json>{});
  // The claimed ids are not read again, so the frontier may keep listing nodes already chosen or
  // lost to a peer; these two sets keep them from being tried twice.
  IdSet picked, skipped;
  bool cap_full = false;

  // A round adds a node to picked or skipped, or leaves the loop, so no node can hold it up for
  // ever.
  for (std::uint64_t pass = 1; selection.size() < max; ++pass) {
    if (auto& hook = internal::before_pass()) hook(pass);
    auto frontier = ready_frontier(project, mission, working_root, *claimed, ctx.held, ctx.now_ms, ctx.staleness_days);
    if (!frontier) {
      // The error carries no selection, so without this the caller could not know which slots to
      // give back.
      if (claim) release_all(selection, claims_root);
      return tl::unexpected(frontier.error());
    }
    std::vector<Json> records;
    // Points into this pass's frontier, so whatever outlives the pass has to be copied.
    const Json* chosen = nullptr;
    for (const auto& entry : *frontier) {
      const std::string* id = text_at(entry, "id");
      if (!id || picked.count(*id) || skipped.count(*id)) continue;
      auto verdict = classify_lane_candidate(entry, domains, open, working_root, kThresholds, claims_root);
      if (!verdict) {
        chosen = &entry;
        break;
      }
      Json record{{"id", *id}, {"reason", *verdict}};
      if (verdict->rfind("unevaluated:", 0) == 0) {
        // Unjudged surfaces may run only alone: as the first pick with nothing live or in its domain.
        if (open.empty() && selection.empty() && verdict->find("+same-domain:") == std::string::npos) {
          chosen = &entry;
          break;
        }
        // Unjudged nodes are recorded without limit; other exclusions are added only while the
        // pass has fewer than five records of either sort.
        records.push_back(std::move(record));
      } else if (records.size() < 5) {
        records.push_back(std::move(record));
      }
    }
    if (!chosen) {
      push_excluded(report, records);
      break;
    }
    // Not null here, since entries without a text id were passed over above.
    const std::string id = *text_at(*chosen, "id");
    if (claim) {
      // A slot is held in the lane's name, so taking it would hand back a slot another
      // fill took for this node meanwhile: a lane that holds one is a peer's.
      if (auto held = claims::lanes::find_lane_slot(id, claims_root); held && *held) {
        if (records.size() < 5) records.push_back(Json{{"id", id}, {"reason", "peer-lane"}});
        push_excluded(report, records);
        skipped.insert(id);
        continue;
      }
      // The requested max is also the cap on slots, so lanes held by others count against it: with
      // a max of 1 and one lane held elsewhere, nothing is granted.
      auto slot = claims::lanes::acquire_lane_slot(max, id, std::nullopt, std::nullopt, Json{{"domain", domain_of(*chosen)}},
                                                   claims_root);
      // An error costs only this node, and the next pass tries another. An empty slot below means
      // the cap is used up, which no other node would change, so the fill stops there.
      if (!slot) {
        push_excluded(report, records);
        skipped.insert(id);
        continue;
      }
      if (!*slot) {
        push_excluded(report, records);
        cap_full = true;
        break;
      }
    }
    selection.push_back(*chosen);
    report["filled"] = selection.size();
    push_excluded(report, records);
    domains.insert(domain_of(*chosen));
    picked.insert(id);
    // A node without a plan has no files to compare, so only its domain is remembered.
    if (const std::string* plan = text_at(*chosen, "plan_path"); plan && !plan->empty()) {
      // Later candidates are judged against the chosen node's plan too.
      auto title = chosen->find("title");
      Json plan_entry{{"id", id},
                      {"title", title != chosen->end() ? *title : Json("")},
                      {"plan_path", *plan},
                      {"created_at", ""},
                      {"status", "ready"}};
      open.push_back(std::move(plan_entry));
    }
  }
  if (selection.size() >= max)
    report["stop"] = "filled";
  else if (cap_full)
    report["stop"] = "cap-full";
  else
    report["stop"] = "no-candidate";
  return std::make_pair(std::move(selection), std::move(report));
}

int run_lane_fill(const std::vector<std::string>& words) {
  auto args = parse_fill_args(words);
  if (!args) {
    std::fputs("usage: jiv-agents backlog lane-fill [--max N] [-p P] [--mission M] [--claim] [--json]\n", stderr);
    return 2;
  }
  // Comes after parsing, so malformed words get the usage text under any backend.
  if (internal::hand_over("lane-fill", words)) return 2;
  auto filled = select_lane_fill(args->max, args->project, args->mission, args->claim, std::nullopt,
                                 internal::verb_root());
  if (!filled) {
    std::fprintf(stderr, "Error: %s\n", filled.error().c_str());
    return 1;
  }
  Json lanes = Json::array();
  for (auto& row : filled->first) lanes.push_back(std::move(row));
  // Without --json only the array of chosen rows is printed and the report is dropped. Each
  // fallback matches the outer type of its document.
  if (args->json)
    internal::print_json(Json{{"lanes", std::move(lanes)}, {"fill", std::move(filled->second)}}, "{}");
  else
    internal::print_json(lanes, "[]");
  return 0;
}

}  // namespace jiv::backlog::advance_fill
