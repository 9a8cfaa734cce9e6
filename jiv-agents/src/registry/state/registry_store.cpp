#include "registry/state/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"
#include "registry/state/registry_read.h"
#include "registry/state/snapshot.h"

namespace jiv::registry_store {

namespace fs = std::filesystem;
using store_conn::Conn;
using store_conn::SqlError;

namespace {

constexpr std::chrono::seconds kLockBound{10};
constexpr const char* kImportedQuery = "SELECT EXISTS(SELECT 1 FROM registry_meta WHERE key='imported')";
constexpr const char* kRemedy = "upgrade jiv to read the registry table";

StateError sql_failure(const fs::path& registry, const SqlError& e) { return failure(registry, e.message()); }

StateError json_failure(const std::string& msg) { return StateError::json(msg); }

StateError io_failure(const fs::path& p, const std::error_code& ec) {
  return StateError::io(p.string() + ": " + ec.message());
}

Result<Json, StateError> parse_json(std::string_view text) {
  std::string err;
  auto v = json_text::parse(text, &err);
  if (!v) return Err(json_failure(err));
  return std::move(*v);
}

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

bool is_positive_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() >= 1;
  if (v.is_number_integer()) return v.get<int64_t>() >= 1;
  return false;
}

std::optional<std::string> nonempty_string(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Sets `key` in place when present, else appends it.
void set_member(Json& obj, const std::string& key, Json value) { obj[key] = std::move(value); }

std::string ascii_lower8(std::string_view id) {
  std::string head;
  size_t chars = 0;
  for (size_t i = 0; i < id.size() && chars < 8;) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::string ch(id.substr(i, n));
    if (n == 1 && c >= 'A' && c <= 'Z') ch[0] = static_cast<char>(c - 'A' + 'a');
    head += ch;
    i += n;
    ++chars;
  }
  return head;
}

Result<bool, StateError> imported(Conn& c, const fs::path& registry) {
  auto r = c.query_int(kImportedQuery);
  if (!r) return Err(sql_failure(registry, r.error()));
  return r->value_or(0) != 0;
}

// ---- legacy retirement -----------------------------------------------------

struct FencePaths {
  fs::path parent;
  std::string name;
  fs::path fence;
  fs::path snapshots;
  fs::path legacy_snapshot;
};

using text::valid_utf8;

Result<FencePaths, StateError> fence_paths(const fs::path& registry) {
  if (!registry.has_parent_path()) return Err(failure(registry, "registry has no parent"));
  FencePaths p;
  p.parent = registry.parent_path();
  p.name = registry.filename().string();
  if (p.name.empty() || !valid_utf8(p.name)) return Err(failure(registry, "registry filename is not UTF-8"));
  p.fence = p.parent / ("." + p.name + ".table-fence");
  p.snapshots = p.parent / "registry-snapshots";
  p.legacy_snapshot = p.snapshots / ("legacy." + p.name);
  return p;
}

Result<std::string, StateError> read_file(const fs::path& p) {
  auto text = safe_read::read_regular(p, safe_read::kStateDocCap);
  if (!text) return Err(StateError::io(text.error().message()));
  return std::move(*text);
}

// Creates a new file (refusing an existing one), writes it and syncs it to disk.
Result<void, StateError> write_new_file(const fs::path& p, std::string_view bytes) {
  auto w = atomic_file::write_new_file(p, bytes, 0600);
  if (!w) return Err(StateError::io(p.string() + ": " + std::strerror(w.error().code.value())));
  return {};
}

Json default_document() { return state::encode_registry(state::Registry{}); }

Json fence_note(std::optional<std::string> source) {
  Json note = Json::object();
  note["storage"] = "graph.db";
  if (source) note["source"] = *source;
  note["remedy"] = kRemedy;
  return note;
}

// A regular file at the registry path after the import: an old program wrote the
// legacy file again. It is moved aside and the fence put back; nothing fails.
void refence_stray(const fs::path& registry) {
  auto paths = fence_paths(registry);
  if (!paths) return;
  std::error_code ec;
  private_mode::create_private_directories(paths->snapshots, ec);
  if (ec) return;
  fs::create_directory(paths->fence, ec);
  if (ec) return;
  fs::path note = paths->fence / "migration.json";
  if (!fs::is_regular_file(note, ec)) {
    if (!write_new_file(note, compact(fence_note(std::nullopt)))) return;
  }
  fs::path stray = paths->snapshots / fmt::format("stray.{}.{}", paths->name, time_text::now_epoch_secs());
  if (::rename(registry.c_str(), stray.c_str()) != 0 && errno != ENOENT) return;
  if (fs::is_directory(registry, ec)) return;
  ::rename(paths->fence.c_str(), registry.c_str());
}

Result<void, StateError> import_legacy(Conn& c, const fs::path& registry, bool& did_import) {
  did_import = false;
  auto txn = store_conn::Txn::begin_immediate(c);
  if (!txn) return Err(sql_failure(registry, txn.error()));
  JIV_ASSIGN_OR_RETURN(auto again, imported(c, registry));
  if (again) return {};  // another process imported first; the transaction rolls back
  JIV_ASSIGN_OR_RETURN(auto doc, retire_registry(registry));
  Json kept = drop_removed(registry, std::move(doc));
  JIV_TRY(save_document(c, registry, std::move(kept)));
  if (auto r = c.exec("INSERT INTO registry_meta(key,value) VALUES ('imported','1'),('revision','0')"); !r)
    return Err(sql_failure(registry, r.error()));
  if (auto r = txn->commit(); !r) return Err(sql_failure(registry, r.error()));
  did_import = true;
  return {};
}

// Integers (signed or unsigned) compare by value; floats only with floats.
bool number_equal(const Json& a, const Json& b) {
  bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai != bi) return false;
  if (!ai) return a.get<double>() == b.get<double>();
  bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
  if (au && bu) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!au && !bu) return a.get<int64_t>() == b.get<int64_t>();
  const Json& u = au ? a : b;
  const Json& s = au ? b : a;
  return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
}

}  // namespace

