/*
 * Runs the `intel` verb from its words to an exit code. run_intel first looks for words that hand
 * the whole argument list to other code, then for help, and parses the options after that. A saved
 * fold goes to the category scorer; otherwise the options become a FoldRun, with project names
 * resolved to directories, and the resulting report is printed. Callers can replace the called
 * code through IntelDeps, while the environment, the working directory and the project
 * configuration are read directly.
 */
#include "intel/verb/verb.h"

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "board/scope/scope.h"
#include "config/agents_config/agents_config.h"
#include "evidence/sources/sources.h"
#include "fleet/load/fleet_load.h"
#include "fleet/reader_cost/reader_cost.h"
#include "home/paths/paths.h"
#include "intel/categories/categories.h"
#include "intel/html/intel_html.h"
#include "intel/verb/help_text.h"
#include "lead/eval/eval_run.h"
#include "teams/territory/workspace.h"

namespace jiv::intel {

namespace fs = std::filesystem;

namespace {

// Its order is the order in which harnesses reach the fold, whatever order the user typed. The
// last entry is not accepted by --harness; it joins in when no harness is named or "all" is.
constexpr const char* kKnownHarnesses[] = {"claude", "codex", "opencode", "jivane"};

// Decimal digits after at most one plus sign, within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  // One sign is removed, so "+30" reads as 30 while "++30" fails on the second plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins return true when the result doesn't fit. 18446744073709551615 is accepted; with
    // a final 6 instead of 5 the addition overflows and the number is refused instead of wrapping
    // to a small one.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// Splits at commas, trims each piece and drops empty ones: "a, b,," gives a and b.
std::vector<std::string> comma_pieces(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto piece = text::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                      : comma - start),
                                  text::Blanks::Unicode);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void add_once(std::vector<std::string>& list, std::string word) {
  if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(std::move(word));
}

// Keeps the first of equal items and their order, so {a, b, a} becomes {a, b}. The search is
// linear and needs nothing but ==, which suits short lists.
template <class T>
void dedupe(std::vector<T>& items) {
  std::vector<T> out;
  for (auto& i : items)
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(std::move(i));
  items = std::move(out);
}

struct Options {
  std::uint64_t days = 30;
  bool days_given = false, period_given = false;
  std::optional<std::string> node, session, categories, fold, score_prior;
  std::optional<intel_insights::SampleRequest> sample;
  std::vector<std::string> harnesses, projects;
  bool json = false, all_projects = false;
};

// The parse of the words; the first refusal's message.
Result<Options, std::string> parse(const Args& args) {
  Options o;
  const auto usage = [](const std::string& what) { return Err("jiv-agents intel: " + what); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following word as the value and moves i past it, so the loop doesn't read it again
    // as a flag. The word is taken whatever it looks like; null means the flag was the last word.
    const auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--days") {
      const std::string* v = next();
      const auto n = v ? unsigned_number(*v) : std::nullopt;
      if (!n) return usage("--days needs a non-negative integer");
      o.days = *n;
      o.days_given = true;
    } else if (a == "--period") {
      const std::string* v = next();
      if (!v) return usage("--period needs a word (2w, 1m, 2m, 3m, all)");
      static const std::map<std::string, std::uint64_t> kPeriods = {
          {"2w", 14}, {"1m", 30}, {"2m", 60}, {"3m", 90}, {"all", 0}};
      const auto it = kPeriods.find(*v);
      if (it == kPeriods.end()) return usage("unknown period " + *v + " (known: 2w, 1m, 2m, 3m, all)");
      // Both --days and --period write o.days. The two given flags exist so that the check after
      // the loop can refuse the pair.
      o.days = it->second;
      o.period_given = true;
    } else if (a == "--node" || a == "--session") {
      const std::string* v = next();
      if (!v) return usage(a + " needs an id");
      (a == "--node" ? o.node : o.session) = *v;
    } else if (a == "--json" || a == "-J") {
      o.json = true;
    } else if (a == "-H" || a == "--harness") {
      const std::string* v = next();
      if (!v) return usage("--harness needs a comma-separated list");
      for (auto& piece : comma_pieces(*v)) {
        if (piece != "claude" && piece != "codex" && piece != "opencode" && piece != "all")
          return usage("unknown harness " + piece + " (known: claude, codex, opencode, all)");
        // Repeated flags add up: `-H claude -H codex,claude` leaves claude and codex.
        add_once(o.harnesses, std::move(piece));
      }
    } else if (a == "--project") {
      const std::string* v = next();
      if (!v) return usage("--project needs a name");
      for (auto& piece : comma_pieces(*v)) add_once(o.projects, std::move(piece));
    } else if (a == "--all-projects") {
      o.all_projects = true;
    } else if (a == "--sample") {
      const std::string* v = next();
      // "all" is stored as a flag with count 0, and a number as the count. Zero is refused because
      // it would ask for an empty sample.
      if (v && *v == "all") {
        o.sample = intel_insights::SampleRequest{true, 0};
      } else {
        const auto n = v ? unsigned_number(*v) : std::nullopt;
        if (!n || *n == 0) return usage("--sample needs a positive integer or all");
        o.sample = intel_insights::SampleRequest{false, *n};
      }
    } else if (a == "--categories" || a == "--fold") {
      const std::string* v = next();
      if (!v) return usage("--categories needs --fold <saved fold JSON>");
      (a == "--categories" ? o.categories : o.fold) = *v;
    } else if (a == "--score-prior") {
      const std::string* v = next();
      if (!v) return usage("--score-prior needs <prior fold JSON>");
      o.score_prior = *v;
    } else {
      return usage("unknown flag " + a);
    }
  }
  // Checks between flags wait until all words are read, so the order in which they were typed
  // doesn't matter.
  if (!o.projects.empty() && o.all_projects) return usage("--project and --all-projects are exclusive");
  if (o.days_given && o.period_given) return usage("--days and --period are exclusive");
  if (o.score_prior && !(o.categories && o.fold))
    return usage("--score-prior needs --categories <run> --fold <saved fold JSON>");
  return o;
}

