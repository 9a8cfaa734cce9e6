#include "gc/sweep/mux_tabs.h"

#include <sys/wait.h>

#include <cstdint>
#include <memory>

#include "base/text/text.h"
#include "claims/flight/single_flight.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::gc {

namespace {

using reap_render::MuxSweep;
using reap_render::MuxSweepUnread;

// The first line of a child's error output, its line end dropped.
std::string first_line(std::string_view err) {
  std::string_view line = err.substr(0, err.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return text::utf8_lossy(line);
}

}  // namespace

std::vector<std::string> mux_prune_args(bool dry_run, bool include_used_shells) {
  std::vector<std::string> args{"mux", "workspace", "prune", "--tabs-only"};
  if (include_used_shells) args.push_back("--include-used-shells");
  args.push_back("--json");
  if (dry_run) args.push_back("--dry-run");
  return args;
}

MuxSweep mux_tab_sweep(const std::optional<std::filesystem::path>& claims_root, const std::filesystem::path& config_dir,
                       bool dry_run, bool include_used_shells) {
  const std::vector<std::string> args = mux_prune_args(dry_run, include_used_shells);
  const std::string key = single_flight::flight_key(args);
  const std::uint64_t budget_secs =
      agents_config::positive_seconds(config_dir, "single_flight_join_budget_seconds", 30);
  const auto budget = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(budget_secs, 86'400)));
  // What the body left when the prune gave no answer; empty for a caller that
  // only joined someone else's flight.
  auto failure = std::make_shared<std::optional<MuxSweepUnread>>();
  const single_flight::Operation body = [&args, &config_dir, budget, failure]() -> std::optional<std::string> {
    // Bounded by the join budget, so a hung `jiv` cannot hang the reap.
    auto run = loopcheck::bounded_run::bounded_read(scrape::jiv_bin(), args, config_dir, "mux workspace prune", budget);
    if (!run) {
      const auto& e = run.error();
      std::string why = e.kind == loopcheck::bounded_run::GhReadError::Kind::timeout
                            ? "mux workspace prune timed out after " + std::to_string(budget.count()) + "s"
                            : (e.detail.empty() ? e.render() : e.detail);
      *failure = MuxSweepUnread{std::nullopt, std::move(why)};
      return std::nullopt;
    }
    if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
      std::optional<std::int32_t> code;
      if (WIFEXITED(run->status)) code = WEXITSTATUS(run->status);
      *failure = MuxSweepUnread{code, first_line(run->err)};
      return std::nullopt;
    }
    return run->out;
  };
  // No cached prune is ever reused: only a flight running now is joined.
  auto flight = single_flight::run_or_join_at(claims_root, key, std::chrono::milliseconds(0), budget, body);
  if (flight.output) {
    if (auto receipt = reap_render::parse_prune_receipt(text::utf8_lossy(*flight.output))) return *receipt;
    return MuxSweepUnread{0, ""};
  }
  if (*failure) return **failure;
  return MuxSweepUnread{std::nullopt, "joined an in-flight prune whose answer never arrived"};
}

}  // namespace jiv::gc
