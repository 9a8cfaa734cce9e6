// The locked read-modify-write that every writer of the store runs, and the
// generation-checked writers of the mux server on top of it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mux/store/internal/file_io.h"
#include "mux/store/member_evidence.h"
#include "mux/store/squad_store.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"

namespace jiv::squad_store {

namespace {

constexpr int kLockTries = 5;
constexpr auto kLockPause = std::chrono::milliseconds(20);

// Stops at the largest value instead of wrapping, because 0 already means an identity without a
// counter. So 0 gives 1, 4 gives 5, and the maximum stays as it is.
uint64_t raised(uint64_t g) { return g == std::numeric_limits<uint64_t>::max() ? g : g + 1; }

// An identity without a counter reads as 0 on both sides of a comparison, so a caller that has not
// seen a workspace agrees with a store that has not recorded it.
uint64_t generation_of(const Generations& g, const std::string& id) {
  auto it = g.find(id);
  return it == g.end() ? 0 : it->second;
}

// Five tries twenty milliseconds apart, the last one's pause included, so a
// contended store costs its caller about 100 ms and never blocks.
Result<file_lock::FileLock, StoreError> acquire(const fs::path& lock_path) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    // The lock is a file of its own because replacing the store by rename swaps the file
    // underneath, and a lock on the old one would no longer exclude anybody. O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile, which could otherwise hold the lock on.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return Err(StoreError{errno == EACCES ? StoreError::Kind::permission_denied : StoreError::Kind::io,
                            fmt::format("open {}: {}", lock_path.string(), std::strerror(errno))});
    auto lock = file_lock::try_lock_descriptor(fd, lock_path);
    if (lock) return std::move(*lock);
    // Waiting helps only against another holder, so any other lock error ends the attempts at
    // once.
    if (lock.error().kind != file_lock::LockError::Kind::busy)
      return Err(StoreError{StoreError::Kind::io, lock.error().text});
    std::this_thread::sleep_for(kLockPause);
  }
  // A kind of its own lets a caller tell contention, where trying again later makes sense, from a
  // real I/O failure.
  return Err(StoreError{StoreError::Kind::would_block, "squads.json lock contended"});
}

// Holds the lock, reads the store strictly, lets `change` edit it, and replaces
// the file with the result. A store that does not read is never overwritten.
template <class T, class Change>
Result<T, StoreError> locked_write(Change&& change) {
  // Comes before anything touches the disk, so a refused writer leaves neither a directory nor a
  // lock file behind.
  JIV_TRY(assert_writable());
  const fs::path path = squads_path();
  std::error_code ec;
  // The error code is not looked at: if the directory is still missing afterwards, opening the
  // lock file in it fails and reports that.
  fs::create_directories(path.parent_path(), ec);
  fs::path lock_path = path;
  // `+=` appends to the file name itself, giving `squads.json.lock`; `/=` would name an entry
  // below `squads.json`.
  lock_path += ".lock";
  // The local keeps the lock until the function returns, so the read, the edit and the rename all
  // happen under it.
  JIV_ASSIGN_OR_RETURN(file_lock::FileLock lock, acquire(lock_path));

  std::optional<std::string> text;
  bool from_legacy = false;
  // The legacy file counts only when the primary one does not exist. Every other read error ends
  // the write, since taking an unreadable store for a missing one would replace it with a nearly
  // empty document.
  if (auto primary = internal::read_text(path)) {
    text = std::move(*primary);
  } else if (primary.error().kind != StoreError::Kind::not_found) {
    return Err(primary.error());
  } else if (auto legacy = internal::read_legacy()) {
    text = std::move(*legacy);
    // With this flag `parse_seed` turns an unusable legacy text into an empty document instead of
    // an error. The result is written to the primary path, so the next writer finds it there and
    // no longer looks at the legacy file.
    from_legacy = true;
  } else if (legacy.error().kind != StoreError::Kind::not_found) {
    return Err(legacy.error());
  }
  JIV_ASSIGN_OR_RETURN(StoreFile file,
                       parse_seed(text ? std::optional<std::string_view>(*text) : std::nullopt, from_legacy));

  // `change` cannot call the write off: whatever it returns, a refusal included, the document is
  // written next. It runs under the lock, so it must be quick and must not call another writer of
  // this store, which would find the lock busy and end in would_block. Its outcome reaches the
  // caller only once the file is replaced.
  T outcome = change(file);
  file.version = 1;
  // The whole text is built before the file is touched, so a string that is not UTF-8 fails the
  // write and leaves the store as it was.
  auto bytes = write_document(file);
  if (!bytes) return Err(StoreError{StoreError::Kind::invalid_data, bytes.error()});
  // Synced before the rename: a crash leaves the old store or the new one.
  if (auto wrote = atomic_file::write_file_atomic(path, *bytes, 0644); !wrote)
    return Err(StoreError{StoreError::Kind::io, wrote.error().text});
  return outcome;
}

