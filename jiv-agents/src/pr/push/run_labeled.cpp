/*
 * Runs one outside program under a time limit and returns its decoded output, or a one-line
 * diagnostic when it could not run to its end. A nonzero exit is a result and not an error, so
 * callers must look at `success`. `run_labeled` leaves the run to `bounded_read`, while
 * `run_labeled_env` drives the command itself to set variables, and so does its own budget check
 * and timing.
 */
#include "pr/push/run_labeled.h"

#include <sys/wait.h>

#include <cstdio>
#include <optional>

#include "base/text/text.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_push {

namespace br = loopcheck::bounded_run;

namespace {

// One decimal, so 300 ms reads "0.3".
std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

// An empty `elapsed` prints "-", for a run refused before it started. Quoting the tail escapes its
// newlines, which keeps the diagnostic on one line.
std::string external_read_line(std::string_view label, const std::string& command, std::string_view outcome,
                               std::optional<std::chrono::nanoseconds> elapsed, std::string_view tail) {
  return std::string(label) + ": external read '" + command + "' outcome=" + std::string(outcome) +
         " elapsed_s=" + (elapsed ? seconds_text(*elapsed) : std::string("-")) + " stderr_tail=" + text::debug_quoted(tail);
}

// For display only: arguments are joined unquoted, so one holding a blank looks like two.
std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string command = program;
  for (const auto& a : args) command += " " + a;
  return command;
}

}  // namespace

Result<LabeledOutput, std::string> run_labeled(std::string_view label, const std::string& program,
                                               const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                               std::chrono::nanoseconds timeout) {
  const std::string command = command_text(program, args);
  auto r = br::bounded_read(program, args, cwd, command, timeout);
  if (!r) {
    const auto& e = r.error();
    return Err(external_read_line(label, command, br::kind_word(e.kind), e.elapsed, e.detail));
  }
  int st = r->status;
  // A child ended by a signal has no exit code; -1 also makes `success` false.
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return LabeledOutput{text::utf8_lossy(r->out), text::utf8_lossy(r->err), code == 0, code};
}

}  // namespace jiv::pr_push

namespace jiv::pr_push {

Result<LabeledOutput, std::string> run_labeled_env(std::string_view label, const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& cwd, std::chrono::nanoseconds timeout,
                                                   const std::map<std::string, std::string>& env) {
  const std::string command = command_text(program, args);
  // A spent or negative budget is refused here, before any child starts.
  if (timeout <= std::chrono::milliseconds(1)) return Err(external_read_line(label, command, "budget_refused", {}, ""));
  bounded_cmd::Command cmd(program, args);
  cmd.cwd = cwd;
  // Set on the command and not with `setenv`, so later children do not inherit it.
  for (const auto& [k, v] : env) cmd.env[k] = v;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto r = bounded_cmd::output_until(std::move(cmd), deadline);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!r) return Err(external_read_line(label, command, "unrunnable", elapsed, r.error().text));
  // Whatever stderr arrived before the deadline goes into the tail.
  if (r->timed_out)
    return Err(external_read_line(label, command, "timeout", elapsed, text::utf8_lossy(r->err)));
  const int code = r->exit_code().value_or(-1);
  return LabeledOutput{text::utf8_lossy(r->out), text::utf8_lossy(r->err), code == 0, code};
}

}  // namespace jiv::pr_push
