#pragma once
// The one Core of a mux server and the loop that feeds it. Every other task (a
// client session, the signal waiter, a timer) reaches the session state only by a
// message into one of the Core's bounded inboxes; the loop takes one event at a
// time from a rotating first source, so none starves another, and decides when
// the server stops and why.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "mux/agents/agents.h"
#include "mux/agents/launch_desk.h"
#include "mux/agents/lookups.h"
#include "mux/agents/members.h"
#include "mux/agents/reentry_verdict.h"
#include "mux/agents/resume_forms.h"
#include <nlohmann/json_fwd.hpp>

#include "mux/grid/pane.h"
#include "mux/pty/channel.h"
#include "mux/server/control.h"
#include "mux/server/layout_apply.h"
#include "mux/server/outbox.h"
#include "mux/server/pane_wait.h"
#include "mux/server/panes.h"
#include "mux/server/portal_reach.h"
#include "mux/server/restore_members.h"
#include "mux/server/rows.h"
#include "mux/server/board_reader.h"
#include "mux/server/rows_feed.h"
#include "mux/server/viewer_replay.h"
#include "mux/server/workspace.h"
#include "os/owner_lease/owner_lease.h"

namespace jiv::mux_server {

/// The registry's rows as a fresh read before a guarded send found them, or why there are none.
using GuardReading = Result<std::vector<mux_agents::RegistryAgent>, std::string>;

/// Why a request was refused when the server found no memory for it.
inline constexpr const char* kOutOfMemory = "out of memory: the request is refused";

class Core;

/// Messages into the Core. Client messages whose handlers arrive with the pane,
/// command and launch subsystems travel as `Forwarded`.
namespace msg {
struct Attach {
  std::string cwd, squad_key;
  std::shared_ptr<Outbox> outbox;
  uint64_t client = 0;
  uint16_t rows = 0, cols = 0;
};
struct Input {
  uint64_t client = 0;
  std::vector<uint8_t> bytes;
};
struct Resize {
  uint64_t client = 0;
  uint16_t rows = 0, cols = 0;
};
struct Detach {
  uint64_t client = 0;
};
struct Kill {};
struct ClientGone {
  uint64_t client = 0;
};
struct Notice {
  uint64_t client = 0;
  std::string text;
};
struct Forwarded {
  uint64_t client = 0;
  proto::ClientMsg message;
};
/// A client's guarded input, with the registry read its connection made for it.
struct PaneInput {
  uint64_t client = 0;
  proto::PaneInputRequest request;
  std::shared_ptr<const GuardReading> rows;
};
/// A deferred spawn finished on the blocking pool.
struct PaneSpawnReady {
  uint64_t pane = 0;
  std::shared_ptr<SpawnOutcome> outcome;
};
/// What a background `agents peek` printed, for the client that asked.
struct PeekDone {
  uint64_t client = 0, seq = 0;
  std::string name;
  std::vector<std::string> lines;
};
/// A launch's outcome from its task, or the same outcome offered again.
struct LaunchUpdate {
  uint64_t client = 0;
  proto::AgentLaunchUpdate update;
  uint8_t attempt = 0;
};
/// A re-entry plan's answer for the resume of `name` a client asked for.
struct ReentryResolved {
  uint64_t client = 0;
  Result<mux_agents::spawn_journal::ReentryVerdict, std::string> result;
  std::string name;
  /// Set when the answer is for filling this held placeholder, not a resume by name.
  std::optional<uint64_t> held_pane;
  /// Set when the answer is for an attach gesture or a portal reach: `gesture` is
  /// the gesture run again, which takes the verdict; `refused` runs after an error's notice.
  std::function<void(Core&)> gesture, refused;
};
/// A resume command line's answer for the resume of `name` a client asked for.
struct ResumeArgvResolved {
  uint64_t client = 0;
  Result<mux_agents::resume_argv::ResumeAnswer, std::string> result;
  std::string name;
  std::optional<uint64_t> held_pane;
};
/// One workspace restore request: its filters and the one reply it gets.
struct WorkspaceRestore {
  bool dry_run = false;
  std::optional<std::string> harness, member_session;
  std::shared_ptr<ReplySender> reply;
};
/// The outside lifecycle list reloaded after an action or the start-up reconcile,
/// with the notices for the client that asked (none: every client).
struct LifecycleUpdate {
  std::optional<uint64_t> client;
  std::vector<squad_store::ExternalLifecycle> list;
  std::vector<std::string> notices;
};
/// The re-entry plans a restore resolved off the Core: by worker name, or "portal:" and a row name.
using RestorePlans = std::map<std::string, Result<mux_agents::spawn_journal::ReentryVerdict, std::string>>;
struct WorkspaceRestorePlans {
  WorkspaceRestore request;
  RestorePlans plans;
};
/// The start-up restore of the first sized attach, run again once its plans are known.
struct StartupRestoreReplay {
  uint16_t rows = 0, cols = 0;
  uint64_t focus = 0;
};
/// A recruit into the named workspace, run again once its agents' plans are known.
struct RecruitReplay {
  std::string squad;
  std::vector<std::string> ids;
};
/// What the Core does once a batch of plans is known.
using BatchReplay = std::variant<StartupRestoreReplay, RecruitReplay>;
/// A plan batch's answers by key, with the command that waited for them.
struct PlanBatchResolved {
  uint64_t client = 0;
  RestorePlans results;
  BatchReplay replay;
};
/// What the first attach restores, read off the Core: the store (its duplicate
/// workspaces folded first) and the (attach id, row name) pairs of the live Claude
/// members whose re-entry plans the restore waits for.
struct RestoreRead {
  squad_store::Loaded store;
  std::vector<std::pair<std::string, std::string>> plan_targets;
};
}  // namespace msg
using CoreMsg = std::variant<msg::Attach, msg::Input, msg::Resize, msg::Detach, msg::Kill, msg::ClientGone, msg::Notice,
                             msg::Forwarded, msg::PaneSpawnReady, msg::PaneInput, msg::AgentRows, msg::AgentMaps,
                             msg::TruthReadings, msg::PeekDone, msg::Control, msg::LaunchUpdate,
                             msg::ReentryResolved, msg::ResumeArgvResolved, msg::WorkspaceRestorePlans,
                             msg::LifecycleUpdate, msg::PlanBatchResolved, msg::RestoreRead, msg::Backlog>;

/// The Core's inboxes: each bounded, one wake-up for the loop.
class Inbox {
 public:
  static constexpr std::size_t kMain = 256, kSignal = 1;
  Inbox();
  ~Inbox();
  /// The channels every pane reader feeds: output (256) and exit notices (64).
  mux_pty::PaneChannels panes;
  /// Queues on the main inbox when there is room. `m` is moved from only when
  /// it was queued, so a sender waiting for room offers the same one again
  /// without a copy of it for each try.
  bool try_send(CoreMsg& m);
  bool try_send(CoreMsg&& m) { return try_send(m); }
  /// Queues on the main inbox, waiting for room (a task's one result must not
  /// be lost to a full inbox); false once the inbox is closed.
  bool send_waiting(CoreMsg m);
  /// Queues `batch` from `from` on, in order, as far as there is room; how many went.
  std::size_t try_send_all(std::vector<CoreMsg>& batch, std::size_t from);
  /// Queues on the signal inbox (room for one) when there is room.
  bool try_signal(CoreMsg m);
  /// Closes every inbox: later sends fail.
  void close();
  bool closed() const;

 private:
  friend class Loop;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CoreMsg> main_, signal_;
  bool closed_ = false;
};

/// Counts the Core publishes after each change, read by the connection tasks.
struct Published {
  std::atomic<uint32_t> clients{0}, squads{0}, panes{0};
  std::atomic<uint64_t> live_connections{0};
  /// The attached-client count the rows feed waits on; none when nothing follows it.
  std::shared_ptr<ClientCount> client_watch;
};

/// One attached client.
struct Client {
  std::shared_ptr<Outbox> outbox;
  uint64_t id = 0;
  uint16_t rows = 0, cols = 0;
  vt::Modes last_modes;
  bool headless = false;
  std::vector<uint64_t> visible;  ///< ascending
  uint64_t view_squad = 0, view_tab = 0;
  /// Where this client's left button went down on a pane the server handles the mouse for.
  struct Press {
    uint64_t pane = 0;
    uint16_t row = 0, col = 0;
  };
  std::optional<Press> press;
};

/// A placement's outcome and refusal.
struct PlacedPane {
  uint64_t squad = 0, tab = 0;
  bool opened_new_tab = false;
  bool operator==(const PlacedPane&) const = default;
};
struct PlacementRefusal {
  uint32_t code = 4;
  std::string message;
  bool operator==(const PlacementRefusal&) const = default;
};

/// Runs work that may block (spawns, handshakes, kills) off the Core.
using BlockingRunner = std::function<void(std::function<void()>)>;

/// The session state.
/// The store a start-up restore reads: twins of one workspace folded first (a
/// collapse that fails only adds why to the store's notice), then loaded.
squad_store::Loaded read_restore_store();
/// The store and the plan targets of the first attach's restore; touches only files, so it runs on any thread.
msg::RestoreRead read_restore();

class Core {
 public:
  /// `children` is the roster the signal waiter reads on its emergency path; none makes one.
  Core(std::string session, std::filesystem::path socket, std::shared_ptr<Published> published,
       std::shared_ptr<PaneChildren> children = {});
  ~Core();

