#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/text/text.h"
#include "gates/acceptance/acceptance.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace jiv::acceptance_evidence {
namespace {

constexpr std::size_t kStdoutTail = 2000;
constexpr std::size_t kStderrTail = 500;
// A probe's output reaches a JSON answer only as its tail; more than this held
// in memory is a probe writing without end, stopped before it fills the hook's.
constexpr std::size_t kHeldOutputCap = 64u << 20;

/// The tail of at most `n` bytes that starts on a character boundary.
std::string_view tail(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return s.substr(from);
}

std::string utf8_or_empty(const std::string& s) { return text::valid_utf8(s) ? s : std::string(); }

ProbeOutcome blocked(std::string reason, std::string detail) {
  ProbeOutcome o;
  o.kind = ProbeOutcome::Kind::blocked;
  o.reason = std::move(reason);
  o.detail = std::move(detail);
  return o;
}

}  // namespace

std::string ProbeOutcome::render() const {
  switch (kind) {
    case Kind::pass: return "pass";
    case Kind::skip: return "skip";
    case Kind::fail: return exited ? "fail:" + std::to_string(code) : "fail:signal";
    case Kind::blocked: return reason == "timeout" ? "timeout" : "blocked:" + reason;
  }
  return "blocked:wait";
}

ProbeOutcome run_probe(const std::string& cmd, const std::filesystem::path& cwd, std::chrono::nanoseconds timeout) {
  using bounded_spawn::spawn_bounded;
  auto spawn = [&]() -> Result<bounded_spawn::Child, bounded_spawn::StartError> {
    auto bash = spawn_bounded("bash", {"-c", "set -o pipefail 2>/dev/null; " + cmd}, cwd);
    if (bash || bash.error().os_error != ENOENT) return bash;
    // Without bash the probe still runs, under sh and without pipefail: a
    // pipeline's status is then its last command's.
    return spawn_bounded("sh", {"-c", cmd}, cwd);
  };
  auto child = spawn();
  if (!child) {
    const auto kind = loopcheck::bounded_run::kind_of_errno(child.error().os_error);
    return blocked("spawn", "probe spawn failed: " + std::string(loopcheck::bounded_run::kind_name(kind)));
  }
  auto& c = *child;
  c.set_output_cap(kHeldOutputCap);
  const auto start = std::chrono::steady_clock::now();
  std::optional<int> status;
  while (!(status = c.try_wait())) {
    if (c.over_cap()) {
      bounded_spawn::kill_process_group(c);
      return blocked("wait", "probe wait failed: output passed " + std::to_string(kHeldOutputCap >> 20) +
                                 " MiB (killed)");
    }
    const auto ran = std::chrono::steady_clock::now() - start;
    if (ran >= timeout) {
      bounded_spawn::kill_process_group(c);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return blocked("timeout", "timed out after " + std::to_string(secs) + "s (killed)");
    }
    // The 50 ms poll, woken early by output or by the exit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - ran).count() + 1;
    c.wait_event(static_cast<int>(std::min<long long>(50, left)));
  }
  // Whatever the probe left running in its group goes with it. The group id stays
  // taken while any member lives, so this reaches no process outside the group.
  if (c.pid() > 0) ::kill(-c.pid(), SIGKILL);
  // Reaped, the child's last output has already been read; a descendant that left
  // the group and keeps the pipes open cannot hold the caller here.
  ProbeOutcome o;
  const std::string out = utf8_or_empty(c.out());
  const std::string err = utf8_or_empty(c.err());
  o.out = out.size() > kStdoutTail ? "[jiv probe: truncated, last " + std::to_string(kStdoutTail) + " of " +
                                         std::to_string(out.size()) + " bytes] " + std::string(tail(out, kStdoutTail))
                                   : out;
  if (*status == 0) {
    o.kind = text::trim(o.out, text::Blanks::Unicode).empty() ? ProbeOutcome::Kind::skip : ProbeOutcome::Kind::pass;
    if (o.kind == ProbeOutcome::Kind::skip) o.out.clear();
    return o;
  }
  o.kind = ProbeOutcome::Kind::fail;
  o.err = std::string(tail(err, kStderrTail));
  o.exited = WIFEXITED(*status);
  o.code = o.exited ? WEXITSTATUS(*status) : 0;
  return o;
}

}  // namespace jiv::acceptance_evidence