StateError failure(const fs::path& registry, std::string_view cause) {
  return StateError::invariant(fmt::format("registry store {}: {}", registry.string(), cause));
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return number_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  std::vector<std::pair<std::string, Json>> members;
  for (auto m = object.begin(); m != object.end(); ++m) members.emplace_back(m.key(), std::move(m.value()));
  size_t idx = 0;
  while (members[idx].first != key) ++idx;
  if (idx + 1 != members.size()) members[idx] = std::move(members.back());
  members.pop_back();
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  object = std::move(out);
  return true;
}

bool same_content(const Json& a, const Json& b) {
  Json x = a, y = b;
  if (x.is_object()) swap_remove(x, "writer_rev");
  if (y.is_object()) swap_remove(y, "writer_rev");
  return json_equal(x, y);
}

std::optional<fs::path> state_root_of(const fs::path& registry) {
  if (!registry.has_parent_path()) return std::nullopt;
  fs::path dir = registry.parent_path();
  if (dir.filename() == "agents") {
    if (!dir.has_parent_path()) return std::nullopt;
    return dir.parent_path();
  }
  return dir;
}

Result<Conn, StateError> open(const fs::path& registry) {
  auto db = registry_read::database_path(registry);
  if (!db) return Err(failure(registry, "registry has no state root"));
  auto conn = store_conn::open_write(*db);
  if (!conn) return Err(failure(registry, conn.error().message()));
  if (auto r = conn->exec(kTablesDdl); !r) return Err(sql_failure(registry, r.error()));
  JIV_ASSIGN_OR_RETURN(auto done, imported(*conn, registry));
  if (!done) {
    bool did = false;
    JIV_TRY(import_legacy(*conn, registry, did));
    if (did) return std::move(*conn);
  }
  std::error_code ec;
  if (fs::is_regular_file(registry, ec)) refence_stray(registry);
  return std::move(*conn);
}