  /// Where deferred spawns run and report back; without it a spawn is refused.
  void set_runtime(std::shared_ptr<Inbox> inbox, BlockingRunner blocking);

  /// Handles one message; true when the server must stop.
  bool handle_msg(CoreMsg m);
  /// Publishes the client, workspace and pane counts.
  void publish_client_count();
  /// Tells every client to leave (best effort).
  void bye_all(const std::string& reason);
  /// Drops every client (their writers stop once their queues are written).
  void drop_clients();
  /// Lets go of a client whose request found no memory, telling it so when it
  /// can (`outbox`: an attaching client's, before its record holds it).
  void drop_for_memory(uint64_t client, std::shared_ptr<Outbox> outbox = nullptr) noexcept;
  /// Journals the stop with its reason.
  void record_exit(const std::string& reason);

  /// Queues a message that must not be lost: a client whose queue is full is
  /// dropped, and unless this was part of a layout push the others get a new layout.
  void send_reliable(uint64_t client, proto::ServerMsg m, bool part_of_layout_push = false);
  /// Queues a message that may be lost.
  void send_best_effort(uint64_t client, proto::ServerMsg m);
  void notice(uint64_t client, const std::string& text);
  void notice_all(const std::string& text);
  /// Makes the tab its workspace's active tab and the client's view.
  void set_view(uint64_t client, uint64_t squad, uint64_t tab);

  /// Sizes the viewed panes, sends every client its layout (after its modes when
  /// they changed), refills frames when `reemit`, drops wedged clients and
  /// keeps the visible-panes file.
  void push_layout(bool reemit = true);
  /// The Layout of one client's view; `agents` is the push's agent table, built here when not given.
  proto::ServerMsg layout_msg_for(uint64_t squad, uint64_t tab, const tree::Layout& rects, uint64_t focus,
                                  std::pair<uint16_t, uint16_t> area, const proto::List* agents = nullptr) const;
  /// The smallest rows and columns among the sized clients viewing the tab, else
  /// its last recorded size, else 24x80.
  std::pair<uint16_t, uint16_t> tab_area(uint64_t tab) const;

  /// Reserves a pane id through the store, above the process-local floor.
  Result<uint64_t, std::string> reserve_pane_id();
  /// Reserves an id and starts the spawn on the blocking pool; `then` runs on the
  /// Core with the outcome (at once when nothing could be started).
  void spawn_then(SpawnOrder order, std::optional<uint64_t> group, SpawnThen then);
  /// Finishes a deferred spawn; false when nothing was pending under the id.
  bool pane_spawn_ready(uint64_t pane, std::shared_ptr<SpawnOutcome> outcome);
  /// Starts an interactive shell with one variable assigned (`env NAME=value
  /// shell`), trying each shell of the session in turn; `then` gets the first
  /// pane that started, or the last failure ("no shell candidate for {what}"
  /// when there is no shell at all). Like every spawn it runs off the Core.
  void spawn_env_placeholder(std::string assignment, uint16_t rows, uint16_t cols, std::string cwd, std::string what,
                             SpawnThen then);
  /// Enters a started child as a pane of the session.
  Result<void, std::string> register_pane(uint64_t id, std::unique_ptr<mux_pty::PtyShell> child, uint16_t rows,
                                          uint16_t cols, std::string cwd);
  /// The change feed of a registered pane, for the waits on it; none for an unknown pane.
  const WaitSender* wait_feed(uint64_t pane) const;
  /// Forgets the pane in every per-pane table; with `kill` its child is ended
  /// off the Core and its shell-integration directory removed.
  void drop_pane_entry(uint64_t pane, bool kill = true);

  /// Feeds queued pane output to the emulators, answers colour queries, hands
  /// one frame per touched pane to the clients that show it and mirrors modes.
  bool drain_pty_output(mux_pty::OutputQueue& queue, std::optional<std::pair<uint64_t, mux_pty::PaneChunk>> first);
  void broadcast_pane(uint64_t pane);
  /// Brings every pane's PTY and emulator to the size its layout wants.
  void reconcile_grid_sizes();
  /// Gives each pane whose nudge is due at `now` its repaint nudge (one column
  /// more, then back); the panes nudged.
  std::vector<uint64_t> fire_due_nudges(std::chrono::steady_clock::time_point now);

  /// Where a spawned pane goes; a refusal drops the pane.
  Result<PlacedPane, PlacementRefusal> place_with(std::optional<uint64_t> route, const std::string& origin,
                                                  uint64_t pane, const proto::PanePlacement& placement);
  Result<PlacedPane, std::string> place_spawned_pane(std::optional<uint64_t> route, const std::string& origin,
                                                     uint64_t pane, std::optional<tree::Dir> split);
  static Result<std::optional<uint64_t>, std::string> resolve_placement_target(const std::vector<squad::Squad>& squads,
                                                                              const proto::PaneTarget& target,
                                                                              std::optional<uint64_t> route);
  /// The live pane of this session a slot's reference names (held workers first, then registry rows).
  std::optional<uint64_t> resolve_local_pane(std::string_view reference) const;
  size_t placement_pane_count(bool has_route, std::optional<uint64_t> route,
                              const proto::PanePlacement& placement) const;

  // ---- Client messages, keystrokes, answers and pane close ----

  /// The action of an attached client's command; true when the server must stop.
  bool command(uint64_t client, const proto::Command& command);
  /// Operator keystrokes for the client's focused pane.
  void handle_input(uint64_t client, const std::vector<uint8_t>& bytes);
  /// A client's guarded input for a pane of its view; answers `PaneInputResult`.
  void handle_pane_input(uint64_t client, uint64_t request, uint64_t pane,
                         const std::optional<std::string>& expected_identity, const std::vector<uint8_t>& bytes,
                         const GuardReading& rows);
  /// A scripted or guarded send: `Ok`, or `Err` with its code and text.
  proto::ServerMsg pane_send(uint64_t pane, const std::vector<uint8_t>& bytes, bool guarded,
                             const std::optional<std::string>& expected_identity, const GuardReading& rows,
                             bool hold_pass);
  /// Types a prompt's answer while the screen still shows what the client saw.
  void pane_answer(uint64_t client, uint64_t pane, const std::array<uint8_t, 32>& fingerprint, uint16_t region_lines,
                   const std::vector<uint8_t>& keystroke);
  /// What follows written human input: the coalesced touch of the pane.
  void input_tail(uint64_t pane, const std::vector<uint8_t>& bytes);
  /// The human-input row of `kind` ("operator_submit", else a typing row) with the pane's witness.
  nlohmann::ordered_json witness_row(uint64_t pane, std::string_view kind) const;
  /// A human touch of the pane ("inject" or "answer").
  void touch(uint64_t pane, std::string_view source);
  /// True while a live process claims the pane; a claim whose holder is dead is dropped.
  bool claimed_by_live_holder(uint64_t pane);

  /// Closes a pane: its row, its leaf, and the tab and workspace it emptied; true
  /// when no workspace is left.
  bool close_pane_for(uint64_t pane, const std::string& message, bool by_operator);
  /// The close itself; `may_park` false once a seat's parking failed.
  bool close_pane_now(uint64_t pane, const std::string& message, bool by_operator, bool may_park);
  bool close_by_operator(uint64_t pane);
  void emit_pane_closed(uint64_t pane, uint64_t squad, std::string_view cause, const std::string& reason);
  /// Panes whose output has ended and whose child no longer runs.
  std::vector<uint64_t> dead_children_ready_to_reap();
  /// Closes each as "child exited", stopping at the close that empties the session.
  bool reap_dead_children(std::vector<uint64_t> panes);
  bool remove_pane_row(uint64_t client, uint64_t pane, const std::string& label);
  void stop_pane_child(uint64_t client, uint64_t pane, const std::string& label);
  /// Takes the pane's leaf out of its tab, keeping its entry and child.
  void detach_pane_keep_pty(uint64_t pane);
  /// Points every client whose workspace or tab is gone at one that exists.
  void reanchor_views();
  void close_pane_reanchor(uint64_t tab, uint64_t squad);

