/*
 * Examines the mux installation and prints one row per finding, as text or JSON. `doctor` collects
 * the dependency rows, then the checks from `gather_checks`, and passes both to `render_doctor`.
 * Each row has a verdict, a detail and perhaps a remedy, and outside text is passed through
 * `shown` before it enters a check. Only a failed check makes the exit code 1: warnings do not,
 * and dependency rows are not consulted for it.
 */
#include "mux/cli/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "mux/clipboard/clipboard.h"
#include "mux/cli/listing.h"
#include "mux/cli/tab_prune.h"
#include "mux/rows/merge.h"
#include "mux/rows/registry_rows.h"
#include "mux/session/session.h"
#include "board/backlog_view/scope.h"
#include "mux/settings/config_lookup.h"
#include "mux/store/member_evidence.h"
#include "mux/store/squad_store.h"
#include "mux/wire/places.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "home/paths/paths.h"

namespace jiv::mux_cli::doctor {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string_view label(CheckVerdict v) {
  switch (v) {
    case CheckVerdict::ok: return "ok";
    case CheckVerdict::warn: return "warn";
    case CheckVerdict::fail: return "fail";
    case CheckVerdict::na: return "n/a";
  }
  // Reached only by a value outside the enumeration. With no default case in the switch, a
  // compiler can still warn when a new verdict is left out.
  return "n/a";
}

namespace {

// Takes the verdict before the detail, while `Check` stores it last, so the fields must be filled
// in the order written here.
Check row(std::string name, CheckVerdict v, std::string detail, std::optional<std::string> remedy = std::nullopt) {
  return Check{std::move(name), std::move(detail), std::move(remedy), v};
}

// Outside text (paths, session names, variables) reaches the operator's terminal.
std::string shown(std::string_view s) { return text::visible_controls(s); }

// An unset variable and one that is not valid UTF-8 both come back empty, which the terminal and
// colour checks report as a warning.
std::string env_text(const char* name) {
  auto v = env::var(name);
  return v && text::valid_utf8(*v) ? *v : std::string();
}

// Canonical form needs the path to exist. When it cannot be had, the path is returned as given and
// `ok` is false, so the caller knows not to compare it with a resolved one.
fs::path canonical_or(const fs::path& p, bool& ok) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  ok = !ec;
  return ec ? p : c;
}

// Resolved paths are compared only if both resolved. Otherwise the spellings are compared, since a
// resolved path set against an unresolved one could differ merely through a link.
bool same_path(const fs::path& a, const fs::path& b) {
  bool ca = false, cb = false;
  const fs::path x = canonical_or(a, ca), y = canonical_or(b, cb);
  return ca && cb ? x == y : a == b;
}


}  // namespace

// ---- The rows --------------------------------------------------------------------

Check socket_dir_check(const fs::path& dir) {
  const std::string path = shown(dir.string());
  struct stat st {};
  // `stat` follows links, so a link to a proper directory is accepted. A missing directory is n/a
  // and not a failure, as it is normal before the first session.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return row("socket-dir", CheckVerdict::na, path + " absent (no sessions started yet)");
    return row("socket-dir", CheckVerdict::fail, path + ": " + std::strerror(errno),
               "check permissions on the parent directory");
  }
  if (!S_ISDIR(st.st_mode))
    return row("socket-dir", CheckVerdict::fail, path + " exists but is not a directory",
               "remove " + path + " (must be the mux socket dir)");
  // Only the nine permission bits are kept. Anything but exactly 0700 warns, including a stricter
  // mode such as 0500.
  const unsigned mode = st.st_mode & 0777;
  if (mode == 0700) return row("socket-dir", CheckVerdict::ok, path + " (0700)");
  // Nine bits print as at most three octal digits, so 8 bytes are enough; mode 0755 is shown as
  // 755.
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode);
  return row("socket-dir", CheckVerdict::warn, path + " has mode " + octal + " (want 0700)", "chmod 700 " + path);
}

