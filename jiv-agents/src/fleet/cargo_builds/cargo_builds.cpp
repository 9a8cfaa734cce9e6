/*
 * Builds a snapshot of the cargo jobs at the admission doors and prints it as a table or as JSON.
 * run() merges two sources into one map keyed by cargo pid: first the claims on the slot keys,
 * then the waiter files, whose lane marks a job as waiting. The order matters, because a waiter
 * overrides the start time of a job already found through a slot. job_json then joins each job
 * with its command line and its checkout's ids, and both outputs are made from those values.
 */
#include "fleet/cargo_builds/cargo_builds.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/queue/claim_queue.h"
#include "claims/store/claims.h"
#include "config/agents_config/agents_settings.h"
#include "fleet/test_run/build_wait.h"
#include "fleet/test_run/cargo_admit.h"
#include "fleet/test_run/classify.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/machine/machine.h"
#include "os/safe_read/safe_read.h"

namespace jiv::cargo_builds {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kUsage = "usage: jiv doctor builds [--json|-J]";
constexpr std::size_t kManifestCap = 1 << 20;

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Finds `key: value` by scanning lines, with no knowledge of nesting. An empty or null value does
// not end the search: `session_id: null` followed by `session_id: "ab"` gives ab.
std::optional<std::string> manifest_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  // After the last line `at` is size + 1, which ends the loop; a text that ends in a newline gets
  // one more pass over an empty line.
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(at, end - at));
    at = end + 1;
    // The length test comes first so that line[key.size()] exists. Requiring the colon right after
    // the key keeps a longer key with the same beginning from matching.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view v = trim(line.substr(key.size() + 1));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    // Quotes are gone by now, so a quoted "null" counts as no value too.
    if (v.empty() || v == "null") continue;
    return std::string(v);
  }
  return std::nullopt;
}

std::string cell(const json& v, std::string_view key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "-";
}

// The first 8 bytes when the cut falls between characters, else the whole text.
std::string short_session(const json& v) {
  std::string s = cell(v, "session");
  if (s.size() > 8 && (static_cast<unsigned char>(s[8]) & 0xC0) != 0x80) s.resize(8);
  return s;
}

// Width is counted in bytes and a longer cell is not cut, so it pushes the columns after it to the
// right.
std::string pad(std::string s, std::size_t width, bool right = false) {
  if (s.size() >= width) return s;
  return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

std::string row(const std::string& pid, const std::string& state, const std::string& kind, const std::string& lane,
                const std::string& time, const std::string& node, const std::string& session,
                const std::string& checkout) {
  return pad(pid, 8) + " " + pad(state, 8) + " " + pad(kind, 7) + " " + pad(lane, 8) + " " + pad(time, 7, true) +
         "  " + pad(node, 10) + " " + pad(session, 10) + " " + checkout + "\n";
}

}  // namespace

// The first word is taken as the program, and the first later word that is neither a flag nor a
// `+toolchain` decides the kind: `cargo +nightly -q clippy` gives "check". Any other subcommand
// counts as "build", and a line with nothing but flags gives "unknown".
std::string cargo_kind(std::string_view command_line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < command_line.size()) {
    const auto b = command_line.find_first_not_of(" \t\r\n\f\v", at);
    if (b == std::string_view::npos) break;
    auto e = command_line.find_first_of(" \t\r\n\f\v", b);
    if (e == std::string_view::npos) e = command_line.size();
    words.push_back(command_line.substr(b, e - b));
    at = e;
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    // Words are cut between whitespace runs and so are never empty, which makes front() valid.
    if (w.front() == '-' || w.front() == '+') continue;
    if (w == "t" || w == "test" || w == "bench" || w == "nextest") return "test";
    if (w == "c" || w == "check" || w == "clippy") return "check";
    return "build";
  }
  return "unknown";
}

std::pair<std::optional<std::string>, std::optional<std::string>> manifest_ids(
    const std::optional<fs::path>& checkout) {
  if (!checkout) return {};
  const auto space = paths::worktree_space_dir_opt(*checkout);
  if (!space) return {};
  const auto text = safe_read::read_regular(*space / "target-state.md", kManifestCap);
  if (!text) return {};
  auto session = manifest_value(*text, "harness_session_id");
  // Only a fallback: the harness's id wins when both are present. The node id is looked up
  // separately, so either half of the pair can be missing.
  if (!session) session = manifest_value(*text, "session_id");
  return {manifest_value(*text, "graph_node_id"), std::move(session)};
}