  const std::vector<Client>& clients() const { return clients_; }
  std::size_t pane_count() const { return panes_.size(); }
  const std::string& session() const { return session_; }
  squad::Session& workspaces() { return ws_; }
  const squad::Session& workspaces() const { return ws_; }
  const std::map<uint64_t, PaneEntry>& panes() const { return panes_; }
  std::map<uint64_t, PaneEntry>& panes() { return panes_; }
  const std::shared_ptr<PaneCounterMap>& counters() const { return counters_; }
  const std::shared_ptr<PaneChildren>& pane_children() const { return children_; }
  /// A new tab id (the session's mark plus one).
  uint64_t next_tab_id() { return ++ws_.tab_mark; }
  /// Adds a workspace for `origin` whose one tab holds `pane`; its id.
  uint64_t add_workspace(const std::string& origin, uint64_t pane);
  /// Marks the workspaces changed and writes their snapshots when the last write
  /// is 2 s old or there was none.
  void mark_topology_dirty();
  /// Writes the snapshots of the workspaces when they changed since the last write.
  void flush_topology();
  /// A store write that failed: logged every time, noticed to the clients once per server.
  void persist_degraded(const std::string& error);
  /// The same once the last write is 2 s old (a change marked meanwhile waits for it).
  void flush_topology_when_due();

  // ---- Mouse, links, search, command blocks and copy (mouse.cpp, navigation.cpp) ----
  /// A mouse event on a pane: forwarded to a program that asked for SGR reports,
  /// else selection, copy, link opening and scrollback. An unknown pane is ignored.
  void mouse(uint64_t client, uint64_t pane, const proto::MouseEvent& event);
  /// The program asked for SGR mouse reports with click, drag or motion tracking.
  static bool program_takes_mouse(const vt::Modes& modes);
  /// Scrolls the pane's view by `delta` lines (up is positive); the new offset.
  uint32_t scroll_tick(uint64_t pane, int32_t delta);
  /// Answers the link under a cell of a visible pane (none where the program takes the mouse).
  void link_hover(uint64_t client, uint64_t pane, uint16_t row, uint16_t col, uint64_t echo);
  /// The link under a cell, file paths resolved against the pane's live directory.
  std::optional<vt::LinkSpan> pane_link_span(uint64_t pane, uint16_t row, uint16_t col) const;
  /// The jiv token (a mail link, a sender or handle link) under a cell.
  std::optional<std::string> claim_jiv_token_click(uint64_t pane, uint16_t row, uint16_t col) const;
  /// Sends an openable target (web, jiv-file:, handle, sender or mail link) to the client; drops any other.
  void send_open_link(uint64_t client, const std::string& target);
  struct SearchNav {
    enum class Op { Open, Step, Clear } op = Op::Open;
    std::string query;                          ///< Open
    proto::BlockDir dir = proto::BlockDir::Next;  ///< Step
  };
  void search_nav(uint64_t client, uint64_t pane, const SearchNav& nav);
  void send_search_result(uint64_t client, uint64_t pane, uint32_t total, uint32_t current);
  enum class BlockOp { Jump, Select, Rerun };
  void block_nav(uint64_t client, uint64_t pane, BlockOp op, proto::BlockDir dir = proto::BlockDir::Prev);
  void send_copy(uint64_t client, std::string text);
  /// The agent rows the registry reader last delivered.
  void set_agent_rows(std::vector<mux_agents::RegistryAgent> rows) { agent_rows_ = std::move(rows); }
  /// The clock the wheel's burst window is read on (a test stands a still one in).
  using WheelClock = std::chrono::steady_clock::time_point (*)();
  void set_wheel_clock(WheelClock now) { wheel_now_ = now; }
  const std::vector<mux_agents::RegistryAgent>& agent_rows() const { return agent_rows_; }
  /// One pane info per pane of the session, with the given rows bound to their panes.
  std::vector<proto::PaneInfo> pane_infos_with_agents(const std::vector<mux_agents::RegistryAgent>& rows) const;
  /// The holder pid of each claimed pane.
  std::map<uint64_t, int32_t>& pane_claims() { return pane_claims_; }

 private:
  struct WithheldPress {
    uint16_t row = 0, col = 0;
    uint64_t client = 0;
  };
  struct WheelGate {
    std::chrono::steady_clock::time_point start;
    uint32_t count = 0;
    proto::MouseKind::Kind kind = proto::MouseKind::Kind::WheelUp;
  };
  void forward_mouse(uint64_t client, uint64_t pane, PaneEntry& entry, const proto::MouseEvent& event);
  void handle_mouse_here(uint64_t client, uint64_t pane, PaneEntry& entry, const proto::MouseEvent& event);
  std::map<uint64_t, WithheldPress> withheld_presses_;
  std::map<uint64_t, WheelGate> wheel_gates_;
  WheelClock wheel_now_ = &std::chrono::steady_clock::now;
  std::map<uint64_t, int32_t> pane_claims_;
  std::vector<mux_agents::RegistryAgent> agent_rows_;
  // ---- end of mouse, links, search, blocks and copy ----
 public:
  // ---- What the rows feed learns of the agents (core.cpp, agent rows block) ----
  /// A republished row set: the rows with their branches, tails and context.
  void apply_agent_rows(msg::AgentRows m);
  /// New tail and context texts for the same rows.
  void apply_agent_maps(msg::AgentMaps m);
  /// Truth readings, kept only when newer than the ones held.
  void apply_truth_readings(msg::TruthReadings m);
  bool rows_complete() const { return rows_complete_; }
  const std::map<std::string, std::string>& agent_branches() const { return branches_; }
  const std::map<std::string, std::string>& agent_tails() const { return tails_; }
  const std::map<std::string, std::string>& agent_context() const { return context_; }
  const std::map<std::string, mux_agents::TruthReading>& truth_readings() const { return truth_readings_; }
  uint64_t truth_seq() const { return truth_seq_; }

 private:
  void push_layout_if_table_changed(const std::vector<proto::AgentRow>& before);
  std::map<std::string, std::string> branches_, tails_, context_;
  bool rows_complete_ = false;
  std::map<std::string, mux_agents::TruthReading> truth_readings_;
  uint64_t truth_seq_ = 0;
  // ---- end of the rows feed's block ----
 public:
  // ---- Tabs, pane break, focus and scripted splits, the commands' helpers (tabs.cpp, pane_ops.cpp, commands.cpp) ----
  /// A fresh registry read handed in with a request; null when it could not be read.
  using AgentRowsRead = std::vector<mux_agents::RegistryAgent>;
  /// The workspace a scripted target names (`route` stands for the caller's own), or its refusal.
  Result<uint64_t, PlacementRefusal> tab_target(const proto::PaneTarget& target, std::optional<uint64_t> route) const;
  /// The index of the selected tab of a workspace, or the refusal text.
  Result<size_t, std::string> resolve_tab_index(uint64_t squad, const proto::TabSel& sel) const;
  /// Opens a shell pane in a new last tab of the workspace; `done` gets the pane or the refusal.
  using PaneDone = std::function<void(Core&, Result<uint64_t, PlacementRefusal>)>;
  void tab_create(const proto::PaneTarget& target, std::optional<uint64_t> route, std::optional<std::string> name,
                  PaneDone done);
  Result<void, PlacementRefusal> tab_rename(const proto::PaneTarget& target, std::optional<uint64_t> route,
                                            const proto::TabSel& tab, std::optional<std::string> name);
  Result<void, PlacementRefusal> tab_reorder(const proto::PaneTarget& target, std::optional<uint64_t> route,
                                             const proto::TabSel& tab, const proto::TabSel& to);
  /// Moves the tab by `delta` places within its workspace, clamped; true when it moved.
  bool reorder_tab(uint64_t squad, uint64_t tab, int64_t delta);
  Result<std::vector<squad::TabInfo>, PlacementRefusal> tab_ls(const proto::PaneTarget& target,
                                                               std::optional<uint64_t> route) const;
  /// Grafts the source tab's panes next to the anchor and removes the source tab.
  Result<void, PlacementRefusal> tab_join(const proto::TabSel& src, uint64_t anchor, tree::Dir dir);
  struct TabClosed {
    uint64_t tab = 0;
    std::vector<uint64_t> panes;
    bool ends_session = false;
  };
  /// Closes a tab and its panes; unforced, refused while a live registered worker sits in it.
  Result<TabClosed, PlacementRefusal> tab_close(const proto::PaneTarget& target, std::optional<uint64_t> route,
                                                const proto::TabSel& tab, bool force, const AgentRowsRead* rows);
  /// Closes every pane of the tab and removes it; none when the tab is gone, else true when no workspace is left.
  std::optional<bool> close_tab_cascade(uint64_t squad, size_t index);
  /// `TabLocation` of the one tab the selector text names, or `Err`.
  proto::ServerMsg tab_where(const proto::PaneTarget& target, std::optional<uint64_t> route, const std::string& sel,
                             const AgentRowsRead* rows) const;
  /// "workspace={} tab={} tab_id={}" for one tab.
  std::string hit_line(const squad::Squad& squad, size_t index) const;
  /// Breaks the pane out into a new last tab of its workspace; the new tab's id.
  Result<uint64_t, PlacementRefusal> pane_break(uint64_t pane, const std::optional<std::string>& name);
  /// Focuses the pane for every sized client: `PaneFocused`, or `Err`.
  proto::ServerMsg pane_focus(uint64_t pane);
  /// Splits the pane with a fresh shell on side `dir`; `done` gets the new pane or the refusal.
  void split_pane_script(uint64_t pane, tree::Dir dir, bool no_focus, PaneDone done);
  /// Answers a tab verb (TabLs ... TabWhere) or a pane break, focus or split once,
  /// through `answer` (at once, or when a shell it starts is up), with workspace
  /// targets resolved against the active workspace; none when the verb is none of
  /// them, else true when the answer's step emptied the session.
  std::optional<bool> tab_control(const proto::ControlVerb& verb, const AgentRowsRead* rows,
                                  std::function<void(proto::ServerMsg)> answer);
  /// Runs `agents peek` for the client in the background and answers `PeekBody`.
  void peek_agent(uint64_t client, std::string name, uint64_t seq);
  /// Puts a new backlog queue in place of the last one, whole; a changed queue
  /// goes out with the next layout.
  void publish_backlog(std::vector<proto::BacklogCard> queue);
  const std::vector<proto::BacklogCard>& backlog() const { return backlog_; }
  /// The board reader's board: the cards, lane totals, claims, pull requests,
  /// sessions and stale mark replace the last ones whole, and every client gets the layout.
  void apply_backlog(msg::Backlog m);
  const msg::Backlog& backlog_board() const { return board_; }
  /// An operator's verb on a card: refused with a notice when the card has left the queue.
  void backlog_verb(uint64_t client, const std::string& node, proto::BacklogVerb verb);
  /// A card handed to a new agent (a planner when `plan`) when it may be: a ready
  /// card is dispatched, an in-flight one leads to its pane or agent, anything
  /// else is refused with a notice. A plan is refused only for a card in flight.
  void dispatch_card(uint64_t client, const std::string& node, std::optional<std::string> account, bool plan);
  /// Hands `node` (the next ready node when none) to a new agent off the Core;
  /// the client that asked gets the dispatch's one notice.
  void dispatch_next(uint64_t client, std::optional<std::string> node, std::optional<std::string> account,
                     bool plan = false);
  /// Who works the in-flight card `node` names, as the operator reads it; none for a card not in flight.
  std::optional<std::string> inflight_hint(const std::string& node) const;
  /// The least pane id among the panes registered with `node`.
  std::optional<uint64_t> node_pane(const std::string& node) const;

