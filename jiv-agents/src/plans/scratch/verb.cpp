/*
 * Runs the scratch command line: it parses the arguments, then either prints a report or performs
 * a sweep. Both work on events.jsonl under the state root, where a sweep that is not dry records
 * its observations and filings and the report tallies them per shape. For a sweep, run_cli settles
 * the jobs directory, repository root, settings and emitter before it hands them to run_sweep with
 * a runner for the umbrella program. Refused arguments give exit code 2; a sweep or report that
 * runs gives 0, even when its lines say "insufficient".
 */
#include "plans/scratch/verb.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/rpc/cli_args.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "plans/scratch/state_root.h"

namespace jiv::scratch {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::string_view kVerb = "jiv-agents scratch";

// An observation's time as it was stamped: whole seconds and the stamp's own
// offset, "Z" for none; the instant too, for the window.
struct Stamp {
  WallTime instant;
  std::string text;
};

// Example: "2026-01-10T08:00:00.5+02:00" has the instant 06:00:00.5 UTC and an offset of 120
// minutes, and its text becomes "2026-01-10T08:00:00+02:00". An unparsable stamp gives nothing,
// and the report then skips that event.
std::optional<Stamp> stamp_of(const std::string& ts) {
  auto t = time_text::parse_rfc3339(ts);
  if (!t) return std::nullopt;
  // The offset is what follows the seconds and any fraction.
  std::int64_t offset_min = 0;
  // The date and time up to the seconds take 19 characters, so index 19 is the first one after
  // them.
  if (ts.size() > 19) {
    std::size_t at = 19;
    if (ts[at] == '.')
      while (++at < ts.size() && ts[at] >= '0' && ts[at] <= '9') {
      }
    // An offset such as "+02:00" is exactly six characters and must end the string; this check
    // also keeps the digit reads below in range. "Z" fails it and leaves the offset at 0.
    if (at + 6 == ts.size() && (ts[at] == '+' || ts[at] == '-')) {
      int h = (ts[at + 1] - '0') * 10 + (ts[at + 2] - '0');
      int m = (ts[at + 4] - '0') * 10 + (ts[at + 5] - '0');
      offset_min = (ts[at] == '-' ? -1 : 1) * (h * 60 + m);
    }
  }
  const WallTime instant = std::chrono::time_point_cast<WallTime::duration>(*t);
  // The formatter writes UTC, so the instant is shifted by the offset to get the local clock
  // reading back.
  std::string local = time_text::rfc3339_seconds(instant + std::chrono::minutes(offset_min));
  local.pop_back();  // the "Z" of the UTC form
  if (offset_min == 0) {
    local += "Z";
  } else {
    // The sign is printed separately, so the division works on the magnitude: -330 minutes gives 5
    // and 30, hence "-05:30".
    std::int64_t a = offset_min < 0 ? -offset_min : offset_min;
    local += fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', a / 60, a % 60);
  }
  return Stamp{instant, local};
}

// The names tell where the text ends up, not the spaces: pad_left fills on the right, pad_right on
// the left. Text longer than the width is kept whole.
std::string pad_left(std::string s, std::size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }
std::string pad_right(std::string s, std::size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

// The environment variable wins without a check that the directory exists; a wrong path surfaces
// later as the control run's message.
std::optional<fs::path> fixtures_dir(const fs::path& repo_root) {
  if (auto v = env::var("JIV_AGENTS_FIXTURES")) return fs::path(*v);
  const fs::path p = repo_root / "tests" / "fixtures" / "scratch";
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

}  // namespace

EvalsSettings evals_settings(const fs::path& repo_root) {
  std::uint64_t threshold = 3, window = 28;
  auto table = load_evals_config::table_at(repo_root / ".jiv" / "config.toml");
  // The state root's file is a fallback for the whole table, not a merge: once the repository's
  // config loads, the other is not read, even if the first has no evals section.
  if (!table) table = load_evals_config::table_at(jiv_state_root() / "config.toml");
  if (!table) return {threshold, window};
  if (const auto* evals = (*table)["evals"].as_table()) {
    // Values of another type or out of range leave the default in place. The threshold must be at
    // least 1, while a window of 0 days is accepted.
    if (auto v = (*evals)["scratch_threshold"].value_exact<std::int64_t>(); v && *v > 0)
      threshold = static_cast<std::uint64_t>(*v);
    if (auto v = (*evals)["scratch_window_days"].value_exact<std::int64_t>(); v && *v >= 0)
      window = static_cast<std::uint64_t>(*v);
  }
  return {threshold, window};
}

JivRunner jiv_runner() {
  return [](const std::vector<std::string>& args) -> Result<std::string, std::string> {
    bounded_cmd::Command cmd(scrape::jiv_bin(), args);
    // Awaited to its end: a probe or an idea call runs as long as it needs.
    auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), std::numeric_limits<std::uint64_t>::max());
    if (!r) return Err("jiv spawn failed: " + (r.error().os_error ? std::string(std::strerror(r.error().os_error))
                                                                   : r.error().text));
    // A non-zero exit becomes an error made of the first argument and the trimmed standard error,
    // for example "jiv backlog: refused".
    if (!r->success())
      return Err(fmt::format("jiv {}: {}", args.empty() ? std::string() : args[0],
                             text::trim(text::utf8_lossy(r->err), text::Blanks::Unicode)));
    return text::utf8_lossy(r->out);
  };
}

