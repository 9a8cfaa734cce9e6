#pragma once
// Agents named on the command line: a selector resolved against the registry
// rows (exact, then prefix, then a piece of the name), the hosting pane found,
// and that pane focused or located; the interactive picker over every agent
// row that records a pane.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/cli/pick_keys.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_cli {

using agents_view::MuxBinding;
using agents_view::RegistryAgent;

/// One line of an ambiguity report.
struct Candidate {
  std::optional<uint64_t> age;
  std::string name;
  std::optional<MuxBinding> location;
};

struct Resolved {
  RegistryAgent row;
};
struct Ambiguous {
  std::vector<Candidate> candidates;
};
struct NotFound {};
using SelectorResolution = std::variant<Resolved, Ambiguous, NotFound>;

/// The registry rows and now, or the exit code (18) after printing the refusal.
struct Rows {
  std::vector<RegistryAgent> rows;
  uint64_t now = 0;
};
std::variant<Rows, int> registry_rows_or(std::string_view label);

SelectorResolution resolve_selector(const std::vector<RegistryAgent>& rows, std::string_view selector, uint64_t now);
std::vector<Candidate> ambiguity_candidates(const std::vector<RegistryAgent>& rows, uint64_t now, bool by_location);
/// The report as printed to standard error.
std::string candidates_text(std::string_view label, std::string_view selector, const std::vector<Candidate>& c);

/// The one row a selector names, or the exit code after printing (16, 18, 21).
std::variant<RegistryAgent, int> resolve_row_or_print(std::string_view label, std::string_view selector);

/// What to tell about an agent that hosts no live pane.
std::string paneless_route_hint(std::string_view label, const RegistryAgent& row);

/// The pane of `session` that hosts `row`, asked of its server; none on any failure.
std::optional<MuxBinding> pane_table_host(const RegistryAgent& row, const std::string& session);

/// Focuses `pane` on `server`; prints the reply when asked; the exit code.
int focus_pane(std::string_view label, const std::string& server, uint64_t pane, bool print, bool json);

/// The picker over pane-hosted agents; the exit code.
int view_picker(std::string_view label, bool json, bool url);

/// The browser link of a pane on the session's running web bridge; exit 1, with
/// how to start one, when none answers.
int print_pane_url(std::string_view label, const std::string& session, uint64_t pane);

}  // namespace jiv::mux_cli