  // ---- Agent verbs as background tasks (agent_verbs.cpp) ----
  /// A stop or removal's target: the registry row's name, or a pane of this server.
  using FullTarget = std::variant<std::string, uint64_t>;
  Result<FullTarget, std::string> resolve_lifecycle_full(std::string_view label,
                                                         const std::optional<std::string>& session_id,
                                                         std::optional<uint64_t> pane) const;
  /// The registry row of a rename, mail or respawn; a pane row is refused.
  Result<const mux_agents::RegistryAgent*, std::string> resolve_lifecycle_target(std::string_view label) const;
  /// The commands' checks, each refusal one notice; true when a pane's removal emptied the session.
  bool stop_agent_command(uint64_t client, const std::string& name, const std::optional<std::string>& session_id,
                          std::optional<uint64_t> pane);
  bool remove_agent_command(uint64_t client, const std::string& name, const std::optional<std::string>& session_id,
                            std::optional<uint64_t> pane);
  void rename_agent_command(uint64_t client, const std::string& name, const std::string& new_name);
  void mail_agent_command(uint64_t client, const std::string& name, const std::string& text);
  void reap_agents_command(uint64_t client);
  /// The launchers: each starts one task that runs its verb's child off the Core
  /// and sends its one notice line back for the client, and returns at once.
  void agent_action(uint64_t client, std::string name);
  void remove_agent_action(uint64_t client, std::string name);
  void agent_rename_action(uint64_t client, std::string name, std::string new_name);
  void mail_agent(uint64_t client, std::string name, std::string text);
  void reap_action(uint64_t client);
  /// The operator's dead-member sweep: prunes what the evidence shows dead from
  /// the store under the generations this server last saw, closes the refused
  /// workers' placeholder panes, answers the client and starts the reap.
  void sweep_dead_sideline(uint64_t client);
  /// Takes a tombstoned member out of its workspace's stored members.
  void dismiss_member(uint64_t client, uint64_t squad, const std::string& attach_id);
  /// The `RecruitAgents` command: each agent opened in a new tab of the workspace
  /// named `squad`, which the first agent that opens creates when it is not live.
  void recruit_agents(uint64_t client, const std::string& squad, const std::vector<std::string>& ids);
  /// True when some row has no pane, has not exited and carries exactly this attach id.
  static bool attachable_agent(const std::vector<mux_agents::RegistryAgent>& rows, std::string_view id);
  // ---- Outside agents' stops and removals (external_lifecycle.cpp) ----
  /// The name and directory an outside stop records.
  struct ExternalTarget {
    std::string name, cwd;
  };
  /// A live external row of that attach id, else its lifecycle entry still waiting on a stop.
  Result<ExternalTarget, std::string> resolve_external_stop_target(const std::string& attach_id) const;
  void stop_external_command(uint64_t client, const std::string& attach_id);
  void remove_external_command(uint64_t client, const std::string& attach_id, const std::string& name);
  /// The server copy of the list, reloaded whole from the store, and a layout push.
  void refresh_external_lifecycle();
  /// Runs `claude {verb} {attach_id}` off the Core and records its completion.
  void external_action(uint64_t client, std::string verb, std::string attach_id, uint64_t generation,
                       squad_store::ExternalState begun);
  /// Settles the server copy's entries against the Claude listings, off the Core.
  void reconcile_external_lifecycle();
  void lifecycle_update(msg::LifecycleUpdate m);
  const std::vector<squad_store::ExternalLifecycle>& external_lifecycle() const { return external_lifecycle_; }
  std::vector<squad_store::ExternalLifecycle> external_lifecycle_;
  /// The `jiv-agents` the verb tasks run; the server is handed its paired program.
  void set_agents_program(std::function<std::string()> program) { agents_program_ = std::move(program); }
  /// How long a verb child may run before it is killed (20 s); tests shorten it.
  void set_verb_timeout(std::chrono::steady_clock::duration limit) { verb_timeout_ = limit; }
  /// The label a pane's own row shows: its agent name, else its directory's last part, else "shell".
  static std::string pane_row_label(const PaneEntry& entry);

 private:
  /// The view tab of a client: its workspace and index, when both still exist.
  std::optional<std::pair<squad::Squad*, size_t>> view_tab_of(const Client& c);
  bool named_squad_taken(const std::string& name, uint64_t except) const;
  /// Removes the stored record of a named workspace that is gone (an unnamed one has none of its own).
  void forget_stored_squad(const std::optional<std::string>& name, const std::string& key);
  void move_pane(uint64_t client, const std::optional<uint64_t>& mover, const std::optional<uint64_t>& target,
                 tree::Dir dir);
  bool remove_squad(uint64_t client, uint64_t squad);
  void new_squad(uint64_t client, std::string name, std::optional<std::string> origin);
  void split_view(uint64_t client, tree::Dir dir);
  void new_tab(uint64_t client);
  void copy_selection(uint64_t client);
  void redraw_pane(uint64_t client, std::optional<uint64_t> pane);
  /// Runs `body` on a thread of its own (a verb child may take its whole
  /// time-out; none may hold the pool pane spawns run on) and notices its text.
  void start_verb_task(uint64_t client, std::function<std::string()> body);
  std::string agents_program() const;
  std::function<std::string()> agents_program_;
  std::optional<std::chrono::steady_clock::duration> verb_timeout_;
  // ---- end of the tabs and commands block ----

