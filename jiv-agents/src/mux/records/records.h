#pragma once
// The records every mux surface exchanges about agents, panes and layouts: the
// agent table's rows and the prompts they carry, layout specs and their slots,
// launch requests, pane placements and their resolutions, pane listings and the
// layout broadcast. Each record has one key table (internal/tables.h) that fixes
// its key order, types, which keys may be missing and which a writer leaves out;
// the writer and both readers walk it. This header stays light: the JSON library
// is named through its forward declarations only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::proto {

/// A side or direction in the layout tree.
enum class Dir { Left, Right, Up, Down };

// ---- Agent rows -------------------------------------------------------------

enum class AgentBadge { working, blocked, done };
enum class AgentNoPaneReason { live_paneless, missing_harness, missing_session_id, unsupported_harness, liveness_unmeasured };
enum class Reach { drive, follow, locate };
/// What the shell of a pane is doing, as the pane tracks it.
enum class PaneActivity { unmeasured, running, empty, idle };

struct AnswerOption {
  std::string idx;
  std::string label;
  std::vector<uint8_t> keystroke;
  bool operator==(const AnswerOption&) const = default;
};

/// A question on an agent's screen that can be answered without focusing its pane.
struct AnswerablePrompt {
  std::string prompt;
  std::vector<AnswerOption> options;
  std::array<uint8_t, 32> fingerprint{};
  uint64_t region_lines = 0;
  bool operator==(const AnswerablePrompt&) const = default;
};

/// One line of the mux's agent table.
struct AgentRow {
  std::optional<uint64_t> squad;
  std::string name;
  std::optional<std::string> harness, model, route;
  std::optional<uint64_t> pane_id;
  std::optional<uint8_t> portal;
  std::optional<AgentBadge> badge;
  std::optional<std::string> reason;
  bool exited = false;
  bool dnd = false;
  bool held_conversation = false;
  bool unmeasured = false;
  std::optional<uint64_t> liveness_measured_at;
  std::optional<uint8_t> context_used_pct;
  std::optional<std::pair<uint64_t, uint64_t>> context_tokens;
  std::optional<uint64_t> context_measured_at, session_cost_cents, session_tokens, compaction_count;
  std::optional<std::vector<std::pair<uint8_t, uint8_t>>> activity;
  std::optional<uint64_t> started_at;
  std::optional<uint32_t> mail_unread;
  std::optional<std::string> node, harness_title;
  std::optional<AnswerablePrompt> answerable;
  std::optional<std::string> attach_id;
  bool external = false;
  bool seen = false;
  std::optional<uint64_t> tab;
  std::optional<std::string> cwd_base;
  bool tombstone = false;
  std::optional<std::string> subline, account;
  std::optional<uint64_t> updated_at, pr;
  std::optional<std::string> tail;
  std::optional<uint32_t> role_level;
  std::optional<std::string> role_scope, role_title, spawned_by_session, lineage_kind, spawned_by_name, lineage_reason,
      harness_session_id, basis;
  std::optional<uint64_t> last_activity_age_s;
  bool resumable = false;
  std::optional<std::string> pr_session_short;
  std::optional<AgentNoPaneReason> no_pane_reason;
  std::optional<PaneActivity> pane_activity;
  Reach reach = Reach::locate;
  bool operator==(const AgentRow&) const = default;
};

// ---- Placement --------------------------------------------------------------

/// Which workspace: the caller's own, one by name, or one by id.
struct PaneTarget {
  struct CurrentRoute {
    bool operator==(const CurrentRoute&) const = default;
  };
  struct SquadName {
    std::string name;
    bool operator==(const SquadName&) const = default;
  };
  struct SquadId {
    uint64_t id = 0;
    bool operator==(const SquadId&) const = default;
  };
  std::variant<CurrentRoute, SquadName, SquadId> v;
  bool operator==(const PaneTarget&) const = default;
};

/// Which tab of a workspace.
struct TabSel {
  enum class Kind { Active, Index, Id, Name, New } kind = Kind::Active;
  uint64_t number = 0;  ///< Index, Id
  std::string name;     ///< Name
  bool operator==(const TabSel&) const = default;
};

