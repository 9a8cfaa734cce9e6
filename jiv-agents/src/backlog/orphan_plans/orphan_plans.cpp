/*
 * Finds plan files whose front matter claims a graph node that has no plan yet, and can bind them
 * to it. run_orphan_plans turns arguments into a Config; run then reads the rows, scans the plans
 * directory, and has classify_claims give a verdict to each claiming file it reports. Without
 * --apply the result is just a report. With it, the adoptable plans go to run_adopt, and the rows
 * are read a second time so that the printed verdicts reflect what the store holds afterwards.
 */
#include "backlog/orphan_plans/orphan_plans.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/plan_rung.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/writes/maintenance_writes.h"
#include "os/env/env.h"

namespace jiv::backlog::orphan_plans {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kVerb = "jiv-agents backlog-orphan-plans";
// A plan written this recently may still be in the hands of its author.
constexpr std::chrono::seconds kSettle{600};

// Null stands for a row that is no object, a missing key or a value that isn't text. Otherwise the
// pointer reaches into the row itself, so it lasts only as long as the row stays in place.
const std::string* text_at(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const std::string* nonempty_text_at(const Json& row, const char* key) {
  const std::string* s = text_at(row, key);
  return s && !s->empty() ? s : nullptr;
}

// Surrounding white space, then every leading and trailing quotation mark.
std::string unquote(std::string_view s) {
  // Trimming happens once, before the quotes go, so blanks inside the quotes stay part of the
  // text.
  s = text::trim(s, text::Blanks::Unicode);
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return std::string(s);
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

// The path's components as a path compares them: repeated separators, a
// trailing separator and "." past the first component make no difference.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    // Path iteration yields an empty last part for a trailing separator. So `a/./b/` gives a, b,
    // while `./a` keeps its leading dot and differs from `a`.
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Resolving needs the file to exist; a path that can't be resolved comes back as written. Lookups
// in PathOwners match only because both the keys and the searched path pass through here.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::absolute(p, ec), ec);
  return ec ? p : c;
}

// When an id occurs twice the earlier row wins. The pointer refers into the given vector, which
// must outlive it.
const Json* first_row(const std::vector<Json>& rows, const std::string& id) {
  for (const auto& row : rows)
    if (const std::string* rid = text_at(row, "id"); rid && *rid == id) return &row;
  return nullptr;
}

bool terminal(const Json& row) {
  if (const std::string* status = text_at(row, "status"); status && (*status == "superseded" || *status == "deferred" || *status == "done"))
    return true;
  // A deferral time alone closes the node, whatever its status says; a JSON null counts as not
  // deferred.
  auto deferred = row.find("deferred_at");
  return deferred != row.end() && !deferred->is_null();
}

// Front matter without a status counts as ready. A status that isn't text is passed on as an empty
// string, and quotes around the word are dropped before it is mapped to a rung.
std::string plan_rung_of(const Json& front) {
  auto status = front.is_object() ? front.find("status") : front.end();
  if (!front.is_object() || status == front.end()) return "ready";
  const std::string text = status->is_string() ? status->get<std::string>() : std::string();
  return std::string(graph_store::plan_rung_from_status(unquote(text)));
}

// A Suspect claim still counts as held, so a planner that may be alive keeps its node. Holders
// without the blueprint-session prefix don't block adoption.
bool planner_holds(const std::string& id, const std::optional<fs::path>& claims_root) {
  auto [state, record] = claims::status("node:" + id, claims_root);
  if (state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) return false;
  return record && record->holder.rfind("blueprint-session:", 0) == 0;
}

// Doubt counts as settling: an unreadable write time or one later than the start holds the plan
// back. A file written 599 seconds before the start is still settling, one written 600 seconds
// before is not.
bool settling(const fs::path& plan, std::chrono::system_clock::time_point started) {
  std::error_code ec;
  const auto written = fs::last_write_time(plan, ec);
  if (ec) return true;
  const auto at = std::chrono::file_clock::to_sys(written);
  return at > started || started - at < kSettle;
}

// The first check that matches decides, so a finished plan is history even if another node owns
// its file. The rung is always filled in, since the caller needs it for an adoption; owner is set
// only for owned_by.
Verdict single_plan(const std::string& id, const Json& row, const Plan& plan, const PathOwners& owners,
                    std::chrono::system_clock::time_point started, const std::optional<fs::path>& claims_root,
                    std::string& owner, std::string& rung) {
  const auto& [path, front] = plan;
  rung = plan_rung_of(front);
  if (rung == "done" || rung == "superseded") return Verdict::history;
  if (rung != "ready" && rung != "in_review" && rung != "in_progress") return Verdict::unfinalized;
  if (auto it = owners.find(canonical_or_same(path)); it != owners.end() && it->second != id) {
    owner = it->second;
    return Verdict::owned_by;
  }
  if (planner_holds(id, claims_root)) return Verdict::planning;
  if (settling(path, started)) return Verdict::settling;
  const std::string* created_text = front.is_object() ? text_at(front, "created") : nullptr;
  const std::string created = created_text ? unquote(*created_text) : std::string();
  const std::string* created_at = text_at(row, "created_at");
  // Both dates are compared as text, which orders them rightly when they are written year first. A
  // created value on the same day with a time after it is longer than the day, so it doesn't sort
  // before it. If either is missing or shorter than ten characters, the check is skipped.
  const std::string day = created_at ? created_at->substr(0, 10) : std::string();
  // A plan dated before its node was born was written for an earlier node under a reused id.
  if (created.size() >= 10 && day.size() >= 10 && created < day) return Verdict::id_reuse;
  return Verdict::adoptable;
}

backlog::RowQuery row_query() {
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "plan_path", "cwd", "status", "created_at", "deferred_at"};
  q.with_blockers = true;
  return q;
}

// Opens its own connection on each call, which lets run use it again to check the store after the
// adoption.
Result<std::vector<Json>, graph_store::StoreError> read_rows(const fs::path& graph) {
  auto conn = backlog::read_connection(graph);
  if (!conn) return tl::unexpected(graph_store::StoreError::sqlite(conn.error()));
  auto rows = backlog::query_rows(*conn, row_query(), backlog::RowReadMode::Normal);
  if (!rows) return tl::unexpected(graph_store::StoreError::sqlite(rows.error()));
  return std::move(*rows);
}

// The plans of the directory (not recursive) with a string claim, by claimed id.
Result<ClaimGroups, std::string> scan(const std::string& plans_dir) {
  std::error_code ec;
  fs::directory_iterator it(plans_dir, ec);
  // Failing to open the directory is an error, whereas a failure while stepping through it ends
  // the walk with the plans found so far.
  if (ec) return tl::unexpected(fmt::format("cannot read {}: {}", plans_dir, ec.message()));
  ClaimGroups groups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (name.extension() != ".md") continue;
    const fs::path plan = fs::path(plans_dir) / name;
    auto front = backlog_ready::read_frontmatter(plan.string());
    if (!front || !front->is_object()) continue;
    const std::string* claims = text_at(*front, "claims");
    if (!claims) continue;
    // The id is copied out here because claims points into front, which is moved into the group
    // below.
    std::string id = unquote(*claims);
    if (id.empty()) continue;
    // Files claiming the same id gather under one key; that is how classify_claims later notices
    // an ambiguous claim.
    groups[id].emplace_back(plan, std::move(*front));
  }
  return groups;
}

