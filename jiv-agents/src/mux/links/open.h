#pragma once
// Handing links to the system opener (`xdg-open` on Linux, `open` on macOS):
// web links that pass the openability test, a node's plan note as an
// `obsidian://` link into the configured vault, and the opener's own run with
// its outcome as a notice. Nothing else is opened: a node row an agent wrote
// cannot make the client start an arbitrary program or address.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mux/settings/config_lookup.h"

namespace jiv::link {

/// Runs the opener on one target; a notice when it could not or failed.
using Opener = std::function<std::optional<std::string>(const std::string& target)>;

/// The system opener run on `target` as its single argument, its standard
/// streams on the null device, and waited for; none when it exits 0, "open: {}"
/// when it cannot start, "open exited {}" with its code (-1 for a signal) otherwise.
std::optional<std::string> spawn_opener(const std::string& target);
/// `opener` on `target` (the program passes `spawn_opener`).
std::optional<std::string> run_opener(const std::string& target, const Opener& opener = spawn_opener);

/// Opens an openable web link; "refused to open {}" for any other, starting nothing.
std::optional<std::string> open_url(std::string_view url, const Opener& opener = spawn_opener);
/// Opens an "obsidian://" URI; "refused to open {}" for any other.
std::optional<std::string> open_jiv_uri(std::string_view uri, const Opener& opener = spawn_opener);

/// A text for a notice: past 60 characters, its first 59 and "…".
std::string for_notice(std::string_view text);
/// Letters, digits and - . / _ ~ kept; every other byte as %XX.
std::string percent_encode_query(std::string_view text);

/// Where a plan note leads.
struct PlanUri {
  std::string uri;
};
struct PlanPath {
  std::string path;
};
struct NoLink {
  bool settings_off = false;  ///< the vault settings are off or name no vault (else no plan path)
};
using PlanLink = std::variant<PlanUri, PlanPath, NoLink>;

/// The link of a plan path under the configured vault; `home` expands "~" and relative vaults.
PlanLink plan_link(const std::optional<std::string>& plan_path, const mux_config::ObsidianCfg& cfg,
                   const std::optional<std::string>& home);

}  // namespace jiv::link
