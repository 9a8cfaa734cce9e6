#include "tracker/core/child_output.h"

#include <cerrno>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::tracker {

Result<ChildOutput, ChildFault> run_child(const std::string& program, const std::vector<std::string>& args,
                                          unsigned timeout_secs) {
  bounded_cmd::Command cmd;
  cmd.program = program;
  cmd.args = args;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
  if (!run) {
    if (!run.error().started && run.error().os_error == ENOENT) return Err(ChildFault{ChildFault::Kind::Missing, {}});
    return Err(ChildFault{ChildFault::Kind::Failed, run.error().message()});
  }
  // A tool killed by the deadline shows SIGKILL; one that exits 137 was killed
  // by a wrapper's own deadline the same way.
  auto code = run->exit_code();
  if (run->timed_out || run->signal() || !code || *code == 137) return Err(ChildFault{ChildFault::Kind::TimedOut, {}});
  return ChildOutput{text::utf8_lossy(run->out), *code, text::utf8_lossy(run->err)};
}

}  // namespace jiv::tracker