 public:
  // ---- Pane listing, location, read and wait (pane_query.cpp) ----
  /// Every pane of the session by pane id, its agent judged by the fresh rows
  /// (none: the registry could not be read, code 7).
  proto::ServerMsg pane_ls_from_fresh_agents(const std::vector<mux_agents::RegistryAgent>* rows) const;
  /// The panes and tabs of the agent whose session id is `query` or starts with it.
  proto::ServerMsg pane_where_from_fresh_agents(std::string_view query,
                                                const std::vector<mux_agents::RegistryAgent>* rows) const;
  /// A pane's command block, last rows or screen as `PaneText`, or the refusal.
  proto::ServerMsg pane_read(uint64_t pane, std::optional<uint16_t> lines, const std::optional<proto::BlockSel>& block,
                             const std::vector<mux_agents::RegistryAgent>* rows) const;
  /// The one identity the rows bind to the pane; none when none or several are.
  std::optional<std::string> jiv_id_for_pane_with_agents(uint64_t pane,
                                                         const std::vector<mux_agents::RegistryAgent>& rows) const;
  /// What a wait on the pane starts from, taken on the Core; none for an unknown pane.
  std::optional<WaitPlan> wait_plan(uint64_t pane) const;
  /// Answers a listing, location or read at once, and starts a wait that answers later.
  void pane_query_control(msg::Control& m);
  // ---- end of pane listing, location, read and wait ----
  // ---- Control requests (control.cpp): one answer each on the request's sender ----
  /// Routes one control verb to its arm; true when the verb ended the session.
  bool control(msg::Control& m);
  /// A script's send under the identity, hold and busy guards (control_panes.cpp).
  void control_pane_send(msg::Control& m);
  /// Closes the pane as killed; true when that ended the session.
  bool control_pane_kill(msg::Control& m);
  /// The writer claim: taken for the asking process or an ancestor of it,
  /// dropped by the holder, a descendant of it, or anyone once it is dead.
  void control_pane_claim(msg::Control& m);
  void control_pane_release(msg::Control& m);
  /// Each agent row's receipt: its pane, its workspace and why it has none.
  void control_agent_rows(msg::Control& m);
  /// Starts a program in a placed pane and answers once it is placed (pane_run.cpp).
  void control_pane_run(msg::Control& m);
  /// Opens a thread row in a portal seat or a view and answers once (portal_core.cpp).
  void control_thread_pane(msg::Control& m);

 private:
  /// The panes a run started with the claim flag: the only ones a claim may bind.
  std::set<uint64_t> claimable_panes_;
  /// When this server started, as its statistics tell it.
  std::string started_at_ = utc_seconds_now();
  /// Human-input rows that could not be queued to the agents journal.
  std::shared_ptr<std::atomic<uint64_t>> touch_emit_failures_ = std::make_shared<std::atomic<uint64_t>>(0);

 public:
  // ---- end of control requests ----

  // ---- Layouts: apply, graft and queries (layout_apply.cpp, layout_graft.cpp) ----
  /// Answers LayoutGet, LayoutApply or LayoutGraft once, through the request's sender.
  void control_layout(msg::Control& m);
  using ApplyDone = std::function<void(Core&, Result<std::vector<layouts::SlotResult>, PlacementRefusal>)>;
  /// Lays out a tab of the target workspace from a template; `done` gets one result per slot.
  void layout_apply(const proto::PaneTarget& target, const proto::TabSel& tab, proto::LayoutSpec spec, bool focus,
                    ApplyDone done);
  /// The application itself, on a workspace by id. Everything that can refuse is
  /// checked before anything moves; the shells it needs start first, and the tab
  /// changes once they are up.
  void apply_spec(uint64_t squad, const proto::TabSel& tab, proto::LayoutSpec spec, bool focus, ApplyDone done);
  /// The `squads` of a LayoutTree answer (each a SquadLayout), or the refusal;
  /// with `rows`, every tab carries its panes' occupants.
  Result<std::vector<std::string>, PlacementRefusal> layout_get(const proto::LayoutScope& scope,
                                                                const AgentRowsRead* rows) const;
  /// One TabLayout of the answer.
  std::string tab_layout(const tree::Tab& tab, const AgentRowsRead* rows) const;
  struct Grafted {
    uint64_t anchor = 0, squad = 0, tab = 0;
    std::optional<std::string> tab_name;
    std::optional<uint64_t> tab_ordinal;
    std::vector<layouts::GraftSlotResult> results;
  };
  using GraftDone = std::function<void(Core&, Result<Grafted, PlacementRefusal>)>;
  /// Replaces the anchor pane by the spec's tree of slots.
  void layout_graft(const proto::PaneTarget& target, uint64_t anchor, proto::AnchoredLayoutSpec spec, GraftDone done);
  /// The spec last applied to each tab.
  const std::map<uint64_t, proto::LayoutSpec>& template_specs() const { return template_specs_; }

 private:
  std::map<uint64_t, proto::LayoutSpec> template_specs_;
  struct ApplyPlan;
  void finish_apply(std::shared_ptr<ApplyPlan> plan);

 public:
  // ---- Workspace persistence (squad_persistence.cpp) ----
  /// The stored tabs of a workspace and the index of its active one among them; none for an unknown id.
  std::optional<std::pair<std::vector<squad_store::StoredTabTree>, uint64_t>> stored_tab_trees(uint64_t squad) const;
  /// The stored form of a live workspace, giving it a key when it has neither name nor key.
  std::optional<squad_store::SquadSnapshot> snapshot_squad(uint64_t squad);
  /// One generation-checked write of the snapshots; a stale one is left as another writer stored it.
  void persist_snapshots_if_current(const std::vector<squad_store::SquadSnapshot>& snapshots, std::string_view reason);
  /// Accounts a generation-checked write; true when it stored everything it was given.
  bool persist_result(const Result<squad_store::SnapshotBatch, squad_store::StoreError>& outcome);
  /// Writes the template specs of a named workspace's named tabs.
  void persist_template_specs(uint64_t squad);
  struct MemberReload {
    uint64_t squads = 0, members = 0, emptied = 0;
  };
  /// Takes the stored members of every workspace with members back from the
  /// store, and the stored generation of each workspace the store holds as it is
  /// live here, so that the writes that follow treat it as current.
  MemberReload reload_members_from_store();
  /// Answers SquadReload with the reload's counts.
  void handle_squad_reload(ReplySender& reply);
  /// Answers RetireSession: closes the harness session's worker panes and
  /// tombstones its members, unless one of the panes was typed into this minute;
  /// true when a close changed the layout.
  bool handle_retire_session(const std::string& harness, const std::string& session_id, ReplySender& reply);
  // ---- Which workspace a registry row belongs to (thread_workspace.cpp) ----
  /// The name (empty when unnamed) and key of a live workspace.
  std::optional<std::pair<std::string, std::string>> squad_identity(uint64_t squad) const;
  /// The workspace a row's agent belongs to: by its member records (session,
  /// attach id, legacy worker name), else its spawner's, else its directory's.
  /// `depth` counts the spawners followed; callers pass 0.
  std::optional<uint64_t> workspace_at(const mux_agents::RegistryAgent& row, uint32_t depth = 0) const;
  // ---- end of layouts and persistence ----

  // ---- Agent launch from a composer (agent_launch.cpp) ----
  /// Answers a client's launch request at once and starts its launch task.
  void agent_launch(uint64_t client, const proto::AgentLaunchRequest& request);
  /// Delivers a launch task's outcome to its client, retrying a full queue, then settles the launch.
  void agent_launch_update(uint64_t client, proto::AgentLaunchUpdate update, uint8_t attempt);
  /// True when no pane spawn for the row was in flight and one now is.
  bool claim_row_spawn(const std::string& row_key);
  /// Enters a started spawn as a pane with its argv's facts, says when it runs
  /// without the keeper it wanted, and feeds its first bytes then `preload`.
  Result<uint64_t, std::string> register_spawned(uint64_t pane, const std::vector<std::string>& argv, uint16_t rows,
                                                 uint16_t cols, std::string cwd, SpawnedPane spawned,
                                                 const std::string& preload);
  /// The agent row table a layout carries: tree panes, registry rows, members and
  /// outside entries joined afresh, after one activity sample (agent_table.cpp).
  std::vector<proto::AgentRow> agent_row_table() const;
  const mux_agents::agent_launch::LaunchDesk& launch_desk() const { return launch_desk_; }
  /// Makes a placed worker pane a member of its workspace and writes the topology (agent_members.cpp).
  void record_worker_pane(uint64_t pane, const std::string& worker, const std::string& cwd);
  const mux_agents::members::MemberState& members() const { return members_; }

  // ---- From a pane to its member or agent row and back (agent_lookups.cpp) ----
  /// The live worker pane of a registry row, from the member indexes.
  std::optional<uint64_t> worker_pane_for_agent(const mux_agents::RegistryAgent& row) const;
  /// Whether the pane is a worker pane nothing live stands behind, with a reaped worker's release text.
  mux_agents::lookups::Orphaned orphaned_worker_for_pane(uint64_t pane,
                                                         const std::vector<mux_agents::RegistryAgent>& rows,
                                                         const squad_store::MemberEvidence& evidence) const;
  /// The evidence the members are judged by: the rows taken in and the spawn journal.
  squad_store::MemberEvidence member_evidence() const;
  /// Counts the pane's done badge as seen once its live row shows it done.
  void mark_seen_if_done(uint64_t pane);

