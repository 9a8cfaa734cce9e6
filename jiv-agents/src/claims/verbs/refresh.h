#pragma once
// The claim refresh command: extends a live claim's lease for its own holder,
// checked against the store or local to one claims directory, and never brings an
// expired claim of a dead holder back.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "claims/cli/claim_cli.h"

namespace jiv::claim_cli::refresh {

/// The parsed arguments.
struct LeafArgs {
  std::optional<TtlMs> ttl_ms;  ///< none: no --ttl (or an empty one)
  std::optional<std::string> key;
  std::optional<std::string> holder;
  bool json = false;
};

/// The command with the words after its operation word; the exit status.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);
/// The road of a repository key, which has no machine-wide root to check against.
int run_local(const LeafArgs& args, std::string_view key, std::string_view holder, std::ostream& out,
              std::ostream& err);
/// Renews the holder's row and reports it; `failure` is the exit status of a store error.
int finish(bool json, std::string_view key, std::string_view holder, std::int64_t ttl_ms,
           const std::optional<std::filesystem::path>& root, int failure, std::ostream& out, std::ostream& err);
/// Reports that nothing was extended (a claim that lives as long as its process).
void no_op(std::string_view key, bool json, std::ostream& out);

}  // namespace jiv::claim_cli::refresh
