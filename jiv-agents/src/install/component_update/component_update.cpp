/*
 * Judges whether the installed programs carry an expected revision and prints the answer as one
 * line of JSON. The words become ProbeArgs, build_probes runs the programs it finds and gathers
 * the facts, mark_newer_descendants asks git about revisions that differ, and classify turns each
 * probe into a verdict. The marking must come before classify, which only reads the flag and
 * starts no process. A stale or missing component is an answer, not an error, so the exit code
 * stays 0 and the reader has to look at converged.
 */
#include "install/component_update/component_update.h"

#include <filesystem>
#include <map>
#include <ostream>
#include <utility>

#include "base/shell_quote/shell_quote.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "install/install_verify/install_verify.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::component_update {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents component-verdict --bindir <dir> --expected <rev>\n"
    "[--attempted] [--include-mux] [--agents-dir <dir>] [--mux-dir <dir>]\n"
    "[--python-expected <rev>] [--python-rev <rev|->] [--python-evidence <text>]\n";

// The native update of `jiv doctor update`: `--rust` rebuilds the natively
// built programs, `--source` names the checkout they are built from.
constexpr const char* kNativeUpdate = "jiv doctor update --rust";

constexpr uint64_t kGitTimeoutSecs = 30;

// Their order here is the order of the probes and so of the verdicts in the JSON. repair_for
// searches the same list, so a name added here is both probed and given a repair.
constexpr const char* kAgentPrograms[] = {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"};

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::string native_update(const std::optional<std::string>& source) {
  if (!source) return kNativeUpdate;
  return std::string(kNativeUpdate) + " --source " + shell_quote(*source);
}

// Each program is rebuilt from its own checkout: jiv from mux_dir, the agent programs from
// agents_dir. A component outside these names gets no repair, which becomes null in the JSON.
std::optional<std::string> repair_for(const std::string& component, const VerdictRequest& r) {
  if (component == "jiv") return native_update(r.mux_dir);
  for (const char* name : kAgentPrograms)
    if (component == name) return native_update(r.agents_dir);
  if (component == "python-tool") return std::string("jiv doctor update");
  return std::nullopt;
}

// Leaves executable unset when the path is no regular file, and classify reads that as missing or
// failed. Otherwise verify_and_repair supplies the revision or the error, and script, when asked
// for, carries its script on to the Python tool's probe.
ComponentProbe probe_program(const std::string& component, const fs::path& bindir, bool attempted,
                             std::chrono::milliseconds timeout, std::optional<std::string>* script = nullptr) {
  ComponentProbe p;
  p.component = component;
  p.attempted = attempted;
  const fs::path path = bindir / component;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return p;
  p.executable = text::utf8_lossy(path.string());
  auto outcome = install_verify::verify_and_repair(path, timeout);
  p.observed = outcome.rev;
  p.probe_error = outcome.error;
  p.repaired_after = outcome.repaired_after;
  if (script) *script = outcome.script;
  return p;
}

}  // namespace

Parsed parse_args(std::span<const std::string> words) {
  ProbeArgs a;
  std::optional<std::string> bindir, expected;
  // The slots point at the locals, so a repeated flag overwrites its earlier value, and the locals
  // have to stay in place until the loop ends.
  const std::map<std::string, std::optional<std::string>*> values = {
      {"--bindir", &bindir},
      {"--expected", &expected},
      {"--agents-dir", &a.agents_dir},
      {"--mux-dir", &a.mux_dir},
      {"--python-expected", &a.python_expected},
      {"--python-rev", &a.python_rev},
      {"--python-error", &a.python_error},
      {"--python-evidence", &a.python_evidence},
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--attempted") {
      a.attempted = true;
    } else if (w == "--include-mux") {
      a.include_mux = true;
    } else if (auto slot = values.find(w); slot != values.end()) {
      // The next word is taken as it is, even when it looks like a flag: --bindir --attempted sets
      // the directory to --attempted.
      if (i + 1 >= words.size()) return {std::nullopt, w + " needs a value"};
      *slot->second = words[++i];
    } else {
      return {std::nullopt, "unknown flag: " + w};
    }
  }
  if (!bindir || bindir->empty()) return {std::nullopt, "--bindir is required"};
  if (!expected || expected->empty()) return {std::nullopt, "--expected is required"};
  if (a.python_rev == "-") a.python_rev.reset();
  a.bindir = *bindir;
  a.expected = *expected;
  return {a, ""};
}