Result<Json, StateError> load_document(Conn& c, const fs::path& registry) {
  auto meta = c.query_text("SELECT value FROM registry_meta WHERE key='document'");
  if (!meta) return Err(sql_failure(registry, meta.error()));
  if (!*meta) return Err(failure(registry, "Query returned no rows"));
  JIV_ASSIGN_OR_RETURN(auto doc, parse_json(**meta));
  auto st = c.prepare("SELECT payload FROM registry ORDER BY ordinal");
  if (!st) return Err(sql_failure(registry, st.error()));
  std::vector<Json> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return Err(sql_failure(registry, more.error()));
    if (!*more) break;
    JIV_ASSIGN_OR_RETURN(auto row, parse_json(st->col_text(0)));
    rows.push_back(std::move(row));
  }
  if (!doc.is_object()) return Err(failure(registry, "registry metadata is not an object"));
  Json arr = Json::array();
  for (auto& r : rows) arr.push_back(std::move(r));
  doc["agents"] = std::move(arr);
  return doc;
}

Result<void, StateError> save_document(Conn& c, const fs::path& registry, Json doc) {
  if (!doc.is_object()) return Err(failure(registry, "registry is not an object"));
  auto sv = doc.find("schema_version");
  if (sv == doc.end() || !is_positive_integer(*sv)) {
    auto decoded = state::decode_registry(doc);
    if (!decoded) return Err(json_failure(decoded.error().message()));
    return Err(failure(registry, "registry has no positive schema_version"));
  }
  Json rows = Json::array();
  if (auto a = doc.find("agents"); a != doc.end()) {
    rows = std::move(*a);
    swap_remove(doc, "agents");
  } else if (auto e = doc.find("entries"); e != doc.end()) {
    rows = std::move(*e);
    swap_remove(doc, "entries");
  }
  swap_remove(doc, "entries");
  if (!rows.is_array()) return Err(failure(registry, "registry rows are not an array"));
  if (auto r = c.exec("DELETE FROM registry"); !r) return Err(sql_failure(registry, r.error()));
  auto ins = c.prepare("INSERT INTO registry(identity,ordinal,payload) VALUES (?1,?2,?3)");
  if (!ins) return Err(sql_failure(registry, ins.error()));
  identity::TakenSet used;
  int64_t ordinal = 0;
  for (auto& row_in : rows) {
    if (!row_in.is_object()) return Err(failure(registry, "registry row is not an object"));
    Json row = std::move(row_in);
    std::string harness;
    if (auto h = row.find("harness"); h != row.end()) {
      harness = h->is_string() ? h->get<std::string>() : "";
    } else if (auto p = row.find("provider"); p != row.end()) {
      harness = p->is_string() ? p->get<std::string>() : "";
    }
    std::optional<std::string> sid = nonempty_string(row, "harness_session_id");
    if (!sid) {
      if (harness == "codex") sid = nonempty_string(row, "codex_session_id");
      if (harness == "claude") sid = nonempty_string(row, "claude_session_uuid");
      if (harness == "gemini") sid = nonempty_string(row, "gemini_session_id");
    }
    std::string ident;
    if (sid) {
      set_member(row, "harness_session_id", *sid);
      ident = fmt::format("session:{}:{}", harness, *sid);
    } else {
      std::optional<std::string> jiv = nonempty_string(row, "jiv_id");
      if (!jiv) {
        auto minted = identity::mint_unique_jiv_id(used);
        if (!minted) return Err(failure(registry, minted.error().message()));
        jiv = *minted;
      }
      set_member(row, "jiv_id", *jiv);
      used.insert(ascii_lower8(*jiv));
      ident = fmt::format("jiv:{}", *jiv);
    }
    if (used.count(ident)) return Err(failure(registry, fmt::format("duplicate registry identity {}", ident)));
    used.insert(ident);
    std::string payload;
    try {
      payload = compact(row);
    } catch (const std::exception& e) {
      return Err(json_failure(e.what()));
    }
    ins->reset();
    ins->bind(1, ident).bind(2, ordinal).bind(3, payload);
    if (auto r = ins->run(); !r) return Err(sql_failure(registry, r.error()));
    ++ordinal;
  }
  std::string meta;
  try {
    meta = compact(doc);
  } catch (const std::exception& e) {
    return Err(json_failure(e.what()));
  }
  if (auto r = c.run("INSERT INTO registry_meta(key,value) VALUES ('document',?1) ON CONFLICT(key) DO UPDATE SET "
                     "value=excluded.value",
                     meta);
      !r)
    return Err(sql_failure(registry, r.error()));
  return {};
}

