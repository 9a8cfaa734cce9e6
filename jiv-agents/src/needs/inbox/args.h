#pragma once
// The arguments every mode of the `needs` verb shares, and the places its
// default inputs lie.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::needs {

struct NeedsArgs {
  std::optional<std::uint64_t> since_epoch;
  std::vector<std::string> archive;  ///< every --archive, in order
  std::vector<std::filesystem::path> events;  ///< every --events, in order
  std::optional<std::string> answer;
  std::optional<std::string> words;
  std::optional<std::string> sink;
  std::optional<std::filesystem::path> ledger;
  std::optional<std::uint32_t> option;  ///< at least 1
  std::uint64_t fires_floor = 2;
  bool json = false;
  bool items = false;
  bool clear_settled = false;
  bool done = false;
  bool delegate = false;
};

/// The arguments after the word `needs`, or the error text (without the
/// "jiv-agents: " prefix the verb prints before it).
Result<NeedsArgs, std::string> parse_args(std::span<const std::string> args);

/// The directory above the agents home, or the relative ".jiv" when it has none.
std::filesystem::path state_root(const paths::AgentsHome& home);

/// The listing's default inputs: the three question journals and `ledger.json`
/// in the state root.
struct DefaultSources {
  std::vector<std::filesystem::path> journals;
  std::filesystem::path ledger;
};
DefaultSources default_sources(const paths::AgentsHome& home, const std::filesystem::path& cwd);

/// The current Unix time in whole seconds, 0 before 1970.
std::uint64_t now_secs();

}  // namespace jiv::needs
