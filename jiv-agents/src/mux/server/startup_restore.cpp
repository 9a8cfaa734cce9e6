// The start-up restore: when the first sized client attaches to a fresh
// session, the workspaces of the store come back with their tabs, a pane for
// every member that can return, placeholders for workers that cannot start by
// themselves, re-adopted keeper panes and held portal seats. Every decision is
// told to the operator. The store is read once and written only with the
// generations it was read at; a store that cannot be read restores nothing.
//
// Panes start off the Core, so the run goes in stages: the members' panes
// start, then the shells the stored tabs still need, then every workspace is
// built in store order and the summary is told.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/text/text.h"
#include "mux/agents/argv_facts.h"
#include "mux/agents/members.h"
#include "mux/agents/restore_gate.h"
#include "mux/agents/resume_forms.h"
#include "mux/pty/keeper.h"
#include "mux/pty/pty.h"
#include "mux/rows/argv_witness.h"
#include "mux/rows/accounts.h"
#include "mux/server/core.h"
#include "mux/server/done_sessions.h"
#include "mux/server/layout_apply.h"
#include "os/env/env.h"
#include "mux/server/restore_members.h"
#include "mux/settings/config_lookup.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {

namespace fs = std::filesystem;

namespace startup_restore {

namespace rm = restore_members;
using squad_store::StoredMember;
using squad_store::StoredSquad;

// The error_code overload keeps a missing or unreadable path from throwing: it reads as false. An
// empty string is false without touching the disk, so a member or slot without a directory needs
// no check of its own.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}
// True for a file as well as a directory, unlike is_dir. The prune of unnamed workspaces asks it
// whether an origin still stands.
bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

/// The restore counters of one run.
struct Tally {
  // Most of these come from the decisions on the members. held_workers and refused count
  // placeholders that really started, and done_tabs, held_seats and rearmed_seats are counted
  // while the workspaces are built.
  uint64_t revived = 0, retired = 0, kept_no_evidence = 0, workers_recorded = 0, held_workers = 0, refused = 0,
           idle = 0, retired_workers = 0, done_panes = 0, done_tabs = 0, held_seats = 0, rearmed_seats = 0;
  // Worker names behind done_panes; the summary shows the first six.
  std::vector<std::string> done_names;
};

/// A pane one of the workspace's members now has, still to be placed in a tab.
struct Placement {
  // The binding key, which a stored slot's binding.jiv is matched against.
  std::string key;
  uint64_t pane = 0;
  // Used when no stored tab holds the pane and it gets a tab of its own.
  std::optional<std::string> tab_name;
};

/// One stored workspace on its way back.
struct Rebuild {
  // Moved in after the members are decided; its tab trees then stay put, since surviving hands out
  // pointers into them.
  StoredSquad stored;
  // The records as decide_member returned them, not as they were stored. A member whose pane fails
  // to start stays in here, so a failed start does not forget it.
  std::vector<StoredMember> kept;
  std::vector<Placement> placements;
  // Re-adopted panes that belong to no tab, each with its stored member. They end up in detached_
  // under the workspace's id.
  std::vector<std::pair<uint64_t, StoredMember>> detached;
  // Binding keys of members the decisions dropped. Slots bound to them, and portals on their rows,
  // are pruned from the stored tabs.
  std::set<std::string> gone_keys;
  // The live workspace that takes the stored tabs and members in; empty when a new workspace is to
  // be registered.
  std::optional<uint64_t> merge_into;
  // The first origin, or HOME for a workspace without origins. Shells open here when a slot has no
  // usable directory.
  std::string root;
  /// Shells started for the stored tabs' slots, by (tab index, slot name).
  std::map<std::pair<size_t, std::string>, uint64_t> slot_panes;
};

// A slot is done in two ways: the member bound to it is gone, or it is a portal whose row is gone.
bool is_done_slot(const proto::LayoutSlot& slot, const std::set<std::string>& gone) {
  return (slot.binding.kind == proto::LayoutBinding::Kind::jiv && gone.count(slot.binding.jiv)) ||
         (slot.portal && gone.count(slot.portal->row));
}

/// The slots of a stored tab that survive the members the restore dropped.
std::vector<const proto::LayoutSlot*> surviving(const squad_store::StoredTabTree& tree, const std::set<std::string>& gone) {
  // The pointers reach into tree.slots, so the result must not outlive the stored tab or any
  // change to its slots.
  std::vector<const proto::LayoutSlot*> out;
  for (const auto& slot : tree.slots)
    if (!is_done_slot(slot, gone)) out.push_back(&slot);
  return out;
}

/// The first stored tab of a workspace merging into the client's own is left
/// out when it is one unnamed shell: the client's tab already is that shell.
bool folds(const Rebuild& b, size_t tab, uint64_t focus, const squad::Session& ws) {
  // merge_into is optional, so a workspace that merges nowhere never equals focus and never folds.
  if (tab != 0 || b.merge_into != focus) return false;
  // The target needs a tab to stand in for the stored one; startup_restore_build takes its front()
  // on the strength of this.
  const squad::Squad* target = ws.squad(focus);
  if (!target || target->tabs.empty()) return false;
  const auto& tree = b.stored.tab_trees[tab];
  if (tree.tab_name) return false;
  std::set<std::string> gone_names;
  for (const auto& slot : tree.slots)
    if (is_done_slot(slot, b.gone_keys)) gone_names.insert(slot.name);
  // The tab is judged after pruning: a split of one shell and one dropped member shrinks to a
  // single leaf and can fold, while a split of two shells cannot.
  const auto pruned = layouts::prune_done_slots(tree.tree, gone_names);
  const auto alive = surviving(tree, b.gone_keys);
  return pruned && pruned->leaf && alive.size() == 1 &&
         alive.front()->binding.kind == proto::LayoutBinding::Kind::shell && !alive.front()->portal;
}

// With a limit of 6 and eight names it gives the first six separated by commas, then " and 2
// more". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, size_t limit) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > limit) out += " and " + std::to_string(items.size() - limit) + " more";
  return out;
}

}  // namespace startup_restore

/// A start-up restore between its stages.
struct Core::StartupRun {
  // Held by shared_ptr in the callbacks of the pane starts, so it lives until the last of them has
  // reported. The build gets it by reference.
  uint16_t rows = 24, cols = 80;
  uint64_t focus = 0;
  mux_config::RestorePolicy policy = mux_config::RestorePolicy::Hold;
  std::vector<startup_restore::Rebuild> squads;
  startup_restore::Tally tally;
  // Starts still to report, plus one share held by the loop that launches them. The stage ends
  // when startup_restore_step brings it to zero.
  size_t waiting = 0;
  int stage = 0;  ///< 0: the members' panes start; 1: the tabs' shells start
};

