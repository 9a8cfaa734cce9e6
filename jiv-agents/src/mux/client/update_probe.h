#pragma once
// The update probe: the program's own readiness report (`jiv doctor update
// --check`, read into the records below) beside the installer's release check,
// joined into one value the update modal and the sideline menu render.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "mux/client/release_check.h"

namespace jiv::client::update_menu {

struct ReleaseNoteLine {
  std::optional<uint64_t> pr;
  std::optional<std::string> url;  ///< a line with a link is selectable
  std::string text;
  bool operator==(const ReleaseNoteLine&) const = default;
};

struct ReleaseNotesGroup {
  std::string area;
  std::vector<ReleaseNoteLine> lines;
  bool operator==(const ReleaseNotesGroup&) const = default;
};

struct ReleaseNotes {
  std::vector<ReleaseNoteLine> highlights;
  std::vector<ReleaseNotesGroup> groups;
  std::optional<std::string> hidden_line;
  bool operator==(const ReleaseNotes&) const = default;
};

/// One component running now, with its build verdict.
struct RunningRow {
  std::string component;  ///< "pane-keeper" marks a pane keeper
  std::optional<std::string> name;
  std::string verdict;  ///< "stale" marks an old build
  std::string on_restart;
  std::string survives;
  bool operator==(const RunningRow&) const = default;
};

struct SourcePinView {
  std::optional<uint64_t> behind;
  bool operator==(const SourcePinView&) const = default;
};

struct UpdateReadiness {
  bool update_ready = false;
  std::optional<std::string> installed_rev;
  std::optional<std::string> source_rev;
  std::optional<std::string> installed_version;
  std::optional<uint64_t> source_prs_ahead;
  std::vector<std::string> changelog;
  std::optional<ReleaseNotes> release_notes;
  std::string guidance;
  std::optional<std::string> degraded;
  std::vector<RunningRow> running;
  uint64_t running_stale = 0;
  std::optional<SourcePinView> source_pin;
  bool operator==(const UpdateReadiness&) const = default;
};

/// The readiness half: the report read, or why none came back.
struct UpdateFailed {
  std::string text;
  bool operator==(const UpdateFailed&) const = default;
};
using UpdateOutcome = std::variant<UpdateReadiness, UpdateFailed>;

struct UpdateProbe {
  UpdateOutcome update;
  release_check::ReleaseOutcome release;
  bool operator==(const UpdateProbe&) const = default;
};

/// Reads one readiness report: a single JSON object, white space around it
/// allowed. Errors name the missing or mistyped key, its record and where it sits.
Result<UpdateReadiness, std::string> read_readiness(std::string_view text);

/// Runs `jiv doctor update --check` (the program `server::jiv_bin` names) under
/// 30 seconds and reads its report. Blocking.
UpdateOutcome probe_update_readiness();

/// Both halves at once, returned together when both are done. Blocking.
UpdateProbe probe_update();
/// As `probe_update` with the release half given.
UpdateProbe probe_update_with(const std::function<release_check::ReleaseOutcome()>& release);

}  // namespace jiv::client::update_menu
