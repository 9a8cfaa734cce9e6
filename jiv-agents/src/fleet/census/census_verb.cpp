/*
 * Builds the census and prints it. run_census hands over to the top view, prints the process-table
 * report, or prints one JSON array with the daemon's row first, then the keeper, mux and Codex
 * rows. Keeper and mux rows are worked out from the same reading of the process table, so their
 * ages and pids describe one moment. The ps and jiv programs started here run under a time bound.
 * What cannot be learned about the daemon or a mux server becomes an "unknown" verdict, a null or
 * an absent row, not a failed run.
 */
#include "fleet/census/census_verb.h"
#include "fleet/capacity/machine_watch.h"

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <set>
#include <unordered_map>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/rpc/daemon_restart.h"
#include "drivers/codex/codex_readiness.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/census/components.h"
#include "mux/session/session.h"
#include "os/safe_read/safe_read.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "fleet/top/top.h"
#include "os/env/env.h"
#include "protocol/wire/drift.h"

namespace jiv::census::components {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

// The bound holds for each run of jiv, not for the whole walk. mux_rows makes one session listing
// and up to two more per live session, so three sessions can mean seven runs of up to 10 s each.
constexpr uint64_t kMuxListSecs = 10;

// The first field of /proc/uptime is the seconds since boot, the same origin process start ticks
// count from. None where the file cannot be opened or read.
std::optional<double> uptime_secs() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  if (in >> up) return up;
  return std::nullopt;
}

// The largest unit that is not zero picks the form: 65 gives "01:05", 3725 gives "01:02:05" and
// 90061 gives "01-01:01:01".
std::string etime(uint64_t s) {
  char buf[64];
  uint64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d)
    std::snprintf(buf, sizeof buf, "%02" PRIu64 "-%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, d, h, m, sec);
  else if (h)
    std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, h, m, sec);
  else
    std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64, m, sec);
  return buf;
}

// Keeps ps_text at one line per process: a raw line feed inside an argument would otherwise read
// as the start of another row.
std::string one_line(const std::string& command) {
  std::string out;
  out.reserve(command.size());
  for (char c : command) {
    if (c == '\n')
      out += "\\012";
    else if (c == '\r')
      out += "\\015";
    else
      out += c;
  }
  return out;
}

// A ps %CPU field ("12.5"); 0 for anything that is not a finite decimal.
double percent(std::string_view field) {
  // strtod needs a terminated string, which a view into the middle of a line is not, hence the
  // copy.
  const std::string t(field);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The end check turns down trailing text such as "nan%"; the finite check turns down "nan" and
  // "inf", which strtod accepts whole.
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) return 0.0;
  return v;
}

// The `jiv` program: the Cargo install first (CARGO_HOME, else ~/.cargo), then PATH.
std::optional<fs::path> mux_program() {
  fs::path cargo;
  // A set CARGO_HOME shuts out ~/.cargo: when it holds no jiv, the search goes straight on to
  // PATH.
  if (auto c = env::var("CARGO_HOME"))
    cargo = *c;
  else if (auto home = env::var("HOME"))
    cargo = fs::path(*home) / ".cargo";
  else
    cargo = ".cargo";
  // With an error code, a missing or unreadable install is simply not a regular file; the other
  // overload could throw.
  std::error_code ec;
  if (fs::path p = cargo / "bin" / "jiv"; fs::is_regular_file(p, ec)) return p;
  return bounded_cmd::search_env_path("jiv");
}

// Sets `started` when the run gave an outcome at all, whether or not its output parses. mux_rows
// needs the two apart, because it counts panes only when both of its listings ran. The exit status
// is not looked at here.
std::optional<Json> listing(const fs::path& prog, std::vector<std::string> args, bool* started = nullptr) {
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(prog.string(), std::move(args)), kMuxListSecs);
  if (started) *started = out.has_value();
  if (!out) return std::nullopt;
  return json_text::parse(out->out);
}

