#pragma once
// What each agent session costs the machine: its processes, their resident
// memory, CPU share and physical footprint, its busiest command, the stage of
// work it is in and its cargo and pytest load; the sessions whose roots are
// gone; and the machine's ten processes with the most resident memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_text/json_text.h"
#include "os/census/census.h"
#include "session/session_cost/roots.h"

namespace jiv::session_cost {

/// One open work phase of a session in the backlog.
struct PhaseRow {
  std::string session_id;
  std::optional<std::string> node;
  std::optional<std::string> phase;
};

/// The three lists, each of JSON objects with their keys in report order.
struct Attribution {
  std::vector<json_text::Json> sessions;
  std::vector<json_text::Json> unresolved;
  std::vector<json_text::Json> top_rss;
};

/// The bucket a command line's load counts in: "cargo" (cargo, a compiler or
/// build script, a cargo-built test program), "pytest" (pytest, or pytest run
/// as a module of a Python interpreter), or none.
std::optional<std::string> bucket_of(std::string_view command_line);

/// The physical footprint of a process in bytes (its proportional set plus its
/// swapped share); none when it cannot be read.
std::optional<std::uint64_t> footprint_bytes(std::uint32_t pid);

/// The census rows with the most resident memory, largest first (equal sizes by
/// pid), at most `n`, each with the session `owner` gives its pid.
std::vector<json_text::Json> top_by_rss(const std::vector<census::ProcRow>& census,
                                        const std::unordered_map<std::uint32_t, std::string>& owner, std::size_t n);

/// The attribution of the census to the roots; the stage of a session is "test"
/// while one of its processes holds a test run, else its last open phase.
Attribution attribute(const std::vector<census::ProcRow>& census, const std::vector<SessionRoot>& roots,
                      const std::vector<PhaseRow>& phases, const std::set<std::uint32_t>& test_pids);

}  // namespace jiv::session_cost