std::string status_word(Status s) {
  switch (s) {
    case Status::fresh:
      return "fresh";
    case Status::updated:
      return "updated";
    case Status::stale:
      return "stale";
    case Status::missing:
      return "missing";
    case Status::failed:
      return "failed";
    case Status::unknown:
      return "unknown";
  }
  return "unknown";
}

Json ComponentVerdict::to_json() const {
  Json j = Json::object();
  j["component"] = component;
  j["status"] = status_word(status);
  j["expected_rev"] = expected_rev;
  j["observed_rev"] = opt_text(observed_rev);
  j["executable"] = opt_text(executable);
  j["repair"] = opt_text(repair);
  j["detail"] = opt_text(detail);
  if (line) j["line"] = *line;
  return j;
}

bool VerdictReport::converged() const {
  // Without this an empty report would pass the loop and count as converged.
  if (components.empty()) return false;
  for (const auto& c : components)
    if (c.status != Status::fresh && c.status != Status::updated) return false;
  return true;
}

Json VerdictReport::to_json() const {
  Json list = Json::array();
  for (const auto& c : components) list.push_back(c.to_json());
  Json j = Json::object();
  j["converged"] = converged();
  j["components"] = std::move(list);
  return j;
}

std::string shell_quote(std::string_view s) {
  // Empty text starts as not plain, or it would vanish from the command instead of becoming ''.
  bool plain = !s.empty();
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-';
    plain = plain && ok;
  }
  // A function name is ignored in front of ::, so shell_quote here is the namespace and the call
  // does not recurse.
  return plain ? std::string(s) : shell_quote::posix_quote(s);
}

std::string render_line(const ComponentVerdict& v) {
  const std::string observed = v.observed_rev ? "rev " + *v.observed_rev : "no revision reported";
  std::string line = "component " + v.component + ": " + status_word(v.status) + " (" + observed + ", expected " +
                     v.expected_rev + ")";
  if (v.detail) line += "; " + *v.detail;
  if (v.repair) line += "; repair: " + *v.repair;
  return line;
}

// The checks run in order of precedence: probe error, evidence, no executable, equal revision,
// newer descendant, then a mismatch. With expected aaa and observed bbb a plain probe is stale, an
// attempted one failed, and one marked as newer is fresh or updated.
ComponentVerdict classify(const ComponentProbe& p, const VerdictRequest& r) {
  ComponentVerdict v;
  v.component = p.component;
  v.expected_rev = p.expected_override.value_or(r.expected);
  v.observed_rev = p.observed;
  v.executable = p.executable;
  // Returning before repair is set leaves the status at its default, unknown, and offers no
  // command.
  if (p.probe_error) {
    v.detail = p.probe_error;
    v.line = render_line(v);
    return v;
  }
  if (p.evidence) {
    v.status = Status::stale;
    v.detail = p.evidence;
    v.line = render_line(v);
    return v;
  }
  // Set for fresh components as well, so a repair being present says nothing about the status.
  v.repair = repair_for(p.component, r);
  const auto accepted = p.attempted ? Status::updated : Status::fresh;
  bool rendered = false;
  if (!p.executable) {
    if (p.attempted) {
      v.status = Status::failed;
      v.detail = "deploy attempted but no executable landed";
    } else {
      v.status = Status::missing;
    }
    v.line = render_line(v);
    return v;
  }
  // An unset revision equals no string, so a program that reported none falls through to the
  // mismatch branch.
  if (p.observed == v.expected_rev) {
    v.status = accepted;
  } else if (p.newer_descendant) {
    v.status = accepted;
    v.detail =
        "deployed rev " + p.observed.value_or("") + " is a newer descendant of the expected rev; accepted as newer";
  } else {
    if (p.attempted) {
      v.status = Status::failed;
      v.detail = "deployed revision still differs from source after the refresh";
    } else {
      v.status = Status::stale;
    }
    rendered = true;
  }
  // The repair note goes in front of an existing detail and forces a line, so even a fresh
  // component tells that its file was repaired.
  if (p.repaired_after) {
    v.detail = v.detail ? "path repaired after " + *p.repaired_after + "; " + *v.detail
                        : "path repaired after " + *p.repaired_after;
    rendered = true;
  }
  if (rendered) v.line = render_line(v);
  return v;
}