PathOwners path_owners(const std::vector<Json>& rows) {
  std::optional<std::string> home = env::var("HOME");
  // An unusable HOME is treated as unset, and a plan path starting with `~/` then stays as
  // written. With HOME `/home/u`, `~/plans/a.md` becomes `/home/u/plans/a.md`.
  if (home && (home->empty() || !text::valid_utf8(*home))) home.reset();
  PathOwners owners;
  for (const auto& row : rows) {
    const std::string* id = text_at(row, "id");
    const std::string* plan = nonempty_text_at(row, "plan_path");
    if (!id || !plan) continue;
    fs::path path = plan->size() >= 2 && plan->rfind("~/", 0) == 0 && home ? fs::path(*home) / plan->substr(2)
                                                                             : fs::path(*plan);
    // If several rows name the same file, the last one read is recorded as its owner.
    owners.insert_or_assign(canonical_or_same(path), *id);
  }
  return owners;
}

void print_report(const Config& config, const std::vector<VerdictEntry>& verdicts, std::ostream& out) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& v : verdicts) ++counts[verdict_word(v.verdict)];
  if (!config.json) {
    for (const auto& v : verdicts) {
      // The text report passes over nodes that turned out to have another plan; the JSON report
      // lists them and counts them too.
      if (v.verdict == Verdict::bound) continue;
      const std::string detail = v.detail();
      out << fmt::format("{} {} {}", verdict_word(v.verdict), v.node_id, path_text(v.plan_path));
      if (!detail.empty()) out << fmt::format(" ({})", detail);
      out << "\n";
    }
    return;
  }
  Json report = Json::object();
  report["read_at"] = time_text::isoformat(time_text::Clock::now());
  report["plans_dir"] = text::utf8_lossy(config.plans_dir);
  report["rows"] = Json::array();
  for (const auto& v : verdicts)
    report["rows"].push_back(Json{{"node_id", v.node_id},
                                  {"plan_path", path_text(v.plan_path)},
                                  {"verdict", verdict_word(v.verdict)},
                                  {"detail", v.detail()}});
  report["counts"] = Json::object();
  for (const auto& [word, n] : counts) report["counts"][word] = n;
  out << json_text::compact_dumps(report, false) << "\n";
}

}  // namespace