// The rows as they were and as they are: every identity added, removed or changed
// has its generation raised, and is stale when the caller expected another value.
SnapshotBatch changed_generations(StoreFile& file, const std::map<std::string, StoredSquad>& before,
                                  const Generations* expected) {
  // Expects `file.squads` already edited and `before` copied ahead of the edit.
  SnapshotBatch out;
  const auto after = squads_by_identity(file.squads);
  // Both sides are needed: `before` alone would miss added workspaces, `after` alone removed ones.
  // A removed identity keeps its raised counter in the file, so a workspace later created under
  // the same name goes on counting instead of starting at 0.
  std::set<std::string> ids;
  for (const auto& [id, row] : before) ids.insert(id);
  for (const auto& [id, row] : after) ids.insert(id);
  for (const std::string& id : ids) {
    auto b = before.find(id);
    auto a = after.find(id);
    // Compares whole rows, so rewriting a workspace with equal content does not raise its
    // generation, even if the row moved within the list.
    if (b != before.end() && a != after.end() && b->second == a->second) continue;
    const uint64_t old = generation_of(file.generations, id);
    // The counter rises for stale identities too, because the change is written either way. With 4
    // stored and 4 expected the caller gets 5 back; with 4 stored and 3 expected the file still
    // goes to 5, but the identity is listed as stale and the new number is not handed out.
    file.generations[id] = raised(old);
    if (expected && generation_of(*expected, id) != old)
      out.stale.push_back(id);
    else
      out.generations[id] = raised(old);
  }
  return out;
}

// The shared generation-checked write: when the caller passed generations and a
// touched identity moved on, nothing changes and the store is rewritten as read.
template <class Change>
Result<SnapshotBatch, StoreError> mutate_generations(const Generations* expected,
                                                     const std::vector<std::string>& touched, Change&& change) {
  return locked_write<SnapshotBatch>([&](StoreFile& file) {
    // Only `touched` can stop the write. A writer that passes an empty list is not refused for
    // stale generations; it learns of them from `changed_generations` after its edit.
    if (expected) {
      SnapshotBatch refused;
      for (const std::string& id : touched)
        if (generation_of(file.generations, id) != generation_of(*expected, id)) refused.stale.push_back(id);
      if (!refused.stale.empty()) return refused;
    }
    // A copy, since `change` edits the rows in place and the old ones would be gone for the
    // comparison.
    const auto before = squads_by_identity(file.squads);
    change(file.squads);
    return changed_generations(file, before, expected);
  });
}

// A row's match: by name when one is given, else an unnamed row by its key.
bool matches(const StoredSquad& row, std::string_view name, std::string_view key) {
  // A given name decides alone and the key is ignored. Without one, the row must be unnamed as
  // well, so a write by key cannot take a named row that carries the same key. With both empty
  // this would match rows without an identity, so callers rule that out first.
  if (!name.empty()) return row.name == name;
  return row.name.empty() && row.key == key;
}

// Every row `match` takes goes; one row with the given fields takes their place
// at the end, keeping the creation stamp, templates, snapshots and active tab of
// the first of them (a fresh stamp when there was none).
template <class Match>
void replace_rows(std::vector<StoredSquad>& rows, Match&& match, std::string name, std::string key,
                  const std::vector<std::string>& origins, const std::vector<StoredMember>& members) {
  StoredSquad row;
  row.name = std::move(name);
  row.key = std::move(key);
  row.origins = origins;
  row.members = members;
  // Has to be found and copied from before `erase_if`, which invalidates the iterator. When
  // several rows match, only the first one's stamp, templates and snapshots survive.
  auto first = std::find_if(rows.begin(), rows.end(), match);
  if (first != rows.end()) {
    row.created_at = first->created_at;
    row.tab_specs = first->tab_specs;
    row.tab_trees = first->tab_trees;
    row.active_tab = first->active_tab;
  }
  // Also fills in the stamp when the row found had an empty one.
  if (row.created_at.empty()) row.created_at = now_iso();
  std::erase_if(rows, match);
  rows.push_back(std::move(row));
}

}  // namespace

