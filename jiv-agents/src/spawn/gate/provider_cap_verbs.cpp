#include "spawn/gate/provider_cap_verbs.h"

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::provider_cap_verbs {

namespace {

// A time-out past a year is no time-out a caller means; clamping keeps the
// deadline's addition inside the clock's range.
constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 366);

}  // namespace

std::optional<std::string> run_jiv_output(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd,
                                          std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > kLongest) timeout = kLongest;
  bounded_cmd::Command cmd(scrape::jiv_bin(), args);
  cmd.cwd = cwd;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto r = bounded_cmd::output_until(std::move(cmd), deadline);
  if (!r || r->timed_out || !r->success() || r->out.empty() || !text::valid_utf8(r->out)) return std::nullopt;
  return std::move(r->out);
}

}  // namespace jiv::provider_cap_verbs