// Feeds the text to the pane's terminal the way a keeper's replay is fed, so it shows as output. A
// pane that is gone or has no terminal is passed over.
void Core::write_restore_message(uint64_t pane, const std::string& text) {
  const auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) return;
  it->second.terminal->feed(text + "\r\n");
}

// Goes through the keeper sockets of this session, takes over the shell behind each and registers
// it as a pane again. The results collect in adopted_keepers_, where the restore matches them to
// members and stored slots; what nobody claims goes to place_adopted_leftovers.
void Core::keeper_readopt() {
  if (!inbox_) return;
  // At start-up no client is attached yet: what the re-adoption tells goes to the server's log as well.
  const auto notice_all = [this](const std::string& text) {
    std::fprintf(stderr, "jiv mux: %s\n", text.c_str());
    this->notice_all(text);
  };
  for (const auto& [key, socket] : mux_pty::keeper_sockets(session_)) {
    uint64_t pane = key;
    // The socket's key is the pane id the child had. It can be used again unless it is 0 or a live
    // pane has it: with pane 7 live, a socket keyed 7 is adopted under a freshly reserved id and
    // marked unreconciled.
    const bool unreconciled = key == 0 || panes_.count(key);
    if (unreconciled) {
      const std::string why =
          key == 0 ? std::string("pane key 0 is not adoptable") : "pane " + std::to_string(key) + " is already live";
      auto fresh = reserve_pane_id();
      // Without a free pane id the whole pass ends here; the sockets not yet visited stay on disk
      // untouched.
      if (!fresh) return;
      pane = *fresh;
      notice_all("keeper readopt: " + socket.string() + " carries pane key " + std::to_string(key) + " but " + why +
                 "; adopting at fresh pane " + std::to_string(pane) + " as unreconciled");
    }
    auto adoption = mux_pty::adopt_keeper_socket(socket, pane, inbox_->panes);
    // The one outcome that deletes the socket, because nothing answers behind it. A busy seat or a
    // failed handshake may still have a running child, so those two leave the socket for the next
    // start.
    if (std::holds_alternative<mux_pty::Unreachable>(adoption)) {
      std::error_code ec;
      fs::remove(socket, ec);
      notice_all("keeper readopt: " + socket.string() + " had no live keeper behind it; removed");
      continue;
    }
    if (std::holds_alternative<mux_pty::AdoptBusy>(adoption)) {
      notice_all("keeper readopt: " + socket.string() + " still holds a subscriber seat; left for the next start");
      continue;
    }
    if (auto* failed = std::get_if<mux_pty::HandshakeFailed>(&adoption)) {
      notice_all("keeper readopt: " + socket.string() + " refused adoption (" + failed->message +
                 "); left in place for the next start");
      continue;
    }
    auto& adopted = std::get<mux_pty::Adopted>(adoption);
    const auto& id = adopted.answer;
    std::vector<std::string> argv;
    std::string cwd;
    std::optional<uint32_t> child_pid;
    uint16_t rows = 24, cols = 24;
    // The keeper's answer is read field by field with a type check. A missing or mistyped field
    // keeps its default and does not stop the adoption.
    if (id.is_object()) {
      if (auto it = id.find("argv"); it != id.end() && it->is_array())
        for (const auto& w : *it)
          if (w.is_string()) argv.push_back(w.get<std::string>());
      if (auto it = id.find("cwd"); it != id.end() && it->is_string()) cwd = it->get<std::string>();
      if (auto it = id.find("child_pid"); it != id.end() && it->is_number_unsigned())
        child_pid = static_cast<uint32_t>(it->get<uint64_t>());
      const auto size = [&id](const char* k, uint16_t fallback) -> uint16_t {
        const auto it = id.find(k);
        if (it == id.end() || !it->is_number_unsigned()) return fallback;
        // Clamped before the narrowing cast, so 70000 becomes 65535 instead of wrapping to 4464,
        // and 0 becomes 1.
        return static_cast<uint16_t>(std::clamp<uint64_t>(it->get<uint64_t>(), 1, 65535));
      };
      rows = size("rows", 24);
      cols = size("cols", 24);
    }
    // Hands the shell over and creates the entry that panes_.at(pane) below relies on, so the
    // failure branch has to leave the loop first.
    auto reg = register_pane(pane, std::move(adopted.shell), rows, cols, cwd);
    if (!reg) {
      notice_all("keeper readopt: " + socket.string() + " refused registration (" + reg.error() +
                 "); child was not adopted");
      continue;
    }
    PaneEntry& entry = panes_.at(pane);
    apply_argv_facts(entry, argv);
    // The replay brings the screen back to what the child had drawn, before anything else is
    // written to this terminal.
    if (!adopted.replay.empty()) entry.terminal->feed(adopted.replay);
    entry.unreconciled = unreconciled;
    if (entry.resume_target) {
      // Finds the program word by skipping words that contain '='. From "A=1", "/usr/bin/claude"
      // it takes the second and keeps "claude" after the last slash. A word without a slash is
      // kept whole, since npos + 1 is 0.
      const auto start = mux_agents::argv_facts::env_assignments_start(argv).value_or(0);
      for (size_t i = start; i < argv.size(); ++i)
        if (argv[i].find('=') == std::string::npos) {
          const std::string& program = argv[i];
          // Program name and resume target together identify the session, so a member that resumes
          // the same session can be led to this pane.
          members_.session_panes[{program.substr(program.rfind('/') + 1), *entry.resume_target}] = pane;
          break;
        }
    }
    const fs::path rc = mux_pty::shell_rc_dir(session_, pane);
    // The directory is noted only when it still exists on disk; otherwise the entry is left
    // without one.
    if (std::error_code ec; fs::is_directory(rc, ec)) entry.rc_dir = rc;
    // The last field is the placed flag. Slots and leftovers look only at keepers whose flag is
    // unset, which keeps one pane from landing in two tabs.
    adopted_keepers_.push_back(restore_members::AdoptedKeeper{argv, cwd, child_pid, pane, false});
    notice_all("keeper readopt: re-adopted pane " + std::to_string(pane) + " (child pid " +
               (child_pid ? std::to_string(*child_pid) : std::string("?")) + ") from " + socket.string());
  }
}

squad_store::Loaded read_restore_store() {
  // Twins of one workspace fold into one before the restore reads them; a
  // collapse that fails leaves the store as it was and only says why.
  const auto collapsed = squad_store::collapse_duplicate_squads();
  squad_store::Loaded store = squad_store::load();
  // Both reasons are kept: a failed collapse is added to the notice of the load after a semicolon,
  // or becomes the notice if there was none.
  if (!collapsed) store.notice = store.notice ? *store.notice + "; " + collapsed.error().text : collapsed.error().text;
  return store;
}