Result<SnapshotBatch, StoreError> upsert_with_generations(const Generations* expected, std::string_view name,
                                                          std::string_view key, const std::vector<std::string>& origins,
                                                          const std::vector<StoredMember>& members) {
  // Nothing to identify the row by: reports success with an empty batch, without taking the lock
  // or touching the file.
  if (name.empty() && key.empty()) return SnapshotBatch{};
  // A named row is stored with an empty key, which keeps the rule that a row carries one or the
  // other.
  const std::string stored_key = name.empty() ? std::string(key) : std::string();
  // No touched identities, so an upsert goes through even when another writer moved the workspace
  // on, and the batch then lists it as stale.
  return mutate_generations(expected, {}, [&](std::vector<StoredSquad>& rows) {
    auto match = [&](const StoredSquad& r) { return matches(r, name, key); };
    replace_rows(rows, match, std::string(name), stored_key, origins, members);
  });
}

Result<SnapshotBatch, StoreError> rename_with_generations(const Generations* expected, std::string_view old_name,
                                                          std::string_view new_name,
                                                          const std::vector<std::string>& origins,
                                                          const std::vector<StoredMember>& members) {
  // Both names are guarded because the rename also swallows a row already stored under the new
  // name. If another writer changed either workspace, nothing is renamed.
  const std::vector<std::string> touched{"name:" + std::string(old_name), "name:" + std::string(new_name)};
  return mutate_generations(expected, touched, [&](std::vector<StoredSquad>& rows) {
    auto either = [&](const StoredSquad& r) { return r.name == old_name || r.name == new_name; };
    replace_rows(rows, either, std::string(new_name), std::string(), origins, members);
  });
}

Result<SnapshotBatch, StoreError> remove_with_generations(const Generations* expected, std::string_view name,
                                                          std::string_view key) {
  std::vector<std::string> touched;
  if (auto id = identity(name, key)) touched.push_back(*id);
  return mutate_generations(expected, touched, [&](std::vector<StoredSquad>& rows) {
    // Without an identity no row is removed, though the store is still rewritten.
    if (name.empty() && key.empty()) return;
    std::erase_if(rows, [&](const StoredSquad& r) { return matches(r, name, key); });
  });
}

Result<SnapshotBatch, StoreError> set_tab_specs_with_generations(const Generations* expected, std::string_view name,
                                                                 const std::vector<StoredTabSpec>& specs) {
  return mutate_generations(expected, {}, [&](std::vector<StoredSquad>& rows) {
    auto first = std::find_if(rows.begin(), rows.end(), [&](const StoredSquad& r) { return r.name == name; });
    // Edits the row in place. For a name not stored yet, a row without origins or members is added
    // to hold the templates; a later upsert or snapshot finds it by name and carries them over.
    if (first != rows.end()) {
      first->tab_specs = specs;
      return;
    }
    StoredSquad row;
    row.name = std::string(name);
    row.created_at = now_iso();
    row.tab_specs = specs;
    rows.push_back(std::move(row));
  });
}

Result<SnapshotBatch, StoreError> set_snapshots_if_generations(const Generations& expected,
                                                               const std::vector<SquadSnapshot>& snapshots) {
  // Identities are worked out before the lock is taken, so one snapshot without a name or key
  // refuses the whole batch with the file untouched. `ids[i]` belongs to `snapshots[i]`.
  std::vector<std::string> ids;
  ids.reserve(snapshots.size());
  for (const SquadSnapshot& s : snapshots) {
    auto id = identity(s.name, s.key);
    if (!id) return Err(StoreError{StoreError::Kind::invalid_input, "snapshot needs a name or durable key"});
    ids.push_back(std::move(*id));
  }
  return locked_write<SnapshotBatch>([&](StoreFile& file) {
    SnapshotBatch out;
    for (size_t i = 0; i < snapshots.size(); ++i) {
      const SquadSnapshot& s = snapshots[i];
      const std::string& id = ids[i];
      const uint64_t stored = generation_of(file.generations, id);
      // Each snapshot is judged by itself: a stale one is skipped and the rest are still written.
      // Two snapshots of one workspace in a batch do not both pass: with 2 stored and expected,
      // the first raises it to 3 and the second is then stale.
      if (stored != generation_of(expected, id)) {
        out.stale.push_back(id);
        continue;
      }
      std::vector<StoredSquad>& rows = file.squads;
      StoredSquad row;
      row.name = s.name;
      row.key = s.name.empty() ? s.key : std::string();
      row.origins = s.origins;
      row.members = s.members;
      row.tab_trees = s.tab_trees;
      row.active_tab = s.active_tab;
      auto first =
          std::find_if(rows.begin(), rows.end(), [&](const StoredSquad& r) { return matches(r, s.name, s.key); });
      // A snapshot carries no creation stamp or templates, so both come from the stored row;
      // without this each snapshot would wipe them. Tab trees and the active tab are the
      // snapshot's own.
      if (first != rows.end()) {
        row.created_at = first->created_at;
        row.tab_specs = first->tab_specs;
      }
      if (row.created_at.empty()) row.created_at = now_iso();
      std::erase_if(rows, [&](const StoredSquad& r) { return matches(r, s.name, s.key); });
      rows.push_back(std::move(row));
      // Raised for every snapshot written, even one equal to the stored row.
      file.generations[id] = raised(stored);
      out.generations[id] = raised(stored);
    }
    return out;
  });
}