// The error_code form doesn't throw when the directory can't be read, for instance after it was
// deleted; "." then stands in.
fs::path working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec || cwd.empty() ? fs::path(".") : cwd;
}

// Fills in just the members left empty, so a caller may replace one function and keep the real
// ones for the rest. It works on its own copy.
IntelDeps with_defaults(IntelDeps d) {
  if (!d.windows) d.windows = [](const Args& a) { return lead_eval::run(a); };
  if (!d.fleet) d.fleet = fleet_load::run_fleet_cli;
  if (!d.readers) d.readers = reader_cost::run;
  if (!d.render) d.render = intel_html::run_render;
  if (!d.categories) d.categories = intel_insights::run_categories;
  if (!d.fold) d.fold = fold_all;
  return d;
}

}  // namespace

// Resolves a name in two steps: the project map turns it into a canonical name, and the workspace
// paths turn that into a checkout. Missing either step gives the same unknown-project message. For
// a checkout /w/web, state directory /s and configured base /b, the roots are /w/web,
// /s/worktrees/web and /b/web, in that order.
Result<std::vector<fs::path>, std::string> project_roots(const std::string& name, const fs::path& cwd,
                                                         const fs::path& state_dir) {
  std::map<std::string, std::string> map;
  // Without a project map the map stays empty, so no name resolves and the message lists no known
  // projects.
  if (auto m = org_board::scope::project_map(cwd)) map = std::move(*m);
  const auto projects = territory::workspace_paths(cwd);
  const auto canonical = map.find(name);
  const auto repo = canonical == map.end() ? projects.end() : projects.find(canonical->second);
  if (repo == projects.end()) {
    // Several names can map to one canonical name; the set lists each of those once, sorted.
    std::set<std::string> known;
    for (const auto& [key, value] : map) known.insert(value);
    std::string list;
    for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
    return Err("jiv-agents intel: unknown project " + name + " (known: " + list + ")");
  }
  const fs::path repo_path = repo->second;
  std::vector<fs::path> roots = {repo_path};
  const std::string last = repo_path.filename().string();
  // A directory name that isn't valid UTF-8 is treated as empty, and the root under the state
  // directory is then left out.
  const std::string dir_name = text::valid_utf8(last) ? last : std::string();
  if (!dir_name.empty()) roots.push_back(state_dir / "worktrees" / dir_name);
  if (auto base = agents_config::config_lookup(repo_path, {"paths", "worktrees_base"}))
    if (const std::string* s = base->as_string(); s && !s->empty())
      roots.push_back(fs::path(territory::normalize_path(*s)) / dir_name);
  // The configured base may be the state directory's own worktrees directory, which would list the
  // same root twice.
  dedupe(roots);
  return roots;
}