// Touches no Core state, which lets attach_or_hold run it as a background task. It fetches the
// plan targets along with the store, so that slow reading is done before the Core goes on.
msg::RestoreRead read_restore() {
  msg::RestoreRead read;
  read.store = read_restore_store();
  if (read.store.squads.empty()) return read;
  std::set<std::string> live;
  // An unreadable snapshot leaves the live set empty. If the registry rows cannot be read,
  // plan_targets stays unset, which is different from an empty list: start_startup_restore then
  // works the targets out itself.
  if (auto ids = mux_rows::argv_witness::live_attach_ids_snapshot()) live = std::move(*ids);
  if (const auto rows = mux_agents::restore_gate::restore_registry_rows())
    read.plan_targets = restore_members::plan_targets(read.store.squads, live, *rows);
  return read;
}

void Core::attach_or_hold(msg::Attach a) {
  // Once a sized client was served nothing is restored any more; a client with
  // no size draws nothing and never starts the restore; a Core without its
  // background tasks reads on its own task.
  if (first_attach_done_ || startup_restore_ran_ || (a.rows == 0 && a.cols == 0) || !inbox_ || !blocking_)
    return attach(a);
  // Clients that come while the read runs queue up here too and are attached in order of arrival
  // by restore_read_ready.
  held_attaches_.push_back(std::move(a));
  // One read serves all the waiting clients, so a second one is not started.
  if (restore_read_running_) return;
  restore_read_running_ = true;
  // The task owns a copy of the inbox handle and does not capture the Core, so it can finish
  // whatever happens to the Core meanwhile.
  blocking_([inbox = inbox_] {
    // A closed queue means the server is stopping: the read has no one to reach.
    (void)inbox->send_waiting(read_restore());
  });
}

void Core::restore_read_ready(msg::RestoreRead read) {
  restore_read_running_ = false;
  // Has to be in place before the held clients attach, since the one that starts the restore picks
  // it up.
  prepared_restore_read_ = std::move(read);
  // The queue is emptied before the loop, so a client held during these attaches goes to a new
  // list and not into the one being walked.
  auto held = std::exchange(held_attaches_, {});
  for (auto& a : held) attach(a);
  // Only the attach that restores takes the read; one left over is stale by now.
  prepared_restore_read_.reset();
}

void Core::startup_restore_replay(const msg::StartupRestoreReplay& replay) {
  // Read again: the store may have moved on while the plans ran.
  start_startup_restore(replay.rows, replay.cols, replay.focus, read_restore_store());
  restore_plans_pending_ = false;
  // Verdicts no member took do not outlive the restore they were fetched for.
  plan_verdicts_.clear();
}