std::optional<bool> is_newer_descendant(const std::string& dir, const std::string& expected,
                                        const std::string& observed) {
  if (expected.empty() || observed.empty() || text::utf8_lossy(dir) != dir) return std::nullopt;
  bounded_cmd::Command cmd("git", {"-C", dir, "merge-base", "--is-ancestor", expected, observed});
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitTimeoutSecs);
  // A time-out or a signal gives no answer, which is kept apart from exit code 1, git's plain no.
  if (!run || run->timed_out || run->signal()) return std::nullopt;
  const auto code = run->exit_code();
  if (code == 0) return true;
  if (code == 1) return false;
  return std::nullopt;
}

std::vector<ComponentProbe> build_probes(const ProbeArgs& a, std::chrono::milliseconds timeout) {
  std::vector<ComponentProbe> probes;
  const fs::path bindir = a.bindir;
  for (const char* name : kAgentPrograms) probes.push_back(probe_program(name, bindir, a.attempted, timeout));
  std::optional<std::string> script;
  if (a.include_mux) probes.push_back(probe_program("jiv", bindir, a.attempted, timeout, &script));
  if (a.python_rev || a.python_error) {
    ComponentProbe py;
    py.component = "python-tool";
    py.expected_override = a.python_expected;
    // Set even when no script is known, since classify takes an unset executable for a missing
    // program.
    py.executable = script.value_or("<unresolved python>");
    py.observed = a.python_rev;
    py.probe_error = a.python_error;
    py.evidence = a.python_evidence;
    py.attempted = a.attempted;
    probes.push_back(std::move(py));
  }
  return probes;
}

void mark_newer_descendants(std::vector<ComponentProbe>& probes, const ProbeArgs& a) {
  if (!a.agents_dir) return;
  std::error_code ec;
  if (!fs::is_directory(*a.agents_dir, ec)) return;
  std::map<std::pair<std::string, std::string>, std::optional<bool>> asked;
  for (auto& p : probes) {
    if (p.component == "python-tool" || !p.observed) continue;
    const std::string expected = p.expected_override.value_or(a.expected);
    if (*p.observed == expected) continue;
    const auto key = std::make_pair(expected, *p.observed);
    auto hit = asked.find(key);
    // An empty answer is kept too, so a git that fails for a pair is not asked again by the next
    // program with the same two revisions.
    if (hit == asked.end()) hit = asked.emplace(key, is_newer_descendant(*a.agents_dir, expected, *p.observed)).first;
    if (hit->second == true) p.newer_descendant = true;
  }
}

int run_component_verdict(std::span<const std::string> words, std::ostream& out, std::ostream& err,
                          std::chrono::milliseconds timeout) {
  // Help is looked for in every word first, so it wins over usage errors and even over a flag's
  // value.
  for (const auto& w : words) {
    if (w == "--help" || w == "-h") {
      out << kUsage;
      return 0;
    }
  }
  auto parsed = parse_args(words);
  if (!parsed.args) {
    err << "jiv-agents component-verdict: " << parsed.error << "\n";
    return 2;
  }
  const ProbeArgs& a = *parsed.args;
  auto probes = build_probes(a, timeout);
  mark_newer_descendants(probes, a);
  VerdictRequest request{a.expected, probes, a.agents_dir, a.mux_dir};
  VerdictReport report;
  for (const auto& p : request.probes) report.components.push_back(classify(p, request));
  std::string text;
  try {
    // Strict: a revision or path that is not UTF-8 cannot go out as JSON text.
    text = report.to_json().dump();
  } catch (const std::exception& e) {
    // The text is built in full before out is touched, so this path prints no partial JSON.
    err << "jiv-agents component-verdict: serialization error: " << e.what() << "\n";
    return 1;
  }
  out << text << "\n";
  return 0;
}

int run_component_verdict(std::span<const std::string> words) {
  return run_component_verdict(words, std_streams::out(), std_streams::err());
}

}  // namespace jiv::component_update
