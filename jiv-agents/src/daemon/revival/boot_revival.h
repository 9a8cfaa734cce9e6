#pragma once
// Once per machine boot, the Claude rows that were alive when the machine went
// down, and whose background jobs the Claude job listing now shows failed or
// stopped, are respawned through the re-entry path. The receipt
// `boot-revival.json` in the agents home says what was done and why the others
// were passed over, and closes the boot for later daemon starts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"

namespace jiv::boot_revival {

/// One row that was considered.
struct ReceiptRow {
  std::string name;
  std::string outcome;  ///< "skipped", "failed" or "revived"
  std::string reason;
  bool operator==(const ReceiptRow&) const = default;
};

/// The Claude job listing: job short ids (first 8 characters of a session id) and their states.
struct JobListing {
  bool known = false;                                      ///< false: the listing could not be read
  std::vector<std::string> warnings;                       ///< any warning makes the listing unusable
  std::map<std::string, std::optional<std::string>> jobs;  ///< short id -> state
};

/// An admission of the spawn gate: a held guard, or the refusal's text.
using Admission = std::variant<std::shared_ptr<void>, std::string>;

/// What revival asks of the machine and of the harness. The daemon fills what
/// it has; the defaults read the boot time and the graph store, know no job
/// listing, and respawn nothing.
struct Seams {
  std::function<std::optional<std::uint64_t>()> boot_time;
  std::function<JobListing()> job_listing;
  std::function<std::set<std::string>()> closed_nodes;
  std::function<Admission(const state::RegistryEntry&)> admit;
  std::function<ReceiptRow(const paths::AgentsHome&, const std::string& name)> revive;
  unsigned pool = 4;  ///< respawns at once, at most
};

/// The defaults described above.
Seams default_seams();

/// The boot time from `sysctl -n kern.boottime` output: the digits after the first "sec = ".
std::optional<std::uint64_t> parse_boottime(std::string_view text);

/// Writes the receipt through "boot-revival.json.tmp" and a rename; failures are ignored.
void write_receipt(const std::filesystem::path& receipt, std::uint64_t boot, const std::vector<ReceiptRow>& rows);

/// The ids of closed backlog nodes among `rows` (terminal, or merged).
std::set<std::string> closed_nodes(const std::vector<json_text::Json>& rows);

/// Decides, writes the first receipt and respawns on a background thread, which
/// it returns (the daemon detaches it); a thread that is not joinable when this
/// boot needs nothing, when the revival stopped before its receipt, or when
/// there is no re-entry to respawn through (every row is then refused in the
/// final receipt, before the gate is asked).
std::thread start(const paths::AgentsHome& home, const Seams& seams);

}  // namespace jiv::boot_revival