// Can run twice for one restore. The first pass may only order the plans and return;
// startup_restore_replay then calls it again with a fresh store. A pass that goes on decides the
// members, starts their panes and leaves the rest to startup_restore_step.
void Core::start_startup_restore(uint16_t rows, uint16_t cols, uint64_t focus, squad_store::Loaded store,
                                 std::optional<std::vector<std::pair<std::string, std::string>>> plan_targets) {
  using namespace startup_restore;
  // Set before anything can return, so later clients go straight to attach in attach_or_hold, even
  // while the plans are still running.
  startup_restore_ran_ = true;
  // 0. A live Claude member re-enters by its plan: the restore waits for the
  // plans of all of them, then runs on a fresh read.
  if (!restore_plans_pending_ && !store.squads.empty()) {
    std::vector<std::pair<std::string, std::string>> targets;
    // A given list is used even when it is empty: that says no plan is needed. Only an absent one
    // is worked out here.
    if (plan_targets) {
      targets = std::move(*plan_targets);
    } else {
      std::set<std::string> live;
      if (auto ids = mux_rows::argv_witness::live_attach_ids_snapshot()) live = std::move(*ids);
      if (const auto rows_now = mux_agents::restore_gate::restore_registry_rows())
        targets = rm::plan_targets(store.squads, live, *rows_now);
    }
    // When the batch is accepted, the replay message carries the size and focus back for the
    // second pass. When there are no targets or the batch is not taken, this pass goes on with the
    // store it already has.
    if (!targets.empty() && resolve_plan_batch(0, std::move(targets), msg::StartupRestoreReplay{rows, cols, focus})) {
      restore_plans_pending_ = true;
      return;
    }
  }
  // 1. What the store says of itself.
  // The stored generations, except those this server has written since the read.
  for (const auto& [k, g] : store.generations) generations_.emplace(k, g);
  if (store.notice) notice_all(*store.notice);
  // The outside stops and removals this store remembers are judged against the
  // Claude listings once, whatever became of the workspaces.
  external_lifecycle_ = store.external_lifecycle;
  reconcile_external_lifecycle();
  // 2. Nothing stored.
  if (store.squads.empty()) {
    // Re-adopted panes need a place even with an empty store. A layout is pushed only if one of
    // them was tabbed or dropped.
    if (place_adopted_leftovers(focus)) push_layout(true);
    return;
  }
  // 3. Unnamed workspaces nothing stands behind any more leave the store.
  std::set<std::string> live_ids;
  if (auto ids = mux_rows::argv_witness::live_attach_ids_snapshot()) live_ids = std::move(*ids);
  std::vector<StoredSquad> kept;
  for (auto& s : store.squads) {
    // A name alone keeps a workspace. An unnamed one needs an origin that still exists, or a
    // member without a tombstone whose attach id is live; an unnamed workspace with a deleted
    // origin and only tombstoned members goes.
    bool keep = !s.name.empty();
    for (const auto& o : s.origins) keep = keep || exists(o);
    for (const auto& m : s.members) keep = keep || (!m.tombstone && !m.attach_id.empty() && live_ids.count(m.attach_id));
    if (keep) {
      kept.push_back(std::move(s));
      continue;
    }
    auto removed = squad_store::remove_with_generations(&generations_, s.name, s.key);
    // A failed removal leaves the workspace in the store but still out of this run, as it was not
    // put into kept.
    if (!removed) {
      notice_all("workspace prune at restore skipped: " + removed.error().message());
      continue;
    }
    // The removal changed the stored generations. Taking the new ones over lets later writes of
    // this server match what is now on disk.
    for (const auto& [k, g] : removed->generations) generations_[k] = g;
  }
  // 4. The evidence, gathered once.
  startup_restore_pending_ = true;
  auto run = std::make_shared<StartupRun>();
  run->rows = rows;
  run->cols = cols;
  run->focus = focus;
  rm::Evidence e;
  e.rows = mux_agents::restore_gate::restore_registry_rows();
  e.live_attach_ids = live_ids;
  e.stale_attach_ids = mux_agents::restore_gate::stale_live_attach_ids_for_restore();
  e.known_worker_names = mux_agents::members::known_worker_names();
  // Without the known names a worker cannot be shown to be gone, so none is deleted on that
  // ground.
  if (!e.known_worker_names) notice_all("restore: registry unreadable; worker member prune skipped (no row deleted)");
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // If the working directory cannot be determined there is no configuration to look up, and the
  // run falls back to Hold.
  e.policy = ec ? mux_config::RestorePolicy::Hold : mux_config::mux_restore_policy(here);
  run->policy = e.policy;
  const auto& journal = spawn_journal(true);
  if (journal.error) notice_all("restore: " + *journal.error);
  e.held = journal.held;
  e.done_sessions = backlog_view::done_session_ids();
  e.never_bound = journal.identity_removals;
  e.core_rows = agent_rows_;
  e.resume_form = [](const std::string& h) { return mux_agents::resume_argv::resume_form(h); };
  // Derived from the evidence, so it has to come after the fields above are filled. All members of
  // all workspaces are judged on this one set of facts.
  const rm::RowSets sets = rm::row_sets(e);
  // A live member an isolated account's roster lists attaches in that account.
  const auto roster_accounts = agents_view::roster_accounts();
  const auto home = env::var("HOME");
  const std::string home_root = home ? text::utf8_lossy(*home) : std::string();
  const squad::Squad* focus_squad = ws_.squad(focus);
  // 5. Every member decided; the panes they need are started.
  run->waiting = 1;
  for (auto& s : kept) {
    // The callbacks keep this index and no reference, because a later emplace_back may move the
    // elements. The reference b is good for this round of the loop only.
    const size_t index = run->squads.size();
    run->squads.emplace_back();
    Rebuild& b = run->squads[index];
    b.root = s.origins.empty() ? home_root : s.origins.front();
    // Only unnamed workspaces merge. The client's own workspace is taken first when the origins
    // are equal.
    if (s.name.empty()) {
      if (focus_squad && focus_squad->origins == s.origins) {
        b.merge_into = focus;
      } else if (!s.key.empty()) {
        for (const auto& live : ws_.squads)
          if (!live.name && (live.key == s.key || (live.key.empty() && squad_store::origin_key(live.origins) == s.key)))
            if (!b.merge_into || live.id < *b.merge_into) b.merge_into = live.id;
      }
    }
    for (const auto& m : s.members) {
      // Tells whether the member already shows in this session, so that decide_member can avoid a
      // second pane for it. A pane known for the member counts when it sits in a tab or is
      // detached; failing that, a tabbed pane bearing the worker's name counts.
      const auto in_session = [this](const StoredMember& member) {
        const auto pane = mux_agents::members::member_pane(
            members_, member,
            {[this](uint64_t p) { return panes_.count(p) > 0; }, &detached_,
             [this](uint64_t p) {
               auto it = panes_.find(p);
               return it != panes_.end() && it->second.child && it->second.child->is_child_alive();
             },
             &held_workers_});
        if (pane && (ws_.find_pane(*pane) || detached_.count(*pane))) return true;
        for (const auto& [id, entry] : panes_)
          if (entry.name == member.worker && ws_.find_pane(id)) return true;
        return false;
      };
      // The verdict is made here and carried out below. It holds the record to keep, the notices,
      // the counter flags and, by kind, the pane to adopt or start.
      rm::Decision d = rm::decide_member(m, e, sets, b.root, in_session, adopted_keepers_,
                                         [](const std::vector<std::string>& argv) {
                                           return mux_agents::resume_argv::resume_target_from_argv(argv);
                                         });
      for (const auto& n : d.notices) notice_all(n);
      Tally& t = run->tally;
      t.revived += d.revived;
      t.retired += d.retired_member;
      t.kept_no_evidence += d.kept_no_evidence;
      t.workers_recorded += d.worker_recorded;
      t.retired_workers += d.retired_worker;
      t.idle += d.idle;
      // A done decision presumes a worker member, since the name is read without a check.
      if (d.done) {
        ++t.done_panes;
        t.done_names.push_back(*m.worker);
      }
      if (d.gone_key) run->squads[index].gone_keys.insert(*d.gone_key);
      using Kind = rm::Decision::Kind;
      // Retired members leave after their counters and gone key are taken. The key is still needed
      // to prune their slots from the stored tabs.
      if (d.kind == Kind::retire) continue;
      // Recorded before any pane is started. A member whose kind needs no pane, or whose start
      // fails, is kept in the workspace all the same.
      run->squads[index].kept.push_back(d.record);
      const std::optional<std::string> tab_name = m.tab_name;
      // The pane already runs under a keeper, so nothing is started and the waiting count stays as
      // it is.
      if (d.kind == Kind::adopted) {
        if (d.detached) {
          run->squads[index].detached.emplace_back(d.adopted_pane, m);
        } else {
          members_.worker_panes[*m.worker].push_back(d.adopted_pane);
          run->squads[index].placements.push_back({d.binding_key, d.adopted_pane, tab_name});
        }
        continue;
      }
      // The pane a member needs starts off the Core; its placement is added when it runs.
      const auto placed = [run, index, key = d.binding_key, tab_name](Core&, uint64_t pane) {
        run->squads[index].placements.push_back({key, pane, tab_name});
      };
      if (d.kind == Kind::attach) {
        std::optional<std::string> account, config_dir;
        if (const auto in = roster_accounts.find(m.attach_id); in != roster_accounts.end()) {
          account = in->second.first;
          config_dir = in->second.second.string();
        }
        auto argv = staged_batch_argv(m.attach_id, account, config_dir);
        if (!argv) {
          notice_all("restore: could not attach " + m.attach_id + ": " + argv.error());
          // Left before the count is raised, so a command that cannot be built owes no callback.
          continue;
        }
        SpawnOrder order;
        order.argv = std::move(argv->first);
        order.cwd = d.cwd;
        order.rows = rows;
        order.cols = cols;
        // Raised before the start is ordered, so the callback always finds its own share to give
        // back.
        ++run->waiting;
        spawn_then(std::move(order), std::nullopt,
                   [run, placed, id = m.attach_id, config = std::move(argv->second)](
                       Core& core, Result<uint64_t, std::string> r) {
                     if (!r) {
                       core.notice_all("restore: could not attach " + id + ": " + r.error());
                     } else {
                       core.name_attached_pane(*r, id, config);
                       core.members_.attach_panes[id] = *r;
                       placed(core, *r);
                     }
                     // Reached on success and on failure alike. A path that skipped it would leave
                     // the count above zero, and the workspaces would never be built.
                     core.startup_restore_step(run);
                     return false;
                   });
      } else if (d.kind == Kind::hold || d.kind == Kind::refuse) {
        const bool hold = d.kind == Kind::hold;
        const std::string worker = *m.worker;
        ++run->waiting;
        spawn_env_placeholder(
            (hold ? "JIV_AGENT_SELF=" : "JIV_REFUSED_WORKER=") + worker, rows, cols, d.cwd,
            hold ? "held placeholder" : "refused placeholder",
            [run, placed, hold, worker, facts = d.facts, reason = d.reason,
             harness = m.harness](Core& core, Result<uint64_t, std::string> r) {
              if (!r) {
                core.notice_all("restore: could not hold " + worker + ": " + r.error());
              } else if (hold) {
                core.write_restore_message(*r, worker + " (" + harness.value_or(facts ? facts->provider : "") +
                                                   ", held across restart) - focus this pane to resume");
                // Makes the placeholder known as a held worker, with what is needed to resume it.
                // A hold decision has to come with facts, as they are read here without a check.
                core.held_workers_[*r] = *facts;
                ++run->tally.held_workers;
                placed(core, *r);
              } else {
                if (auto it = core.panes_.find(*r); it != core.panes_.end()) {
                  // The visible name carries the reason in brackets, so the bare worker name is
                  // kept separately in refused_worker.
                  it->second.name = worker + " (" + reason + ")";
                  it->second.refused_worker = worker;
                }
                core.write_restore_message(*r, worker + " could not be resumed: " + reason);
                ++run->tally.refused;
                placed(core, *r);
              }
              core.startup_restore_step(run);
              return false;
            });
      }
    }
    // Moved only after the member loop, which still reads s.members. The callbacks hold copies of
    // the ids and names they need and nothing that points into s.
    run->squads[index].stored = std::move(s);
  }
  // Gives back the loop's own share. When no pane had to be started, this call alone moves the run
  // on to the next stage.
  startup_restore_step(run);
}