Result<RetiredMembers, StoreError> retire_session_members_with_generations(const Generations* expected,
                                                                           std::string_view harness,
                                                                           std::string_view harness_session_id) {
  uint64_t retired = 0;
  auto batch = mutate_generations(expected, {}, [&](std::vector<StoredSquad>& rows) {
    // A member without a harness or session id matches nothing, as an empty optional differs from
    // any text. Members already tombstoned are passed over, so they keep their first reason, and a
    // repeated call counts 0 and raises no generation.
    for (auto& row : rows)
      for (auto& m : row.members)
        if (!m.tombstone && m.harness == harness && m.harness_session_id == harness_session_id) {
          m.tombstone = true;
          m.tombstone_reason = "session retired by harness";
          ++retired;
        }
  });
  if (!batch) return Err(batch.error());
  return RetiredMembers{retired, std::move(*batch)};
}

Result<uint64_t, StoreError> reserve_next_pane_id(uint64_t floor) {
  return locked_write<uint64_t>([&](StoreFile& file) {
    // With 7 stored and a floor of 3 the caller gets 7 and the file holds 8; with 0 and 0 it gets
    // 1 and the file holds 2. The id is given out only after the file is replaced, so a failure in
    // between may skip an id but not repeat one.
    uint64_t id = std::max(file.next_pane_id, floor);
    if (id == 0) id = 1;
    file.next_pane_id = raised(id);
    return id;
  });
}

namespace {

// The pointer leads into the vector and holds only until an entry is added or erased.
ExternalLifecycle* find_external(StoreFile& file, std::string_view attach_id) {
  auto it = std::find_if(file.external_lifecycle.begin(), file.external_lifecycle.end(),
                         [&](const ExternalLifecycle& e) { return e.attach_id == attach_id; });
  return it == file.external_lifecycle.end() ? nullptr : &*it;
}

BeginExternal refused(std::string text) { return BeginExternal{std::nullopt, std::move(text)}; }

}  // namespace

Result<BeginExternal, StoreError> begin_external_stop(std::string_view attach_id, std::string_view name,
                                                      std::string_view cwd) {
  return locked_write<BeginExternal>([&](StoreFile& file) {
    ExternalLifecycle* e = find_external(file, attach_id);
    if (!e) {
      ExternalLifecycle fresh;
      fresh.attach_id = std::string(attach_id);
      fresh.name = std::string(name);
      fresh.cwd = std::string(cwd);
      fresh.state = ExternalState::stopping;
      fresh.generation = 1;
      fresh.updated_at = now_iso();
      file.external_lifecycle.push_back(std::move(fresh));
      return BeginExternal{1, {}};
    }
    switch (e->state) {
      case ExternalState::stopping:
        return refused(fmt::format("{} is already stopping", name));
      case ExternalState::stopped:
        return refused(fmt::format("{} already stopped - remove it instead", name));
      case ExternalState::removing:
        return refused(fmt::format("{} is being removed", name));
      case ExternalState::failed:
      case ExternalState::unknown:
        break;
    }
    // The new generation cuts off the earlier attempt: if attempt 1 failed and this one is 2, a
    // late outcome reported for 1 finds no entry in `complete_external`.
    e->generation = raised(e->generation);
    e->state = ExternalState::stopping;
    e->name = std::string(name);
    e->cwd = std::string(cwd);
    // The reason belonged to the failed attempt and would otherwise show beside the new one.
    e->reason.reset();
    e->updated_at = now_iso();
    return BeginExternal{e->generation, {}};
  });
}

