#pragma once
// The plain records of an update probe: the installer's release outcome and
// the program's readiness report. The client's tasks produce them; the view
// keeps the latest and the update modal and the sideline menu render it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jiv::client::release_check {

/// No supported installer, a uv install not from a package index, an unreadable receipt.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
/// The installer knows no newer version.
struct Current {
  bool via_brew = false;
  bool operator==(const Current&) const = default;
};
/// One titled section of a release's notes; the lead section has no title.
struct ReleaseNotesSection {
  std::string title;
  std::vector<std::string> lines;
  bool operator==(const ReleaseNotesSection&) const = default;
};
using Digest = std::vector<ReleaseNotesSection>;

/// A newer version exists.
struct Available {
  std::string installed;
  std::string latest;
  bool via_brew = false;
  Digest notes;  ///< the latest version's notes, when they could be fetched
  bool operator==(const Available&) const = default;
};
/// An installer command failed or its output could not be understood.
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using ReleaseOutcome = std::variant<Unknown, Current, Available, Failed>;

}  // namespace jiv::client::release_check

namespace jiv::client::update_menu {

/// One line of the readiness report's release notes, with its pull request and link when known.
struct ReleaseNoteLine {
  std::optional<uint64_t> pr;
  std::optional<std::string> url;  ///< a line with a link is selectable
  std::string text;
  bool operator==(const ReleaseNoteLine&) const = default;
};

/// The note lines of one area of the product.
struct ReleaseNotesGroup {
  std::string area;
  std::vector<ReleaseNoteLine> lines;
  bool operator==(const ReleaseNotesGroup&) const = default;
};

/// The notes of what the source checkout holds beyond the installed build.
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

/// The source pin as the report gives it: how far behind it is.
struct SourcePinView {
  std::optional<uint64_t> behind;
  bool operator==(const SourcePinView&) const = default;
};

/// The readiness report of `jiv doctor update --check`.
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

/// One probe: the readiness half beside the release half.
struct UpdateProbe {
  UpdateOutcome update;
  release_check::ReleaseOutcome release;
  bool operator==(const UpdateProbe&) const = default;
};

}  // namespace jiv::client::update_menu
