/*
 * Runs an installed program's `version --json` under a time limit, turns the result into one Probe
 * variant, and decides whether replacing the file with a fresh copy is worth trying.
 * verify_and_repair drives the flow: it calls the probe (probe_exec by default) and, for results
 * it counts as repairable, calls repair_inode and probes a second time. probe_exec hands a
 * successful exit to judge_success, which turns a run without a usable revision into NoOutput. No
 * state is kept between calls; the two probes share only the file at the path.
 */
#include "install/install_verify/install_verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::install_verify {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Merges several lambdas into one callable for std::visit. A new Probe variant without a matching
// lambda stops instrument_error and describe from compiling.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// How long the output pipe may stay open after the program exited, held by a
// child it left behind, before that child's group is ended.
constexpr std::chrono::milliseconds kLinger{2000};

// A version stamp is a few hundred bytes; a program that floods its streams is
// not held whole in memory.
constexpr size_t kKeep = 4u << 20;

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The checks go from the shape of the output to its content, and the first that fails gives the
// reason. `["abc"]` parses but is no object, so it is refused before a member is looked up.
Probe judge_success(const std::string& out) {
  if (blank(out)) return {Probe::NoOutput{"emitted no `version --json` output"}};
  auto doc = json_text::parse(out);
  if (!doc) return {Probe::NoOutput{"emitted unparseable `version --json` output"}};
  if (!doc->is_object()) return {Probe::NoOutput{"emitted unexpected `version --json` output"}};
  // Only a JSON true counts as dirty; the string "true" passes. The check comes before the
  // revision, so a dirty build is refused even when it carries one.
  if (auto dirty = doc->find("dirty"); dirty != doc->end() && dirty->is_boolean() && dirty->get<bool>())
    return {Probe::NoOutput{"was built from a dirty crates/ tree"}};
  auto rev = json_text::str_member(*doc, "crates_rev");
  if (!rev || rev->empty() || *rev == "unknown")
    return {Probe::NoOutput{"carries no rev stamp (built outside a git checkout?)"}};
  Probe::Ran ran{*rev, std::nullopt};
  if (auto script = json_text::str_member(*doc, "python_script"); script && !script->empty()) ran.script = *script;
  return {ran};
}

}  // namespace

// Whole seconds and the remainder are written apart: 1500 gives "1s" and then " 500ms", while 500
// gives only "500ms". Zero has its own case because neither part would be written for it.
std::string short_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms >= 1000) out = std::to_string(ms / 1000) + "s";
  if (ms % 1000 != 0) out += (out.empty() ? "" : " ") + std::to_string(ms % 1000) + "ms";
  return out;
}

std::optional<std::string> Probe::instrument_error() const {
  return std::visit(
      Overload{
          [](const Ran&) -> std::optional<std::string> { return std::nullopt; },
          [](const Signal& s) -> std::optional<std::string> {
            return "killed by signal " + std::to_string(s.signal) + " on `version --json`";
          },
          [](const Exit& e) -> std::optional<std::string> {
            return "exited " + std::to_string(e.code) + " on `version --json`";
          },
          [](const NoOutput& n) -> std::optional<std::string> { return n.reason; },
          [](const Timeout& t) -> std::optional<std::string> {
            return "hung on `version --json` (>" + short_duration(t.after) + ")";
          },
          [](const SpawnFailed& s) -> std::optional<std::string> { return "could not be executed (" + s.reason + ")"; },
      },
      v);
}

std::string Probe::describe() const {
  return std::visit(Overload{
                        [](const Ran&) -> std::string { return "ran"; },
                        [](const Signal& s) -> std::string { return "signal(" + std::to_string(s.signal) + ")"; },
                        [](const Exit& e) -> std::string { return "exit(" + std::to_string(e.code) + ")"; },
                        [](const NoOutput&) -> std::string { return "no_output"; },
                        [](const Timeout&) -> std::string { return "timeout"; },
                        [](const SpawnFailed&) -> std::string { return "spawn_failed"; },
                    },
                    v);
}