Result<BeginExternal, StoreError> begin_external_rm(std::string_view attach_id) {
  return locked_write<BeginExternal>([&](StoreFile& file) {
    ExternalLifecycle* e = find_external(file, attach_id);
    if (!e) return refused(fmt::format("no external lifecycle record: {}", attach_id));
    // Tested ahead of the general case only to give a more useful answer; stopping, removing and
    // failed entries get the sentence below.
    if (e->state == ExternalState::unknown) return refused("state unknown; retry stop");
    if (e->state != ExternalState::stopped) return refused("stop it first");
    e->generation = raised(e->generation);
    e->state = ExternalState::removing;
    e->reason.reset();
    e->updated_at = now_iso();
    return BeginExternal{e->generation, {}};
  });
}

Result<void, StoreError> complete_external(std::string_view attach_id, uint64_t generation, ExternalState phase,
                                           bool success, const std::optional<std::string>& reason) {
  auto done = locked_write<bool>([&](StoreFile& file) {
    auto& list = file.external_lifecycle;
    auto it = std::find_if(list.begin(), list.end(), [&](const ExternalLifecycle& e) {
      // Generation and state must both fit, so an outcome reported twice also changes nothing: the
      // first report already moved the entry out of `phase`.
      return e.attach_id == attach_id && e.generation == generation && e.state == phase;
    });
    // The false stays inside: the caller sees success whether or not an entry matched, and an
    // error only when the store could not be written.
    if (it == list.end()) return false;
    if (phase == ExternalState::removing && success) {
      // A finished removal leaves no record, so a later stop of the same attach id begins again at
      // generation 1.
      list.erase(it);
      return true;
    }
    if (phase == ExternalState::removing) {
      // A failed removal falls back to stopped, not failed, so `begin_external_rm` accepts it
      // again without another stop.
      it->state = ExternalState::stopped;
      it->reason = reason;
    } else if (phase == ExternalState::stopping) {
      it->state = success ? ExternalState::stopped : ExternalState::failed;
      it->reason = success ? std::nullopt : reason;
    } else {
      return false;
    }
    it->updated_at = now_iso();
    return true;
  });
  if (!done) return Err(done.error());
  return {};
}

Result<std::vector<std::string>, StoreError> reconcile_lifecycle(const LifecycleSnapshot& snapshot,
                                                                 const LifecycleJudge& judge) {
  return locked_write<std::vector<std::string>>([&](StoreFile& file) {
    std::vector<ExternalLifecycle> untouched, known;
    for (auto& e : file.external_lifecycle) {
      // An entry begun again since the snapshot has a higher generation, say 4 against 3, and one
      // added since is not in the snapshot; both are left out of the judging.
      auto it = snapshot.find(e.attach_id);
      (it != snapshot.end() && it->second == e.generation ? known : untouched).push_back(std::move(e));
    }
    std::vector<std::string> notes;
    if (!known.empty()) {
      // `judge` runs under the store lock, so it must not call a writer of this store. An entry it
      // does not return is dropped from the file.
      auto [kept, judged_notes] = judge(std::move(known));
      for (auto& e : kept) untouched.push_back(std::move(e));
      notes = std::move(judged_notes);
    }
    file.external_lifecycle = std::move(untouched);
    return notes;
  });
}

namespace {

// Judges every workspace once, in store order: a prunable one leaves (unless only
// dead members are wanted), every other one stays without its dead members.
PruneOutcome prune_rows(std::vector<StoredSquad>& squads, bool dead_only, const PruneContext& c,
                        const MemberEvidence& evidence) {
  PruneOutcome out;
  std::vector<StoredSquad> kept;
  for (auto& squad : squads) {
    std::vector<MemberVerdict> verdicts;
    uint64_t dead = 0, live = 0, unknown = 0;
    for (const auto& m : squad.members) {
      // Verdicts are kept in member order, because the loop that drops dead members looks them up
      // by index.
      verdicts.push_back(evidence.verdict(m));
      dead += verdicts.back() == MemberVerdict::Dead;
      live += verdicts.back() == MemberVerdict::Live;
      unknown += verdicts.back() == MemberVerdict::Unknown;
    }
    auto decision = prune_decision_with_evidence(squad, c.include_named, evidence, c.live_paths, c.origin_exists, c.now);
    // Turning the decision into Live keeps the workspace, which is then counted in
    // `kept_protected`.
    if (dead_only && decision == PruneDecision::Prunable) decision = PruneDecision::Live;
    // Added before the prunable branch, so dead members of a pruned workspace count as reaped,
    // while live and unknown ones are counted only for workspaces that stay.
    out.members_reaped += dead;
    if (decision == PruneDecision::Prunable) {
      out.pruned.push_back(PrunedSquad::from(squad));
      continue;
    }
    ++(decision == PruneDecision::Live ? out.kept_protected
       : decision == PruneDecision::Unsure ? out.kept_unknown
                                           : out.skipped_named);
    out.members_kept_live += live;
    out.members_kept_unknown += unknown;
    // A workspace that is kept stays even when all its members were dead, with an empty list.
    std::vector<StoredMember> members;
    for (size_t i = 0; i < squad.members.size(); ++i)
      if (verdicts[i] != MemberVerdict::Dead) members.push_back(std::move(squad.members[i]));
    squad.members = std::move(members);
    kept.push_back(std::move(squad));
  }
  squads = std::move(kept);
  return out;
}

}  // namespace