// From an hour up the seconds are dropped: 3725 gives "1h02m", while 125 gives "2m05s".
std::string duration_cell(std::uint64_t s) {
  char buf[48];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s % 3600 / 60));
  else if (s >= 60)
    std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  return buf;
}

std::vector<std::pair<std::string, std::size_t>> queue_depths(const fs::path& lock, std::span<const Lane> lanes) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const Lane& l : lanes) {
    const auto s = claim_queue::scan(claim_queue::lane_dir_for(lock, l.dir));
    out.emplace_back(std::string(l.label), s ? s->live.size() : 0);
  }
  return out;
}

json job_json(const Job& job, const std::map<std::uint32_t, std::string>& commands, std::int64_t now_ms) {
  const auto cmd = commands.find(job.cargo_pid);
  // An empty worktree must become nullopt here, since manifest_ids skips the lookup only for a
  // missing path.
  const auto [node, session] = manifest_ids(job.worktree.empty() ? std::nullopt : std::optional<fs::path>(job.worktree));
  // A marker may carry any start; the difference is taken wide so that none overflows.
  const auto wide = (static_cast<__int128>(now_ms) - job.started_ms) / 1000;
  // Part seconds are dropped, so 2500 ms gives 2, and a start in the future gives 0. Even the
  // widest difference of two 64-bit times fits once divided by 1000, so the narrowing loses
  // nothing.
  const std::int64_t secs = wide > 0 ? static_cast<std::int64_t>(std::min<__int128>(wide, INT64_MAX)) : 0;
  // The slot list goes out as "slots", the key the admission doors' readers know.
  return {{"cargo_pid", job.cargo_pid},
          {"state", job.lane ? "waiting" : "running"},
          {"kind", cmd == commands.end() ? std::string("gone") : cargo_kind(cmd->second)},
          {"lane", job.lane ? json(*job.lane) : json(nullptr)},
          {"slots", job.slot},
          {"secs", secs},
          {"worktree", job.worktree},
          {"node", node ? json(*node) : json(nullptr)},
          {"session", session ? json(*session) : json(nullptr)}};
}