// Probes each named session through `<dir>/<name>.sock` and gives one row per name, in the order
// received.
std::vector<Check> session_checks(const std::vector<std::string>& names, const fs::path& dir) {
  std::vector<Check> out;
  for (const auto& name : names) {
    const auto c = session_check(name, version_probe(name, dir / (name + ".sock")));
    // A level that is neither "ok" nor "fail" becomes a warning, so an unfamiliar word neither
    // passes nor changes the exit code.
    const CheckVerdict v = c.level == "ok" ? CheckVerdict::ok : c.level == "fail" ? CheckVerdict::fail : CheckVerdict::warn;
    out.push_back(row(shown(c.name), v, shown(c.detail), c.fix ? std::optional<std::string>(shown(*c.fix)) : std::nullopt));
  }
  return out;
}

// An empty TERM stands for an unset one as well, because `env_text` returns the same for both.
Check terminal_check(std::string_view term) {
  if (!term.empty() && term != "dumb") return row("terminal", CheckVerdict::ok, "TERM=" + shown(term));
  return row("terminal", CheckVerdict::warn, "TERM=" + text::debug_quoted(term) + " (no mouse/color support)",
             "run inside a real terminal (xterm/tmux/alacritty/...)");
}

// An exact, case-sensitive match on two values. A terminal may support 24-bit colour without
// saying so, hence a warning and not a failure.
Check truecolor_check(std::string_view colorterm) {
  if (colorterm == "24bit" || colorterm == "truecolor")
    return row("truecolor", CheckVerdict::ok, "COLORTERM advertises 24-bit");
  return row("truecolor", CheckVerdict::warn, "COLORTERM=" + text::debug_quoted(colorterm) + " (24-bit not advertised)",
             "set COLORTERM=truecolor if your terminal supports it");
}

Check copy_check() {
  // The first tool of the table found on PATH settles it; later ones are not looked for.
  for (const auto& tool : clipboard::tool_table())
    if (clipboard::on_path(tool.name))
      return row("copy", CheckVerdict::ok, "local clipboard tool `" + tool.name + "` on PATH");
  return row("copy", CheckVerdict::warn, "no clipboard tool on PATH; OSC 52 fallback only (unverifiable)",
             "install pbcopy/wl-copy/xclip/xsel, or use an OSC 52 terminal");
}