// Called once for each finished start and once by each launching loop. Only the call that brings
// the count to zero does any work: in stage 0 it starts the tabs' shells, in stage 1 it builds the
// workspaces.
void Core::startup_restore_step(std::shared_ptr<StartupRun> run) {
  using namespace startup_restore;
  if (--run->waiting != 0) return;
  if (run->stage == 1) return startup_restore_build(*run);
  // Stage two: a shell (or a held seat's screen) for every stored slot no member fills.
  run->stage = 1;
  // The count is at zero and is used again for the second stage, with the same share for the loop
  // below.
  run->waiting = 1;
  for (size_t si = 0; si < run->squads.size(); ++si) {
    Rebuild& b = run->squads[si];
    std::set<std::string> keys;
    for (const auto& p : b.placements) keys.insert(p.key);
    for (const auto& m : b.kept)
      if (m.worker && keys.count(mux_agents::detached::worker_binding_key(m).value_or(*m.worker)))
        keys.insert(*m.worker);
    for (size_t ti = 0; ti < b.stored.tab_trees.size(); ++ti) {
      // The client's own shell stands in for this tab, so a second one would be left without a
      // place.
      if (folds(b, ti, run->focus, ws_)) continue;
      const auto& tree = b.stored.tab_trees[ti];
      const std::string label = tree.tab_name.value_or("?");
      for (const proto::LayoutSlot* slot : surviving(tree, b.gone_keys)) {
        // Member slots were served in the first stage. One without a pane is left empty here and
        // named to the operator by the build.
        if (slot->binding.kind == proto::LayoutBinding::Kind::jiv) continue;
        bool adopted = false;
        // A slot that remembers its pane id gets the same running pane back if a keeper brought it
        // over and nothing has claimed it. This is how a shell survives a restart with its child.
        if (slot->pane_id)
          for (auto& k : adopted_keepers_)
            if (!k.placed && k.pane == *slot->pane_id) {
              k.placed = true;
              b.slot_panes[{ti, slot->name}] = k.pane;
              adopted = true;
              break;
            }
        if (adopted) continue;
        std::string cwd = b.root;
        // Only a shell slot uses its stored directory. Portal slots, and shells whose directory is
        // gone, open in the workspace root.
        if (slot->binding.kind == proto::LayoutBinding::Kind::shell && slot->cwd) {
          if (startup_restore::is_dir(*slot->cwd))
            cwd = *slot->cwd;
          else
            notice_all("restore: tab " + label + ": directory " + *slot->cwd + " is gone; opened at " + b.root);
        }
        // A failed start leaves the slot out of slot_panes and is told; the tab is then built from
        // the slots that do have a pane.
        auto done = [run, si, ti, name = slot->name, label](Core& core, Result<uint64_t, std::string> r) {
          if (!r)
            core.notice_all("restore: tab " + label + ": could not open shell: " + r.error());
          else
            run->squads[si].slot_panes[{ti, name}] = *r;
          core.startup_restore_step(run);
          return false;
        };
        ++run->waiting;
        // A portal slot gets a parked screen and no shell. The build turns it into a held seat.
        if (slot->portal) {
          spawn_parked_screen(slot->portal->row, run->rows, run->cols, cwd, std::move(done));
        } else {
          SpawnOrder order;
          order.shell = true;
          order.cwd = cwd;
          order.rows = run->rows;
          order.cols = run->cols;
          spawn_then(std::move(order), std::nullopt, std::move(done));
        }
      }
    }
  }
  // With no shell to wait for, the count falls from 1 to 0 here and the build runs at once.
  startup_restore_step(run);
}