 private:
  mux_agents::lookups::Tables lookup_tables() const;
  /// The spawn journal: scanned on first use, then read on from where it stopped
  /// when `fresh` (a caller that just read it for the same answer need not).
  const mux_agents::spawn_journal::SpawnJournal& spawn_journal(bool fresh = true) const;
  // A server that never asks does not scan the journal.
  mutable std::optional<mux_agents::spawn_journal::JournalCache> journal_;
  mux_agents::members::MemberState members_;
  mux_agents::agent_launch::LaunchDesk launch_desk_;
  std::set<std::string> spawn_claims_;
  std::shared_ptr<mux_agents::agent_launch::LaunchedNames> launched_names_ =
      std::make_shared<mux_agents::agent_launch::LaunchedNames>();

 public:
  // ---- end of agent launch ----

  // ---- Agents back into panes (resume.cpp) ----
  /// What brings one agent back.
  struct ResumeRequest {
    std::string name;
    std::optional<squad_store::StoredMember> member;  ///< exactly which member, when known
    std::optional<uint64_t> client;
    uint64_t squad = 0;  ///< the workspace asked for (a client's current one)
    uint16_t rows = 24, cols = 80;
    bool dry_run = false;
  };
  /// How a resume ended.
  struct ResumeOutcome {
    enum class Kind { resumed, already_live, refused, pending, dry_run_ok } kind = Kind::refused;
    std::optional<std::string> notice;
    uint64_t pane = 0, squad = 0, tab = 0;
    std::string error;
  };
  using ResumeDone = std::function<void(Core&, ResumeOutcome)>;
  /// Brings the agent back: focused when on screen, re-shown when detached, else
  /// started again from its harness session; `done` gets the outcome, at once or
  /// once the new pane runs.
  void resume_one(const ResumeRequest& request, ResumeDone done);
  /// The `ResumeAgent` command of a client: the resume and what the client is shown.
  void resume_for_client(uint64_t client, const std::string& name);
  /// The `RespawnAgent` command: `jiv-agents resume` run off the Core, its outcome noticed.
  void respawn_agent(uint64_t client, const std::string& label);
  /// The `DetachPane` command: a worker pane taken out of its tab, its program left running.
  void detach_worker_pane(uint64_t client, uint64_t pane);
  /// A background answer arrived: stashed and the resume that asked replayed.
  void reentry_resolved(msg::ReentryResolved m);
  void resume_argv_resolved(msg::ResumeArgvResolved m);
  /// Resolves the re-entry plans of (key, row name) pairs off the Core, then
  /// stages them and replays `replay`; false when this Core runs no background tasks.
  bool resolve_plan_batch(uint64_t client, std::vector<std::pair<std::string, std::string>> members,
                          msg::BatchReplay replay);
  /// A batch answered: its results replace the staged ones and its command runs again.
  void plan_batch_resolved(msg::PlanBatchResolved m);
  /// The argv (and config directory) of one batch member, taking its staged verdict:
  /// the verdict's prefixed argv, its error text, or the plain claude attach argv
  /// when nothing is staged for `key`.
  Result<std::pair<std::vector<std::string>, std::optional<std::string>>, std::string> staged_batch_argv(
      const std::string& key, const std::optional<std::string>& account, const std::optional<std::string>& config_dir);
  /// The verdicts a batch staged that no member has taken yet.
  const msg::RestorePlans& staged_plans() const { return plan_verdicts_; }
  /// `FocusPane` on a placeholder a restore held: its worker resumed into the placeholder's slot.
  void focus_held_pane(uint64_t client, uint64_t pane);
  bool is_held_placeholder(uint64_t pane) const { return held_workers_.count(pane) > 0; }
  const std::map<uint64_t, mux_agents::detached::DetachedPane>& detached_panes() const { return detached_; }

 private:
  void resume_worker_into(const HeldWorker& held, uint64_t squad, uint16_t rows, uint16_t cols,
                          std::optional<mux_agents::spawn_journal::ReentryVerdict> verdict,
                          std::optional<std::vector<std::string>> argv, std::optional<uint64_t> fill,
                          ResumeDone done);
  // The tab a resumed pane lands in: a new tab of the workspace, or the held placeholder's slot.
  Result<uint64_t, std::string> append_resumed_tab(uint64_t squad, uint64_t pane);
  Result<uint64_t, std::string> fill_held_slot(uint64_t held_pane, uint64_t squad, uint64_t pane);
  // The children a resume waits on; false when this Core runs no background tasks.
  bool start_reentry_task(std::optional<uint64_t> client, const std::string& row_name,
                          std::optional<uint64_t> held_pane, std::function<void(Core&)> gesture = {},
                          std::function<void(Core&)> refused = {});
  bool start_resume_argv_task(std::optional<uint64_t> client, const std::string& row_name, const HeldWorker& held,
                              uint64_t squad, std::optional<uint64_t> held_pane);
  void reattach_detached(uint64_t pane, const ResumeRequest& request, ResumeDone& done);
  // The two re-entry slots: each holds one answer only until the replay it was fetched for.
  std::optional<mux_agents::spawn_journal::ReentryVerdict> stashed_verdict_;
  std::optional<mux_agents::resume_argv::ResumeAnswer> stashed_argv_;
  // Verdicts a plan batch staged, by member key; each serves one argv only.
  msg::RestorePlans plan_verdicts_;
  // Set while a recruit replays after its batch: it takes what was staged and never asks again.
  bool recruit_replaying_ = false;
  struct RecruitRun;
  // One recruited agent after another, each spawn finishing on the Core before the next starts.
  void recruit_next(const std::shared_ptr<RecruitRun>& run);
  void recruit_done(const std::shared_ptr<RecruitRun>& run);
  std::map<uint64_t, mux_agents::detached::DetachedPane> detached_;

 public:
  // ---- end of agents back into panes ----