std::string run_report(const fs::path& journal, std::uint64_t days, bool json, WallTime now) {
  struct Row {
    std::string first_seen, last_seen;
    std::optional<std::string> filed_node;
    std::set<std::string> jobs;
    std::uint64_t files = 0, monitors = 0;
  };
  // A window that leaves the calendar falls back to the earliest time, so the whole journal
  // counts. run_cli refuses such a window before it gets here.
  const auto cutoff = cutoff_of(now, days).value_or(WallTime::min());
  std::unordered_map<std::string, Row> rows;
  std::vector<std::string> order;  // first-met order, so equal rows come out the same way each run
  for (const auto& e : read_journal(journal)) {
    if (!e.is_object()) continue;
    auto ts = e.find("ts");
    auto data = e.find("data");
    auto type = e.find("type");
    if (ts == e.end() || !ts->is_string() || data == e.end() || type == e.end() || !type->is_string()) continue;
    auto stamp = stamp_of(ts->get<std::string>());
    if (!stamp || stamp->instant < cutoff || !data->is_object()) continue;
    auto str = [&](const char* k) -> std::optional<std::string> {
      auto v = data->find(k);
      if (v == data->end() || !v->is_string()) return std::nullopt;
      return v->get<std::string>();
    };
    const std::string t = type->get<std::string>();
    if (t == "scratch_shape_filed") {
      auto shape = str("shape");
      auto node = str("node_id");
      if (!shape || !node) continue;
      // A filing attaches only to a shape already observed earlier in the journal and inside the
      // window. The last such event wins, so a later fold replaces the node shown.
      if (auto r = rows.find(*shape); r != rows.end()) r->second.filed_node = *node;
    } else if (t == "scratch_shape_observed") {
      auto shape = str("shape");
      auto job = str("job_id");
      if (!shape || !job) continue;
      auto [it, fresh] = rows.try_emplace(*shape);
      if (fresh) order.push_back(*shape);
      Row& r = it->second;
      r.files += 1;
      r.jobs.insert(*job);
      if (auto m = data->find("monitor"); m != data->end() && m->is_boolean() && m->get<bool>()) r.monitors += 1;
      // Stamps are compared as text, which follows time order as long as they share one offset. An
      // empty first_seen means no stamp yet.
      if (r.first_seen.empty() || stamp->text < r.first_seen) r.first_seen = stamp->text;
      if (stamp->text > r.last_seen) r.last_seen = stamp->text;
    }
  }
  // More jobs come first, then more files: 3 jobs with 5 files precede 3 jobs with 4. Full ties
  // keep the order in which the shapes were first met.
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    const Row &x = rows[a], &y = rows[b];
    return x.jobs.size() != y.jobs.size() ? x.jobs.size() > y.jobs.size() : x.files > y.files;
  });
  if (json) {
    Json arr = Json::array();
    for (const auto& shape : order) {
      const Row& r = rows[shape];
      Json o = Json::object();
      o["shape"] = shape;
      o["files"] = r.files;
      o["jobs"] = r.jobs.size();
      o["monitors"] = r.monitors;
      o["first_seen"] = r.first_seen;
      o["last_seen"] = r.last_seen;
      o["filed_node"] = r.filed_node ? Json(*r.filed_node) : Json(nullptr);
      arr.push_back(std::move(o));
    }
    // Serialising can throw on a string that is not valid UTF-8; an empty array keeps the output
    // parsable.
    try {
      return arr.dump(2);
    } catch (const std::exception&) {
      return "[]";
    }
  }
  std::string out = "shape                files jobs monitors first_seen            last_seen             filed\n";
  if (order.empty()) return out + "insufficient: no scratch_shape_observed rows in the window\n";
  for (const auto& shape : order) {
    const Row& r = rows[shape];
    // These widths have to match the header above. A stamp with a numeric offset is 25 characters,
    // wider than its column of 21, and pushes the rest of its row to the right.
    out += pad_left(shape, 20) + " " + pad_right(std::to_string(r.files), 5) + " " +
           pad_right(std::to_string(r.jobs.size()), 4) + " " + pad_right(std::to_string(r.monitors), 8) + " " +
           pad_left(r.first_seen, 21) + " " + pad_left(r.last_seen, 21) + " " + r.filed_node.value_or("-") + "\n";
  }
  return out;
}