// These words appear in both reports and serve as the keys of the JSON counts, so changing one
// changes the output for whoever parses it. The switch has no default, which lets a compiler warn
// about an unhandled verdict.
const char* verdict_word(Verdict v) {
  switch (v) {
    case Verdict::bound: return "bound";
    case Verdict::missing: return "missing";
    case Verdict::terminal: return "terminal";
    case Verdict::ambiguous: return "ambiguous";
    case Verdict::unfinalized: return "unfinalized";
    case Verdict::history: return "history";
    case Verdict::owned_by: return "owned_by";
    case Verdict::planning: return "planning";
    case Verdict::settling: return "settling";
    case Verdict::id_reuse: return "id_reuse";
    case Verdict::adoptable: return "adoptable";
    case Verdict::bound_now: return "bound_now";
    case Verdict::bind_failed: return "bind_failed";
  }
  return "";
}

std::string VerdictEntry::detail() const {
  if (verdict == Verdict::ambiguous) return "two or more files claim this node";
  if (verdict == Verdict::owned_by) return owner;
  return "";
}

// Appends to both output lists. Node-level checks come first and give all claiming files the same
// verdict; only a sole claimant of an open node without a plan reaches single_plan.
void classify_claims(const ClaimGroups& groups, const std::vector<Json>& rows, const PathOwners& owners,
                     std::chrono::system_clock::time_point started, const std::optional<fs::path>& claims_root,
                     std::vector<VerdictEntry>& verdicts, std::vector<AdoptionEntry>& adoptions) {
  for (const auto& [id, listed] : groups) {
    std::vector<Plan> plans = listed;
    // Directory order is unspecified, so the files are sorted to keep the report steady from run
    // to run.
    std::stable_sort(plans.begin(), plans.end(),
                     [](const Plan& a, const Plan& b) { return components(a.first) < components(b.first); });
    auto every = [&](Verdict v) {
      for (const auto& p : plans) verdicts.push_back({id, p.first, v, {}});
    };
    const Json* row = first_row(rows, id);
    if (!row) {
      every(Verdict::missing);
      continue;
    }
    // A node with a plan keeps it; whoever else claims it is not reported.
    if (nonempty_text_at(*row, "plan_path")) continue;
    if (terminal(*row)) {
      every(Verdict::terminal);
      continue;
    }
    // Two claimants are both reported and neither is adopted, even if one of them is marked done,
    // because this comes before any look at their rungs.
    if (plans.size() >= 2) {
      every(Verdict::ambiguous);
      continue;
    }
    std::string owner, rung;
    const Verdict v = single_plan(id, *row, plans.front(), owners, started, claims_root, owner, rung);
    verdicts.push_back({id, plans.front().first, v, owner});
    if (v == Verdict::adoptable) adoptions.push_back({id, plans.front().first, rung});
  }
}