  // ---- Portal seats, the thread door and the portal journal (portal_core.cpp) ----
  /// The client the thread door acts as: never the id of an attached client.
  static constexpr uint64_t kScratchClient = UINT64_MAX;
  /// One `ThreadPane` request as the connection handed it in.
  struct ThreadRequest {
    std::string name;
    proto::PanePlacement placement;
    uint8_t seat = 0;
    std::optional<std::vector<mux_agents::RegistryAgent>> rows;
    std::shared_ptr<ReplySender> reply;
  };
  /// Runs the request's reach as the scratch client and answers once: a Notice
  /// with its landing, or Err 4; a reply whose viewer is still spawning waits for it.
  void portal_ctl(ThreadRequest request);
  /// Opens, retunes or focuses the seat for the row `key` names; every outcome
  /// is a notice to `client`, at once or when the viewer's spawn completes.
  void reach_portal(uint64_t client, uint64_t squad, uint16_t rows, uint16_t cols, uint8_t seat,
                    const std::string& key, const proto::PanePlacement& placement, bool explicit_seat);
  /// The seat's pane runs a viewer: it is a pane, started with a command, not a parked screen.
  bool portal_seat_is_viewer(uint64_t pane) const;
  /// Another seat than `exclude` whose live viewer shows the row.
  std::optional<uint8_t> live_viewer_portal(const mux_agents::RegistryAgent& row, std::string_view key,
                                            uint8_t exclude) const;
  /// The reach landed in the seat, or on the row's seat elsewhere.
  bool portal_landed(const std::string& name, uint8_t seat) const;
  /// Seats the portal and journals its opening when the seat was free.
  void journal_portal_open(uint8_t seat, portal_reach::Portal portal);
  /// Frees the seat and journals why; none when it was not seated.
  std::optional<portal_reach::Portal> journal_portal_take(uint8_t seat, std::string_view cause);
  /// Journals a seat's closing without touching the table.
  void journal_portal_closed(uint8_t seat, const std::string& row_key, std::string_view cause);
  /// The seat a pane occupies.
  std::optional<uint8_t> portal_of(std::optional<uint64_t> pane) const;
  /// The seat drawn on a pane: only when exactly one free row answers its key.
  std::optional<uint8_t> portal_marker(std::optional<uint64_t> pane) const;
  /// The seat drawn on an agent row.
  std::optional<uint8_t> row_portal_marker(const mux_agents::RegistryAgent& row) const;
  /// Why typing into the pane must be refused: it seats a Claude row whose
  /// session its process no longer attaches. `argv` is the pane's process argv when it could be read.
  std::optional<std::string> portal_seat_refusal(uint64_t pane, const std::vector<mux_agents::RegistryAgent>& rows,
                                                 const std::optional<std::vector<std::string>>& argv) const;
  /// The operator's close of the seat whose viewer is `pane`.
  void close_portal(uint64_t client, uint64_t pane);
  /// A closing pane leaves the seat it occupied, journalled as the operator's close or its viewer's death.
  /// The seat whose viewer `pane` is, when the pane runs a command: the close
  /// of that viewer closes its seat too, told to every client and journalled.
  void close_portal_seat_of(uint64_t pane, const std::string& message, bool by_operator);
  /// A seat's viewer that ended by itself is replaced by a parked screen in its
  /// place, so the seat stays held for its row; false when no parking began.
  bool park_portal_seat(uint8_t seat, uint64_t pane, const std::string& message);
  /// A seat's viewer that ended while its Claude session still runs is re-opened
  /// in its place by replaying the row's attach; false when no replay began.
  bool reattach_portal_seat(uint8_t seat, uint64_t pane, const std::string& message);
  /// An agent pane outside every seat whose program ended while its Claude session
  /// still runs is re-opened in its place by replaying its attach; false when no
  /// replay began, and the close goes on.
  bool reattach_agent_pane(uint64_t pane, const std::string& message);
  /// The argv an attach gesture opens on `row` (the row of `attach_id`), with the
  /// Claude configuration directory it runs in. A Claude row enters by its re-entry
  /// plan: with a verdict in the slot its prefixed argv, else the plan is asked for
  /// off the Core and the answer is none (pending) until `gesture` replays the ask;
  /// `refused` runs instead when the plan is refused (its text already told).
  struct GestureArgv {
    std::vector<std::string> argv;
    std::optional<std::string> config_dir;
  };
  Result<std::optional<GestureArgv>, std::string> attach_gesture_argv(uint64_t client, const std::string& attach_id,
                                                                      const mux_agents::RegistryAgent& row,
                                                                      std::function<void(Core&)> gesture,
                                                                      std::function<void(Core&)> refused = {});
  /// The replay of a Claude row's attach, when a live process still carries its session.
  std::optional<viewer_replay::AttachReplay> attach_replay_argv(const std::string& attach_id,
                                                                const mux_agents::RegistryAgent& row) const;
  /// Opens a view of a row outside this session in a pane of its own, not kept across restarts.
  void open_transient_view(uint64_t client, uint64_t squad, uint16_t rows, uint16_t cols, const std::string& key,
                           const proto::PanePlacement& placement);
  /// Opens a launched agent's seat for the client that launched it, where its composer placed it.
  void reach_launched_portal(uint64_t client, const std::string& name,
                             const mux_agents::agent_launch::ComposerPlacement& placement);
  /// An attached client's attach gesture with a portal, thread pane or view placement.
  void attach_agent_command(uint64_t client, const std::string& id, const proto::PanePlacement& placement);
  /// `ThreadReseat`: the live worker pane becomes the occupant of the seat (the
  /// lowest free one when none is asked), keeping its process; one answer on `reply`.
  void reseat_pane_into_portal(uint64_t pane, std::optional<uint8_t> seat, std::shared_ptr<ReplySender> reply);
  /// `PaneKill` with a hand-off path: the keeper's socket moves there and the pane
  /// leaves the server with its child running; true when that emptied the session.
  bool hand_off_pane(uint64_t pane, const std::string& target, ReplySender& reply);
  /// The attach gesture without a seat or view: the row's Claude session opened in
  /// a placed pane of its own, or in place of the focused idle shell or attached agent.
  void attach_in_pane(uint64_t client, const std::string& id, proto::PanePlacement placement);
  /// The open-here spawn landed: it takes the focused pane's place unless the view changed meanwhile.
  bool finish_open_here(uint64_t client, const std::string& id, uint64_t pane, uint64_t squad, uint64_t tab,
                        uint64_t old_pane, const std::optional<std::string>& displaced);
  /// Closes the idle panes an older server left standing in for portals, held
  /// screens, transient views and paneless rows, each told to every client; never the last pane.
  void prune_portal_standins();
  /// What a stored seat is to the restore verb.
  struct RestoreClass {
    enum class Kind { none, gone, live, no_row, ambiguous, claude_row, row } kind = Kind::none;
    std::optional<mux_agents::RegistryAgent> row;  ///< claude_row and row
  };
  RestoreClass classify_portal_restore(uint8_t seat) const;
  /// Fills a held seat with its row's viewer; false (declined) when there is nothing to fill.
  bool fill_held_portal_at(uint64_t client, uint64_t squad, uint16_t rows, uint16_t cols, uint8_t seat);
  /// The same for the seat whose viewer is `pane`.
  bool fill_held_portal_seat(uint64_t client, uint64_t squad, uint16_t rows, uint16_t cols, uint64_t pane);
  /// Tells every client what the start-up restore held back.
  void notify_held_receipt(uint64_t held_workers, uint64_t held_portals, uint64_t rearmed);
  /// Seats restored as held, with the harness session their row had when stored.
  std::map<uint8_t, std::string>& held_portals() { return held_portals_; }
  portal_reach::SeatTable& seats() { return seats_; }
  const portal_reach::SeatTable& seats() const { return seats_; }
  /// Starts the parked screen that holds a seat or slot whose row `key` is not
  /// live; on success the pane carries `key` as its agent identity before `then`
  /// runs with it. Like every spawn it runs off the Core.
  void spawn_parked_screen(const std::string& key, uint16_t rows, uint16_t cols, std::string cwd, SpawnThen then);
  /// The pane a `--from` anchor names: "portal N", a worker name, or "current"
  /// (always refused here: the thread door has no calling pane).
  Result<uint64_t, std::string> resolve_from_anchor(std::string_view anchor) const;
  /// Keeps each Claude seat on the session its viewer's title names, or marks
  /// it unclaimed; run on every tick of the server.
  void follow_portal_viewer_titles();
  /// Which pane shows which attach id.
  const std::map<std::string, uint64_t>& viewer_panes() const { return viewer_panes_; }

 private:
  /// Names a new viewer pane: an attached Claude session by its registered
  /// name, every other viewer by the row it shows.
  void name_thread_viewer_pane(uint64_t pane, const mux_agents::RegistryAgent& row, portal_reach::ReachKind kind);
  /// The pane takes the name of the agent attached in it: its row's, else its
  /// account roster's; a pane with no name found keeps its own.
  void name_attached_pane(uint64_t pane, const std::string& attach_id, const std::optional<std::string>& config_dir);
  /// The configuration directory of the account the row of `attach_id` runs in.
  std::optional<std::string> attach_account_ctx(const std::string& attach_id) const;
  /// Drops every `viewer_panes` entry that points at `pane`.
  void forget_viewer_entries(uint64_t pane);
  /// The reseat once the pane is out of its tab: into the asked seat's viewer's place, else a tab of its own.
  void finish_reseat(uint64_t pane, std::optional<uint8_t> asked, const mux_agents::RegistryAgent& row,
                     const std::optional<mux_agents::detached::DetachedPane>& member, uint64_t home_squad,
                     ReplySender& reply);
  struct PendingThreadReply {
    std::string key;
    std::shared_ptr<ReplySender> reply;
    bool is_view = false;
    uint8_t seat = 0;
  };
  void finish_thread_reply(PendingThreadReply pending);
  /// Called when a spawn the scratch client asked for completes.
  void thread_spawn_done(uint64_t client);
  void append_portal_row(uint8_t seat, const std::string& row_key, std::optional<uint64_t> viewer,
                         std::string_view cause);
  void retune_done(uint64_t client, uint8_t seat, portal_reach::Portal old, std::string key,
                   mux_agents::RegistryAgent row, Result<uint64_t, std::string> spawned);
  portal_reach::SeatTable seats_;
  std::map<uint8_t, std::string> held_portals_;
  std::optional<PendingThreadReply> pending_thread_reply_;
  /// The notices sent to the scratch client since its request began.
  std::vector<std::string> scratch_notices_;
  uint32_t scratch_spawns_ = 0;
  std::map<std::string, uint64_t> viewer_panes_;
  // Viewers a replayed attach opened: one that ends too is parked, never replayed
  // again, so an attach that cannot stay up does not start forever.
  std::set<uint64_t> replayed_viewers_;
  /// Viewer panes whose parked screen is being started; their close waits for it.
  std::set<uint64_t> parking_;

 public:
  // ---- end of portal seats ----

  // ---- Workspace restore on demand (workspace_restore.cpp) ----
  /// The `WorkspaceRestore` verb: refused until the session's start-up restore has run.
  void handle_workspace_restore(msg::WorkspaceRestore request);
  /// Rereads the rows and resolves the Claude plans the restore needs, off the Core, before the apply.
  void workspace_restore_start(msg::WorkspaceRestore request);
  /// The stored members the restore may bring back, with their worker names.
  std::vector<std::pair<std::string, squad_store::StoredMember>> targeted_restore_candidates(
      const std::optional<std::string>& harness, const std::optional<std::string>& member_session) const;
  /// Decides one row per candidate and held seat and answers once every resume has.
  void workspace_restore_apply(msg::WorkspaceRestore request, msg::RestorePlans plans);
  /// Set once the session's first sized attach started its start-up restore.
  bool startup_restore_ran() const { return startup_restore_ran_; }
  void set_startup_restore_ran() { startup_restore_ran_ = true; }