// Looks for sockets left under the old state root, which commands using the resolved directory
// would not list.
Check legacy_mux_root_check() {
  const std::string name = "legacy mux root";
  // These overrides move the sockets deliberately, so they are tested before anything on disk is
  // looked at.
  if (env::nonempty("JIV_MUX_DIR") || env::nonempty("JIV_CONFIG"))
    return row(name, CheckVerdict::na, "JIV_MUX_DIR or a pinned JIV_CONFIG relocates the sockets on purpose");
  const fs::path legacy = proto::legacy_state_root() / "mux";
  // If both names lead to the same directory, its sockets are current ones and must not be counted
  // as left behind.
  if (same_path(legacy, mux_session::mux_dir())) return row(name, CheckVerdict::na, "resolved dir is the legacy root");
  uint64_t sockets = 0;
  std::error_code ec;
  // A missing or unreadable directory sets `ec` and ends the loop, leaving the count as it stands,
  // which is zero when it cannot be opened. Files are counted by extension alone, without asking
  // whether a server listens.
  for (fs::directory_iterator it(legacy, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".sock") ++sockets;
  if (sockets == 0) return row(name, CheckVerdict::na, "no sessions at the legacy root");
  const std::string dir = shown(legacy.string());
  return row(name, CheckVerdict::warn,
             std::to_string(sockets) + " session socket(s) sit at the pre-config-chain root " + dir +
                 " this process no longer resolves",
             "JIV_MUX_DIR='" + dir + "' jiv mux ls; kill-server or restart them under the resolved root");
}

// The empty store is handled first, so it reads as n/a and not as a store with no orphans. With 3
// workspaces of which 1 is orphaned, the row warns and names the 1.
Check squad_store_verdict(uint64_t total, uint64_t orphaned) {
  const std::string name = "workspace store (squads.json)";
  if (total == 0) return row(name, CheckVerdict::na, "no workspaces persisted");
  if (orphaned == 0) return row(name, CheckVerdict::ok, std::to_string(total) + " workspace(s), none orphaned");
  return row(name, CheckVerdict::warn,
             std::to_string(orphaned) + " orphaned workspace(s) (no surviving origin, no live member)",
             "jiv mux workspace prune");
}

// Collects the ids of agents considered live. An empty result means that none are, while no result
// means the evidence could not be read. Callers must keep these apart, because treating unknown as
// empty could make occupied workspaces look orphaned.
std::optional<std::set<std::string>> live_set_or_unknown() {
  std::set<std::string> live;
  std::error_code ec;
  const fs::path registry = agents_view::registry_path();
  auto text = agents_view::registry_text();
  if (!text) {
    // Missing text is a problem only if the file is there. Without a registry there are simply no
    // registered agents.
    if (fs::exists(registry, ec)) return std::nullopt;
  } else if (auto rows = agents_view::derive_rows_counted(*text, static_cast<uint64_t>(product_boundary::observed_now()))) {
    for (const auto& r : rows->rows)
      if (r.liveness == agents_view::Liveness::Alive && r.attach_id) live.insert(*r.attach_id);
  } else if (fs::exists(registry, ec)) {
    return std::nullopt;
  }
  const fs::path roster = agents_view::roster_path();
  // The roster is a second source, merged into the same set. It may be absent, but one that exists
  // and cannot be read makes the whole answer unknown. Its ids are added without a liveness test.
  if (fs::exists(roster, ec)) {
    auto raw = safe_read::read_regular(roster, safe_read::kStateDocCap);
    if (!raw) return std::nullopt;
    if (auto workers = agents_view::parse_roster(*raw))
      for (const auto& w : *workers) live.insert(w.id);
  }
  return live;
}

Check squad_store_check() {
  const auto loaded = squad_store::load();
  // Returns before the registry is touched, so an unreadable registry causes no warning when there
  // are no workspaces to judge.
  if (loaded.squads.empty()) return squad_store_verdict(0, 0);
  const auto live = live_set_or_unknown();
  if (!live)
    return row("workspace store (squads.json)", CheckVerdict::warn, "agent registry unreadable; orphan count unknown",
               "jiv mux workspace prune");
  const auto scan = tab_prune::live_tabs();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives no usable time, and the decision is told so instead of being
  // handed a negative number.
  const std::optional<int64_t> now = secs < 0 ? std::nullopt : std::optional<int64_t>(secs);
  // The link itself is examined and not its target, so a dangling link still counts as existing.
  // An error counts as absent.
  const auto exists = [](const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
  };
  uint64_t orphaned = 0;
  // Each comparison adds 1 for a prunable workspace and 0 for any other decision. Nothing is
  // removed here; the remedy names the command for that.
  for (const auto& s : loaded.squads)
    orphaned += squad_store::prune_decision_at(s, false, live, scan.live_cwds, exists, now) ==
                squad_store::PruneDecision::Prunable;
  return squad_store_verdict(loaded.squads.size(), orphaned);
}

Check legacy_squads_newer_check() {
  const std::string name = "legacy workspace store";
  if (!proto::legacy_fallback_allowed())
    return row(name, CheckVerdict::na, "an explicit override isolates the store on purpose");
  const fs::path resolved = squad_store::squads_path(), legacy = proto::legacy_state_root() / "squads.json";
  struct stat r {}, l {};
  // Both files must exist for a comparison. Seconds decide first and nanoseconds break a tie: at
  // the same second, 5 ns is newer than 3 ns. Equal times are not newer, so an exact copy raises
  // no warning.
  if (::stat(resolved.c_str(), &r) == 0 && ::stat(legacy.c_str(), &l) == 0 &&
      (l.st_mtim.tv_sec > r.st_mtim.tv_sec ||
       (l.st_mtim.tv_sec == r.st_mtim.tv_sec && l.st_mtim.tv_nsec > r.st_mtim.tv_nsec)))
    return row(name, CheckVerdict::warn,
               "the legacy " + shown(legacy.string()) + " is newer than the resolved " + shown(resolved.string()) +
                   "; a pre-upgrade server may still be writing it",
               "restart the old mux server under the resolved root, then run `jiv mux workspace prune` once");
  return row(name, CheckVerdict::na, "no legacy copy is outrunning the resolved store");
}

Check agents_squads_orphan_check() {
  const std::string name = "agents-home workspace store";
  if (!proto::legacy_fallback_allowed())
    return row(name, CheckVerdict::na, "an explicit override isolates the store on purpose");
  const fs::path candidate = proto::legacy_state_root() / "agents" / "squads.json";
  const fs::path resolved = squad_store::squads_path();
  // This must come before the warning below, whose remedy deletes the file. If the two paths were
  // one store, that advice would remove the live one.
  if (same_path(candidate, resolved)) return row(name, CheckVerdict::na, "the agents-home path is the resolved store");
  struct stat st {};
  // `lstat` reports on the entry itself, so a link whose target is gone is still found and can be
  // removed.
  if (::lstat(candidate.c_str(), &st) != 0) return row(name, CheckVerdict::na, "no store at the agents-home path");
  const std::string c = shown(candidate.string());
  return row(name, CheckVerdict::warn,
             c + " sits beside the live agent files, but no code reads it; the live workspace store is " +
                 shown(resolved.string()),
             "rm '" + c + "'");
}

Check board_scope_check(const fs::path& cwd) {
  const auto resolved = backlog_view::resolve_board_scope(cwd);
  // An empty project list is acceptable only when the scope covers all projects; otherwise the
  // board would have nothing to select by.
  if (resolved.unscoped || (!resolved.scope.all && resolved.scope.projects.empty()))
    return row("backlog board scope", CheckVerdict::warn, shown(resolved.description),
               "set config.project.id in this repo, or config.mux.board_scope=all.");
  return row("backlog board scope", CheckVerdict::ok, shown(resolved.description));
}

// Reads the first line of each script in the venv and reports those whose interpreter lies outside
// the repository, as can happen after a checkout is moved or copied.
Check canonical_venv_check(const fs::path& cwd) {
  const std::string name = "canonical cli venv";
  // `doctor` passes an empty path when the current directory is unknown, and the dot stands in for
  // it here.
  fs::path root = mux_config::repo_root_from(cwd.empty() ? fs::path(".") : cwd);
  if (auto canonical = mux_config::canonical_root_with(root, env::var("JIV_NO_CANONICAL_CONFIG") == "1"))
    root = *canonical;
  const fs::path bin = root / "cli" / ".venv" / "bin";
  std::error_code ec;
  if (!fs::is_directory(bin, ec)) return row(name, CheckVerdict::na, "no cli/.venv under " + shown(root.string()));
  bool resolved = false;
  // Both spellings of the root are kept, because a script may name its interpreter through a link
  // or through the real path.
  const fs::path real_root = canonical_or(root, resolved);
  std::vector<std::pair<std::string, std::string>> offenders;
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Regular files only, never through a link, and one bounded read of each.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // O_NOFOLLOW repeats the link test at opening time, in case the entry was replaced after
    // `lstat`. A file that cannot be opened is skipped, not reported.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // The length test comes first: it catches a failed read, which gives -1, and files too short
    // for the two bytes examined next.
    if (n < 2 || buf[0] != '#' || buf[1] != '!') continue;
    std::string_view head(buf + 2, static_cast<std::size_t>(n) - 2);
    if (auto nl = head.find('\n'); nl != std::string_view::npos) head = head.substr(0, nl);
    // A line that is not valid UTF-8 is emptied, and the test for an empty interpreter then skips
    // the file.
    if (!text::valid_utf8(head)) head = {};
    head = text::trim(head);
    // Arguments are cut off at the first blank: "/opt/x/bin/python3 -E" leaves
    // "/opt/x/bin/python3". With no blank the search gives npos and the whole line is kept.
    const std::string interpreter(head.substr(0, head.find_first_of(" \t")));
    if (interpreter.empty() || interpreter[0] != '/') continue;
    const fs::path ip(interpreter);
    // A shebang that runs `env` finds its interpreter on PATH: not this check's to judge.
    if (ip.filename() == "env") continue;
    // The interpreter path is not resolved first. A venv's python is commonly a link to an
    // interpreter elsewhere, and resolving it would report healthy scripts.
    if (paths::starts_with(ip, root) || paths::starts_with(ip, real_root)) continue;
    offenders.emplace_back(text::utf8_lossy(it->path().filename().string()), interpreter);
  }
  if (offenders.empty())
    return row(name, CheckVerdict::ok,
               "every script shebang in " + shown(bin.string()) + " sits inside " + shown(root.string()));
  std::string list;
  // Four offenders are spelled out and the rest counted, so six give four entries and "and 2
  // more".
  for (std::size_t i = 0; i < offenders.size() && i < 4; ++i)
    list += (i ? "; " : "") + shown(offenders[i].first) + " -> " + shown(offenders[i].second);
  if (offenders.size() > 4) list += " and " + std::to_string(offenders.size() - 4) + " more";
  return row(name, CheckVerdict::fail, "venv script(s) name an interpreter outside " + shown(root.string()) + ": " + list,
             "cd " + shown(root.string()) + "/cli && uv sync");
}