enum class PlacementFallback { NewTab, Refuse };

/// Where a new pane, or a new view of an agent, goes.
struct PanePlacement {
  PaneTarget target;
  std::optional<Dir> split;
  bool here = false;
  std::optional<TabSel> tab;
  std::optional<uint64_t> at;
  PlacementFallback fallback = PlacementFallback::NewTab;
  std::optional<uint64_t> max_panes;
  bool thread_pane = false;
  std::optional<uint8_t> portal;
  bool portal_new = false;
  bool fit = false;
  bool view = false;
  std::optional<std::string> from;
  bool operator==(const PanePlacement&) const = default;
};

/// Where a pane went.
struct ResolvedPlacement {
  uint64_t anchor = 0;
  Dir direction = Dir::Down;
  PlacementFallback fallback = PlacementFallback::NewTab;
  uint64_t squad = 0;
  uint64_t tab = 0;
  std::optional<std::string> tab_name;
  std::optional<uint64_t> tab_ordinal;
  bool operator==(const ResolvedPlacement&) const = default;
};

/// One launch of the new-agent composer.
struct AgentLaunchRequest {
  uint64_t request_id = 0;
  uint64_t revision = 0;
  std::string cwd;
  std::string harness;
  std::string substrate;
  std::optional<std::string> model, provider, route;
  bool model_names_harness = false;
  std::optional<std::string> effort, permission_mode, placement;
  std::optional<uint8_t> portal;
  std::optional<std::string> split, node;
  std::string message;
  std::vector<std::string> extra_flags;
  bool worktree = false;
  std::optional<std::string> branch;
  bool force = false;
  bool operator==(const AgentLaunchRequest&) const = default;
};

// ---- Layout specs -----------------------------------------------------------

enum class TemplateName { MainLeft, MainTop, RowThirds, ColThirds, Grid2x2 };

/// What fills one cell of a template layout: an agent's pane by id, or a shell.
struct SlotBinding {
  std::optional<std::string> jiv;  ///< none: shell
  bool operator==(const SlotBinding&) const = default;
};

/// What fills one slot of an anchored layout.
struct LayoutBinding {
  enum class Kind { anchor, jiv, shell } kind = Kind::shell;
  std::string jiv;  ///< jiv
  bool operator==(const LayoutBinding&) const = default;
};

struct LayoutSpec {
  TemplateName template_name = TemplateName::MainLeft;
  std::vector<SlotBinding> slots;
  bool operator==(const LayoutSpec&) const = default;
};

enum class Axis { Horizontal, Vertical };

struct LayoutTreeChild;

/// A leaf naming a slot, or a split into weighted children.
struct LayoutTreeSpec {
  bool leaf = true;
  std::string slot;                      ///< leaf
  Axis axis = Axis::Horizontal;          ///< split
  std::vector<LayoutTreeChild> children;  ///< split
  bool operator==(const LayoutTreeSpec&) const;
};

struct LayoutTreeChild {
  float weight = 1.0f;
  LayoutTreeSpec tree;
  bool operator==(const LayoutTreeChild&) const = default;
};

struct PortalSlot {
  uint8_t index = 0;
  std::string row;
  std::optional<std::string> harness, session_id;
  bool operator==(const PortalSlot&) const = default;
};

struct LayoutSlot {
  std::string name;
  LayoutBinding binding;
  std::optional<std::string> cwd;
  std::optional<PortalSlot> portal;
  std::optional<uint64_t> pane_id;
  bool operator==(const LayoutSlot&) const = default;
};

struct AnchoredLayoutSpec {
  uint32_t version = 1;
  LayoutTreeSpec tree;
  std::vector<LayoutSlot> slots;
  bool operator==(const AnchoredLayoutSpec&) const = default;
};

/// Which part of the session a layout report covers.
struct LayoutScope {
  enum class Kind { Session, Squad, Tab } kind = Kind::Session;
  PaneTarget squad;  ///< Squad, Tab
  TabSel tab;        ///< Tab
  bool operator==(const LayoutScope&) const = default;
};