int run(const std::vector<std::string>& args) { return run(args, std::cout, std::cerr); }

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The first argument that is not a JSON flag decides: `--json --bad` returns 2, while `--help
  // --bad` prints the usage and returns 0.
  for (const std::string& a : args) {
    if (a == "--json" || a == "-J") continue;
    if (a == "--help" || a == "-h") {
      out << kUsage << "\n";
      return 0;
    }
    err << "jiv doctor builds: unrecognized argument: " << a << ". " << kUsage << "\n";
    return 2;
  }
  // Only JSON flags get past the loop, so having any argument at all means JSON.
  const bool as_json = !args.empty();

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const std::int64_t now_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  const auto avg = machine::read_loadavg();
  const std::optional<double> load = avg ? std::optional<double>(avg->load_1m) : std::nullopt;
  const std::uint32_t compile_slots = test_run::build_slot_cap(load);

  std::vector<std::string> keys = test_run::build_slot_keys();
  // ec still holds the result of current_path here, and a failed lookup passes an empty path. The
  // directory walk below reuses ec, so this must stay ahead of it.
  for (std::string& k : test_run::cargo_slot_keys(agents_config::max_cargo_runs(ec ? fs::path() : cwd)))
    keys.push_back(std::move(k));

  std::map<std::uint32_t, Job> jobs;
  for (const std::string& key : keys) {
    const auto [state, rec] = claims::status(key, std::nullopt);
    // A suspect claim is shown as a holder just as a live one is.
    if ((state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) || !rec) continue;
    const auto cargo = test_run::parse_cargo_holder(rec->holder);
    if (!cargo) continue;
    // A process that holds several slots is one job. Keys acquired at 5000 and 3000 give a single
    // entry with both keys and a start of 3000.
    auto [it, fresh] = jobs.try_emplace(cargo->second);
    if (fresh) {
      it->second.worktree = cargo->first;
      it->second.started_ms = rec->acquired_at;
      it->second.cargo_pid = cargo->second;
    }
    it->second.slot.push_back(key);
    it->second.started_ms = std::min(it->second.started_ms, rec->acquired_at);
  }

  if (const auto dir = claims::build_waiters_dir()) {
    std::vector<fs::path> files;
    // The listing is finished before live_waiter is called on the same directory. A walk that
    // fails midway keeps the paths found so far.
    for (fs::directory_iterator di(*dir, ec), end; !ec && di != end; di.increment(ec)) files.push_back(di->path());
    for (const fs::path& f : files) {
      const auto text = safe_read::read_regular(f, kManifestCap);
      if (!text) continue;
      // With exceptions turned off, text that is not JSON comes back as a discarded value, and the
      // next line skips that file alone.
      const json j = json::parse(*text, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("worktree") || !j["worktree"].is_string()) continue;
      const std::string wt = j["worktree"].get<std::string>();
      // The file gives only the checkout and the lane. The pid and the start come from
      // live_waiter, and a checkout without a live waiter adds no job.
      const auto w = test_run::live_waiter(*dir, wt);
      if (!w) continue;
      const std::string lane = j.contains("lane") && j["lane"].is_string() ? j["lane"].get<std::string>() : "normal";
      // A pid already known from a slot keeps its slot keys and its worktree, but takes the
      // waiter's start and lane. Setting the lane is what makes job_json report it as "waiting",
      // even while it holds slots.
      auto [it, fresh] = jobs.try_emplace(static_cast<std::uint32_t>(w->cargo_pid));
      it->second.cargo_pid = it->first;
      it->second.started_ms = w->since_ms;
      it->second.lane = lane;
      if (fresh || it->second.worktree.empty()) it->second.worktree = wt;
    }
  }

  // Read after the jobs are gathered, so a cargo process that has ended in between has no entry
  // and shows as kind "gone".
  std::map<std::uint32_t, std::string> commands;
  for (const census::ProcessRow& p : census::process_table()) commands[p.pid] = p.command;

  std::optional<std::vector<std::pair<std::string, std::size_t>>> queued;
  // Without a claim path `queued` stays unset: the JSON then carries an empty object and the table
  // leaves the line out, which differs from lanes that all count 0.
  if (const auto lock = claims::claim_path("build:cargo", std::nullopt)) queued = queue_depths(*lock, kLanes);

  json values = json::array();
  for (const auto& [pid, job] : jobs) values.push_back(job_json(job, commands, now_ms));

  if (as_json) {
    json q = json::object();
    if (queued) {
      // ordered_json keeps insertion order, so the detour through a map puts the labels in
      // alphabetical order: full, normal, prepush, priority, repair. The table keeps the order of
      // kLanes instead.
      std::map<std::string, std::size_t> sorted;
      for (const auto& [label, n] : *queued) sorted[label] = n;
      for (const auto& [label, n] : sorted) q[label] = n;
    }
    json doc = {{"load", load && std::isfinite(*load) ? json(*load) : json(nullptr)},
                {"compile_slots", compile_slots},
                {"queue", std::move(q)},
                {"jobs", std::move(values)}};
    out << doc.dump() << "\n";
    // `values` has been moved into the document, so the table code below must not run after this
    // branch.
    return 0;
  }

  char load_text[64] = "unreadable";
  if (load && std::isfinite(*load)) std::snprintf(load_text, sizeof load_text, "%.0f", *load);
  out << "compile slots for agents: " << compile_slots << " at load " << load_text
      << " (3 under 30, 2 to 60, 1 to 150, user only above)\n";
  if (queued) {
    std::string parts;
    for (const auto& [label, n] : *queued)
      parts += (parts.empty() ? "" : ", ") + label + " " + std::to_string(n);
    out << "queued at the build door: " << parts << "\n";
  }
  if (values.empty()) {
    out << "no cargo job holds or waits at the admission doors\n";
    return 0;
  }
  out << row("PID", "STATE", "KIND", "LANE", "TIME", "NODE", "SESSION", "CHECKOUT");
  for (const json& v : values) {
    const auto& pid = v["cargo_pid"];
    const auto& secs = v["secs"];
    // The pid and the seconds are numbers, which cell() would show as "-", so they are converted
    // here. Null lanes, nodes and sessions rely on that same "-".
    out << row(std::to_string(pid.is_number_unsigned() ? pid.get<std::uint64_t>() : 0), cell(v, "state"),
               cell(v, "kind"), cell(v, "lane"),
               duration_cell(secs.is_number() ? secs.get<std::uint64_t>() : 0), cell(v, "node"), short_session(v),
               cell(v, "worktree"));
  }
  return 0;
}

}  // namespace jiv::cargo_builds