Result<int64_t, StateError> revision(Conn& c, const fs::path& registry) {
  auto r = c.query_int("SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision'");
  if (!r) return Err(sql_failure(registry, r.error()));
  if (!*r) return Err(failure(registry, "Query returned no rows"));
  return **r;
}

Result<Json, StateError> read(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto v, read_versioned(registry));
  return std::move(v.document);
}

Result<Versioned, StateError> read_versioned(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto c, open(registry));
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return Err(sql_failure(registry, r.error()));
  JIV_ASSIGN_OR_RETURN(auto doc, load_document(c, registry));
  JIV_ASSIGN_OR_RETURN(auto rev, revision(c, registry));
  if (auto r = c.exec("COMMIT"); !r) return Err(sql_failure(registry, r.error()));
  return Versioned{std::move(doc), rev};
}

Result<Write, StateError> begin(const fs::path& registry) {
  if (!registry.has_parent_path()) return Err(failure(registry, "registry has no parent"));
  fs::path root = registry.parent_path();
  if (root.filename() == "agents") {
    if (!root.has_parent_path()) return Err(failure(registry, "registry has no state root"));
    root = root.parent_path();
  }
  fs::path anchor = state_layout::place(root, "graph.json");
  auto lock = graph_store::BoundedLock::acquire(anchor, kLockBound);
  if (!lock) return Err(failure(registry, lock.error().message()));
  Write w;
  w.lock_.emplace(std::move(*lock));
  w.path_ = registry;
  JIV_ASSIGN_OR_RETURN(auto c, open(registry));
  w.conn_ = std::move(c);
  if (auto r = w.conn_.exec("BEGIN IMMEDIATE"); !r) return Err(sql_failure(registry, r.error()));
  JIV_ASSIGN_OR_RETURN(auto doc, load_document(w.conn_, registry));
  w.document_ = std::move(doc);
  JIV_ASSIGN_OR_RETURN(auto rev, revision(w.conn_, registry));
  w.revision_ = rev;
  return w;
}

Result<bool, StateError> Write::commit(Json next) && {
  // Whatever happens below, the write ends here: connection first, lock last.
  struct End {
    Write& w;
    ~End() {
      w.conn_ = Conn();
      w.lock_.reset();
    }
  } end{*this};
  state::snapshot_registry(path_, document_);
  if (same_content(next, document_)) {
    if (auto r = conn_.exec("ROLLBACK"); !r) return Err(sql_failure(path_, r.error()));
    return false;
  }
  JIV_TRY(save_document(conn_, path_, std::move(next)));
  JIV_ASSIGN_OR_RETURN(auto reloaded, load_document(conn_, path_));
  if (same_content(reloaded, document_)) {
    if (auto r = conn_.exec("ROLLBACK"); !r) return Err(sql_failure(path_, r.error()));
    return false;
  }
  if (auto r = conn_.exec("UPDATE registry_meta SET value=CAST(value AS INTEGER)+1 WHERE key='revision'"); !r)
    return Err(sql_failure(path_, r.error()));
  if (auto r = conn_.exec("COMMIT"); !r) return Err(sql_failure(path_, r.error()));
  return true;
}

