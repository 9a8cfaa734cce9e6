#pragma once
// `jiv mux doctor`: what the mux depends on, one row per check with a verdict, a
// detail and a remedy: the mux directory, the live sessions and their wire, the
// leftovers of older layouts, the terminal, a clipboard tool, the workspace
// store, the board's scope, the front end's environment, and the optional
// companion programs. It repairs nothing, starts no server, and exits 1 only
// when a check fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/product_boundary/product_boundary.h"

namespace jiv::mux_cli::doctor {

enum class CheckVerdict { ok, warn, fail, na };
/// "ok", "warn", "fail" or "n/a".
std::string_view label(CheckVerdict v);

struct Check {
  std::string name, detail;
  std::optional<std::string> remedy;
  CheckVerdict verdict = CheckVerdict::na;
  bool operator==(const Check&) const = default;
};

/// One optional companion: its row as text shows it, and its machine form (compact JSON).
struct DependencyRow {
  Check check;
  std::string json;
};

/// The companion programs as the front door's lookups located them.
struct Programs {
  std::string agents;                         ///< jiv-agents
  std::optional<std::filesystem::path> worker;  ///< jiv-agents-worker, when found
};

// ---- The rows --------------------------------------------------------------------

Check socket_dir_check(const std::filesystem::path& dir);
std::vector<Check> session_checks(const std::vector<std::string>& names, const std::filesystem::path& dir);
Check terminal_check(std::string_view term);
Check truecolor_check(std::string_view colorterm);
/// The first of the clipboard's programs on PATH.
Check copy_check();
Check legacy_mux_root_check();
Check squad_store_verdict(uint64_t total, uint64_t orphaned);
Check squad_store_check();
Check legacy_squads_newer_check();
Check agents_squads_orphan_check();
Check board_scope_check(const std::filesystem::path& cwd);
Check canonical_venv_check(const std::filesystem::path& cwd);

/// The live attach ids of the registry and the Claude roster; none when either
/// file exists but cannot be read.
std::optional<std::set<std::string>> live_set_or_unknown();

namespace doctor_boundary {
DependencyRow row(const product_boundary::ComponentObservation& o);
std::vector<DependencyRow> dependency_rows(const std::filesystem::path& cwd, const Programs& programs);
}  // namespace doctor_boundary

/// Every check, in the report's order.
std::vector<Check> gather_checks(const std::filesystem::path& cwd);
/// The report as printed: a line per row, or one JSON object.
std::string render_doctor(const std::vector<Check>& checks, const std::vector<DependencyRow>& deps, bool json);

/// The verb: prints the report; 1 when a check failed, else 0.
int doctor(bool json, const Programs& programs);

}  // namespace jiv::mux_cli::doctor
