/*
 * Fixes a gate's inputs by writing files: a shell script that prints one canned JSON answer, and a
 * small TOML configuration. The memory reading comes from the real machine.
 */
#include "spawn/gate/testing/real_machine.h"

#include <fmt/format.h>

#include "base/testkit/test_env.h"
#include "os/machine/machine.h"

namespace jiv::spawn_gate::testing {

namespace fs = std::filesystem;

// Doubled braces are fmt's escape for literal ones. The verdict is inserted unescaped, so it must
// not contain quotes.
void footprint_answers(const fs::path& dir, std::string_view verdict) {
  const fs::path program = dir / "jiv-footprint-cause";
  jiv::testing::write_file(
      program, fmt::format("#!/bin/sh\necho '{{\"admission\":{{\"verdict\":\"{}\",\"axis\":\"fleet_cpu_share\","
                           "\"reason\":\"the stand-in instrument says {}\",\"share_low\":0.5,\"share_high\":0.5,"
                           "\"ceiling\":0.85}}}}'\n",
                           verdict, verdict));
  fs::permissions(program, fs::perms::owner_all);
}

void memory_limits(const fs::path& file, double min_free_gb, double max_swap_pct) {
  jiv::testing::write_file(
      file, fmt::format("[agents]\nmin_free_gb = {:.6f}\nmax_swap_pct = {:.6f}\n", min_free_gb, max_swap_pct));
}

std::optional<double> available_gb_now() {
  auto m = machine::read_meminfo();
  if (!m.available) return std::nullopt;
  // Bytes divided by 2^30, so a GB here is a GiB.
  return static_cast<double>(*m.available) / 1073741824.0;
}

}  // namespace jiv::spawn_gate::testing