// Runs once, when both stages have reported. For each workspace it turns the stored trees into
// tabs, gives left-over member panes tabs of their own, merges or registers the workspace and arms
// its portal seats. Then come the summary and the panes nobody claimed.
void Core::startup_restore_build(StartupRun& run) {
  using namespace startup_restore;
  Tally& t = run.tally;
  for (auto& b : run.squads) {
    const StoredSquad& s = b.stored;
    const std::string name_shown = s.name;
    // The member panes by their binding keys, a worker's bare name standing for its key when only one has it.
    std::map<std::string, uint64_t> placement;
    // If two placements share a key, the later one fills the slot. The earlier pane is not lost:
    // no stored tab holds it, so it gets its own tab further down.
    for (const auto& p : b.placements) placement[p.key] = p.pane;
    if (!s.tab_trees.empty()) {
      std::map<std::string, std::optional<uint64_t>> aliases;
      for (const auto& m : b.kept) {
        if (!m.worker) continue;
        const std::string key = mux_agents::detached::worker_binding_key(m).value_or(*m.worker);
        if (key == *m.worker || !placement.count(key)) continue;
        // Two placed members with the bare name "x" make the alias empty, and it stays empty for a
        // third. A slot that says only "x" then counts as missing instead of going to the wrong
        // worker.
        if (aliases.count(*m.worker))
          aliases[*m.worker] = std::nullopt;
        else
          aliases[*m.worker] = placement[key];
      }
      for (const auto& [alias, pane] : aliases)
        if (pane && !placement.count(alias)) placement[alias] = *pane;
    }
    // Seats are collected while the tabs are built and armed later, once the workspace and its
    // tabs are in ws_.
    struct SeatEntry {
      uint8_t seat = 0;
      std::string row;
      uint64_t pane = 0, tab = 0;
      std::optional<std::string> session;
    };
    std::vector<tree::Tab> tabs;
    std::vector<SeatEntry> seats;
    // Panes that already have a tab; the loop over the placements uses it to find those that do
    // not.
    std::set<uint64_t> placed;
    for (size_t ti = 0; ti < s.tab_trees.size(); ++ti) {
      const auto& stored_tab = s.tab_trees[ti];
      const std::string label = stored_tab.tab_name.value_or("?");
      std::set<std::string> done_names;
      for (const auto& slot : stored_tab.slots)
        if (is_done_slot(slot, b.gone_keys)) done_names.insert(slot.name);
      const auto pruned = layouts::prune_done_slots(stored_tab.tree, done_names);
      // Nothing is left when all slots of the tab were done. The tab is dropped and counted, with
      // no notice of its own.
      if (!pruned) {
        ++t.done_tabs;
        continue;
      }
      if (folds(b, ti, run.focus, ws_)) {
        // folds has made sure that exactly one slot survives, so front() is valid.
        const proto::LayoutSlot* slot = surviving(stored_tab, b.gone_keys).front();
        if (slot->pane_id)
          for (auto& k : adopted_keepers_)
            if (!k.placed && k.pane == *slot->pane_id) {
              k.placed = true;
              squad::Squad* target = ws_.squad(run.focus);
              auto& first = target->tabs.front();
              const auto leaves = tree::leaves(first.root);
              // The stored shell came back through its keeper, so it takes the place of the
              // client's new shell. The tree and the focus are switched over before the replaced
              // pane is dropped, so the tab never points at a dropped pane.
              if (!leaves.empty() && leaves.front() != k.pane) {
                const uint64_t replaced = leaves.front();
                layouts::subtree_swap(first.root, replaced, k.pane);
                if (first.focus == replaced) first.focus = k.pane;
                drop_pane_entry(replaced);
              }
              break;
            }
        continue;
      }
      std::map<std::string, uint64_t> slots;
      std::vector<std::string> missing;
      for (const proto::LayoutSlot* slot : surviving(stored_tab, b.gone_keys)) {
        if (slot->binding.kind == proto::LayoutBinding::Kind::jiv) {
          // Looks under the full key or an unambiguous bare name, both of which are in placement
          // by now.
          if (auto it = placement.find(slot->binding.jiv); it != placement.end()) {
            slots[slot->name] = it->second;
            continue;
          }
          missing.push_back(slot->binding.jiv);
        }
        if (auto it = b.slot_panes.find({ti, slot->name}); it != b.slot_panes.end()) slots[slot->name] = it->second;
      }
      std::optional<tree::Node> root;
      if (!slots.empty()) {
        // A lone slot becomes a single leaf. A split needs at least two children to be built; a
        // tree with fewer yields no root.
        if (pruned->leaf) {
          if (auto it = slots.find(pruned->slot); it != slots.end()) root = tree::Node::leaf(it->second);
        } else if (pruned->children.size() >= 2) {
          root = layouts::spec_to_node(*pruned, [&slots](const std::string& name) -> std::optional<uint64_t> {
            auto it = slots.find(name);
            return it == slots.end() ? std::nullopt : std::optional<uint64_t>(it->second);
          });
        }
      }
      // A tab whose slots all failed to get a pane also ends here. Flat means that its member
      // panes get one tab each in the loop over the placements.
      if (!root) {
        notice_all("restore: tab " + label + " has a malformed stored tree; restoring flat");
      } else {
        tree::Tab tab;
        tab.root = std::move(*root);
        tab.name = stored_tab.tab_name;
        tab.id = next_tab_id();
        const auto leaves = tree::leaves(tab.root);
        // The first leaf is the fallback; the stored focus is a slot name and counts only if that
        // slot has a pane.
        tab.focus = leaves.front();
        if (stored_tab.focus)
          if (auto it = slots.find(*stored_tab.focus); it != slots.end()) tab.focus = it->second;
        // The seats take the tab's id, and placed takes its leaves, before the tab is moved away.
        for (const proto::LayoutSlot* slot : surviving(stored_tab, b.gone_keys))
          if (slot->portal && slots.count(slot->name))
            seats.push_back({slot->portal->index, slot->portal->row, slots[slot->name], tab.id, slot->portal->session_id});
        placed.insert(leaves.begin(), leaves.end());
        tabs.push_back(std::move(tab));
      }
      // Told once per tab with all its missing workers together, even if the tab itself could not
      // be built.
      if (!missing.empty()) {
        std::string keys;
        for (const auto& k : missing) keys += (keys.empty() ? "" : ", ") + k;
        notice_all("restore: " + std::to_string(missing.size()) + " worker(s) did not come back (tab " + label +
                   "): " + keys + " - resume with `jiv agents resume <name>`");
      }
    }
    // Member panes no stored tab holds get a tab of their own.
    for (const auto& p : b.placements) {
      // A pane may have ended between its start and this point. Leaving it out keeps a tab from
      // pointing at a pane that no longer exists.
      if (placed.count(p.pane) || !panes_.count(p.pane)) continue;
      tree::Tab tab;
      tab.root = tree::Node::leaf(p.pane);
      tab.name = p.tab_name;
      tab.id = next_tab_id();
      tab.focus = p.pane;
      placed.insert(p.pane);
      tabs.push_back(std::move(tab));
    }
    // Looked up again because the chosen workspace may have closed while the panes started. In
    // that case the stored one is registered as new.
    const bool merges = b.merge_into && ws_.squad(*b.merge_into);
    if (!merges && tabs.empty()) {
      // A workspace with nothing to show opens one shell in its root, off the Core like every spawn.
      auto fallback = std::make_shared<StoredSquad>(s);
      auto kept = std::make_shared<std::vector<StoredMember>>(b.kept);
      auto detached = std::make_shared<std::vector<std::pair<uint64_t, StoredMember>>>(b.detached);
      SpawnOrder order;
      order.shell = true;
      order.cwd = b.root;
      order.rows = run.rows;
      order.cols = run.cols;
      spawn_then(std::move(order), std::nullopt,
                 [fallback, kept, detached, focus = run.focus](Core& core, Result<uint64_t, std::string> r) {
                   if (!r) {
                     core.notice_all("restore: skipped workspace " + fallback->name + ": " + r.error());
                     return false;
                   }
                   tree::Tab tab;
                   tab.root = tree::Node::leaf(*r);
                   tab.id = core.next_tab_id();
                   tab.focus = *r;
                   const uint64_t replace = tab.id;
                   const uint64_t id = core.register_restored(*fallback, {std::move(tab)}, *kept, *detached);
                   if (!fallback->tab_specs.empty() && fallback->tab_trees.empty())
                     core.pending_template_restores_.push_back({replace, fallback->tab_specs, id, 0});
                   // This workspace arrives after the build has set the active one, so the
                   // client's workspace is made active again.
                   if (core.ws_.squad(focus)) core.ws_.active = focus;
                   core.push_layout(true);
                   return false;
                 });
      // No seats can be lost by leaving here: a seat is noted only together with a tab, and there
      // is none.
      continue;
    }
    uint64_t id = 0;
    if (merges) {
      id = *b.merge_into;
      squad::Squad* target = ws_.squad(id);
      for (auto& tab : tabs) target->tabs.push_back(std::move(tab));
      auto& members = members_.squad_members[id];
      // Members the live workspace already has are not added a second time; equal means equal as a
      // whole record.
      for (const auto& m : b.kept)
        if (std::find(members.begin(), members.end(), m) == members.end()) members.push_back(m);
      target->key = s.key;
      for (const auto& [pane, m] : b.detached)
        if (auto d = mux_agents::detached::DetachedPane::from_member(m, id, s.name, s.key, s.origins))
          detached_[pane] = std::move(*d);
    } else {
      // register_restored needs at least one tab; the branch for empty workspaces above has
      // already taken care of the others.
      id = register_restored(s, std::move(tabs), b.kept, b.detached);
    }
    // The seats of the stored tabs: the first of an index wins; the others are closed.
    for (const auto& seat : seats) {
      // Portals open before the restore count as well, not only those of earlier stored tabs. Two
      // stored seats with index 2 leave the first as portal 2, and the second pane is closed.
      if (seats_.portals.count(seat.seat)) {
        notice_all("restore: portal " + std::to_string(seat.seat) + " stored twice; kept the first, closing the second seat");
        // Closing the last pane would leave the session with none, so in that case the duplicate
        // stays open as an ordinary pane.
        if (panes_.size() > 1)
          close_by_operator(seat.pane);
        else
          notice_all("restore: the duplicate seat is the session's only pane; kept it readable");
        continue;
      }
      journal_portal_open(seat.seat, portal_reach::Portal{seat.row, seat.pane, seat.tab});
      // A viewer brought back by its keeper is still connected to its row, so it needs neither a
      // held entry nor a message.
      if (portal_seat_is_viewer(seat.pane)) {
        notice_all("restore: portal " + std::to_string(seat.seat) + " (" + seat.row + ") re-armed live on its re-adopted viewer");
        ++t.rearmed_seats;
        continue;
      }
      if (seat.session) held_portals_[seat.seat] = *seat.session;
      write_restore_message(seat.pane, "portal " + std::to_string(seat.seat) + " (" + seat.row +
                                           ", held across restart) - reach the row, or focus this pane, to resume");
      ++t.held_seats;
    }
    // Written after the merge or registration and the seats, so the snapshot shows the workspace
    // in its finished form.
    if (auto snap = snapshot_squad(id)) persist_snapshots_if_current({std::move(*snap)}, "topology");
    // Only a workspace without stored trees is rebuilt from its templates. No tab is to be
    // replaced here, since its tabs hold panes of its own.
    if (!s.tab_specs.empty() && s.tab_trees.empty())
      pending_template_restores_.push_back({std::nullopt, s.tab_specs, id, 0});
  }
  // The summary, in the order the operator reads it.
  const bool hold = run.policy == mux_config::RestorePolicy::Hold;
  if (t.idle > 0)
    notice_all("restore: " + std::to_string(t.idle) + " worker row(s) idle - resume them from the agent panel");
  // At most one of these three speaks. Under Hold, recorded workers or held seats give the
  // receipt, and neither gives the zero line. Under another policy only seats give a receipt, so a
  // run without them is silent.
  if (!hold && (t.held_seats > 0 || t.rearmed_seats > 0)) notify_held_receipt(t.held_workers, t.held_seats, t.rearmed_seats);
  if (hold && (t.workers_recorded > 0 || t.held_seats > 0)) notify_held_receipt(t.held_workers, t.held_seats, t.rearmed_seats);
  if (hold && t.workers_recorded == 0 && t.held_seats == 0)
    notice_all("restore: 0 worker member(s) recorded; held 0 worker pane(s)");
  if (hold && t.refused > 0) notice_all("restore: " + std::to_string(t.refused) + " worker(s) could not be held");
  if (t.retired_workers > 0)
    notice_all("restore: retired " + std::to_string(t.retired_workers) + " worker member(s) whose registry row is gone");
  if (t.done_panes > 0 || t.done_tabs > 0)
    notice_all("restore: skipped " + std::to_string(t.done_panes) + " done worker pane(s) and " +
               std::to_string(t.done_tabs) + " done tab(s): " + joined(t.done_names, 6));
  if (t.retired > 0) notice_all("restore: retired " + std::to_string(t.retired) + " member(s) the registry no longer names");
  if (t.revived > 0)
    notice_all("restore: revived " + std::to_string(t.revived) + " member(s) whose tombstone stood against a live registry row");
  if (t.kept_no_evidence > 0)
    notice_all("restore: kept " + std::to_string(t.kept_no_evidence) +
               " member(s) with no death evidence; they re-decide on the next restore");
  // Comes after all workspaces, so that members and stored slots have first claim on the
  // re-adopted panes and a left-over pane can find its restored workspace by directory.
  place_adopted_leftovers(run.focus);
  prune_portal_standins();
  startup_restore_pending_ = false;
  if (run.policy == mux_config::RestorePolicy::Resume) workspace_restore_start(msg::WorkspaceRestore{});
  // Registering workspaces may have moved the active one; the client ends up in the workspace it
  // came with, if that still exists.
  if (ws_.squad(run.focus)) ws_.active = run.focus;
  push_layout(true);
}

