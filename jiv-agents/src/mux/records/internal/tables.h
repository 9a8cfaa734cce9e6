#pragma once
// The key table of every record and the spellings of every enumeration. A row is
// key, member, whether it may be missing, and when the writer leaves it out; row
// order is the writer's key order and the array form's positions.

#include "mux/records/internal/codec.h"

namespace jiv::proto::records::codec {

// ---- Enumeration spellings ----------------------------------------------------

#define JIV_RECORD_NAMES(E, TYPE, ...)                                       \
  template <>                                                                \
  struct Names<E> {                                                          \
    static constexpr std::string_view type = TYPE;                           \
    static constexpr std::array<std::string_view, std::initializer_list<std::string_view>{__VA_ARGS__}.size()> names = {__VA_ARGS__}; \
  }

JIV_RECORD_NAMES(Dir, "Dir", "Left", "Right", "Up", "Down");
JIV_RECORD_NAMES(AgentBadge, "AgentBadge", "working", "blocked", "done");
JIV_RECORD_NAMES(AgentNoPaneReason, "AgentNoPaneReason", "live_paneless", "missing_harness", "missing_session_id",
                 "unsupported_harness", "liveness_unmeasured");
JIV_RECORD_NAMES(Reach, "Reach", "drive", "follow", "locate");
JIV_RECORD_NAMES(PaneActivity, "PaneActivity", "unmeasured", "running", "empty", "idle");
JIV_RECORD_NAMES(PlacementFallback, "PlacementFallback", "new_tab", "refuse");
JIV_RECORD_NAMES(TemplateName, "TemplateName", "main-left", "main-top", "row-thirds", "col-thirds", "grid2x2");
JIV_RECORD_NAMES(Axis, "Axis", "Horizontal", "Vertical");

#undef JIV_RECORD_NAMES

// ---- Enumerations that carry values --------------------------------------------

#define JIV_RECORD_CODEC(T)                                   \
  template <>                                                 \
  struct Codec<T> {                                           \
    static std::string type() { return #T; }                  \
    static bool read(const Json& v, T& out, Ctx& c);          \
    static void write(std::string& out, const T& v);          \
  }

JIV_RECORD_CODEC(PaneTarget);
JIV_RECORD_CODEC(TabSel);
JIV_RECORD_CODEC(SlotBinding);
JIV_RECORD_CODEC(LayoutBinding);
JIV_RECORD_CODEC(LayoutTreeSpec);
JIV_RECORD_CODEC(LayoutScope);

#undef JIV_RECORD_CODEC

// ---- Record key tables -----------------------------------------------------------

using enum Missing;
using enum Omit;

template <>
struct Table<AnswerOption> {
  static constexpr std::string_view name = "AnswerOption";
  static constexpr std::array fields = {
      field<&AnswerOption::idx>("idx", required),
      field<&AnswerOption::label>("label", required),
      field<&AnswerOption::keystroke>("keystroke", required),
  };
};

template <>
struct Table<AnswerablePrompt> {
  static constexpr std::string_view name = "AnswerablePrompt";
  static constexpr std::array fields = {
      field<&AnswerablePrompt::prompt>("prompt", required),
      field<&AnswerablePrompt::options>("options", required),
      field<&AnswerablePrompt::fingerprint>("fingerprint", required),
      field<&AnswerablePrompt::region_lines>("region_lines", required),
  };
};

template <>
struct Table<AgentRow> {
  using R = AgentRow;
  static constexpr std::string_view name = "AgentRow";
  static constexpr std::array fields = {
      field<&R::squad>("squad", required),
      field<&R::name>("name", required),
      field<&R::harness>("harness", defaulted, none),
      field<&R::model>("model", defaulted, none),
      field<&R::route>("route", defaulted, none),
      field<&R::pane_id>("pane_id", required),
      field<&R::portal>("portal", defaulted, none),
      field<&R::badge>("badge", required),
      field<&R::reason>("reason", required),
      field<&R::exited>("exited", required),
      field<&R::dnd>("dnd", defaulted, is_false),
      field<&R::held_conversation>("held_conversation", defaulted, is_false),
      field<&R::unmeasured>("unmeasured", defaulted),
      field<&R::liveness_measured_at>("liveness_measured_at", defaulted, none),
      field<&R::context_used_pct>("context_used_pct", defaulted, none),
      field<&R::context_tokens>("context_tokens", defaulted, none),
      field<&R::context_measured_at>("context_measured_at", defaulted, none),
      field<&R::session_cost_cents>("session_cost_cents", defaulted, none),
      field<&R::session_tokens>("session_tokens", defaulted, none),
      field<&R::compaction_count>("compaction_count", defaulted, none),
      field<&R::activity>("activity", defaulted, none),
      field<&R::started_at>("started_at", defaulted, none),
      field<&R::mail_unread>("mail_unread", defaulted, none),
      field<&R::node>("node", defaulted, none),
      field<&R::harness_title>("harness_title", defaulted, none),
      field<&R::answerable>("answerable", defaulted, none),
      field<&R::attach_id>("attach_id", defaulted, none),
      field<&R::external>("external", defaulted),
      field<&R::seen>("seen", defaulted),
      field<&R::tab>("tab", defaulted, none),
      field<&R::cwd_base>("cwd_base", defaulted, none),
      field<&R::tombstone>("tombstone", defaulted),
      field<&R::subline>("subline", defaulted, none),
      field<&R::account>("account", defaulted, none),
      field<&R::updated_at>("updated_at", defaulted, none),
      field<&R::pr>("pr", defaulted, none),
      field<&R::tail>("tail", defaulted, none),
      field<&R::role_level>("role_level", defaulted, none),
      field<&R::role_scope>("role_scope", defaulted, none),
      field<&R::role_title>("role_title", defaulted, none),
      field<&R::spawned_by_session>("spawned_by_session", defaulted, none),
      field<&R::lineage_kind>("lineage_kind", defaulted, none),
      field<&R::spawned_by_name>("spawned_by_name", defaulted, none),
      field<&R::lineage_reason>("lineage_reason", defaulted, none),
      field<&R::harness_session_id>("harness_session_id", defaulted, none),
      field<&R::basis>("basis", defaulted, none),
      field<&R::last_activity_age_s>("last_activity_age_s", defaulted, none),
      field<&R::resumable>("resumable", defaulted),
      field<&R::pr_session_short>("pr_session_short", defaulted, none),
      field<&R::no_pane_reason>("no_pane_reason", defaulted, none),
      field<&R::pane_activity>("pane_activity", defaulted, none),
      field<&R::reach>("reach", defaulted),
  };
};

template <>
struct Table<PanePlacement> {
  using R = PanePlacement;
  static constexpr std::string_view name = "PanePlacement";
  static constexpr std::array fields = {
      field<&R::target>("target", defaulted),
      field<&R::split>("split", defaulted),
      field<&R::here>("here", defaulted),
      field<&R::tab>("tab", defaulted),
      field<&R::at>("at", defaulted),
      field<&R::fallback>("fallback", defaulted),
      field<&R::max_panes>("max_panes", defaulted, none),
      field<&R::thread_pane>("thread_pane", defaulted),
      field<&R::portal>("portal", defaulted),
      field<&R::portal_new>("portal_new", defaulted),
      field<&R::fit>("fit", defaulted, is_false),
      field<&R::view>("view", defaulted, is_false),
      field<&R::from>("from", defaulted),
  };
};

template <>
struct Table<ResolvedPlacement> {
  using R = ResolvedPlacement;
  static constexpr std::string_view name = "ResolvedPlacement";
  static constexpr std::array fields = {
      field<&R::anchor>("anchor", required),
      field<&R::direction>("direction", required),
      field<&R::fallback>("fallback", required),
      field<&R::squad>("squad", required),
      field<&R::tab>("tab", required),
      field<&R::tab_name>("tab_name", defaulted, none),
      field<&R::tab_ordinal>("tab_ordinal", defaulted, none),
  };
};

template <>
struct Table<AgentLaunchRequest> {
  using R = AgentLaunchRequest;
  static constexpr std::string_view name = "AgentLaunchRequest";
  static constexpr std::array fields = {
      field<&R::request_id>("request_id", required),
      field<&R::revision>("revision", required),
      field<&R::cwd>("cwd", required),
      field<&R::harness>("harness", required),
      field<&R::substrate>("substrate", required),
      field<&R::model>("model", defaulted),
      field<&R::provider>("provider", defaulted),
      field<&R::route>("route", defaulted),
      field<&R::model_names_harness>("model_names_harness", defaulted),
      field<&R::effort>("effort", defaulted),
      field<&R::permission_mode>("permission_mode", defaulted),
      field<&R::placement>("placement", defaulted),
      field<&R::portal>("portal", defaulted),
      field<&R::split>("split", defaulted),
      field<&R::node>("node", defaulted),
      field<&R::message>("message", defaulted),
      field<&R::extra_flags>("extra_flags", defaulted),
      field<&R::worktree>("worktree", defaulted),
      field<&R::branch>("branch", defaulted),
      field<&R::force>("force", defaulted),
  };
};

template <>
struct Table<LayoutSpec> {
  static constexpr std::string_view name = "LayoutSpec";
  static constexpr std::array fields = {
      field<&LayoutSpec::template_name>("template", required),
      field<&LayoutSpec::slots>("slots", required),
  };
};

template <>
struct Table<LayoutTreeChild> {
  static constexpr std::string_view name = "LayoutTreeChild";
  static constexpr std::array fields = {
      field<&LayoutTreeChild::weight>("weight", required),
      field<&LayoutTreeChild::tree>("tree", required),
  };
};

template <>
struct Table<PortalSlot> {
  static constexpr std::string_view name = "PortalSlot";
  static constexpr std::array fields = {
      field<&PortalSlot::index>("index", required),
      field<&PortalSlot::row>("row", required),
      field<&PortalSlot::harness>("harness", defaulted, none),
      field<&PortalSlot::session_id>("session_id", defaulted, none),
  };
};

template <>
struct Table<LayoutSlot> {
  static constexpr std::string_view name = "LayoutSlot";
  static constexpr std::array fields = {
      field<&LayoutSlot::name>("name", required),
      field<&LayoutSlot::binding>("binding", required),
      field<&LayoutSlot::cwd>("cwd", defaulted, none),
      field<&LayoutSlot::portal>("portal", defaulted, none),
      field<&LayoutSlot::pane_id>("pane_id", defaulted, none),
  };
};

template <>
struct Table<AnchoredLayoutSpec> {
  static constexpr std::string_view name = "AnchoredLayoutSpec";
  static constexpr std::array fields = {
      field<&AnchoredLayoutSpec::version>("version", required),
      field<&AnchoredLayoutSpec::tree>("tree", required),
      field<&AnchoredLayoutSpec::slots>("slots", required),
  };
};

template <>
struct Table<PaneInfo> {
  using R = PaneInfo;
  static constexpr std::string_view name = "PaneInfo";
  static constexpr std::array fields = {
      field<&R::pane_id>("pane_id", required),
      field<&R::squad_id>("squad_id", required),
      field<&R::squad_name>("squad_name", required, none),
      field<&R::tab_id>("tab_id", required),
      field<&R::cwd>("cwd", required),
      field<&R::child_pid>("child_pid", required),
      field<&R::title>("title", required),
      field<&R::pristine_idle_shell>("pristine_idle_shell", defaulted),
      field<&R::shell_idle>("shell_idle", defaulted),
      field<&R::tab_name>("tab_name", defaulted, none),
      field<&R::tab_ordinal>("tab_ordinal", defaulted, none),
      field<&R::jiv_id>("jiv_id", defaulted),
      field<&R::orphaned_worker>("orphaned_worker", defaulted),
      field<&R::release>("release", defaulted, none),
      field<&R::harness_session_id>("harness_session_id", defaulted, none),
      field<&R::predecessor_session_ids>("predecessor_session_ids", defaulted, empty),
      field<&R::forked_from_session_id>("forked_from_session_id", defaulted, none),
      field<&R::name>("name", defaulted),
      field<&R::portal>("portal", defaulted, none),
  };
};

template <>
struct Table<PaneMeta> {
  static constexpr std::string_view name = "PaneMeta";
  static constexpr std::array fields = {
      field<&PaneMeta::id>("id", required),
      field<&PaneMeta::label>("label", required),
      field<&PaneMeta::node>("node", defaulted, none),
      field<&PaneMeta::branch>("branch", defaulted, none),
      field<&PaneMeta::ctx>("ctx", defaulted, none),
  };
};

template <>
struct Table<TabMeta> {
  static constexpr std::string_view name = "TabMeta";
  static constexpr std::array fields = {
      field<&TabMeta::id>("id", required),
      field<&TabMeta::name>("name", required),
      field<&TabMeta::named>("named", defaulted),
      field<&TabMeta::panes>("panes", defaulted),
  };
};

template <>
struct Table<SquadMeta> {
  static constexpr std::string_view name = "SquadMeta";
  static constexpr std::array fields = {
      field<&SquadMeta::id>("id", required),
      field<&SquadMeta::name>("name", required),
      field<&SquadMeta::canonical_cwd>("canonical_cwd", required),
      field<&SquadMeta::tabs>("tabs", required),
      field<&SquadMeta::active_tab>("active_tab", required),
      field<&SquadMeta::panes>("panes", required),
  };
};

template <>
struct Table<BlockMeta> {
  static constexpr std::string_view name = "BlockMeta";
  static constexpr std::array fields = {
      field<&BlockMeta::seq>("seq", required),
      field<&BlockMeta::exit>("exit", required),
      field<&BlockMeta::complete>("complete", required),
      field<&BlockMeta::truncated>("truncated", required),
      field<&BlockMeta::implicit>("implicit", required),
  };
};

}  // namespace jiv::proto::records::codec