// Gives none for a missing key, a negative number or a number written as text, so -3 and "12" are
// both treated as absent.
std::optional<uint64_t> non_negative(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return std::nullopt;
  const Json& v = o[key];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

ProcessTable process_table() {
  ProcessTable t;
  // The qualified name reaches the reader in jiv::census; an unqualified call would name this
  // function.
  auto rows = census::process_table(&t.unreadable);
  // sysconf gives -1 on failure. The fallbacks of 100 ticks per second and 4096-byte pages keep
  // the divisor above zero and the page size at 4 KiB.
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100);
  const uint64_t page_kib = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096) / 1024;
  // Read after the rows, so a listed process has started before this moment. An unreadable uptime
  // counts as 0, which makes each age and CPU share 0 as well.
  const double up = uptime_secs().value_or(0);
  t.rows.reserve(rows.size());
  for (auto& r : rows) {
    ProcRow p;
    p.pid = r.pid;
    p.ppid = r.ppid;
    p.state = census::census_state(r.stat.state);
    double started = static_cast<double>(r.stat.start_ticks) / hz;
    // Clamped at 0, because converting a negative double to an unsigned integer is undefined.
    double elapsed = up > started ? up - started : 0;
    p.elapsed_secs = static_cast<uint64_t>(elapsed);
    // A zombie holds no memory and runs nothing; what it once used is not its load now.
    if (p.state != 'Z') {
      // With 100 ticks per second, 500 ticks are 5 s of CPU; over a life of 50 s that is 10.0. A
      // process that kept several cores busy can pass 100. The test on elapsed avoids a division
      // by zero.
      p.cpu_percent = elapsed > 0 ? static_cast<double>(r.stat.cpu_ticks) / hz / elapsed * 100.0 : 0;
      p.rss_kib = r.stat.rss_pages * page_kib;
    }
    p.command = r.short_name.empty() ? std::move(r.command) : std::move(r.short_name);
    t.rows.push_back(std::move(p));
  }
  return t;
}

ProcessTable parse_ps_table(std::string_view text) {
  ProcessTable t;
  // Owns the bytes that the line and field views below point into, so it must outlive the loop.
  const std::string decoded = text::utf8_lossy(text);
  std::string_view rest = decoded;
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still parsed, and the loop then ends on the empty rest.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    std::size_t at = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (at < line.size()) {
      while (at < line.size() && blank(line[at])) ++at;
      std::size_t end = at;
      while (end < line.size() && !blank(line[end])) ++end;
      if (end > at) f.push_back(line.substr(at, end - at));
      at = end;
    }
    // Six fields are enough, as the command may be empty. Only a short line or a bad pid drops a
    // row; other unreadable numbers become 0.
    if (f.size() < 6) continue;
    auto pid = text::parse_decimal<uint32_t>(f[0], {.plus = true});
    if (!pid) continue;
    ProcRow r;
    r.pid = *pid;
    r.ppid = text::parse_decimal<uint32_t>(f[1], {.plus = true}).value_or(0);
    // Only the first letter is the state, so "Ss" becomes 'S' and "R+" becomes 'R'.
    r.state = f[2].empty() ? '?' : f[2][0];
    r.elapsed_secs = time_text::parse_etime(f[3]).value_or(0);
    r.cpu_percent = percent(f[4]);
    r.rss_kib = text::parse_decimal<uint64_t>(f[5], {.plus = true}).value_or(0);
    for (std::size_t i = 6; i < f.size(); ++i) {
      if (i > 6) r.command += ' ';
      r.command += f[i];
    }
    t.rows.push_back(std::move(r));
  }
  return t;
}

ProcessTable process_table_ps() {
  // Bounded: a hung ps must not hang the census or what reads it.
  auto out = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command("ps", {"-Ao", "pid,ppid,state,etime,%cpu,rss,command"}), 10);
  // A listing cut at the bound is dropped whole: its last line may be half written, and the
  // processes after it would look as if they had ended.
  if (!out || out->timed_out) return {};
  return parse_ps_table(out->out);
}

std::string ps_text(const ProcessTable& t) {
  std::string out = "PID PPID STAT ELAPSED %CPU RSS COMMAND\n";
  out.reserve(t.rows.size() * 96);
  // Holds just the leading fields. The command has no length limit, so it is appended separately
  // and never cut by snprintf.
  char buf[128];
  for (const auto& r : t.rows) {
    std::snprintf(buf, sizeof buf, "%u %u %c %s %.1f %" PRIu64 " ", r.pid, r.ppid, r.state, etime(r.elapsed_secs).c_str(),
                  r.cpu_percent, r.rss_kib);
    out += buf;
    out += one_line(r.command);
    out += '\n';
  }
  return out;
}