// ---- Pane listings and the layout broadcast ---------------------------------

struct PaneInfo {
  uint64_t pane_id = 0;
  uint64_t squad_id = 0;
  std::optional<std::string> squad_name;
  uint64_t tab_id = 0;
  std::string cwd;
  std::optional<uint32_t> child_pid;
  std::optional<std::string> title;
  bool pristine_idle_shell = false;
  bool shell_idle = false;
  std::optional<std::string> tab_name;
  std::optional<uint64_t> tab_ordinal;
  std::optional<std::string> jiv_id;
  bool orphaned_worker = false;
  std::optional<std::string> release, harness_session_id;
  std::vector<std::string> predecessor_session_ids;
  std::optional<std::string> forked_from_session_id, name;
  std::optional<uint8_t> portal;
  bool operator==(const PaneInfo&) const = default;
};

struct PaneMeta {
  uint64_t id = 0;
  std::string label;
  std::optional<std::string> node, branch, ctx;
  bool operator==(const PaneMeta&) const = default;
};

struct TabMeta {
  uint64_t id = 0;
  std::string name;
  bool named = false;
  std::vector<PaneMeta> panes;
  bool operator==(const TabMeta&) const = default;
};

struct SquadMeta {
  uint64_t id = 0;
  std::string name;
  std::string canonical_cwd;
  std::vector<TabMeta> tabs;
  uint64_t active_tab = 0;
  uint64_t panes = 0;
  bool operator==(const SquadMeta&) const = default;
};

/// One prompt block of a pane's text.
struct BlockMeta {
  std::optional<uint64_t> seq;
  std::optional<int32_t> exit;
  bool complete = false;
  bool truncated = false;
  bool implicit = false;
  bool operator==(const BlockMeta&) const = default;
};

// ---- Restores ------------------------------------------------------------------

/// One stored member's or held seat's outcome in a workspace restore;
/// `outcome` is "resumed", "focused", "refused" or "planned", and `portal`
/// is set on the rows of seats.
struct RestoreRow {
  std::string member;
  std::optional<std::string> harness;
  uint64_t squad = 0;
  std::string outcome;
  std::optional<uint8_t> portal;
  std::optional<uint64_t> pane, tab;
  std::optional<std::string> reason, notice;
  bool operator==(const RestoreRow&) const = default;
};

// ---- The backlog lane ---------------------------------------------------------

/// Whether a queued node can be dispatched now, waits, or is being worked.
enum class CardState { Ready, Blocked, InFlight };

/// What an operator does to a card from the lane.
enum class BacklogVerb { RankTop, Defer, EndMission };

/// One card of the backlog lane: a queued node as the client draws it.
struct BacklogCard {
  std::string id;
  std::string slug;
  std::string priority;
  CardState state = CardState::Ready;
  std::optional<uint64_t> pane_id;
  std::optional<std::string> attach_id, where_hint, project, lane, plan_path;
  bool head = false;
  std::optional<std::string> link;
  bool operator==(const BacklogCard&) const = default;
};

// ---- Reading and writing ----------------------------------------------------

namespace records {

using Json = nlohmann::ordered_json;

/// Which reader: JSON text (a frame body, a file), which also takes a record as
/// an array of its values in key order; or a value already parsed, which takes
/// objects only, as the wire's value decoder does.
enum class Form { text, value };

/// A record from a parsed value; the error names the key at fault.
template <class T>
Result<T, std::string> read(const Json& value, Form form);

/// A record from JSON text: one value, no key twice in an object.
template <class T>
Result<T, std::string> read_text(std::string_view text);

/// Appends the record's compact JSON, keys in table order.
template <class T>
void write(std::string& out, const T& value);

template <class T>
std::string to_text(const T& value) {
  std::string out;
  write(out, value);
  return out;
}

/// A list of records from JSON text: one bad element fails the list.
template <class T>
Result<std::vector<T>, std::string> read_list_text(std::string_view text);

}  // namespace records

}  // namespace jiv::proto