 private:
  struct RestoreRun;
  void workspace_restore_finish(RestoreRun& run);
  bool startup_restore_ran_ = false;
  bool restore_plans_pending_ = false;
  // The first attach's read: running off the Core, the attaches it holds, and its answer until one restore takes it.
  bool restore_read_running_ = false;
  std::vector<msg::Attach> held_attaches_;
  std::optional<msg::RestoreRead> prepared_restore_read_;

 public:
  // ---- end of workspace restore ----

  // ---- Start-up restore and keeper re-adoption (startup_restore.cpp) ----
  /// Re-adopts the panes whose keepers outlived the last server of this session.
  void keeper_readopt();
  /// Every attach: served at once once a sized client was served (or for a
  /// client with no size); before that held, in arrival order, while one read of
  /// what the first attach restores runs off the Core.
  void attach_or_hold(msg::Attach a);
  /// The read arrived: every held attach is served in arrival order, the first sized one restoring from it.
  void restore_read_ready(msg::RestoreRead read);
  size_t held_attaches() const { return held_attaches_.size(); }
  /// The read the held attaches brought, else one made now on the Core's task.
  msg::RestoreRead take_restore_read();
  /// Rebuilds the stored workspaces for the session's first sized client, whose
  /// workspace is `focus`; `plan_targets` are the read's, computed here when absent.
  void start_startup_restore(uint16_t rows, uint16_t cols, uint64_t focus, squad_store::Loaded store,
                             std::optional<std::vector<std::pair<std::string, std::string>>> plan_targets = {});
  /// The restore a plan batch waited for, run on a fresh read of the store.
  void startup_restore_replay(const msg::StartupRestoreReplay& replay);
  /// True while the start-up restore waits for its members' re-entry plans.
  bool restore_plans_pending() const { return restore_plans_pending_; }
  /// Gives each re-adopted pane no stored member claimed a tab of its own, or reaps a portal's remnant;
  /// true when any was placed or reaped.
  bool place_adopted_leftovers(uint64_t fallback);
  /// Rebuilds the template-only workspaces whose panes are back (or have been waited for 30 refreshes).
  void drain_template_restores();
  /// Shows the text in the pane as if its program had printed it.
  void write_restore_message(uint64_t pane, const std::string& text);
  const std::vector<restore_members::AdoptedKeeper>& adopted_keepers() const { return adopted_keepers_; }
  /// A workspace kept only as tab templates, waiting for the panes its templates name.
  struct PendingRestore {
    std::optional<uint64_t> replace_tab;
    std::vector<squad_store::StoredTabSpec> specs;
    uint64_t squad = 0;
    uint32_t attempts = 0;
  };
  const std::vector<PendingRestore>& pending_template_restores() const { return pending_template_restores_; }

 private:
  struct StartupRun;
  void startup_restore_step(std::shared_ptr<StartupRun> run);
  void startup_restore_build(StartupRun& run);
  uint64_t register_restored(const squad_store::StoredSquad& s, std::vector<tree::Tab> tabs,
                             const std::vector<squad_store::StoredMember>& kept,
                             const std::vector<std::pair<uint64_t, squad_store::StoredMember>>& detached);
  std::vector<restore_members::AdoptedKeeper> adopted_keepers_;
  std::vector<PendingRestore> pending_template_restores_;
  /// From the start-up restore's start until its workspaces are built.
  bool startup_restore_pending_ = false;

 public:
  // ---- end of start-up restore ----

 private:
  Client* find(uint64_t id);
  /// Forgets a client; a wedged one's connection is ended without writing what it was sent.
  void drop_client(uint64_t id, bool wedged = false);
  void attach(msg::Attach& a);
  /// Registers the client and pushes its first layout and frames; a client
  /// there is no memory for is refused with a goodbye and the others go on.
  void admit_client(msg::Attach& a, uint64_t squad, uint64_t tab);
  void seat_client(msg::Attach& a, uint64_t squad, uint64_t tab);
  std::optional<vt::Modes> focused_modes(const Client& c) const;
  void answer_colour_queries(uint64_t pane, std::string_view bytes);
  void size_pane(uint64_t pane, const tree::Rect& rect);
  void write_visible();
  void append_tab(squad::Squad& s, uint64_t pane);
  Result<PlacedPane, PlacementRefusal> refuse(uint64_t pane, uint32_t code, std::string message);

  std::string session_;
  std::filesystem::path socket_;
  std::shared_ptr<Published> published_;
  std::vector<Client> clients_;
  squad::Session ws_;
  uint64_t next_squad_id_ = 1;
  std::map<uint64_t, std::pair<uint16_t, uint16_t>> tab_sizes_;
  std::map<uint64_t, PaneEntry> panes_;
  std::map<uint64_t, PendingSpawn> pending_;
  std::map<uint64_t, std::unique_ptr<WaitSender>> wait_ticks_;
  // The last screen read of each pane (pane_query.cpp).
  mutable std::map<uint64_t, ScreenRead> screen_reads_;
  // Filled as the agents come into the server: the workers held back, the rows
  // the registry reader last delivered, and the panes whose done state the
  // operator has seen.
  std::map<uint64_t, HeldWorker> held_workers_;
  std::vector<RegistryRow> registry_rows_;
  std::set<uint64_t> seen_done_;
  // The backlog lane's queue as the board reader last published it.
  std::vector<proto::BacklogCard> backlog_;
  // The rest of the board reader's last board (its cards are `backlog_`).
  msg::Backlog board_;
  void publish_wait_tick(uint64_t pane);
  std::set<uint64_t> first_output_;
  std::optional<std::vector<uint64_t>> visible_written_;
  uint64_t next_pane_id_ = 1;
  bool first_attach_done_ = false;
  bool topology_dirty_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_flush_;
  bool persist_degraded_noticed_ = false;
  /// The stored generation of each workspace this server wrote: a row it did not
  /// write is never overwritten by it.
  std::map<std::string, uint64_t> generations_;
  std::vector<std::string> shells_;
  void placeholder_from(size_t candidate, std::shared_ptr<SpawnOrder> base, std::string assignment, std::string what,
                        std::string last_error, SpawnThen then);
  std::shared_ptr<PaneCounterMap> counters_;
  std::shared_ptr<PaneChildren> children_;
  std::shared_ptr<Inbox> inbox_;
  BlockingRunner blocking_;
  // Input and close: the last coalesced touch of each pane.
  std::map<uint64_t, std::chrono::steady_clock::time_point> human_input_;
  bool focused_pane_of(uint64_t client, uint64_t& pane) const;
  bool view_holds(const Client& c, uint64_t pane) const;
  void dispatch_client(uint64_t client, proto::ClientMsg& m, bool& stop);

 public:
  // ---- The diff pane (diff_pane.cpp) ----
  /// The one diff pane of the server: the working tree it shows and its pane.
  struct DiffSlot {
    std::string dir;
    uint64_t pane = 0;
  };
  /// Opens a diff pane beside the tab's focused pane for the working tree of
  /// `pane`, else of the registry row named `agent`, else of the focused pane;
  /// the same tree again closes it, another replaces it. True only when that
  /// close removed the last workspace.
  bool toggle_diff_pane(uint64_t client, uint64_t squad_id, uint64_t tab_id, std::pair<uint16_t, uint16_t> area,
                        const std::optional<std::string>& agent, std::optional<uint64_t> pane);
  const std::optional<DiffSlot>& diff_slot() const { return diff_pane_; }

 private:
  std::optional<DiffSlot> diff_pane_;
};

/// What the loop needs besides the Core.
struct LoopOptions {
  bool e2e = false;
  std::optional<test_run::Owner> lease;
  std::chrono::milliseconds idle_grace{60000};
  std::chrono::milliseconds tick{1000}, owner_check{1000};
  std::shared_ptr<Published> published;
  std::atomic<bool>* shutdown_acked = nullptr;
  std::chrono::milliseconds bye_flush{250};
};

/// The idle grace from its variable's text: a decimal with one optional "+"; 60 s otherwise.
std::chrono::milliseconds idle_grace_of(const std::optional<std::string>& raw);

/// Runs the loop until a stop; returns the exit reason. `handle` takes each message
/// (the Core's `handle_msg` in the server; tests watch the order).
class Loop {
 public:
  using Handler = std::function<bool(CoreMsg)>;
  Loop(Core& core, Inbox& inbox, LoopOptions options, Handler handle = {});
  std::string run();
  /// The orderly shutdown after `run`: the line, the journal, the goodbyes.
  void shutdown(const std::string& reason);

 private:
  bool take_main(std::string& reason);
  static std::optional<std::pair<uint64_t, int32_t>> wheel_step(const Core& core, const CoreMsg& m);
  bool handle(CoreMsg m);
  Core& core_;
  Inbox& inbox_;
  LoopOptions opt_;
  Handler handle_;
  unsigned rotate_ = 0;
};

}  // namespace jiv::mux_server