// Creates the workspace and fills in key, tabs, members and detached panes, then returns its new
// id. The list of tabs must not be empty, as the first one is moved out without a check.
uint64_t Core::register_restored(const squad_store::StoredSquad& s, std::vector<tree::Tab> tabs,
                                 const std::vector<squad_store::StoredMember>& kept,
                                 const std::vector<std::pair<uint64_t, squad_store::StoredMember>>& detached) {
  const uint64_t id = next_squad_id_++;
  ws_.add_squad(id, s.origins, s.name.empty() ? std::nullopt : std::optional<std::string>(s.name), std::move(tabs.front()));
  squad::Squad* made = ws_.squad(id);
  made->key = s.key;
  // Starts at 1, because the first tab went in with the workspace itself.
  for (size_t i = 1; i < tabs.size(); ++i) made->tabs.push_back(std::move(tabs[i]));
  // Tabs may have been dropped since the index was stored: index 4 with three tabs left becomes 2.
  // There is at least one tab, so size() - 1 cannot wrap.
  if (!s.tab_trees.empty() && s.active_tab) made->active_tab = std::min<size_t>(*s.active_tab, made->tabs.size() - 1);
  members_.squad_members[id] = kept;
  for (const auto& [pane, m] : detached)
    if (auto d = mux_agents::detached::DetachedPane::from_member(m, id, s.name, s.key, s.origins))
      detached_[pane] = std::move(*d);
  return id;
}

