#pragma once
// The new-agent composer's state: the open composer with its draft (what will be
// launched), the stashed one a close keeps, the last launch receipt, and the
// catalog of harnesses, models and project facts the composer offers, which a
// background task loads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/model_catalog/choices.h"
#include "mux/input/prompt_edit.h"
#include "mux/view/popup.h"

namespace jiv::client::agent_launcher {

using model_catalog::ModelChoice;

/// What takes the keys; the same values name the kind of a picker.
enum class Focus : uint8_t { Placement, Project, Branch, Worktree, Prompt, Flags, Mode, Harness, Model, Effort };

/// Where the new agent runs.
enum class Placement : uint8_t { Thread, ThreadSplit, ThreadNewTab, PaneActiveTab };
/// The placement's label ("thread", "thread split beside", ...).
std::string_view placement_label(Placement p);

/// The worktree box: unset follows the project's policy.
enum class Box : uint8_t { Off, On, Unset };

/// One extra launch flag with its value.
struct Pill {
  std::string flag;
  std::optional<std::string> value;
  bool operator==(const Pill&) const = default;
};

/// What the composer shows about its launch.
struct Phase {
  enum class Kind : uint8_t { Editing, Waiting, Refused, Unknown, Launched };
  Kind kind = Kind::Editing;
  std::string text;                    ///< Refused: message; Unknown: reason; Launched: agent name
  uint64_t request_id = 0;             ///< Waiting, Refused, Unknown
  std::optional<std::string> seed_note;  ///< Launched
  static Phase waiting(uint64_t id) { return {Kind::Waiting, {}, id, {}}; }
  static Phase refused(std::string t, uint64_t id) { return {Kind::Refused, std::move(t), id, {}}; }
  static Phase unknown(std::string t, uint64_t id) { return {Kind::Unknown, std::move(t), id, {}}; }
  static Phase launched(std::string name, std::optional<std::string> note) {
    return {Kind::Launched, std::move(name), 0, std::move(note)};
  }
  bool busy() const { return kind == Kind::Waiting || kind == Kind::Unknown; }
  bool operator==(const Phase&) const = default;
};

/// Whether the worktree policy of a directory was read: the policy, or why not.
struct PolicyRead {
  bool ok = false;
  std::string text;
  bool operator==(const PolicyRead&) const = default;
};

/// What the catalog knows of one candidate directory.
struct ProjectFacts {
  PolicyRead policy;
  std::string path;
  std::vector<std::string> branches;  ///< most recently committed first
  std::optional<std::string> branch;  ///< the current branch
  bool operator==(const ProjectFacts&) const = default;
};

/// One harness the composer offers.
struct HarnessChoice {
  std::string name;
  std::vector<ModelChoice> models;
  std::vector<ModelChoice> routed_models;
  std::optional<std::string> catalog_note;
  std::optional<std::string> models_note;
  std::optional<std::vector<std::string>> efforts, permission_modes, launch_flags;
  bool installed = false;
  /// Why it cannot launch: "NAME: not installed", else the name.
  std::string reason() const;
  bool operator==(const HarnessChoice&) const = default;
};

/// A loaded catalog.
struct CatalogReady {
  std::vector<HarnessChoice> harnesses;  ///< sorted by name
  std::vector<ProjectFacts> projects;    ///< in candidate order
  std::optional<std::string> accounts_note;
  bool operator==(const CatalogReady&) const = default;
};

/// A catalog load's outcome: ready, or failed with a message.
struct CatalogOutcome {
  std::optional<CatalogReady> ready;
  std::string failure;
};

/// The client's catalog: not loaded yet, loaded, or failed.
struct CatalogSlot {
  enum class State : uint8_t { NotLoaded, Loaded, Failed } state = State::NotLoaded;
  CatalogReady catalog;
  std::string failure;
  const CatalogReady* loaded() const { return state == State::Loaded ? &catalog : nullptr; }
  const HarnessChoice* find(std::string_view harness) const;
  void set(CatalogOutcome outcome);
};

/// A recently picked model of a harness.
struct RecentModelChoice {
  std::string harness;
  ModelChoice choice;
};

/// What will be launched.
struct LaunchDraft {
  std::vector<std::string> harnesses;
  std::vector<std::string> projects;
  PromptText text;  ///< the prompt, its cursor and the draft's revision (1 in a new draft)
  std::string model, route, provider, effort, permission_mode;
  std::vector<Pill> pills;
  std::string pill_input;
  std::optional<std::string> branch, node, picked_model;
  size_t harness = 0, project = 0;
  bool pill_value_pending = false;
  Box worktree = Box::Unset;
  Placement placement = Placement::Thread;
  uint8_t portal = 0;