Json daemon_row(const Result<protocol::Response, client::ClientError>& status) {
  std::optional<uint32_t> pid;
  std::string verdict = "unknown", evidence;
  if (!status) {
    // With no daemon there is no older build running, so this failure counts as "current"; other
    // failures stay "unknown".
    if (status.error().kind == client::ClientError::Kind::not_running) {
      verdict = "current";
      evidence = "no daemon running";
    } else {
      evidence = "status call failed: " + status.error().message();
    }
  } else if (!status->result) {
    evidence = "status reply unparseable";
  } else {
    const Json& res = *status->result;
    if (res.is_object() && res.contains("daemon") && res["daemon"].is_object() && res["daemon"].contains("pid")) {
      const Json& p = res["daemon"]["pid"];
      // An unsigned value passes without the signed read, which could turn a very large one
      // negative.
      if (p.is_number_integer() && (p.is_number_unsigned() || p.get<int64_t>() >= 0))
        pid = static_cast<uint32_t>(p.get<uint64_t>());
    }
    // The verdict does not depend on the pid: a reply with a pid but no drift verdict still gives
    // a row with that pid, marked "unknown".
    switch (client::drift_from_status(res)) {
      case drift::DriftState::fresh:
        verdict = "current";
        evidence = "build self-report";
        break;
      case drift::DriftState::drifted:
        verdict = "stale";
        evidence = "build self-report";
        break;
      default:
        evidence = "status reply carries no drift verdict";
        break;
    }
  }
  return row("daemon", pid, std::string("agents home"), std::nullopt, nullptr, verdict, evidence);
}