int run_cli(std::span<const std::string> args) {
  // The first argument is dropped before parsing, and an empty list is passed on as it is.
  auto words = args.empty() ? args : args.subspan(1);
  auto parsed = cli_args::ScratchArgs::try_parse_from(words);
  if (!parsed) {
    std::cerr << cli_args::refusal_line(parsed.error(), std::string(kVerb)) << "\n";
    return 2;
  }
  const auto now = std::chrono::time_point_cast<WallTime::duration>(time_text::now());
  // A window must be a count of days the calendar can hold before now.
  auto window_ok = [&](std::int64_t days) {
    // The sign is tested first, since a negative count would turn into a huge one in the cast.
    if (days >= 0 && cutoff_of(now, static_cast<std::uint64_t>(days))) return true;
    std::cerr << fmt::format("{}: --since-days {} is {}", kVerb, days, days < 0 ? "negative" : "too large") << "\n";
    return false;
  };
  if (parsed->cmd == cli_args::ScratchArgs::Cmd::report) {
    // The default here is fixed and does not follow scratch_window_days from the config, which
    // applies to sweeps.
    const std::int64_t days = parsed->report.since_days.value_or(28);
    if (!window_ok(days)) return 2;
    std::cout << run_report(jiv_state_root() / "events.jsonl", static_cast<std::uint64_t>(days),
                            parsed->report.json.json, now);
    std::cout.flush();
    return 0;
  }
  const auto& sweep = parsed->sweep;
  // Checks the flag alone; an oversized window from the config is left to run_sweep, which answers
  // with an "insufficient" line.
  if (sweep.since_days && !window_ok(*sweep.since_days)) return 2;
  // The flag comes first, then CLAUDE_CONFIG_DIR, then HOME; a variable that is set but empty is
  // passed over.
  fs::path jobs;
  if (sweep.jobs_dir)
    jobs = *sweep.jobs_dir;
  else if (auto c = env::nonempty("CLAUDE_CONFIG_DIR"))
    jobs = fs::path(*c) / "jobs";
  else if (auto h = env::nonempty("HOME"))
    jobs = fs::path(*h) / ".claude" / "jobs";
  else {
    std::cout << "insufficient: no jobs dir resolved (set --jobs-dir)\n";
    return 0;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  const fs::path repo_root = paths::worktree_repo_root(ec ? fs::path(".") : cwd);
  auto [threshold, window] = evals_settings(repo_root);
  // Flags are applied after the config, so they override it one by one.
  if (sweep.threshold) threshold = *sweep.threshold;
  if (sweep.since_days) window = static_cast<std::uint64_t>(*sweep.since_days);
  const fs::path root = jiv_state_root();
  SweepPaths paths{jobs, root / "events.jsonl", root / "graph.json", repo_root, fixtures_dir(repo_root)};
  // Stays empty on a dry run, which run_sweep sees as a null pointer. It lives in this scope so
  // that the pointer remains valid for the whole sweep.
  std::optional<events::EventEmitter> emitter;
  if (!sweep.dry_run) emitter.emplace(paths.events_path, "agents");
  auto lines = run_sweep(paths, threshold, window, sweep.dry_run, emitter ? &*emitter : nullptr, jiv_runner(), now);
  if (sweep.json.json) {
    try {
      std::cout << Json(lines).dump() << "\n";
    } catch (const std::exception&) {
      std::cout << "[]\n";
    }
  } else {
    for (const auto& l : lines) std::cout << l << "\n";
  }
  std::cout.flush();
  return 0;
}

}  // namespace jiv::scratch
