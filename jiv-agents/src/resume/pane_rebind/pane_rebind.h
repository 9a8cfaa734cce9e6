#pragma once
// The `pane-rebind` verb: points the one registry row that carries a harness and
// harness session id at a mux pane and process. The pid's start time is read from
// the live process, so a dead or re-used pid can never pass as the old
// incarnation; and a row is never rebound to its caller, whose later stop would
// end the caller itself.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result/result.h"

namespace jiv::pane_rebind {

/// What to point the row at.
struct Target {
  std::string harness, session, mux_session;
  uint64_t pane = 0;
  uint32_t pid = 0;
};

/// The change, inside the registry's update transaction: the rebound row's name, or
/// why nothing was saved (no row or several rows carry the harness session, a row
/// check refused the change, or the store failed).
Result<std::string, std::string> rebind(const std::filesystem::path& registry, const Target& target);

/// The verb with the words after it: 0 with the JSON line, 2 for a usage error, 3
/// when the registry change fails.
int run(std::span<const std::string> words);

}  // namespace jiv::pane_rebind
