/*
 * Reads, writes and edits the JSON store of team names, which maps a canonical scope to one
 * record. The editing functions take the lock beside the store, read it, change the copy in memory
 * and write it whole, holding the lock throughout so that no other locked edit is lost. Names that
 * get bound are also added to a history with its own lock, taken after the store's lock has been
 * dropped. Names are compared without regard to ASCII case.
 */
#include "teams/names/team_store.h"

#include "teams/names/store_lock.h"

#include "teams/names/name_decode.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::team_names {

using json_text::Json;

namespace {

// The size limit handed to the reader for the store file: 64 << 20 is 67,108,864 bytes.
constexpr std::size_t kMaxStoreFile = 64u << 20;

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// An absent holder is written as null, whereas an absent theme, title, hand-off or lead leaves its
// key out altogether.
Json encode_record(const TeamNameRecord& r) {
  Json out = Json::object();
  out["name"] = r.name;
  out["generation"] = r.generation;
  out["holder_session"] = opt(r.holder_session);
  out["nodes"] = r.nodes;
  out["updated_at"] = r.updated_at;
  if (r.theme) out["theme"] = *r.theme;
  if (r.title) out["title"] = *r.title;
  if (const auto& p = r.pending_succession)
    out["pending_succession"] = Json{{"successor_name", p->successor_name},
                                     {"successor_session", opt(p->successor_session)},
                                     {"predecessor_name", p->predecessor_name},
                                     {"predecessor_session", opt(p->predecessor_session)},
                                     {"ts", p->ts}};
  if (const auto& l = r.lead) {
    Json lead = Json{{"session", l->session}, {"scope", l->scope}, {"armed_at", l->armed_at}, {"started_at", l->started_at}};
    if (l->term) lead["term"] = *l->term;
    out["lead"] = std::move(lead);
  }
  return out;
}

bool ieq(std::string_view a, std::string_view b) { return ascii_lower(std::string(a)) == ascii_lower(std::string(b)); }

}  // namespace

// The lock is a sibling file, such as team_names.json.lock, so the store itself can be replaced
// while the lock is held. `+=` appends to the file name; `/=` would add a path component. The
// caller keeps the lock for as long as it keeps the returned handle.
Result<file_lock::FileLock, std::string> lock_beside(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  auto lock_path = file;
  lock_path += ".lock";
  auto lock = file_lock::lock_exclusive(lock_path, wait);
  if (!lock) return Err("state io error: " + lock.error().text);
  return std::move(*lock);
}

// Takes no lock. A caller that edits must hold lock_beside from its read to this write, or it may
// overwrite what another writer stored in between.
Result<void, std::string> write_store(const std::filesystem::path& path, const Store& store) {
  auto w = atomic_file::write_file_atomic(path, encode_store(store));
  if (!w) return Err("state io error: " + w.error().text);
  return {};
}

// Plain ASCII letters only, 2 to 24 of them: `Al` passes, while `A`, `O'Neil` and `ada2` do not.
bool is_person_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 24) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Both callers here and in the rescope code pass the scope as `name`. A theme replaces it at
// levels 0 and 2 only: with scope `p` and theme `x`, level 2 gives "Lead of x", level 1 "Head of
// p" and level 3 "L3 p".
std::string title(uint32_t level, const std::string& name, const std::optional<std::string>& theme) {
  switch (level) {
    case 0:
      return "Chief of " + theme.value_or(name);
    case 1:
      return "Head of " + name;
    case 2:
      return "Lead of " + theme.value_or(name);
    default:
      return "L" + std::to_string(level) + " " + name;
  }
}

Result<Store, std::string> decode_store(std::string_view text, const std::filesystem::path& path) {
  auto store = name_decode::store(text);
  if (!store) return Err("team names malformed at " + path.string() + " (" + store.error() + "); fix or delete the file");
  // A store of another version is refused, so an edit cannot write it back as version 1.
  if (store->version != 1)
    return Err("team names at " + path.string() + " has version " + std::to_string(store->version) +
               ", this jiv understands 1");
  return store;
}

std::string encode_store(const Store& store) {
  Json teams = Json::object();
  for (const auto& [scope, record] : store.teams) teams[scope] = encode_record(record);
  return json_text::indented_dumps(Json{{"version", 1}, {"teams", teams}}, 2, false);
}

// A missing file is an empty store, so the first edit can create it. Any other read failure is an
// error; treating it as empty would let the next write drop the existing records.
Result<Store, std::string> read(const std::filesystem::path& store) {
  auto bytes = safe_read::read_regular(store, kMaxStoreFile);
  if (!bytes) {
    if (bytes.error().kind == safe_read::ReadError::Kind::missing) return Store{};
    return Err("team names unreadable at " + store.string() + ": " + bytes.error().reason);
  }
  return decode_store(*bytes, store);
}

// Locks the history, not the store, then hands over to the variant that expects that lock to be
// held.
Result<void, std::string> history_append(const std::filesystem::path& store, const NameHistoryEntry& entry,
                                         std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(history_path(store), lock_wait));
  return history_append_locked(store, entry);
}