std::vector<Json> mux_rows(const std::vector<ProcRow>& table) {
  std::vector<Json> out;
  std::unordered_map<uint32_t, uint64_t> elapsed;
  // emplace keeps the first age if a pid were listed twice.
  for (const auto& p : table) elapsed.emplace(p.pid, p.elapsed_secs);
  auto prog = mux_program();
  if (!prog) return out;
  auto listed = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(prog->string(), {"mux", "ls", "--json"}),
                                                        kMuxListSecs);
  // A failed exit drops the listing even when its output would parse.
  if (!listed || !listed->success()) return out;
  auto sessions = json_text::parse(listed->out);
  if (!sessions || !sessions->is_array()) return out;
  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& s : *sessions) {
    if (!s.is_object() || !s.contains("state") || s["state"] != "live") continue;
    const std::string session =
        s.contains("session") && s["session"].is_string() ? s["session"].get<std::string>() : "unnamed";
    const auto listed_pid = non_negative(s, "pid");
    std::optional<uint32_t> pid;
    // A pid too large for 32 bits is treated as absent, since cutting it down would name some
    // other process.
    if (listed_pid && *listed_pid <= UINT32_MAX) pid = static_cast<uint32_t>(*listed_pid);
    std::optional<double> started;
    std::string verdict = "unknown", evidence;
    if (!pid) {
      evidence = "no pid sidecar";
    } else {
      // The start is the wall clock less the age: at 1,000,000 with an age of 40 s it is 999,960.
      // A pid missing from the table leaves it empty.
      if (auto e = elapsed.find(*pid); e != elapsed.end() && now > 0) started = now - static_cast<double>(e->second);
      if (started_before_rewrite(started, prog->string()))
        verdict = "stale", evidence = "predates build self-report";
      else if (started)
        verdict = "current", evidence = "started at-or-after the binary was written";
      else
        evidence = "no readable start time";
    }
    Json r = row("mux-server", pid, session, prog->string(), started ? Json(*started) : Json(nullptr), verdict,
                 evidence);
    // A daemon swap ends every shell of the session that no pane keeper holds.
    uint64_t kept = 0, unkept = 0;
    // Both counts stay 0 unless the pane listing and the keeper listing ran, so shells are not
    // called unkept merely because the keepers could not be asked.
    bool ran = false;
    auto panes = listing(*prog, {"mux", "pane", "ls", "--session", session, "--json"}, &ran);
    if (ran) {
      bool keepers_ran = false;
      auto keepers = listing(*prog, {"mux", "pane", "keeper", "list", "--json"}, &keepers_ran);
      if (keepers_ran) {
        std::set<uint64_t> held;
        // A keeper holds its shell only if it belongs to this session, is not marked stale and
        // gives a numeric child pid.
        if (keepers && keepers->is_array())
          for (const auto& k : *keepers)
            if (k.is_object() && k.contains("session") && k["session"] == session && !k.contains("stale"))
              if (auto c = non_negative(k, "child_pid")) held.insert(*c);
        if (panes && panes->is_array())
          for (const auto& p : *panes) {
            // A pane without a usable child pid counts as unkept. Panes 10, 11 and 12 and one
            // without a pid, against a held set of {10}, give 1 kept and 3 unkept.
            auto c = non_negative(p, "child_pid");
            if (c && held.count(*c))
              ++kept;
            else
              ++unkept;
          }
      }
    }
    r["on_restart"] = "ending " + std::to_string(unkept) + " unkept shell(s); keeps " + std::to_string(kept) +
                      " kept pane(s)";
    r["survives"] = std::to_string(kept) + " kept pane(s)" + (kept + unkept == 0 ? " (no panes)" : "") + "; " +
                    std::to_string(unkept) + " unkept";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Json> codex_app_server_rows() {
  // Always one row: a machine without codex still says that its app-server is down.
  auto r = codex_daemon_readiness::codex_daemon_readiness();
  const std::string verdict(codex_daemon_readiness::verdict_word(r.verdict));
  const std::string evidence = "installed " + r.installed.value_or("unreadable") + ", live " +
                               r.live.value_or("unreadable") + ", " + (r.answering ? "healthy" : "down") + ", home " +
                               r.codex_home;
  Json row_json = row("codex-app-server", r.pid, std::string("codex-app-server"), std::nullopt,
                      r.start_token ? Json(*r.start_token) : Json(nullptr), verdict, evidence);
  // Added after row() has built the common fields, so these three keys close the row in this
  // order. An unreadable version is null here but the word "unreadable" in the evidence.
  row_json["installed_version"] = r.installed ? Json(*r.installed) : Json(nullptr);
  row_json["live_version"] = r.live ? Json(*r.live) : Json(nullptr);
  row_json["codex_home"] = r.codex_home;
  return {std::move(row_json)};
}

std::string ps_report() {
  auto table = process_table();
  Json o = Json::object();
  o["ps"] = ps_text(table);
  o["unreadable"] = table.unreadable;
  // The compiler-cache server, picked from the same table by the build
  // directories' own rule.
  std::vector<cargo_build_dirs::ProcRow> rows;
  rows.reserve(table.rows.size());
  // Only the pid and the command come from the table; the fields between them are filled with
  // zeros and none.
  for (const auto& r : table.rows) rows.push_back({r.pid, 0, 0, std::nullopt, r.command});
  auto sccache = cargo_build_dirs::sccache_row_pid(rows);
  o["sccache_server_pid"] = sccache ? Json(*sccache) : Json(nullptr);
  o["sccache_restarts_1h"] = machine_watch::sccache_restarts_1h();
  // JSON writes the line feeds of the ps text as escapes, which keeps the whole report on one
  // line.
  return json_text::compact_dumps(o) + "\n";
}

// Can wait on several jiv runs inside mux_rows, so it does not suit a caller that must answer at
// once.
std::vector<Json> census_blocking() {
  auto table = process_table();
  auto rows = keeper_rows_from(table.rows);
  for (auto& r : mux_rows(table.rows)) rows.push_back(std::move(r));
  return rows;
}

// Gathers the rows itself instead of calling census_blocking, because it needs the table to tell
// "nothing found" from "could not look".
state_migrate::KeeperCensus relocation_census() {
  auto table = process_table();
  state_migrate::KeeperCensus out;
  // This process is always listed, so an empty table means it could not be read.
  out.available = !table.rows.empty();
  auto rows = keeper_rows_from(table.rows);
  for (auto& r : mux_rows(table.rows)) rows.push_back(std::move(r));
  for (const auto& r : rows) {
    state_migrate::KeeperRow k;
    k.component = r["component"].get<std::string>();
    k.verdict = r["verdict"].get<std::string>();
    // The graph is copied only where a row has one as text, and a null pid leaves the field at its
    // default.
    if (r.contains("graph") && r["graph"].is_string()) k.graph = r["graph"].get<std::string>();
    if (r["pid"].is_number_integer()) k.pid = r["pid"].get<std::int64_t>();
    out.rows.push_back(std::move(k));
  }
  return out;
}

int run_census(std::span<const std::string> words) {
  // Counts only as the first word; the words after it belong to the top view, even --ps.
  if (!words.empty() && words[0] == "--workers") return agents_top::run(words.subspan(1));
  bool ps = false;
  // Found at any position. Other words, --json among them, change nothing, as the rows are printed
  // as JSON anyway.
  for (const auto& w : words) ps = ps || w == "--ps";
  if (ps) {
    std::fputs(ps_report().c_str(), stdout);
    return 0;
  }
  auto table = process_table();
  Json rows = Json::array();
  // Pushed first; readers may rely on the daemon being element 0, as the tests do.
  rows.push_back(daemon_row(client::call_if_running(paths::AgentsHome::from_env(), client::status_request())));
  for (auto& r : keeper_rows_from(table.rows)) rows.push_back(std::move(r));
  for (auto& r : mux_rows(table.rows)) rows.push_back(std::move(r));
  for (auto& r : codex_app_server_rows()) rows.push_back(std::move(r));
  std::fputs((json_text::compact_dumps(rows) + "\n").c_str(), stdout);
  return 0;
}

}  // namespace jiv::census::components
