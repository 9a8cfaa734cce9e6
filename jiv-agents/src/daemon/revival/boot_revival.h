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
#include "base/result/result.h"
#include "home/paths/paths.h"
#include "loops/reentry/reentry_plan.h"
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
/// it has; the defaults read the boot time, the Claude job listing and the
/// graph store, and respawn through the re-entry path.
struct Seams {
  std::function<std::optional<std::uint64_t>()> boot_time;
  std::function<JobListing()> job_listing;
  std::function<std::set<std::string>()> closed_nodes;
  std::function<Admission(const state::RegistryEntry&)> admit;
  std::function<ReceiptRow(const paths::AgentsHome&, const std::string& name)> revive;
  unsigned pool = 4;  ///< respawns at once, at most
};

/// The defaults described above, with `revive` respawning through the re-entry path.
Seams default_seams();

/// The two steps of one revival: the row's re-entry plan (or why there is none),
/// and the respawn of that plan, answering its exit code.
struct ReviveSteps {
  std::function<Result<reentry::ReentryPlan, std::string>(const paths::AgentsHome&, const std::string& name)> resolve;
  std::function<int(const reentry::ReentryPlan&, const std::string& name, const paths::AgentsHome&)> respawn;
};

/// The steps of a real revival: `reentry::resolve_reentry` and `run_and_confirm_respawn`.
ReviveSteps default_revive_steps();

/// Revives one row: "revived" with the plan's command line, or "failed" with the
/// resolution's error or "{command} exited {code}".
ReceiptRow revive(const paths::AgentsHome& home, const std::string& name, const ReviveSteps& steps);
/// The same through the default steps.
ReceiptRow revive(const paths::AgentsHome& home, const std::string& name);

/// The boot time from `sysctl -n kern.boottime` output: the digits after the first "sec = ".
std::optional<std::uint64_t> parse_boottime(std::string_view text);

/// Writes the receipt through "boot-revival.json.tmp" and a rename; failures are ignored.
void write_receipt(const std::filesystem::path& receipt, std::uint64_t boot, const std::vector<ReceiptRow>& rows);

/// The ids of closed backlog nodes among `rows` (terminal, or merged).
std::set<std::string> closed_nodes(const std::vector<json_text::Json>& rows);

/// Decides, writes the first receipt and respawns on a background thread, which
/// it returns (the daemon detaches it); a thread that is not joinable when this
/// boot needs nothing, when the revival stopped before its receipt, or when
/// there is no respawn seam (every row is then refused in the final receipt,
/// before the gate is asked).
std::thread start(const paths::AgentsHome& home, const Seams& seams);

}  // namespace jiv::boot_revival
