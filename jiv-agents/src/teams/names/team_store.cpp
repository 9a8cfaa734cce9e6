#include "teams/names/team_store.h"

#include "teams/names/store_lock.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::team_names {

using json_text::Json;

namespace {

constexpr std::size_t kMaxStoreFile = 64u << 20;

/// How a decode message names the value it found.
std::string found(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer `" + json_text::compact_dumps(v) + "`";
  if (v.is_number_float()) return "floating point `" + json_text::compact_dumps(v) + "`";
  if (v.is_string()) return "string " + json_text::compact_dumps(v, false);
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid(const Json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

/// The fields of one record object: unknown keys are skipped, required keys checked
/// at the end in declaration order.
class Fields {
 public:
  Fields(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}

  Result<void, std::string> object() const {
    if (!obj_.is_object()) return Err(invalid(obj_, "struct " + std::string(record_)));
    return {};
  }
  const Json* at(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  Result<std::string, std::string> text(const char* key) const {
    const Json* v = at(key);
    if (!v) return Err("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return Err(invalid(*v, "a string"));
    return v->get<std::string>();
  }
  Result<std::string, std::string> text_or_empty(const char* key) const {
    const Json* v = at(key);
    if (!v) return std::string();
    if (!v->is_string()) return Err(invalid(*v, "a string"));
    return v->get<std::string>();
  }
  Result<std::optional<std::string>, std::string> opt_text(const char* key) const {
    const Json* v = at(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Err(invalid(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }
  Result<uint32_t, std::string> u32(const char* key) const {
    const Json* v = at(key);
    if (!v) return Err("missing field `" + std::string(key) + "`");
    if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v->get<uint64_t>());
    if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX)
      return static_cast<uint32_t>(v->get<int64_t>());
    return Err(invalid(*v, "u32"));
  }

 private:
  const Json& obj_;
  std::string_view record_;
};

Result<PendingSuccession, std::string> decode_pending(const Json& v) {
  Fields f(v, "PendingSuccession");
  JIV_TRY(f.object());
  PendingSuccession p;
  JIV_ASSIGN_OR_RETURN(p.successor_session, f.opt_text("successor_session"));
  JIV_ASSIGN_OR_RETURN(p.predecessor_session, f.opt_text("predecessor_session"));
  JIV_ASSIGN_OR_RETURN(p.successor_name, f.text("successor_name"));
  JIV_ASSIGN_OR_RETURN(p.predecessor_name, f.text("predecessor_name"));
  JIV_ASSIGN_OR_RETURN(p.ts, f.text("ts"));
  return p;
}

Result<LeadClock, std::string> decode_lead(const Json& v) {
  Fields f(v, "LeadClock");
  JIV_TRY(f.object());
  LeadClock c;
  JIV_ASSIGN_OR_RETURN(c.term, f.opt_text("term"));
  JIV_ASSIGN_OR_RETURN(c.session, f.text("session"));
  JIV_ASSIGN_OR_RETURN(c.scope, f.text("scope"));
  JIV_ASSIGN_OR_RETURN(c.armed_at, f.text("armed_at"));
  JIV_ASSIGN_OR_RETURN(c.started_at, f.text("started_at"));
  return c;
}

Result<TeamNameRecord, std::string> decode_record(const Json& v) {
  Fields f(v, "TeamNameRecord");
  JIV_TRY(f.object());
  TeamNameRecord r;
  // Types of the optional fields first, so a wrong type anywhere is reported even
  // when a required field is missing too.
  JIV_ASSIGN_OR_RETURN(r.holder_session, f.opt_text("holder_session"));
  if (const Json* nodes = f.at("nodes")) {
    if (!nodes->is_array()) return Err(invalid(*nodes, "a sequence"));
    for (const auto& n : *nodes) {
      if (!n.is_string()) return Err(invalid(n, "a string"));
      r.nodes.push_back(n.get<std::string>());
    }
  }
  JIV_ASSIGN_OR_RETURN(r.updated_at, f.text_or_empty("updated_at"));
  JIV_ASSIGN_OR_RETURN(r.theme, f.opt_text("theme"));
  JIV_ASSIGN_OR_RETURN(r.title, f.opt_text("title"));
  if (const Json* p = f.at("pending_succession"); p && !p->is_null()) {
    JIV_ASSIGN_OR_RETURN(auto pending, decode_pending(*p));
    r.pending_succession = std::move(pending);
  }
  if (const Json* l = f.at("lead"); l && !l->is_null()) {
    JIV_ASSIGN_OR_RETURN(auto lead, decode_lead(*l));
    r.lead = std::move(lead);
  }
  JIV_ASSIGN_OR_RETURN(r.name, f.text("name"));
  JIV_ASSIGN_OR_RETURN(r.generation, f.u32("generation"));
  return r;
}

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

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

Result<file_lock::FileLock, std::string> lock_beside(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  auto lock_path = file;
  lock_path += ".lock";
  auto lock = file_lock::lock_exclusive(lock_path, wait);
  if (!lock) return Err("state io error: " + lock.error().text);
  return std::move(*lock);
}

Result<void, std::string> write_store(const std::filesystem::path& path, const Store& store) {
  auto w = atomic_file::write_file_atomic(path, encode_store(store));
  if (!w) return Err("state io error: " + w.error().text);
  return {};
}

bool is_person_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 24) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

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
  auto malformed = [&](const std::string& why) {
    return "team names malformed at " + path.string() + " (" + why + "); fix or delete the file";
  };
  std::string error;
  auto doc = json_text::parse(text, &error);
  if (!doc) return Err(malformed(error));
  Fields top(*doc, "Store");
  if (auto ok = top.object(); !ok) return Err(malformed(ok.error()));
  Store store;
  if (const Json* teams = top.at("teams")) {
    if (!teams->is_object()) return Err(malformed(invalid(*teams, "a map")));
    for (auto it = teams->begin(); it != teams->end(); ++it) {
      auto record = decode_record(*it);
      if (!record) return Err(malformed(record.error()));
      store.teams[it.key()] = std::move(*record);
    }
  }
  auto version = top.u32("version");
  if (!version) return Err(malformed(version.error()));
  if (*version != 1)
    return Err("team names at " + path.string() + " has version " + std::to_string(*version) +
               ", this jiv understands 1");
  return store;
}

std::string encode_store(const Store& store) {
  Json teams = Json::object();
  for (const auto& [scope, record] : store.teams) teams[scope] = encode_record(record);
  return json_text::indented_dumps(Json{{"version", 1}, {"teams", teams}}, 2, false);
}

Result<Store, std::string> read(const std::filesystem::path& store) {
  auto bytes = safe_read::read_regular(store, kMaxStoreFile);
  if (!bytes) {
    if (bytes.error().kind == safe_read::ReadError::Kind::missing) return Store{};
    return Err("team names unreadable at " + store.string() + ": " + bytes.error().reason);
  }
  return decode_store(*bytes, store);
}

Result<void, std::string> history_append(const std::filesystem::path& store, const NameHistoryEntry& entry,
                                         std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(history_path(store), lock_wait));
  return history_append_locked(store, entry);
}

Result<void, std::string> forget(const std::filesystem::path& store, const std::string& scope,
                                 std::chrono::milliseconds lock_wait) {
  const std::string canon = territory::canonical_scope(scope);
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  doc.teams.erase(canon);
  return write_store(store, doc);
}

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
    for (const auto& [key, record] : doc.teams)
      if (ieq(record.name, name)) return Err("the name " + name + " is already used; choose a fresh successor name");
    if (ieq(pending->predecessor_name, name))
      return Err("the name " + name + " is already used; choose a fresh successor name");
    TeamNameRecord& record = doc.teams[canon];
    record.name = name;
    if (record.generation != UINT32_MAX) ++record.generation;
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
    if (!doc.teams.count(canon)) {
      for (const auto& [key, record] : doc.teams)
        if (ieq(record.name, trimmed_name))
          return Err("the name " + display(trimmed_name) + " is held over " + key + "; pick another name");
      TeamNameRecord record;
      record.name = trimmed_name;
      record.generation = 1;
      record.holder_session = trimmed_session;
      record.updated_at = time_text::now_rfc3339_like();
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