Result<Json, StateError> retire_registry(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto paths, fence_paths(registry));
  std::error_code ec;
  for (;;) {
    if (fs::is_directory(registry, ec)) {
      // The fence is published: the document is where its note says.
      JIV_ASSIGN_OR_RETURN(auto text, read_file(registry / "migration.json"));
      JIV_ASSIGN_OR_RETURN(auto note, parse_json(text));
      auto storage = note.find("storage");
      if (!note.is_object() || storage == note.end() || *storage != Json("graph.db"))
        return Err(failure(registry, "invalid table migration fence"));
      auto source = note.find("source");
      if (source != note.end() && source->is_string()) {
        JIV_ASSIGN_OR_RETURN(auto src, read_file(source->get<std::string>()));
        return parse_json(src);
      }
      return default_document();
    }
    // A crash between removing the legacy file and renaming the fence: finish it.
    if (fs::is_directory(paths.fence, ec) && !fs::exists(fs::symlink_status(registry, ec))) {
      if (::rename(paths.fence.c_str(), registry.c_str()) != 0)
        return Err(StateError::io(registry.string() + ": " + std::strerror(errno)));
      continue;
    }
    break;
  }
  std::string bytes;
  {
    auto read = safe_read::read_regular(registry, safe_read::kStateDocCap);
    if (read) {
      bytes = std::move(*read);
    } else if (fs::exists(fs::symlink_status(registry, ec))) {
      return Err(StateError::io(read.error().message()));
    } else {
      bytes = compact(default_document());
    }
  }
  if (bytes.find_first_not_of(" \t\n\r") == std::string::npos) bytes = compact(default_document());
  JIV_ASSIGN_OR_RETURN(auto doc, parse_json(bytes));
  if (!doc.is_object()) return Err(failure(registry, "registry is not an object"));
  private_mode::create_private_directories(paths.snapshots, ec);
  if (ec) return Err(io_failure(paths.snapshots, ec));
  if (fs::exists(fs::symlink_status(paths.legacy_snapshot, ec)))
    return Err(failure(registry, "legacy snapshot already exists without a published migration fence"));
  if (::mkdir(paths.fence.c_str(), 0777) != 0)
    return Err(StateError::io(paths.fence.string() + ": " + std::strerror(errno)));
  JIV_TRY(write_new_file(paths.fence / "migration.json", compact(fence_note(paths.legacy_snapshot.string()))));
  JIV_TRY(write_new_file(paths.legacy_snapshot, bytes));
  if (fs::exists(fs::symlink_status(registry, ec))) {
    fs::remove(registry, ec);
    if (ec) return Err(io_failure(registry, ec));
  }
  if (::rename(paths.fence.c_str(), registry.c_str()) != 0)
    return Err(StateError::io(registry.string() + ": " + std::strerror(errno)));
  return doc;
}

Json drop_removed(const fs::path& registry, Json doc) {
  if (!registry.has_parent_path()) return doc;
  auto text = safe_read::read_regular(registry.parent_path() / "rm_tombstones.json", safe_read::kStateDocCap);
  if (!text) return doc;
  auto tombs = json_text::parse(*text);
  if (!tombs || !tombs->is_array()) return doc;
  std::set<std::string> ids;
  for (const auto& t : *tombs) {
    if (!t.is_object()) continue;
    auto sid = t.find("session_id");
    if (sid != t.end() && sid->is_string() && !sid->get<std::string>().empty()) ids.insert(sid->get<std::string>());
  }
  if (ids.empty() || !doc.is_object()) return doc;
  auto agents = doc.find("agents");
  if (agents == doc.end() || !agents->is_array()) return doc;
  Json kept = Json::array();
  for (auto& row : *agents) {
    bool removed = false;
    if (row.is_object()) {
      for (const char* k : {"harness_session_id", "claude_session_uuid", "codex_session_id", "gemini_session_id"}) {
        auto v = row.find(k);
        if (v != row.end() && v->is_string() && ids.count(v->get<std::string>())) removed = true;
      }
    }
    if (!removed) kept.push_back(std::move(row));
  }
  *agents = std::move(kept);
  return doc;
}

}  // namespace jiv::registry_store
