#include "pr/push/run_labeled.h"

#include <sys/wait.h>

#include <cstdio>

#include "base/text/text.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::pr_push {

namespace br = loopcheck::bounded_run;

namespace {

std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

Result<LabeledOutput, std::string> run_labeled(std::string_view label, const std::string& program,
                                               const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                               std::chrono::nanoseconds timeout) {
  std::string command = program;
  for (const auto& a : args) command += " " + a;
  auto r = br::bounded_read(program, args, cwd, command, timeout);
  if (!r) {
    const auto& e = r.error();
    return Err(std::string(label) + ": external read '" + command + "' outcome=" + std::string(br::kind_word(e.kind)) +
               " elapsed_s=" + (e.elapsed ? seconds_text(*e.elapsed) : std::string("-")) +
               " stderr_tail=" + text::debug_quoted(e.detail));
  }
  int st = r->status;
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return LabeledOutput{text::utf8_lossy(r->out), text::utf8_lossy(r->err), code == 0, code};
}

}  // namespace jiv::pr_push
