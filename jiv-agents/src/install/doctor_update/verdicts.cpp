/*
 * Asks installed programs about themselves through bounded runs and turns their JSON answers into
 * lines and clauses for the update's report. One path has `component-verdict` judge the installed
 * programs and words the components that are not current. Another reads `version` and then
 * `status` to compare the running daemon with the build on disk, and a third filters `jiv mux ls`
 * rows down to live, stale sessions. An answer that is late, malformed or absent becomes an empty
 * result or a cautious text, so callers have no error to catch.
 */
#include "install/doctor_update/verdicts.h"

#include <ostream>
#include <system_error>

#include "base/text/text.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/internal/common.h"
#include "install/doctor_update/paths.h"
#include "install/doctor_update/post_install.h"
#include "mux/settings/companions.h"

namespace jiv::doctor_update {

namespace fs = std::filesystem;
using detail::first_chars;
using detail::kPrefix;
using detail::last_line;
using detail::trimmed;
using json_text::Json;

namespace {

// The verb inspects every program of the triad and may start each to ask its build.
constexpr uint64_t kVerdictLimitSecs = 90;
// Applies to each read on its own: the version read and the status read run one after the other,
// so together they may take about 60 seconds.
constexpr uint64_t kDaemonReadLimitSecs = 30;
constexpr uint64_t kMuxListLimitSecs = 5;
// Enough of a failed verb's stderr to name the fault without flooding the report.
constexpr std::size_t kVerdictErrChars = 200;

// The error_code overload makes an unreadable path count as no directory instead of throwing.
bool a_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A missing or non-text status equals neither word, so such a component counts as not current and
// its line is still reported.
bool current_status(const Json& component) {
  const auto status = json_text::str_member(component, "status");
  return status == "fresh" || status == "updated";
}

// Only a non-negative integer is shown as a pid; a pid of -1, a text pid or an absent document
// gives "?".
std::string daemon_pid(const std::optional<Json>& doc) {
  if (!doc) return "?";
  const Json::json_pointer at("/daemon/pid");
  if (!doc->contains(at)) return "?";
  const Json& pid = (*doc)[at];
  if (pid.is_number_unsigned()) return std::to_string(pid.get<uint64_t>());
  if (pid.is_number_integer() && pid.get<int64_t>() >= 0) return std::to_string(pid.get<int64_t>());
  return "?";
}

// Judges by the output alone, not the exit code: a run without a JSON `git_rev` text gives
// "unknown". A longer revision is cut, so "0123456789abcdef0123" becomes "0123456789ab".
std::string disk_rev(const std::string& agents) {
  auto run = run_bounded(agents, {"version", "--json"}, kDaemonReadLimitSecs);
  if (!run) return "unknown";
  const auto doc = json_text::parse(trimmed(run->out));
  if (!doc) return "unknown";
  const auto rev = json_text::str_member(*doc, "git_rev");
  return rev ? rev->substr(0, 12) : "unknown";
}

}  // namespace

std::optional<Json> component_verdict(const fs::path& checkout, const std::string& expected, const fs::path& bindir,
                                      const fs::path& agents, bool attempted, MuxInclusion inclusion,
                                      std::ostream& err) {
  // Without a parent there is no repository to name, as for "/" or a bare "cli", so no program is
  // started.
  const auto root = parent_dir(checkout);
  if (!root) return std::nullopt;
  std::vector<std::string> args = {"component-verdict",
                                   "--bindir",
                                   text::utf8_lossy(bindir.string()),
                                   "--expected",
                                   expected,
                                   "--agents-dir",
                                   text::utf8_lossy((*root / "crates/jiv-agents").string())};
  if (inclusion == MuxInclusion::Always || a_directory(*root / "crates/jiv")) args.push_back("--include-mux");
  if (attempted) args.push_back("--attempted");
  auto run = run_bounded(agents.string(), args, kVerdictLimitSecs);
  if (!run) return std::nullopt;
  // Only this branch writes to `err`; a run that never finished has already returned silently
  // above.
  if (run->code != 0) {
    err << "component-verdict failed: " << first_chars(trimmed(run->err), kVerdictErrChars) << "\n";
    return std::nullopt;
  }
  auto doc = json_text::parse(trimmed(run->out));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto components = doc->find("components");
  if (components == doc->end() || !components->is_array()) return std::nullopt;
  // The whole document goes back, so callers can also read members beside `components`, such as
  // `converged`.
  return doc;
}

// Checks the shape again because any document may be passed in. Entries without a text `line` are
// skipped, since there is nothing to print for them.
std::vector<std::string> component_lines(const std::optional<Json>& verdict) {
  std::vector<std::string> lines;
  if (!verdict || !verdict->is_object()) return lines;
  const auto components = verdict->find("components");
  if (components == verdict->end() || !components->is_array()) return lines;
  for (const Json& c : *components) {
    if (current_status(c)) continue;
    const auto line = json_text::str_member(c, "line");
    if (!line) continue;
    lines.push_back(kPrefix + *line);
  }
  return lines;
}

void render_component_evidence(const fs::path& checkout, const std::optional<std::string>& expected,
                               const fs::path& cargo_home, std::ostream& err) {
  if (!expected) return;
  const fs::path bindir = cargo_home / "bin";
  // When the cargo lookup finds nothing, the path under `bindir` is used anyway, so the message
  // below can still name where the program belongs.
  const fs::path program = cargo_bin(triad_names().front()).value_or(bindir / triad_names().front());
  const auto verdict = component_verdict(checkout, *expected, bindir, program, false, MuxInclusion::WhenPresent, err);
  if (!verdict) {
    err << install_exec_dead(program) << "\n";
    return;
  }
  for (const auto& line : component_lines(verdict)) err << line << "\n";
}

// The suggested command copies the program aside and moves the copy over the original path, so
// that path ends up holding a newly written file. The `&&` chain stops at the first step that
// fails.
std::string install_exec_dead(const fs::path& program) {
  const std::string p = program.string();
  return std::string(kPrefix) + "ERROR: install-exec-dead " + p + "; repair with: cp " + p + " " + p + ".fix && mv " +
         p + ".fix " + p + " && chmod 755 " + p;
}

DaemonVerdict daemon_verdict() {
  const std::string agents = mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents");
  const std::string rev = disk_rev(agents);
  const auto failure = restart_failure();
  // A recorded restart failure explains why an old daemon may still run, so it is added to the
  // problem texts only, not to the two good outcomes.
  const std::string suffix = failure ? "; " + *failure : "";
  auto run = run_bounded(agents, {"status", "--json"}, kDaemonReadLimitSecs);
  if (!run) return {true, "the daemon status read did not finish (" + run.error() + ")" + suffix};
  // Exit 13 is the status verb's answer for no daemon. It must be tested before the general
  // non-zero check, which would report it as a problem.
  if (run->code == 13)
    return {false, "no daemon running; the next jiv-agents verb runs the build on disk (" + rev + ")"};
  if (run->code != 0)
    return {true,
            "the daemon status read exited " + std::to_string(run->code) + " (" + last_line(run->err) + ")" + suffix};
  const auto doc = json_text::parse(trimmed(run->out));
  const std::string pid = daemon_pid(doc);
  const auto drift = doc ? json_text::str_member(*doc, "drift") : std::nullopt;
  if (drift == "fresh") return {false, "daemon pid " + pid + " runs the build on disk (" + rev + ")"};
  if (drift == "drifted")
    return {true, "daemon pid " + pid + " still runs an older build, not " + rev + suffix + "; run `jiv restart`"};
  // Reached when the answer is not JSON or `drift` is neither known word; an unconfirmed build
  // counts as a problem.
  return {true, "could not confirm which build daemon pid " + pid + " runs" + suffix + "; run `jiv restart`"};
}

std::vector<std::string> stale_sessions_from_rows(const Json& rows) {
  std::vector<std::string> sessions;
  if (!rows.is_array()) return sessions;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const auto stale = row.find("stale");
    const auto session = json_text::str_member(row, "session");
    // The type check on `stale` comes before `get<bool>()`, which throws on another type, so the
    // text "true" does not count.
    if (json_text::str_member(row, "state") != "live" || stale == row.end() || !stale->is_boolean() ||
        !stale->get<bool>() || !session)
      continue;
    sessions.push_back(*session);
  }
  return sessions;
}

std::vector<std::string> stale_mux_servers() {
  // The cargo home's program wins over one found on PATH.
  auto jiv = cargo_bin("jiv");
  if (!jiv) jiv = on_path("jiv");
  if (!jiv) return {};
  auto run = run_bounded(jiv->string(), {"mux", "ls", "--json"}, kMuxListLimitSecs);
  // A failed listing gives an empty list too, so empty means that no stale server was reported,
  // not that none exists.
  if (!run || run->code != 0) return {};
  const auto rows = json_text::parse(trimmed(run->out));
  if (!rows || !rows->is_array()) return {};
  return stale_sessions_from_rows(*rows);
}

}  // namespace jiv::doctor_update