std::vector<fs::path> default_roots(const fs::path& cwd, const fs::path& state_dir) {
  // workspace_paths is a map: its names come in byte order.
  for (const auto& [name, path] : territory::workspace_paths(cwd)) {
    // The lookup can fail for a workspace name that the project map doesn't hold; that project is
    // passed over, not reported.
    auto roots = project_roots(name, cwd, state_dir);
    if (!roots) continue;
    for (const auto& root : *roots)
      if (transcript_source::starts_with_dir(cwd, root)) return *roots;
  }
  return {cwd};
}

// The order of the checks decides who answers: `--windows --help` goes to the windows code, not to
// the help page here. The hand-overs get the arguments unparsed, so words this parser would refuse
// still reach them.
int run_intel(const Args& args, std::ostream& out, std::ostream& err, const IntelDeps& given) {
  const IntelDeps deps = with_defaults(given);
  const auto has = [&](std::string_view w) { return std::find(args.begin(), args.end(), w) != args.end(); };
  if (has("--windows")) return deps.windows(args);
  if (has("--fleet")) return deps.fleet(args);
  if (has("--readers")) return deps.readers(args);
  if (has("--render")) return deps.render(args);
  if (has("-h") || has("--help")) {
    out << kIntelHelp << std::flush;
    return 0;
  }
  const fs::path cwd = working_dir();
  auto parsed = parse(args);
  if (!parsed) {
    err << parsed.error() << "\n" << std::flush;
    return 2;
  }
  Options& o = *parsed;

  const fs::path home = paths::AgentsHome::from_env().path();
  // The state directory is the parent of the agents home: /x/agents gives /x. A bare relative name
  // has no parent, so .jiv is used.
  const fs::path state_dir = home.has_parent_path() ? home.parent_path() : fs::path(".jiv");

  // Either word alone is an error. This branch returns before any project is resolved or
  // transcript folded, so options such as --days have no effect on it.
  if (o.categories || o.fold) {
    if (!o.categories || !o.fold) {
      err << "jiv-agents intel: --categories needs --fold <saved fold JSON>\n" << std::flush;
      return 2;
    }
    return deps.categories(*o.categories, *o.fold, state_dir / "intel" / "facets", o.score_prior);
  }

  FoldRun run;
  run.days = o.days;
  run.node = o.node;
  run.session = o.session;
  run.sample = o.sample;
  // Naming nothing means the same as naming "all", even if "all" stands beside other names.
  const bool every = o.harnesses.empty() || std::find(o.harnesses.begin(), o.harnesses.end(), "all") != o.harnesses.end();
  for (const char* h : kKnownHarnesses)
    if (every || (std::string_view(h) != "jivane" &&
                  std::find(o.harnesses.begin(), o.harnesses.end(), h) != o.harnesses.end()))
      run.harnesses.push_back(h);
  // With --all-projects the roots stay empty, which stands for the whole machine and not for
  // nothing.
  if (!o.all_projects) {
    if (o.projects.empty()) {
      run.roots = default_roots(cwd, state_dir);
    } else {
      std::vector<fs::path> roots;
      for (const auto& name : o.projects) {
        auto r = project_roots(name, cwd, state_dir);
        if (!r) {
          err << r.error() << "\n" << std::flush;
          // One unknown name stops the run before the fold, so the user doesn't get a report that
          // silently covers fewer projects.
          return 2;
        }
        roots.insert(roots.end(), r->begin(), r->end());
      }
      // Projects can share roots, and each is passed to the fold once.
      dedupe(roots);
      run.roots = std::move(roots);
    }
  }
  run.projects = o.projects;
  run.state_dir = state_dir;
  run.events_journal = home / "events.jsonl";

  auto folded = deps.fold(run);
  if (!folded) {
    // Nothing was folded: the cache's lock could not be opened.
    err << folded.error() << "\n" << std::flush;
    return 1;
  }
  const Report& report = *folded;
  // Checked before the output format, so --json also gets this plain line and code 3 when there
  // are no sessions.
  if (report.sessions.empty()) {
    out << "no sessions in window\n" << std::flush;
    return 3;
  }
  if (o.json) {
    std::string text;
    // The text is built completely before anything is written. If building throws, "{}" is
    // printed, so the output is still one JSON object and never half a report; the code stays 0.
    try {
      text = json_text::compact_dumps(report_json(report), false);
    } catch (const std::exception&) {
      text = "{}";
    }
    out << text << "\n" << std::flush;
    return 0;
  }
  print_report(report, out);
  out << std::flush;
  return 0;
}

// The empty braces give an IntelDeps with no functions set, which with_defaults fills with the
// real ones.
int run_intel(const Args& args) { return run_intel(args, std_streams::out(), std_streams::err(), {}); }

}  // namespace jiv::intel