Probe probe_exec(const fs::path& path, std::chrono::milliseconds timeout) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {Probe::SpawnFailed{"no file at path"}};
  // A bare name would be looked up on PATH; the probe runs the file it was given.
  const fs::path program = path.has_parent_path() ? path : fs::path(".") / path;
  bounded_cmd::Command cmd(program.string(), {"version", "--json"});
  cmd.linger_after_exit = kLinger;
  cmd.keep_cap = kKeep;
  // Standard input is the null device: a probed program that reads it must not
  // wait on the operator's terminal.
  auto run = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + timeout);
  if (!run) return {Probe::SpawnFailed{run.error().message()}};
  const auto& o = *run;
  // Tested before the exit status: a program ended at the bound must not be read as a Signal,
  // which verify_and_repair would answer with a repair.
  if (o.timed_out) return {Probe::Timeout{timeout}};
  if (!o.success()) {
    // The signal is asked for first; -1 stands for a status with neither signal nor exit code.
    // Output of white space alone counts as none, which matters for the 137 rule in
    // verify_and_repair.
    if (auto sig = o.signal()) return {Probe::Signal{*sig}};
    return {Probe::Exit{o.exit_code().value_or(-1), !blank(o.out)}};
  }
  return judge_success(o.out);
}

std::optional<std::string> repair_inode(const fs::path& path) {
  const std::string shown = text::utf8_lossy(path.string());
  if (path.parent_path().empty()) return shown + " has no parent directory";
  if (!path.has_filename()) return shown + " has no file name";
  // The temporary file lies in the same directory because a rename cannot cross file systems. The
  // process id keeps two installs running at once from sharing a name.
  const fs::path tmp = path.parent_path() / ("." + text::utf8_lossy(path.filename().string()) + ".inode-repair." +
                                             std::to_string(::getpid()));
  auto fail = [&](const char* step, const std::error_code& ec) {
    // The removal gets its own error code, so the message still reports the step that failed.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::string(step) + " for inode repair failed (" + ec.message() + ")";
  };
  std::error_code ec;
  fs::copy_file(path, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy", ec);
  // The mode is set before the rename, so the new file is already executable when it appears at
  // the path.
  if (::chmod(tmp.c_str(), 0755) != 0) return fail("chmod 755", std::error_code(errno, std::generic_category()));
  fs::rename(tmp, path, ec);
  if (ec) return fail("rename", ec);
  return std::nullopt;
}

VerifyOutcome outcome_from(const Probe& probe) {
  VerifyOutcome out;
  if (const auto* ran = std::get_if<Probe::Ran>(&probe.v)) {
    out.rev = ran->rev;
    out.script = ran->script;
  } else {
    out.error = probe.instrument_error();
  }
  return out;
}

VerifyOutcome verify_and_repair(const fs::path& path, std::chrono::milliseconds timeout, const ProbeFn& probe) {
  const Probe first = probe(path, timeout);
  const auto* exit = std::get_if<Probe::Exit>(&first.v);
  // A time-out, unusable output and other exit codes are final after one probe. Exit 137 counts
  // only when nothing was printed: `echo partial; exit 137` leads to no repair.
  const bool repairable = std::holds_alternative<Probe::Signal>(first.v) ||
                          std::holds_alternative<Probe::SpawnFailed>(first.v) ||
                          (exit && exit->code == 137 && !exit->had_output);
  if (!repairable) return outcome_from(first);
  const std::string label = first.describe();
  VerifyOutcome out;
  if (auto failed = repair_inode(path)) {
    out.error = "inode repair failed after " + label + ": " + *failed;
    return out;
  }
  const Probe second = probe(path, timeout);
  if (const auto* ran = std::get_if<Probe::Ran>(&second.v)) {
    out.rev = ran->rev;
    out.script = ran->script;
    out.repaired_after = label;
    return out;
  }
  // The fresh copy stays in place although it failed too. The text gives the second result and
  // then the first one's label, so a program killed twice reads "killed by signal 9 ... (still,
  // after inode repair for signal(9))".
  out.error = second.instrument_error().value_or("") + " (still, after inode repair for " + label + ")";
  return out;
}

}  // namespace jiv::install_verify
