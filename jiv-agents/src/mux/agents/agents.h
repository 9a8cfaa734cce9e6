#pragma once
// What the mux server knows of the agents in its panes: the registry's rows as
// the server reads them, the fresh registry read that guards a send into a
// pane, the pane bound to a row, the shell flags a pane listing shows, the
// session truth the daemon's agent list reports, and the small bookkeeping that
// keeps per-agent samples from growing without bound.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_agents {

// The rows are the agent rows reader's: one reading of the registry for every
// part of the mux, so a guard and the sideline never disagree on a row.
using agents_view::MuxBinding;
using agents_view::RegistryAgent;
using agents_view::WorkState;
using DerivedRows = agents_view::CountedRows;
using agents_view::derive_rows_counted;
using agents_view::registry_path;

/// The rows of a registry text for a guarded send, or the refusal: a document
/// that does not read, or one carrying a row that names no pane it can be bound by.
Result<std::vector<RegistryAgent>, std::string> classify_guard_registry(std::string_view text, uint64_t now);

/// A fresh read of the registry before a request that lists panes: the rows, an
/// empty list when there is no registry, none when it cannot be read.
std::optional<std::vector<RegistryAgent>> read_guard_agents(uint64_t now);

/// The same read before a guarded send, with the refusal text instead of none.
Result<std::vector<RegistryAgent>, std::string> read_guard_agents_for_send(uint64_t now);

/// The rows a read of the registry at `now` would give, known without waiting
/// on anything: the last read of the store, when the store's version shows
/// nothing was committed since and its rows were judged at `now`; none when
/// only a read (which may wait on the store) can tell. The inner none: the
/// registry's text does not read as rows.
std::optional<std::optional<DerivedRows>> held_guard_rows(uint64_t now);

/// `held_guard_rows` without a copy of the rows: the held rows themselves, one
/// object for as long as the read they came from stands; null when only a read
/// can tell.
std::shared_ptr<const std::optional<DerivedRows>> held_guard_rows_shared(uint64_t now);

/// Derived rows as `read_guard_agents` gives them.
std::optional<std::vector<RegistryAgent>> plain_guard_agents(std::optional<DerivedRows> rows);

/// Derived rows as `read_guard_agents_for_send` gives them.
Result<std::vector<RegistryAgent>, std::string> send_guard_agents(std::optional<DerivedRows> rows);

/// The one row of `session` bound to `pane`; none when no row or several rows are.
const RegistryAgent* bound_row(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane);

/// The first row of `session` hosting `pane` (the host a send into it is recorded against).
const RegistryAgent* hosting_row(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane);

/// What a pane's shell flags are read from.
struct ShellFacts {
  bool program = false;       ///< started with a command rather than as the plain shell
  bool marks_seen = false;    ///< its shell has emitted prompt marks
  bool block_open = false;    ///< a command is running
  size_t finished_blocks = 0;
  bool portal_seat = false;
};
struct ShellFlags {
  bool shell_idle = false, pristine_idle_shell = false;
  bool operator==(const ShellFlags&) const = default;
};
ShellFlags shell_flags(const ShellFacts& facts);

/// One agent's session truth as the daemon's agent list reports it.
struct TruthReading {
  std::optional<uint64_t> last_activity_age_s, session_cost_cents, session_tokens, compaction_count;
  std::optional<std::string> basis;
  bool operator==(const TruthReading&) const = default;
};
/// Keyed by harness session id, else by name; none without an `agents` array.
std::optional<std::map<std::string, TruthReading>> truth_map_from_list(std::string_view answer);

/// A row's activity samples with the time of the last one.
struct ActivityRing {
  std::optional<uint64_t> sampled_at;  ///< whole seconds
  std::vector<uint8_t> samples;
  bool operator==(const ActivityRing&) const = default;
};
/// Drops every ring whose last sample is 600 s old or older at `now`; rings never sampled stay.
void drop_stale_rings(std::map<std::string, ActivityRing>& rings, uint64_t now);

/// The whole seconds of `now`, 0 before 1970.
uint64_t now_secs();

}  // namespace jiv::mux_agents