  LaunchDraft() { text.revision = 1; }
  const std::string& prompt() const { return text.prompt; }
  uint64_t revision() const { return text.revision; }
  void bump() { ++text.revision; }
  /// The chosen harness name, or empty text when the index is past the end.
  std::string harness_name() const;
  /// The chosen directory, or empty text.
  std::string cwd() const;
  /// The facts of the chosen directory in a loaded catalog.
  const ProjectFacts* facts(const CatalogSlot& slot) const;
  /// True only when those facts hold the policy "never".
  bool policy_never(const CatalogSlot& slot) const;
  /// Whether the launch makes a worktree: never under the policy "never", else
  /// as the box says, else (the box unset) whenever the policy was read; none
  /// when only the operator can tell (the box unset and the policy unread).
  std::optional<bool> wants_worktree(const CatalogSlot& slot) const;
  /// True when the chosen harness lists efforts, so the effort chip is shown.
  bool offers_effort(const CatalogSlot& slot) const;
  /// False only when the directory's facts are read and name no branch at all,
  /// so the branch and worktree chips are left out.
  bool shows_branch(const CatalogSlot& slot) const;
};

/// Where the open picker stands: the kind's own rows, the model picker's full
/// list or its instructions for one model, or the help list.
enum class PickerLevel : uint8_t { Top, More, Connect, Help };

/// What committing a picker row does to the draft.
struct PickerAction {
  enum class Kind : uint8_t {
    Value, Branch, Flag, Force, HarnessDecides, HarnessDefault, Model, Harness, Project, TypePermission, Card,
    Placement, More, Connect,
  };
  Kind kind = Kind::Value;
  /// Value: the mode or effort; Branch: the name; Flag: the flag; Model and
  /// Harness: the harness name; Card: the node id; Connect: the title.
  std::string text;
  bool takes_value = false;  ///< Flag
  ModelChoice model;         ///< Model: id, model, route and provider
  size_t index = 0;          ///< Project
  Placement placement = Placement::Thread;
  std::vector<std::string> lines;  ///< Connect
  bool operator==(const PickerAction&) const = default;
};

/// A picker's rows with the action of each (none for headers and informational rows).
struct PickerRows {
  std::vector<popup::PopupRow> rows;
  std::vector<std::optional<PickerAction>> actions;
  bool operator==(const PickerRows&) const = default;
};

/// The composer's open picker: the shown popup of the rows that pass the
/// query, every row before filtering, where it hangs and which chip it serves.
struct Picker {
  popup::Popup popup{{}, popup::PopupAnchor{}};
  std::vector<std::optional<PickerAction>> actions;  ///< parallel to the popup's rows
  PickerRows all;
  std::string query;
  PickerLevel level = PickerLevel::Top;
  std::string title;  ///< Connect: the level's title
  popup::PopupAnchor anchor;
  Focus kind = Focus::Flags;
};

/// One open composer.
struct Launcher {
  std::optional<uint64_t> pending_request;
  LaunchDraft draft;
  std::vector<RecentModelChoice> recent_models;
  std::vector<std::pair<std::string, std::string>> captured_flags;
  std::string captured_for;
  std::optional<std::string> pending_flag;  ///< "--effort", "--model" or "--harness"
  std::optional<Picker> picker;
  Phase phase;
  uint64_t next_request_id = 1;
  bool shell_mode = false, raw_detail = false, flags_capturing = false, project_hover = false;
  Focus focus = Focus::Prompt;
};

/// The last `AgentLaunch` answer.
struct AgentAttempt {
  enum class Kind : uint8_t { starting, refused, unknown, launched };
  Kind kind = Kind::starting;
  std::optional<std::string> text;
  uint64_t request_id = 0;
  bool operator==(const AgentAttempt&) const = default;
};

/// The client's launcher state.
struct LauncherApp {
  std::optional<Launcher> open, stash;
  std::optional<AgentAttempt> receipt;
  CatalogSlot catalog;
  bool catalog_wanted = false, catalog_running = false;
  LauncherEsc esc;
  std::filesystem::path mux_dir;  ///< where "composer-last-harness" lives
};

/// The client's working directory (when readable and not empty), then each
/// workspace's directory, without repeats.
std::vector<std::string> candidate_projects(const std::string& cwd, const std::vector<std::string>& workspace_dirs);

/// Fills an empty harness list from a loaded catalog and picks the initial harness:
/// the remembered one when still offered, else claude, else codex, else the first.
void sync_harness_names(Launcher& launcher, const CatalogSlot& slot, const std::filesystem::path& mux_dir);

/// "composer-last-harness" in the mux directory.
std::filesystem::path last_harness_path(const std::filesystem::path& mux_dir);
/// Writes the launched harness there (errors ignored).
void remember_harness(const std::filesystem::path& mux_dir, std::string_view name);

/// The choices grouped by provider (`fallback` for none), in first-appearance order.
std::vector<std::pair<std::string, std::vector<ModelChoice>>> group_by_provider(const std::vector<ModelChoice>& choices,
                                                                                 std::string_view fallback);

/// The picker title of a focus ("where", "directory", ...; empty for Worktree and Prompt).
std::string_view title_for(Focus focus);

}  // namespace jiv::client::agent_launcher
