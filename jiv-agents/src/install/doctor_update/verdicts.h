#pragma once
// Which builds really run, not just which files lie on disk: the installed
// native programs judged by `jiv-agents component-verdict`, the running daemon
// judged by its own status, and the live mux sessions whose server speaks an
// old wire. Nothing here fails to its caller: a probe that gets no answer
// gives nothing, an empty list, or a verdict text that says so.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::doctor_update {

/// Whether a component verdict covers the mux front door.
enum class MuxInclusion {
  Always,       ///< always
  WhenPresent,  ///< only when the repository holds `crates/jiv`
};

/// Asks `agents component-verdict` whether the programs in `bindir` match
/// `expected`, for the repository above `checkout` (the front-end package
/// directory). The whole answer when its `components` is an array; nothing
/// otherwise. A verb that ran and failed says so on `err`; one that could not
/// start or hung says nothing.
std::optional<json_text::Json> component_verdict(const std::filesystem::path& checkout, const std::string& expected,
                                                 const std::filesystem::path& bindir,
                                                 const std::filesystem::path& agents, bool attempted,
                                                 MuxInclusion inclusion, std::ostream& err);

/// One "jiv doctor update: {line}" per component that is not current.
std::vector<std::string> component_lines(const std::optional<json_text::Json>& verdict);

/// Prints on `err` what the verdict of the programs in the cargo home says
/// against `expected`, or the install-exec-dead message when none came; nothing without an expected revision.
void render_component_evidence(const std::filesystem::path& checkout, const std::optional<std::string>& expected,
                               const std::filesystem::path& cargo_home, std::ostream& err);

/// The message for an installed program that cannot even answer, with the
/// repair it suggests (never run here); no newline.
std::string install_exec_dead(const std::filesystem::path& program);

/// The running daemon against the build on disk.
struct DaemonVerdict {
  bool problem = true;  ///< the operator must act, or the state is unknown
  std::string text;     ///< a clause of the update's final sentence
};

/// Reads the build on disk and the running daemon through `jiv-agents`.
DaemonVerdict daemon_verdict();

/// The `session` of every row that is live and stale, in order.
std::vector<std::string> stale_sessions_from_rows(const json_text::Json& rows);

/// The live mux sessions whose server speaks an incompatible wire, from `jiv mux ls --json`.
std::vector<std::string> stale_mux_servers();

}  // namespace jiv::doctor_update
