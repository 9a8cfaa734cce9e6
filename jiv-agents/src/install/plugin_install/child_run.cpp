/*
 * Runs child programs to their end under a shared time bound and turns what came back into trimmed
 * text or a one-line error. The argument list becomes a bounded command, the run yields an output
 * or a start failure, and the same helpers word both kinds of error. The bound lives in one
 * process-wide atomic that is read at the start of a run, so a change made by a test scope reaches
 * later runs only. The byte comparison of two files stands apart from this path.
 */
#include "install/plugin_install/child_run.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/text/text.h"
#include "install/plugin_install/internal/child_bound.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::plugin_install {
namespace {

std::atomic<uint64_t> g_bound{kChildBoundSecs};

std::string decoded(std::string_view bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

bounded_cmd::Command command_of(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
  bounded_cmd::Command cmd(argv.empty() ? std::string() : argv.front(),
                           argv.empty() ? std::vector<std::string>{} : std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = cwd;
  return cmd;
}

std::string start_error(const std::string& program, const bounded_cmd::Error& e) {
  // A system error number wins over the library's own text, which gives lines such as
  // "no-such-program-here: No such file or directory".
  if (e.os_error != 0) return program + ": " + std::strerror(e.os_error);
  return program + ": " + e.text;
}

// A child that was killed at the bound or died of a signal has no exit code of its own; both come
// out as -1.
int exit_code_of(const bounded_cmd::Output& o) {
  if (o.timed_out) return -1;
  return o.exit_code().value_or(-1);
}

}  // namespace

namespace testing {
void set_child_bound_secs(uint64_t secs) { g_bound = secs; }
ChildBoundScope::ChildBoundScope(uint64_t secs) { set_child_bound_secs(secs); }
// Puts back the default of 600 seconds, not the value that stood before the scope.
ChildBoundScope::~ChildBoundScope() { set_child_bound_secs(kChildBoundSecs); }
}  // namespace testing

Result<std::string, std::string> run_checked(const std::vector<std::string>& argv,
                                             const std::optional<std::filesystem::path>& cwd) {
  const std::string program = argv.empty() ? std::string() : argv.front();
  auto r = bounded_cmd::output_with_timeout_result(command_of(argv, cwd), g_bound.load());
  if (!r) return Err(start_error(program, r.error()));
  const auto& o = *r;
  if (o.success() && !o.timed_out) return decoded(o.out);
  std::string detail = decoded(o.err);
  // Stdout stands in only when stderr is empty after trimming, so a stderr of bare newlines counts
  // as empty.
  if (detail.empty()) detail = decoded(o.out);
  return Err(program + " exited " + std::to_string(exit_code_of(o)) + ": " + detail);
}

Result<std::string, std::string> run_checked_stdin(const std::vector<std::string>& argv,
                                                   const std::filesystem::path& cwd, std::string_view input) {
  return run_checked_stdin(argv, cwd, input, {});
}

Result<std::string, std::string> run_checked_stdin(
    const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::string_view input,
    const std::map<std::string, std::optional<std::string>>& env_changes) {
  const std::string program = argv.empty() ? std::string() : argv.front();
  auto cmd = command_of(argv, cwd);
  for (const auto& [k, v] : env_changes) cmd.env[k] = v;
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), g_bound.load(), input);
  if (!r) return Err(start_error(program, r.error()));
  const auto& o = *r;
  if (o.success() && !o.timed_out) return decoded(o.out);
  return Err(program + " exited " + std::to_string(exit_code_of(o)) + ": " + decoded(o.err));
}

Result<bool, std::string> files_byte_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal paths are answered before anything is opened, so a missing file compared with itself is
  // equal.
  if (a == b) return true;
  std::ifstream fa(a, std::ios::binary);
  if (!fa) return Err(a.string() + ": " + std::strerror(errno));
  std::ifstream fb(b, std::ios::binary);
  if (!fb) return Err(b.string() + ": " + std::strerror(errno));
  char ba[8192];
  char bb[8192];
  for (;;) {
    fa.read(ba, sizeof ba);
    const auto na = fa.gcount();
    // Only bad() is an error here: the last, short block also sets the fail and end-of-file bits.
    if (fa.bad()) return Err(a.string() + ": read failed");
    fb.read(bb, sizeof bb);
    const auto nb = fb.gcount();
    if (fb.bad()) return Err(b.string() + ": read failed");
    // Files of different length part here. With 20000 and 8192 bytes the second round reads 8192
    // against 0, and the count check comes first so memcmp stays within what was read.
    if (na != nb || std::memcmp(ba, bb, static_cast<size_t>(na)) != 0) return false;
    if (na == 0) return true;
  }
}

}  // namespace jiv::plugin_install