// Forgetting a scope that has no record succeeds, and the store is written all the same.
Result<void, std::string> forget(const std::filesystem::path& store, const std::string& scope,
                                 std::chrono::milliseconds lock_wait) {
  const std::string canon = territory::canonical_scope(scope);
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  doc.teams.erase(canon);
  return write_store(store, doc);
}

// Puts the successor's name on the scope before the successor exists. The name must be new to the
// history, unless it was drawn for this scope, and must match neither a team record nor the
// predecessor. The record then stays unheld and pending until someone takes it up or
// revert_stale_pending gives it back.
Result<PendingSuccession, std::string> carry_succession(const std::filesystem::path& store, const std::string& scope,
                                                        const std::optional<PendingSuccession>& pending,
                                                        std::chrono::milliseconds lock_wait) {
  if (!pending)
    return Err(std::string(
        "--hand-off without a successor: the settle draws the successor name; accept it (--name <drawn>) or ask "
        "for a redraw (--name redraw)"));
  const std::string& name = pending->successor_name;
  if (!is_person_name(name))
    return Err(std::string("--hand-off requires a person name of 2-24 letters, never a dispatch slug"));
  const std::string canon = territory::canonical_scope(scope);
  JIV_ASSIGN_OR_RETURN(auto drawn, pending_draw(store, scope));
  // A name the machine drew for this scope is the scope's own, not a retired one.
  if (!(drawn && ieq(*drawn, name))) {
    JIV_ASSIGN_OR_RETURN(auto history, history_read(store));
    for (const auto& e : history.names)
      if (ascii_lower(e.name) == ascii_lower(name))
        return Err("the name " + display(name) +
                   " is retired: an earlier lead, worker or draw used it, and names are never reused. Take the "
                   "machine's draw (--name <drawn> to accept, --name redraw for a fresh draw)");
  }
  {
    JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
    JIV_ASSIGN_OR_RETURN(auto doc, read(store));
    // The scope's own record is included, so a team cannot be handed on under the name it already
    // has.
    for (const auto& [key, record] : doc.teams)
      if (ieq(record.name, name)) return Err("the name " + name + " is already used; choose a fresh successor name");
    // The predecessor's name may differ from the one in the record, so it needs a check of its
    // own.
    if (ieq(pending->predecessor_name, name))
      return Err("the name " + name + " is already used; choose a fresh successor name");
    // Creates the record if the scope has none; an existing one keeps its nodes, theme, title and
    // lead.
    TeamNameRecord& record = doc.teams[canon];
    record.name = name;
    // Stops at the largest value instead of wrapping round to 0.
    if (record.generation != UINT32_MAX) ++record.generation;
    // With no holder and a pending hand-off, held_elsewhere blocks renames by any session, and the
    // sweep for stale hand-offs starts to consider the record.
    record.holder_session.reset();
    record.pending_succession = *pending;
    record.updated_at = time_text::now_rfc3339_like();
    JIV_TRY(write_store(store, doc));
  }
  JIV_TRY(history_append(store, NameHistoryEntry{ascii_lower(name), canon, pending->successor_session, "bound",
                                                 time_text::now_rfc3339_like()},
                         lock_wait));
  return *pending;
}

// Names a scope that has no record yet. An unsuitable name, a blank session or an empty scope
// gives none without touching the store, and so does a scope that is already named, whose record
// is kept. An error means that the name is held over another scope or that a file operation
// failed. A name comes back only when a record was inserted.
Result<std::optional<std::string>, std::string> carry_holder_name(const std::filesystem::path& store,
                                                                  const std::string& session, uint32_t role_level,
                                                                  const std::string& scope, const std::string& name,
                                                                  std::chrono::milliseconds lock_wait) {
  const std::string trimmed_name(text::trim(name, text::Blanks::Unicode));
  const std::string trimmed_session(text::trim(session, text::Blanks::Unicode));
  const std::string canon = territory::canonical_scope(scope);
  if (!is_person_name(trimmed_name) || trimmed_session.empty() || canon.empty()) return std::optional<std::string>();
  bool inserted = false;
  {
    JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
    JIV_ASSIGN_OR_RETURN(auto doc, read(store));
    // Duplicates matter only when a record is about to be added, so the search through the other
    // scopes is skipped for a scope that has one.
    if (!doc.teams.count(canon)) {
      for (const auto& [key, record] : doc.teams)
        if (ieq(record.name, trimmed_name))
          return Err("the name " + display(trimmed_name) + " is held over " + key + "; pick another name");
      TeamNameRecord record;
      record.name = trimmed_name;
      record.generation = 1;
      record.holder_session = trimmed_session;
      record.updated_at = time_text::now_rfc3339_like();
      // A new record has no theme, so the title is built from the scope: level 2 over `p1` gives
      // "Lead of p1".
      record.title = title(role_level, canon, std::nullopt);
      doc.teams[canon] = std::move(record);
      inserted = true;
    }
    JIV_TRY(write_store(store, doc));
  }
  JIV_TRY(history_append(store, NameHistoryEntry{ascii_lower(trimmed_name), canon, trimmed_session, "bound",
                                                 time_text::now_rfc3339_like()},
                         lock_wait));
  if (!inserted) return std::optional<std::string>();
  return std::optional<std::string>(display(trimmed_name));
}

}  // namespace jiv::team_names