Result<PruneOutcome, StoreError> prune_with_evidence(bool dead_only, const PruneContext& context,
                                                     const MemberEvidence& evidence) {
  return locked_write<PruneOutcome>([&](StoreFile& file) {
    const auto before = squads_by_identity(file.squads);
    PruneOutcome out = prune_rows(file.squads, dead_only, context, evidence);
    // The batch is not needed, but the call is what raises the counters: a server still holding
    // the old generations then has its next snapshot of these workspaces refused as stale.
    changed_generations(file, before, nullptr);
    return out;
  });
}

Result<GuardedPrune, StoreError> prune_with_evidence_with_generations(const Generations* expected,
                                                                      const PruneContext& context,
                                                                      const MemberEvidence& evidence) {
  return locked_write<GuardedPrune>([&](StoreFile& file) {
    GuardedPrune out;
    const auto before = squads_by_identity(file.squads);
    if (expected) {
      // Every identity either side knows: one the store lost is stale against a non-zero expectation.
      std::set<std::string> ids;
      for (const auto& [id, row] : before) ids.insert(id);
      for (const auto& [id, g] : *expected) ids.insert(id);
      for (const auto& id : ids)
        if (generation_of(file.generations, id) != generation_of(*expected, id)) out.batch.stale.push_back(id);
      // One stale identity refuses the whole prune, unlike the snapshot writer, which skips only
      // the stale ones.
      if (!out.batch.stale.empty()) return out;
    }
    out.outcome = prune_rows(file.squads, false, context, evidence);
    out.batch.generations = changed_generations(file, before, nullptr).generations;
    return out;
  });
}

Result<size_t, StoreError> collapse_duplicate_squads() {
  return locked_write<size_t>([&](StoreFile& file) -> size_t {
    // Taken before the keys are recomputed, so a row given a new key counts as its old identity
    // removed and its new one added, and both counters rise.
    const auto before = squads_by_identity(file.squads);
    auto& rows = file.squads;
    // `origin_key` sorts and removes repeats, so unnamed rows with the same origins in another
    // order get the same key and fall into one group below.
    for (auto& row : rows)
      if (row.name.empty() && !row.origins.empty()) row.key = origin_key(row.origins);
    std::map<std::string, std::vector<size_t>> unnamed, named;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Rows without a key would otherwise all land in one group and be folded together. Named
      // rows are grouped only when their key is not the one derived from their origins.
      if (rows[i].key.empty()) continue;
      if (rows[i].name.empty())
        unnamed[rows[i].key].push_back(i);
      else if (rows[i].key != origin_key(rows[i].origins))
        named[rows[i].key].push_back(i);
    }
    // Both calls work with indices into the same `rows`, so no row may be erased until the second
    // one is done.
    std::vector<size_t> gone = collapse_groups(rows, unnamed, false);
    const auto more = collapse_groups(rows, named, true);
    gone.insert(gone.end(), more.begin(), more.end());
    std::sort(gone.begin(), gone.end());
    // The loop below walks `gone` with a single cursor and needs it ascending without repeats.
    // With 2, 2, 5 the cursor would stick at the second 2 and row 5 would be kept.
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    std::vector<StoredSquad> kept;
    // With five rows and `gone` holding 1 and 3, rows 0, 2 and 4 are kept in their order.
    for (size_t i = 0, g = 0; i < rows.size(); ++i) {
      if (g < gone.size() && gone[g] == i) {
        ++g;
        continue;
      }
      kept.push_back(std::move(rows[i]));
    }
    rows = std::move(kept);
    changed_generations(file, before, nullptr);
    return gone.size();
  });
}

}  // namespace jiv::squad_store
