#include "fleet/census/census_verb.h"

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/rpc/daemon_restart.h"
#include "drivers/codex/codex_readiness.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/census/components.h"
#include "mux/session/session.h"
#include "os/safe_read/safe_read.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "protocol/wire/drift.h"

namespace jiv::census::components {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

constexpr uint64_t kMuxListSecs = 10;

std::optional<double> uptime_secs() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  if (in >> up) return up;
  return std::nullopt;
}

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
  const std::string t(field);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) return 0.0;
  return v;
}

std::optional<fs::path> mux_program() {
  if (auto p = bounded_cmd::search_env_path("jiv")) return *p;
  if (auto home = env::var("HOME"); home && !home->empty()) {
    fs::path p = fs::path(*home) / ".cargo/bin/jiv";
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace

ProcessTable process_table() {
  ProcessTable t;
  auto rows = census::process_table(&t.unreadable);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100);
  const uint64_t page_kib = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096) / 1024;
  const double up = uptime_secs().value_or(0);
  t.rows.reserve(rows.size());
  for (auto& r : rows) {
    ProcRow p;
    p.pid = r.pid;
    p.ppid = r.ppid;
    p.state = census::census_state(r.stat.state);
    double started = static_cast<double>(r.stat.start_ticks) / hz;
    double elapsed = up > started ? up - started : 0;
    p.elapsed_secs = static_cast<uint64_t>(elapsed);
    // A zombie holds no memory and runs nothing; what it once used is not its load now.
    if (p.state != 'Z') {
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
  const std::string decoded = text::utf8_lossy(text);
  std::string_view rest = decoded;
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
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
    if (f.size() < 6) continue;
    auto pid = text::parse_decimal<uint32_t>(f[0], {.plus = true});
    if (!pid) continue;
    ProcRow r;
    r.pid = *pid;
    r.ppid = text::parse_decimal<uint32_t>(f[1], {.plus = true}).value_or(0);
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
  if (!out || out->timed_out) return {};
  return parse_ps_table(out->out);
}

std::string ps_text(const ProcessTable& t) {
  std::string out = "PID PPID STAT ELAPSED %CPU RSS COMMAND\n";
  out.reserve(t.rows.size() * 96);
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
      if (p.is_number_integer() && (p.is_number_unsigned() || p.get<int64_t>() >= 0))
        pid = static_cast<uint32_t>(p.get<uint64_t>());
    }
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
  return row("daemon", pid, "agents home", std::nullopt, verdict, evidence);
}

std::vector<Json> mux_rows(const std::vector<ProcessRow>&) {
  std::vector<Json> out;
  auto prog = mux_program();
  if (!prog) return out;
  auto listed = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(prog->string(), {"mux", "ls", "--json"}),
                                                        kMuxListSecs);
  if (!listed || !listed->success()) return out;
  auto doc = json_text::parse(listed->out);
  if (!doc) return out;
  const Json* sessions = doc->is_array() ? &*doc : (doc->is_object() && doc->contains("sessions") ? &(*doc)["sessions"] : nullptr);
  if (!sessions || !sessions->is_array()) return out;
  auto written = written_at(prog->string());
  for (const auto& s : *sessions) {
    std::string name = s.is_object() && s.contains("name") && s["name"].is_string() ? s["name"].get<std::string>()
                       : s.is_object() && s.contains("session") && s["session"].is_string()
                           ? s["session"].get<std::string>()
                           : (s.is_string() ? s.get<std::string>() : std::string("?"));
    std::optional<uint32_t> pid;
    std::string verdict = "unknown", evidence;
    // The server's own pid file beside its socket, where the server and its clients find it.
    if (auto sock = mux_session::socket_path(name)) {
      auto text = safe_read::read_regular(mux_session::side_file(*sock, "pid"), 4096);
      if (text)
        if (auto rec = mux_session::parse_pid_sidecar(*text); rec && rec->pid > 0) pid = static_cast<uint32_t>(rec->pid);
    }
    std::optional<uint64_t> started = pid ? start_time_micros(*pid) : std::nullopt;
    if (!pid) {
      evidence = "no pid sidecar";
    } else if (!started || !written) {
      evidence = "no readable start time";
    } else if (*started >= *written) {
      verdict = "current";
      evidence = "started at-or-after the binary was written";
    } else {
      verdict = "stale";
      evidence = "started before the binary was written";
    }
    Json r = row("mux-server", pid, name, started, verdict, evidence);
    r["exe"] = prog->string();
    if (s.is_object() && s.contains("panes")) r["panes"] = s["panes"];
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
  Json row_json = row("codex-app-server", r.pid, "codex-app-server", r.start_token, verdict, evidence);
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
  for (const auto& r : table.rows) rows.push_back({r.pid, 0, 0, std::nullopt, r.command});
  auto sccache = cargo_build_dirs::sccache_row_pid(rows);
  o["sccache_server_pid"] = sccache ? Json(*sccache) : Json(nullptr);
  // The machine watch, which would count the server's restarts, is not built yet.
  o["sccache_restarts_1h"] = 0;
  return json_text::compact_dumps(o) + "\n";
}

int run_census(std::span<const std::string> words) {
  if (!words.empty() && words[0] == "--workers") {
    std::fputs("jiv-agents: census --workers: not built into this jiv-agents yet (it needs fleet capacity and top views)\n",
               stderr);
    return 1;
  }
  bool ps = false;
  for (const auto& w : words) ps = ps || w == "--ps";
  if (ps) {
    std::fputs(ps_report().c_str(), stdout);
    return 0;
  }
  auto table = process_table();
  std::vector<ProcessRow> raw;
  raw.reserve(table.rows.size());
  for (const auto& r : table.rows) raw.push_back({r.pid, r.ppid, r.command});
  Json rows = Json::array();
  rows.push_back(daemon_row(client::call_if_running(paths::AgentsHome::from_env(), client::status_request())));
  for (auto& r : keeper_rows_from(raw)) rows.push_back(std::move(r));
  for (auto& r : mux_rows(raw)) rows.push_back(std::move(r));
  for (auto& r : codex_app_server_rows()) rows.push_back(std::move(r));
  std::fputs((json_text::compact_dumps(rows) + "\n").c_str(), stdout);
  return 0;
}

}  // namespace jiv::census::components