// ---- Dependency rows --------------------------------------------------------------

namespace doctor_boundary {

// Gives one observation two forms: a check for the text report and a JSON object for the
// machine-readable one. A component that was not measured stays n/a without a remedy, so it does
// not look broken.
DependencyRow row(const product_boundary::ComponentObservation& o) {
  using product_boundary::Availability;
  std::optional<std::string> remedy;
  CheckVerdict v = CheckVerdict::na;
  switch (o.availability) {
    case Availability::available: v = CheckVerdict::ok; break;
    case Availability::unavailable:
      v = CheckVerdict::warn;
      remedy = o.component == "jiv-agents"          ? "set JIV_AGENTS_BIN or install the runtime"
               : o.component == "jiv-agents-worker" ? "set JIV_AGENTS_WORKER or install the runtime"
                                                    : "install the component";
      break;
    case Availability::incompatible:
      v = CheckVerdict::warn;
      remedy = "restart the mux server so both sides re-resolve the component";
      break;
    case Availability::unmeasured: break;
  }
  Json j = Json::object();
  j["component"] = std::string(o.component);
  j["requirement"] = std::string(o.requirement);
  j["availability"] = std::string(product_boundary::word(o.availability));
  j["reason"] = o.reason;
  j["observed_at"] = o.observed_at;
  // The key is present even without a remedy, as null, so readers can rely on a fixed set of keys.
  j["remedy"] = remedy ? Json(*remedy) : Json(nullptr);
  // The outer `row` must be named with its namespace, because this function has the same name and
  // hides it. The text form gets the reason with control characters made visible, while the JSON
  // keeps the original and relies on its own escaping.
  return {doctor::row("optional component " + std::string(o.component), v, shown(o.reason), remedy),
          json_text::compact_dumps(j, false)};
}

std::vector<DependencyRow> dependency_rows(const fs::path& cwd, const Programs& programs) {
  std::vector<DependencyRow> out;
  out.push_back(row(product_boundary::agent_runtime_observation(programs.agents)));
  out.push_back(row(product_boundary::graph_worker_observation(programs.worker)));
  // Filled in by hand: no Python is started or searched for, and the reason says so.
  product_boundary::ComponentObservation python;
  python.component = "python3 (jiv cli)";
  python.requirement = "verbs the native mux forwards to the porcelain (delivery, backlog writes)";
  python.reason = "native workspace verbs never invoke it; not probed";
  python.observed_at = product_boundary::observed_now();
  out.push_back(row(python));
  const auto digest = product_boundary::digest_observation(cwd, programs.agents);
  using product_boundary::DigestState;
  // A digest switched off in the configuration is a choice and reads as n/a. Only a missing
  // backend warns, and that is also the one state given a remedy.
  const CheckVerdict v = digest.state == DigestState::disabled_by_config ? CheckVerdict::na
                         : digest.state == DigestState::backend_unavailable ? CheckVerdict::warn
                                                                            : CheckVerdict::ok;
  const std::optional<std::string> remedy = digest.state == DigestState::backend_unavailable
                                                ? std::optional<std::string>("set JIV_AGENTS_BIN or install the runtime")
                                                : std::nullopt;
  // Built separately from `row` above because the digest reports a `state` where components report
  // an `availability`.
  Json j = Json::object();
  j["component"] = "digest";
  j["requirement"] = "the attach-time digest overlay";
  j["state"] = std::string(product_boundary::word(digest.state));
  j["reason"] = digest.reason;
  j["observed_at"] = digest.observed_at;
  j["remedy"] = remedy ? Json(*remedy) : Json(nullptr);
  out.push_back({doctor::row("digest backend (jiv-agents)", v, digest.reason, remedy), json_text::compact_dumps(j, false)});
  return out;
}

}  // namespace doctor_boundary

