#pragma once
// Reaping dead claims across claims directories under one budget: the `claim reap`
// verb, the pass the backlog reconcile runs, and the freeing of slot claims left by
// dead cargo runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "claims/store/reap.h"

namespace jiv::claim_verbs {

/// `claim reap [--apply] [--key K] [--root D]... [--claims-dir D]... [--budget-secs N] [--json]`:
/// prints the reap report as one JSON line; 1 when a directory could not be read, 2 on bad flags.
int run_claim_reap(std::span<const std::string> args);
/// The same, printing to the given streams.
int run_claim_reap(std::span<const std::string> args, std::ostream& out, std::ostream& err);

/// Reaps the directories (the machine-wide and the working directory's when none are
/// given) under one deadline `budget_secs` from now and sums their reports; never fails.
nlohmann::ordered_json reap_roots(const std::vector<std::filesystem::path>& roots, bool apply,
                                  const std::optional<std::string>& key, std::uint64_t budget_secs);

/// The witness factory of a reap: per batch, a session witness primed within the
/// deadline; every session it keeps only because the deadline came adds one to `deferred`.
claim_store::WitnessFactory reap_witness_factory(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                 std::uint64_t& deferred);

/// Deletes the build-slot and run-slot claims of dead cargo runs; the number deleted.
std::uint64_t reap_dead_cargo_claims();

}  // namespace jiv::claim_verbs