int run(const Config& config, std::ostream& out, std::ostream& err) {
  auto rows = read_rows(config.graph);
  if (!rows) {
    err << fmt::format("{}: {}\n", kVerb, rows.error().message());
    return 1;
  }
  auto groups = scan(config.plans_dir);
  if (!groups) {
    err << fmt::format("{}: {}\n", kVerb, groups.error());
    return 1;
  }
  const PathOwners owners = path_owners(*rows);
  std::vector<VerdictEntry> verdicts;
  std::vector<AdoptionEntry> adoptions;
  // The clock is read once, so every plan is measured against the same moment.
  classify_claims(*groups, *rows, owners, std::chrono::system_clock::now(), config.claims_root, verdicts, adoptions);

  int code = 0;
  if (config.apply && !adoptions.empty()) {
    // The store's status recomputation sees the rung each adopted plan brings.
    graph_store::PlanRungs rungs;
    // Rungs are gathered for all rows first and then overwritten for the adopted nodes; in the
    // reverse order a row's old rung would replace the one its new plan brings.
    for (const auto& row : *rows)
      if (const std::string* id = text_at(row, "id")) rungs.insert_or_assign(*id, std::string(backlog_ready::plan_rung(row)));
    std::map<std::string, fs::path> adopt;
    for (const auto& a : adoptions) {
      rungs[a.node_id] = a.rung;
      adopt[a.node_id] = a.plan_path;
    }
    // A failed adoption ends the run without a report.
    if (run_adopt(config.graph, std::move(adopt), std::move(rungs), err) != 0) return 1;
    auto again = read_rows(config.graph);
    if (!again) {
      err << fmt::format("{}: readback: {}\n", kVerb, again.error().message());
      return 1;
    }
    // The second read settles each verdict: no plan on the node means bind_failed and exit code 1,
    // the same plan means bound_now, and a different plan means the node was bound elsewhere,
    // which isn't a failure.
    for (auto& v : verdicts) {
      if (v.verdict != Verdict::adoptable) continue;
      const Json* row = first_row(*again, v.node_id);
      const std::string* plan = row ? nonempty_text_at(*row, "plan_path") : nullptr;
      if (!plan) {
        v.verdict = Verdict::bind_failed;
        code = 1;
      } else {
        v.verdict = same_path(fs::path(*plan), v.plan_path) ? Verdict::bound_now : Verdict::bound;
      }
    }
  }
  print_report(config, verdicts, out);
  return code;
}

// Returns 2 for wrong usage, 1 for an external backend, and otherwise what run returns. When a
// path flag is repeated, the last value counts.
int run_orphan_plans(const std::vector<std::string>& args) {
  Config config;
  config.graph = graph_get::default_graph_path();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--plans-dir" || a == "--graph") {
      if (i + 1 == args.size()) {
        std::cerr << fmt::format("{}: {} needs a path\n", kVerb, a);
        return 2;
      }
      if (a == "--plans-dir") {
        config.plans_dir = args[++i];
      } else {
        config.graph = args[++i];
        // Recorded apart from the path, because the checks below depend on whether the flag was
        // given, even if it names the default graph.
        config.graph_given = true;
      }
    } else if (a == "--apply") {
      config.apply = true;
    } else if (a == "--json" || a == "-J") {
      config.json = true;
    } else if (!a.empty() && a.front() == '-') {
      std::cerr << fmt::format("{}: unknown flag {}\n", kVerb, a);
      return 2;
    } else {
      std::cerr << fmt::format("{}: unexpected argument {}\n", kVerb, a);
      return 2;
    }
  }
  if (config.plans_dir.empty()) {
    std::cerr << fmt::format("{}: --plans-dir is required\n", kVerb);
    return 2;
  }
  if (config.apply && config.graph_given) {
    std::cerr << fmt::format(
        "{}: --apply writes the live store, so it refuses --graph (the fixture read and the live write would "
        "disagree)\n",
        kVerb);
    return 2;
  }
  // An explicit --graph skips this check, since the caller then asks for that very file rather
  // than the live tracker.
  if (!config.graph_given && graph_get::external_backend_selected()) {
    std::cerr << fmt::format(
        "{}: this reads the graph store directly; under an external tracker backend that store is not "
        "authoritative.\n",
        kVerb);
    return 1;
  }
  return run(config, std::cout, std::cerr);
}

}  // namespace jiv::backlog::orphan_plans
