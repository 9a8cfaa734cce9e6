/*
 * Runs the rundown verb under a time limit and turns what happened into one `Outcome`. `emit_one`
 * tests the ways it can fail in order, from a failed start to a named file that does not exist,
 * and the first that applies gives the detail. Success needs a zero exit, a path found by
 * `ledger_path` and a file at that path. Either way the outcome is journalled as a tick row before
 * it is returned.
 */
#include "arms/rundown/rundown_arm.h"

#include <sys/stat.h>

#include "base/text/text.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::rundown::arm {

namespace {

constexpr std::string_view kPrefix = "lead ledger: ";

/// The last line of `err` that is not empty, split at "\n" alone.
std::string last_stderr_line(std::string_view err) {
  const std::string text = text::utf8_lossy(err);
  std::string_view rest = text;
  // Walks back from the end, passing over the empty pieces that trailing newlines leave:
  // "a\nb\n\n" gives "b".
  while (!rest.empty()) {
    const auto nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

// The shared form of a failure: nothing acted, skip reason "error", and the detail cut by code
// points so that a multi-byte character is not split.
Outcome failed(std::string detail) {
  return Outcome{0, std::string("error"), std::string(text::first_code_points(detail, kDetailChars))};
}

}  // namespace

std::optional<std::string> ledger_path(std::string_view out) {
  std::string_view rest = out;
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  for (;;) {
    const auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The last matching line wins, so an earlier mention of a ledger does not count. A line with
    // nothing after the prefix yields an empty path, not none, and `emit_one` rejects it.
    if (line.size() >= kPrefix.size() && line.substr(0, kPrefix.size()) == kPrefix)
      return std::string(text::trim(line.substr(kPrefix.size())));
    if (nl == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, nl);
  }
}

Outcome emit_one(const paths::AgentsHome& home, const std::string& program, std::uint64_t verb_secs) {
  // The lambda lets each early return still reach the `journal_tick` call below, so a failed run
  // leaves its row too.
  Outcome out = [&] {
    auto ran = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(program, {"agents", "org", "rundown"}),
                                                       verb_secs);
    if (!ran) return failed("spawn: " + ran.error().text);
    if (ran->timed_out) return failed("exit -1: timed out after " + std::to_string(verb_secs) + "s");
    if (!ran->success()) {
      // A process that ended without an exit code is reported as -1.
      const int code = ran->exit_code().value_or(-1);
      return failed("exit " + std::to_string(code) + ": " + last_stderr_line(ran->err));
    }
    auto path = ledger_path(ran->out);
    if (!path) return failed("ledger printed no path");
    struct stat st {};
    // An empty path names nothing, whatever the working directory holds.
    if (path->empty() || ::stat(path->c_str(), &st) != 0) return failed("named path missing: " + *path);
    return Outcome{1, std::nullopt, *path + " rendered"};
  }();
  daemon_arms::journal_tick(home, kArmName, out.acted, out.skip_reason, out.detail, kPeriod.count());
  return out;
}

void run_arm(const daemon::Ctx& ctx) { (void)emit_one(ctx.home, scrape::jiv_bin()); }

}  // namespace jiv::rundown::arm
