#include "github/facts/gh_probe.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_status_facts {

namespace {

constexpr const char* kLabel = "gh-probe";
constexpr std::uint64_t kTimeoutSecs = 30;

std::string tail_of(std::string_view s) {
  constexpr std::size_t kTail = 200;
  std::string t(text::trim(s));
  return t.size() > kTail ? t.substr(t.size() - kTail) : t;
}

}  // namespace

Result<GhAnswer, std::string> RealGhProbe::run_gh(const std::vector<std::string>& args,
                                                  const std::filesystem::path& dir) const {
  bounded_cmd::Command cmd("gh", args);
  cmd.cwd = dir;
  const std::string command = "gh " + text::join(args, " ");
  const auto start = std::chrono::steady_clock::now();
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kTimeoutSecs);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto diagnostic = [&](std::string_view outcome, std::string_view err) {
    return fmt::format("{}: external read '{}' outcome={} elapsed_s={:.1f} stderr_tail={}", kLabel, command, outcome,
                       elapsed, tail_of(err));
  };
  if (!run) return Err(diagnostic("unrunnable", run.error().message()));
  if (run->timed_out) return Err(diagnostic("timeout", text::utf8_lossy(run->err)));
  return GhAnswer{text::utf8_lossy(run->out), run->success(), text::utf8_lossy(run->err)};
}

}  // namespace jiv::pr_status_facts