// ---- The report --------------------------------------------------------------------

std::vector<Check> gather_checks(const fs::path& cwd) {
  std::vector<Check> out;
  const fs::path dir = mux_session::mux_dir();
  out.push_back(socket_dir_check(dir));
  // Failing to list the sessions is itself a failed check, while an empty list is merely n/a. In
  // both cases one row stands for the whole group.
  if (auto names = session_names(); !names)
    out.push_back(row("sessions", CheckVerdict::fail, shown(names.error()), "fix the mux dir permissions"));
  else if (names->empty())
    out.push_back(row("sessions", CheckVerdict::na, "no sessions"));
  else
    for (auto& c : session_checks(*names, dir)) out.push_back(std::move(c));
  out.push_back(legacy_mux_root_check());
  out.push_back(legacy_squads_newer_check());
  out.push_back(agents_squads_orphan_check());
  // This row appears only while a configuration warning is pending, so the number and positions of
  // rows vary between runs. Find a check by its name, not its index.
  if (auto w = proto::pending_config_warning())
    out.push_back(row("config", CheckVerdict::warn, shown(w->message), shown(w->hint)));
  out.push_back(terminal_check(env_text("TERM")));
  out.push_back(truecolor_check(env_text("COLORTERM")));
  out.push_back(copy_check());
  out.push_back(squad_store_check());
  out.push_back(board_scope_check(cwd));
  out.push_back(canonical_venv_check(cwd));
  return out;
}

