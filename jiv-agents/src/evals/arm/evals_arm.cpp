#include "evals/arm/evals_arm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_limits.h"
#include "evals/arm/self_exe.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "os/pty_child/pty_child.h"
#include "spawn/gate/axes.h"

namespace jiv::evals_arm {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents evals-arm --history <jsonl> --events <jsonl> --jiv-bin <path> --schedule-days N "
    "--stale-days N [--summary-json <json|null>] [--run --started <rfc3339>] [--run-timeout-s S] [--claims-root DIR]";

// The claim outlives the run budget by ten minutes, so a run killed at its
// budget still releases a claim of its own.
constexpr std::uint64_t kClaimSlackMs = 600'000;

}  // namespace

std::optional<fs::path> claims_root_of(const Opts& o) {
  if (o.claims_root) return fs::path(*o.claims_root);
  return claims_root::global_claims_root();
}

Result<Opts, std::string> parse_args(const std::vector<std::string>& args) {
  Opts o;
  bool have_schedule = false, have_stale = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto eq = arg.find('=');
    const std::string flag = eq == std::string::npos ? arg : arg.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
    if (flag == "--run") {
      o.run = true;
      continue;
    }
    static const char* const kValued[] = {"--history",   "--events",       "--jiv-bin", "--schedule-days",
                                          "--stale-days", "--summary-json", "--started", "--run-timeout-s",
                                          "--claims-root"};
    bool valued = false;
    for (const char* v : kValued) valued = valued || flag == v;
    if (!valued) return Err("evals-arm: unknown flag " + flag);
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Err("evals-arm: " + flag + " needs a value");
    }
    if (flag == "--history") {
      o.history = value;
    } else if (flag == "--events") {
      o.events = value;
    } else if (flag == "--jiv-bin") {
      o.jiv_bin = value;
    } else if (flag == "--schedule-days" || flag == "--stale-days") {
      auto n = text::parse_decimal<std::int64_t>(value, {.plus = true, .minus = true});
      if (!n) return Err("evals-arm: " + flag + " needs an integer");
      (flag == "--schedule-days" ? o.schedule_days : o.stale_days) = *n;
      (flag == "--schedule-days" ? have_schedule : have_stale) = true;
    } else if (flag == "--summary-json") {
      o.summary_json = value;
    } else if (flag == "--started") {
      o.started = value;
    } else if (flag == "--run-timeout-s") {
      auto n = text::parse_decimal<std::uint64_t>(value, {.plus = true});
      if (!n) return Err("evals-arm: --run-timeout-s needs an integer");
      o.run_timeout_s = *n;
    } else {
      o.claims_root = value;
    }
  }
  if (o.history.empty() || o.events.empty() || o.jiv_bin.empty() || !have_schedule || !have_stale ||
      o.schedule_days < 0 || o.stale_days < 0)
    return Err(std::string(
        "evals-arm: --history, --events, --jiv-bin, --schedule-days and --stale-days are required"));
  if (o.run && !o.started) return Err(std::string("evals-arm: --run needs --started"));
  // The claim store takes no lease longer than a day, so a budget whose claim
  // it would refuse could only run unguarded (and its deadline would not fit).
  if (o.run_timeout_s > (static_cast<std::uint64_t>(claims::kMaxTtlMs) - kClaimSlackMs) / 1000)
    return Err(std::string("evals-arm: --run-timeout-s is too large"));
  return o;
}

ArmSummary parse_summary(const std::optional<std::string>& text) {
  ArmSummary s;
  if (!text || *text == "null") return s;
  auto doc = json_text::parse(*text);
  if (!doc || doc->is_null()) return s;
  s.never_ran = doc->is_object() && doc->contains("never_ran") && (*doc)["never_ran"].is_boolean() &&
                (*doc)["never_ran"].get<bool>();
  if (doc->is_object() && doc->contains("age_days") && (*doc)["age_days"].is_number())
    s.age_days = (*doc)["age_days"].get<double>();
  return s;
}