// Goes through the re-adopted panes that no member or slot claimed. Remnants of portals are
// dropped; the others get a tab in the workspace that owns their directory, or in the fallback.
// Returns whether anything changed, so the caller can decide on a layout push.
bool Core::place_adopted_leftovers(uint64_t fallback) {
  bool changed = false;
  // A copy is walked, while mark sets the flags in the list itself.
  const auto keepers = adopted_keepers_;
  for (const auto& k : keepers) {
    if (k.placed) continue;
    const auto entry = panes_.find(k.pane);
    if (entry == panes_.end()) continue;
    const auto cmd = mux_agents::argv_facts::cmd_from_argv(k.argv);
    std::optional<std::string> remnant;
    if (entry->second.portal_held)
      remnant = "parked screen";
    else if (entry->second.view_transient)
      remnant = "transient view";
    else if (cmd == "claude") {
      const auto start = mux_agents::argv_facts::env_assignments_start(k.argv).value_or(0);
      size_t program = start;
      while (program < k.argv.size() && k.argv[program].find('=') != std::string::npos) ++program;
      // A claude process whose first argument is "attach" was only a view of a session. For
      // "claude", "attach", "x" the program is word 0 and word 1 matches; for "claude" alone there
      // is no word 1 and it is tabbed.
      if (program + 1 < k.argv.size() && k.argv[program + 1] == "attach") remnant = "viewer";
    }
    const auto mark = [this, &k] {
      // Finds the real entry by pane id, since k belongs to the copy.
      for (auto& a : adopted_keepers_)
        if (a.pane == k.pane) a.placed = true;
    };
    if (remnant) {
      notice_all("keeper readopt: pane " + std::to_string(k.pane) + " was a portal remnant (" + *remnant +
                 "); reaped, not tabbed");
      mark();
      drop_pane_entry(k.pane);
      changed = true;
      continue;
    }
    uint64_t target = fallback;
    if (!k.cwd.empty())
      for (const auto& s : ws_.squads) {
        bool owns = false;
        // The slash keeps neighbours apart: origin "/w/app" owns "/w/app" and "/w/app/src" but not
        // "/w/app2". The first workspace in the list that owns the directory wins.
        for (const auto& o : s.origins) owns = owns || k.cwd == o || k.cwd.starts_with(o + "/");
        if (owns) {
          target = s.id;
          break;
        }
      }
    squad::Squad* s = ws_.squad(target);
    // Without a workspace to go to, the pane keeps its flag unset, so a later call can still place
    // it.
    if (!s) continue;
    tree::Tab tab;
    tab.root = tree::Node::leaf(k.pane);
    tab.name = cmd.value_or("pane");
    tab.id = next_tab_id();
    tab.focus = k.pane;
    s->tabs.push_back(std::move(tab));
    mark();
    changed = true;
    notice_all("keeper readopt: pane " + std::to_string(k.pane) + " (child pid " +
               (k.pid ? std::to_string(*k.pid) : std::string("?")) + ") placed in its own tab; no stored member matches it");
  }
  return changed;
}

// Builds the tabs of workspaces stored as templates. An entry waits until the members its slots
// name have panes, and is tried again at each call until then.
void Core::drain_template_restores() {
  if (pending_template_restores_.empty()) return;
  // Taken out before any tab is created; entries that must still wait are collected and put back
  // at the end.
  auto pending = std::move(pending_template_restores_);
  pending_template_restores_.clear();
  std::vector<PendingRestore> waiting;
  for (auto& entry : pending) {
    ++entry.attempts;
    bool missing = false;
    for (const auto& spec : entry.specs)
      for (const auto& slot : spec.spec.slots)
        if (slot.jiv && !resolve_local_pane(*slot.jiv)) missing = true;
    // Waiting has an end: calls 1 to 29 put an incomplete entry back, and the 30th builds it with
    // the members that are there.
    if (missing && entry.attempts < 30) {
      waiting.push_back(std::move(entry));
      continue;
    }
    for (const auto& spec : entry.specs) {
      proto::PaneTarget target;
      target.v = proto::PaneTarget::SquadId{entry.squad};
      tab_create(target, std::nullopt, spec.tab_name,
                 [spec, squad = entry.squad, replace = entry.replace_tab](Core& core,
                                                                         Result<uint64_t, PlacementRefusal> r) {
                   if (!r) {
                     core.notice_all("restore: template tab " + spec.tab_name + ": " + r.error().message);
                     return;
                   }
                   // The new pane is looked up again, as it may have gone by the time this runs.
                   const auto at = core.ws_.find_pane(*r);
                   if (!at) return;
                   const squad::Squad* s = core.ws_.squad(at->first);
                   proto::TabSel sel;
                   sel.kind = proto::TabSel::Kind::Id;
                   // The tab is named by its id and not its index, which could shift before the
                   // layout is applied.
                   sel.number = s->tabs[at->second].id;
                   core.apply_spec(squad, sel, spec.spec, false,
                                   [name = spec.tab_name](Core& c, Result<std::vector<layouts::SlotResult>, PlacementRefusal> a) {
                                     if (!a) c.notice_all("restore: template apply " + name + ": " + a.error().message);
                                   });
                   if (!replace) return;
                   squad::Squad* w = core.ws_.squad(squad);
                   if (!w || w->tabs.size() < 2) return;
                   for (size_t i = 0; i < w->tabs.size(); ++i) {
                     if (w->tabs[i].id != *replace) continue;
                     for (const uint64_t pane : tree::leaves(w->tabs[i].root)) core.drop_pane_entry(pane);
                     core.ws_.remove_tab(squad, i);
                     core.tab_sizes_.erase(*replace);
                     core.reanchor_views();
                     // Removing the tab shifts the indexes behind it, so the loop must not go on.
                     break;
                   }
                 });
    }
  }
  pending_template_restores_ = std::move(waiting);
  push_layout(true);
}

}  // namespace jiv::mux_server