std::string render_doctor(const std::vector<Check>& checks, const std::vector<DependencyRow>& deps, bool json) {
  bool ok = true;
  // Uses the same rule as the exit code in `doctor`; change both together, or the JSON could say
  // ok while the process returns 1.
  for (const auto& c : checks) ok = ok && c.verdict != CheckVerdict::fail;
  if (!json) {
    std::string out;
    // One line per row, with the remedy in brackets when there is one, for example "terminal: ok -
    // TERM=xterm".
    const auto line = [&](const Check& c) {
      out += c.name + ": " + std::string(label(c.verdict)) + " - " + c.detail;
      if (c.remedy) out += " [" + *c.remedy + "]";
      out += '\n';
    };
    for (const auto& c : checks) line(c);
    for (const auto& d : deps) line(d.check);
    return out;
  }
  Json j = Json::object();
  j["ok"] = ok;
  j["checks"] = Json::array();
  for (const auto& c : checks) {
    Json r = Json::object();
    r["check"] = c.name;
    r["verdict"] = std::string(label(c.verdict));
    r["detail"] = c.detail;
    r["remedy"] = c.remedy ? Json(*c.remedy) : Json(nullptr);
    j["checks"].push_back(std::move(r));
  }
  j["dependencies"] = Json::array();
  // The stored text is parsed again so that it nests as an object. Added as it is, it would become
  // one long quoted string.
  for (const auto& d : deps) j["dependencies"].push_back(Json::parse(d.json));
  return json_text::compact_dumps(j, false) + "\n";
}

int doctor(bool json, const Programs& programs) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // A current directory that cannot be found does not stop the report. The checks receive an empty
  // path and deal with it themselves.
  const fs::path here = ec ? fs::path() : cwd;
  const auto deps = doctor_boundary::dependency_rows(here, programs);
  const auto checks = gather_checks(here);
  const std::string report = render_doctor(checks, deps, json);
  std::fputs(report.c_str(), stdout);
  // Flushed before the verdict is worked out, so the report is written whatever exit code follows.
  std::fflush(stdout);
  for (const auto& c : checks)
    if (c.verdict == CheckVerdict::fail) return 1;
  return 0;
}

}  // namespace jiv::mux_cli::doctor