GateReading read_gate() {
  GateReading g;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  std::vector<std::string> notes;
  g.live = spawn_gate::slot_count(paths::AgentsHome::from_env().registry_json(), notes);
  g.max_live = agents_config::max_live(cwd);
  g.ram = spawn_gate::available_ram_gb(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (auto v = agents_config::resolve_agents_value(cwd, "min_free_gb")) {
    // A number of any form the configuration writes; anything else keeps the default.
    const std::string t(text::trim(*v));
    char* end = nullptr;
    errno = 0;
    const double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    if (!t.empty() && end == t.c_str() + t.size() && errno == 0 && std::isfinite(d)) g.min_free_gb = d;
  }
  return g;
}

std::optional<Refusal> gate_refusal(const loops_pause::DispatchPause& pause, const GateReading& g) {
  using K = loops_pause::DispatchPause::Kind;
  switch (pause.kind) {
    case K::LoopsPaused:
      return Refusal{"loops_paused", pause.detail()};
    case K::FleetStop:
      return Refusal{"fleet_stop", pause.detail()};
    case K::FleetStopUnavailable:
      return Refusal{"fleet_stop_unavailable", pause.detail()};
    case K::Clear:
      break;
  }
  if (g.live >= g.max_live) return Refusal{"fleet_full", "spawn gate refused: fleet_full"};
  if (g.ram && g.min_free_gb > *g.ram)
    return Refusal{"ram", fmt::format("spawn gate refused: ram {:.1f}GB below min {:.1f}GB", *g.ram, g.min_free_gb)};
  return std::nullopt;
}

Result<int, std::string> spawn_detached(const std::vector<std::string>& argv) {
  pty_child::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  std::lock_guard lock(pty_child::fork_lock());
  auto pid = pty_child::spawn_detached(cmd, pty_child::DetachedErr::null);
  if (!pid) return Err(pid.error().text);
  return static_cast<int>(*pid);
}

void receipt(std::ostream& out, bool acted, const std::optional<std::string>& skip_reason, const std::string& detail) {
  Json r = Json::object();
  r["acted"] = acted;
  r["skip_reason"] = skip_reason ? Json(*skip_reason) : Json(nullptr);
  r["detail"] = detail;
  out << json_text::compact_dumps(r, false) << "\n" << std::flush;
}

void journal_stale(const Opts& o, bool has_age, bool never_ran, const std::string& reason, const std::string& detail,
                   double age_days) {
  const fs::path journal(o.events);
  std::optional<time_text::Clock::time_point> last;
  event_store::EventQuery q;
  q.types = {"evals_stale"};
  if (auto rows = event_store::query_events(journal, q)) {
    for (const auto& row : *rows) {
      auto env = json_text::parse(row.line);
      if (!env || !env->is_object() || !env->contains("ts") || !(*env)["ts"].is_string()) continue;
      auto ts = time_text::parse_rfc3339((*env)["ts"].get<std::string>());
      if (ts && (!last || *ts > *last)) last = ts;
    }
  }
  Json data = Json::object();
  data["reason"] = reason;
  data["detail"] = std::string(text::first_code_points(detail, 200));
  data["age_days"] = has_age ? Json(age_days) : Json(nullptr);
  data["never_ran"] = never_ran;
  data["window_days"] = o.schedule_days;
  const events::EventEmitter emitter(journal, "daemon");
  if (!emitter.emit("evals_stale", data)) return;
  if (last) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(time_text::now() - *last).count();
    // A window too long to count in seconds is never over.
    if (o.schedule_days > std::numeric_limits<std::int64_t>::max() / 86400 || since < o.schedule_days * 86400)
      return;
  }
  // The page goes out as argument words; nothing here is ever a shell line.
  pty_child::Command cmd;
  cmd.program = o.jiv_bin;
  cmd.args = {"inbox", "notify", "jiv evals stale",
              fmt::format("{}: {}. Run: jiv doctor evals run --tier regression -y", reason,
                          text::first_code_points(detail, 160))};
  Result<pid_t, pty_child::OsError> pid = Err(pty_child::OsError{});
  {
    std::lock_guard lock(pty_child::fork_lock());
    pid = pty_child::spawn_detached(cmd, pty_child::DetachedErr::null);
  }
  if (!pid) return;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

int arm(const Opts& o, const std::string& self, std::ostream& out) {
  const auto root = claims_root_of(o);
  const ArmSummary summary = parse_summary(o.summary_json);
  const double age = summary.age_days.value_or(0.0);
  auto [state, record] = claims::status(kClaimKey, root);
  switch (state) {
    case claims::ClaimState::Live:
      receipt(out, false, "in_flight", "a scheduled run holds the claim");
      return 0;
    case claims::ClaimState::Corrupted:
      receipt(out, false, "claim_corrupted", "claim file unreadable; left for force-release");
      return 0;
    case claims::ClaimState::Suspect:
    case claims::ClaimState::Stale:
      journal_stale(o, summary.age_days.has_value(), summary.never_ran, "error", "scheduled run died without a receipt",
                    age);
      if (record) (void)claims::release(kClaimKey, record->holder, root, std::nullopt);
      break;
    case claims::ClaimState::Free:
      break;
  }
  bool stale = true;
  if (!summary.never_ran) {
    if (!summary.age_days) {
      receipt(out, false, "age_unknown", "history carries no readable regression timestamp");
      return 0;
    }
    if (static_cast<double>(o.schedule_days) >= age) {
      receipt(out, false, "fresh", fmt::format("age {:.0f}d <= {}d window", age, o.schedule_days));
      return 0;
    }
    stale = age > 2.0 * static_cast<double>(o.stale_days);
  }
  if (auto refused = gate_refusal(loops_pause::dispatch_pause(), read_gate())) {
    if (stale) journal_stale(o, summary.age_days.has_value(), summary.never_ran, "gate", refused->detail, age);
    receipt(out, false, refused->status, refused->detail);
    return 0;
  }
  std::vector<std::string> argv = {self,
                                   "evals-arm",
                                   "--run",
                                   "--history",
                                   o.history,
                                   "--events",
                                   o.events,
                                   "--jiv-bin",
                                   o.jiv_bin,
                                   "--schedule-days",
                                   std::to_string(o.schedule_days),
                                   "--stale-days",
                                   std::to_string(o.stale_days),
                                   "--run-timeout-s",
                                   std::to_string(o.run_timeout_s),
                                   "--started",
                                   time_text::rfc3339_ms(time_text::now())};
  if (o.summary_json) argv.insert(argv.end(), {"--summary-json", *o.summary_json});
  if (o.claims_root) argv.insert(argv.end(), {"--claims-root", *o.claims_root});
  auto started = spawn_detached(argv);
  if (!started) {
    const std::string detail = "could not launch run mode: " + started.error();
    if (stale) journal_stale(o, summary.age_days.has_value(), summary.never_ran, "error", detail, age);
    receipt(out, false, "spawn_failed", detail);
    return 0;
  }
  const int pid = *started;
  const std::string holder = std::to_string(pid);
  claims::AcquireOpts opts;
  opts.ttl_ms = static_cast<std::int64_t>(o.run_timeout_s * 1000 + kClaimSlackMs);
  opts.reason = "evals scheduled regression run";
  opts.pid = pid;
  opts.pid_unavailable = false;
  opts.root = root;
  const auto got = claims::acquire_with_session_witness(kClaimKey, holder, opts, nullptr);
  if (!got.acquired()) {
    receipt(out, true, std::nullopt, fmt::format("launched pid {} (claim held elsewhere)", pid));
    return 0;
  }
  // The child is ours until this process exits, so one that already ended is a
  // zombie a signal-0 probe still finds: reap it first, then probe.
  int status = 0;
  const bool exited = ::waitpid(pid, &status, WNOHANG) == pid;
  if (!exited && (::kill(pid, 0) == 0 || errno == EPERM)) {
    receipt(out, true, std::nullopt, fmt::format("launched pid {}", pid));
    return 0;
  }
  (void)claims::release(kClaimKey, holder, root, std::nullopt);
  receipt(out, false, "child_exited", "run child exited before the claim landed; the next tick re-arms");
  return 0;
}

}  // namespace

int run_evals_arm(const std::vector<std::string>& args, const std::string& self, std::ostream& out,
                  std::ostream& err) {
  auto opts = parse_args(args);
  if (!opts) {
    err << opts.error() << "\n" << kUsage << "\n" << std::flush;
    return 2;
  }
  if (opts->run) return run_mode(*opts, out);
  return arm(*opts, self, out);
}

int run_evals_arm(const std::vector<std::string>& args) {
  return run_evals_arm(args, self_exe(), std::cout, std::cerr);
}

}  // namespace jiv::evals_arm
