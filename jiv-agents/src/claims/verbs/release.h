#pragma once
// The claim release command: gives back a holder's claim by key, the forced
// release that archives another holder's claim, and the do-row stamps that close
// or roll back the node's execute do row as the claim goes.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::claims {
struct ClaimRecord;
}

namespace jiv::claim_cli::release {

/// The parsed arguments; "empty" texts are zero-length (blanks count as given).
struct LeafArgs {
  std::string holder;
  std::string reason;  ///< the override reason of --force
  std::optional<std::string> key;
  std::optional<std::string> lane;
  std::optional<std::filesystem::path> root;
  bool force = false;
  bool strict = false;
  bool stamp_do = false;
  bool rollback_do = false;
  bool json = false;
  bool with_claim = false;
};

/// The command with the words after its operation word; the exit status.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);
/// The holder's own release of `key`, with the do-row step of a node: key.
int run_keyed(const LeafArgs& args, std::string_view key, std::ostream& out, std::ostream& err);
/// The administrative drop of whatever claim stands on `key`.
int run_force(const LeafArgs& args, std::string_view key, std::ostream& out, std::ostream& err);
/// The keyed release's receipt as one line of compact JSON.
std::string receipt(std::string_view key, const std::optional<claims::ClaimRecord>& released, bool with_claim);

}  // namespace jiv::claim_cli::release
