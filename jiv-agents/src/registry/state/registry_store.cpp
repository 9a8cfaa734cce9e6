#include "registry/state/registry_store.h"
#include "registry/state/registry_revision.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/role_migration.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"
#include "registry/state/internal/process_state.h"
#include "registry/state/internal/store_parts.h"
#include "registry/state/internal/stored_row.h"
#include "registry/state/registry_read.h"
#include "registry/state/snapshot.h"
#include "registry/state/store_reset.h"
#include "registry/state/validate.h"

namespace jiv::registry_store {

namespace fs = std::filesystem;
using store_conn::Conn;
using store_conn::SqlError;

namespace {

constexpr std::chrono::seconds kLockBound{10};
constexpr const char* kImportedQuery = "SELECT EXISTS(SELECT 1 FROM registry_meta WHERE key='imported')";
// Both tables there and the legacy file imported, in one statement: the usual
// open has nothing else to do. It fails to compile while registry_meta is missing.
constexpr const char* kReadyQuery =
    "SELECT EXISTS(SELECT 1 FROM registry_meta WHERE key='imported') AND "
    "EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='registry')";
// What a kept connection asks before each read or write, and a read-only reader
// inside its read: kReadyQuery's answer and, in the same read, the reset mark
// every open of a ready store announces.
constexpr const char* kKeptReadyQuery =
    "SELECT EXISTS(SELECT 1 FROM registry_meta WHERE key='imported') AND "
    "EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='registry'), "
    "(SELECT value FROM registry_meta WHERE key='reset')";
constexpr const char* kRemedy = "upgrade jiv to read the registry table";

}  // namespace

// Another connection holding the store's lock is no fault of the registry's:
// it is told as busy, with the wait this one already spent on it.
StateError sql_failure(const fs::path& registry, const SqlError& e) {
  if (e.busy())
    return StateError::busy(
        fmt::format("registry store {}: {} after the {} s busy wait; try again", registry.string(), e.message(),
                    std::chrono::duration_cast<std::chrono::seconds>(store_conn::kBusyTimeout).count()));
  return failure(registry, e.message());
}

namespace {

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

}  // namespace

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

namespace {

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

// The first column of the first row of a statement compiled once per
// connection: nothing when there is no row or the value is NULL.
Result<std::optional<std::string>, SqlError> cached_text(Conn& c, std::string_view sql) {
  JIV_ASSIGN_OR_RETURN(auto* st, c.cached(sql));
  store_conn::Rewind rewind(st);
  JIV_ASSIGN_OR_RETURN(bool row, st->step());
  if (!row || st->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st->col_text(0));
}

Result<std::optional<int64_t>, SqlError> cached_int(Conn& c, std::string_view sql) {
  JIV_ASSIGN_OR_RETURN(auto* st, c.cached(sql));
  store_conn::Rewind rewind(st);
  JIV_ASSIGN_OR_RETURN(bool row, st->step());
  if (!row || st->is_null(0)) return std::optional<int64_t>();
  return std::optional<int64_t>(st->col_int(0));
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

Result<void, StateError> import_legacy(Conn& c, const fs::path& registry, bool& did_import,
                                       std::optional<Json>& reset) {
  did_import = false;
  auto txn = store_conn::Txn::begin_immediate(c);
  if (!txn) return Err(sql_failure(registry, txn.error()));
  JIV_ASSIGN_OR_RETURN(auto again, imported(c, registry));
  if (again) return {};  // another process imported first; the transaction rolls back
  // A published fence means the tables held this registry before: the store
  // itself was lost, and the legacy copy the fence points at is no account of
  // what it held. The snapshots are.
  std::error_code ec;
  bool was_imported = fs::is_directory(registry, ec);
  JIV_ASSIGN_OR_RETURN(auto doc, retire_registry(registry));
  Json kept = drop_removed(registry, std::move(doc));
  std::optional<Json> mark = reset_evidence(registry, kept, was_imported);
  JIV_TRY(save_document(c, registry, std::move(kept)));
  if (auto r = c.exec("INSERT INTO registry_meta(key,value) VALUES ('imported','1'),('revision','0')"); !r)
    return Err(sql_failure(registry, r.error()));
  if (mark) JIV_TRY(record_reset(c, registry, *mark));
  if (auto r = txn->commit(); !r) return Err(sql_failure(registry, r.error()));
  did_import = true;
  reset = std::move(mark);
  return {};
}

}  // namespace

StateError failure(const fs::path& registry, std::string_view cause) {
  return StateError::invariant(fmt::format("registry store {}: {}", registry.string(), cause));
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

namespace {

// ---- remembered rows -------------------------------------------------------

// The rows remembered in this process are kept by payload text and, per thread,
// in stored order (state::internal::row_memos and last_rows). A memo's text and
// identity never change once it is made, so they are read without the lock.
// Each load replaces its thread's order and prunes the texts, so neither holds
// much more than one registry's rows (the order, per thread, only pointers).

}  // namespace

// Strict JSON equality: member order, float bits and whether a number is a float
// all count, so two values compare equal only when they print the same. A signed
// and an unsigned integer of one value print alike (a row parsed from its text
// holds unsigned ones where the row it was encoded from held signed ones).
bool strict_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // Compared by sign and magnitude: a cast would make 2^64-1 equal to -1.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    int64_t sv = s.get<int64_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !strict_equal(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

namespace {

bool strict_box(const std::optional<state::JsonBox>& a, const std::optional<state::JsonBox>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || strict_equal(a->get(), b->get());
}

// Rows written before the role words changed carry `crown_` keys; they are read
// under today's names. Only a text holding the old prefix can need it.
void upgrade_retired_keys(std::string_view text, Json& row) {
  if (text.find("crown_") == std::string_view::npos) return;
  std::vector<Json> one;
  one.push_back(std::move(row));
  role_migration::upgrade_registry_rows(one);
  row = std::move(one.front());
}

// Reads the rows in stored order, reusing what is remembered for a text seen
// before and parsing only the rest. A text that does not parse fails the load
// as it always has: the first such row in order names the error.
Result<std::vector<StoredRow>, StateError> load_rows(Conn& c, const fs::path& registry) {
  auto& last_rows = state::internal::last_rows();
  auto& memos = state::internal::row_memos();
  std::vector<StoredRow> rows;
  // Texts not remembered, by row index; parsed after the statement is done.
  std::vector<std::pair<size_t, std::string>> fresh;
  auto scan = [&](std::string_view sql) -> Result<void, StateError> {
    rows.clear();
    fresh.clear();
    auto cached = c.cached(sql);
    if (!cached) return Err(sql_failure(registry, cached.error()));
    store_conn::Stmt* st = *cached;
    store_conn::Rewind rewind(st);
    const auto& last = last_rows;
    // The last load's count is the likely one.
    rows.reserve(last.size());
    for (;;) {
      auto more = st->step();
      if (!more) return Err(sql_failure(registry, more.error()));
      if (!*more) break;
      int64_t ordinal = st->col_int(1);
      std::string_view text = st->col_view(2);
      size_t i = rows.size();
      // The place a row takes once in order is its ordinal, whatever order the table gave it in.
      size_t place = ordinal >= 0 && static_cast<uint64_t>(ordinal) < last.size() ? static_cast<size_t>(ordinal) : i;
      std::shared_ptr<RowMemo> memo;
      // The row in the same place last time is the usual match; a moved row is found by its text.
      if (place < last.size() && last[place]->text == text) {
        memo = last[place];
      } else {
        std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
        if (auto it = memos.find(text); it != memos.end()) memo = it->second;
      }
      if (!memo) fresh.emplace_back(i, std::string(text));
      // A remembered text nearly always comes with the identity it had; only another one is copied.
      std::optional<std::string> own;
      if (!memo || memo->identity != st->col_view(0)) own = st->col_text(0);
      rows.push_back(StoredRow{ordinal, std::move(memo), std::move(own)});
    }
    return {};
  };
  // The table's own order is the ordinals' order whenever the rows went in in
  // order, as every full save writes them; a row write that moves a row to
  // another identity puts it last. The rows are read as the table holds them
  // and put in order here, which costs less than SQLite's sort of every payload.
  JIV_TRY(scan("SELECT identity, ordinal, payload FROM registry"));
  bool in_order = true;
  for (size_t i = 1; in_order && i < rows.size(); ++i) in_order = rows[i - 1].ordinal < rows[i].ordinal;
  if (!in_order) {
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows[a].ordinal < rows[b].ordinal; });
    bool distinct = true;
    for (size_t k = 1; distinct && k < order.size(); ++k)
      distinct = rows[order[k - 1]].ordinal != rows[order[k]].ordinal;
    if (distinct) {
      std::vector<size_t> place(rows.size());
      std::vector<StoredRow> sorted;
      sorted.reserve(rows.size());
      for (size_t k = 0; k < order.size(); ++k) {
        place[order[k]] = k;
        sorted.push_back(std::move(rows[order[k]]));
      }
      rows = std::move(sorted);
      for (auto& f : fresh) f.first = place[f.first];
      std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    } else {
      // Rows that share an ordinal keep the order SQLite has always given them.
      JIV_TRY(scan("SELECT identity, ordinal, payload FROM registry ORDER BY ordinal"));
    }
  }
  for (auto& [i, text] : fresh) {
    JIV_ASSIGN_OR_RETURN(auto value, parse_json(text));
    upgrade_retired_keys(text, value);
    auto memo = std::make_shared<RowMemo>();
    memo->text = std::move(text);
    memo->identity = std::move(*rows[i].own_identity);
    memo->value = std::move(value);
    rows[i].memo = std::move(memo);
    rows[i].own_identity.reset();
  }
  std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
  // A text new here is most often the one this process just wrote in the same
  // place; the form it encoded is kept, so the row is not encoded again to see
  // that it is settled (settling still compares the form's row with this one).
  for (const auto& f : fresh) {
    size_t i = f.first;
    if (i >= last_rows.size()) continue;
    const auto& form = last_rows[i]->written;
    if (form && form->payload == rows[i].memo->text) rows[i].memo->written = form;
  }
  // Only places that hold another memo now are written: most loads differ
  // from the last one in a row or two.
  last_rows.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (last_rows[i] != rows[i].memo) last_rows[i] = rows[i].memo;
  // Rows of the last load, and rows found by their text, are in the map
  // already; only texts parsed now are added (a load of another thread in
  // between costs at most a parse later).
  for (const auto& f : fresh) memos.try_emplace(std::string_view(rows[f.first].memo->text), rows[f.first].memo);
  // Texts of rows that changed since stay until the map holds twice this
  // registry's rows; then it is rebuilt from this load alone.
  if (memos.size() > 2 * rows.size() + 64) {
    std::unordered_map<std::string_view, std::shared_ptr<RowMemo>> next;
    next.reserve(rows.size());
    for (const auto& r : rows) next.emplace(std::string_view(r.memo->text), r.memo);
    memos.swap(next);
  }
  return rows;
}

// The stored metadata object, parsed, with its text.
Result<std::pair<Json, std::string>, StateError> load_meta(Conn& c, const fs::path& registry) {
  auto meta = cached_text(c, "SELECT value FROM registry_meta WHERE key='document'");
  if (!meta) return Err(sql_failure(registry, meta.error()));
  if (!*meta) return Err(failure(registry, "Query returned no rows"));
  JIV_ASSIGN_OR_RETURN(auto doc, parse_json(**meta));
  return std::make_pair(std::move(doc), std::move(**meta));
}

}  // namespace

Json assemble(Json meta, const std::vector<StoredRow>& rows) {
  Json arr = Json::array();
  auto& items = arr.get_ref<Json::array_t&>();
  items.reserve(rows.size());
  for (const auto& r : rows) items.push_back(r.memo->value);
  meta["agents"] = std::move(arr);
  return meta;
}

namespace {

// The identity key of a row: its session id when it has one, else its jiv id,
// minted into `jiv` when it has none.
Result<std::string, StateError> identity_key(const fs::path& registry, std::string_view harness,
                                             const std::optional<std::string>& sid, std::optional<std::string>& jiv,
                                             identity::TakenSet& used, std::string& jiv_taken, bool& minted,
                                             const identity::EntropySource& entropy) {
  jiv_taken.clear();
  minted = false;
  if (sid) return fmt::format("session:{}:{}", harness, *sid);
  if (!jiv) {
    auto fresh = identity::mint_unique_jiv_id(used, entropy);
    if (!fresh) return Err(failure(registry, fresh.error().message()));
    jiv = std::move(*fresh);
    minted = true;
  }
  jiv_taken = ascii_lower8(*jiv);
  used.insert(jiv_taken);
  return fmt::format("jiv:{}", *jiv);
}

std::optional<std::string> nonempty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

// Gives a row its identity key the way every save does: its harness session id
// when it has one (also written as harness_session_id), else its jiv id (minted
// when missing). `jiv_taken` is the handle a jiv identity reserves in `used`, and
// `minted` tells whether the row got a new jiv id (then it is not a function of the row).
Result<std::string, StateError> stamp_identity(const fs::path& registry, Json& row, identity::TakenSet& used,
                                               std::string& jiv_taken, bool& minted,
                                               const identity::EntropySource& entropy) {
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
  std::optional<std::string> jiv = sid ? std::nullopt : nonempty_string(row, "jiv_id");
  JIV_ASSIGN_OR_RETURN(auto key, identity_key(registry, harness, sid, jiv, used, jiv_taken, minted, entropy));
  if (sid)
    set_member(row, "harness_session_id", *sid);
  else
    set_member(row, "jiv_id", *jiv);
  return key;
}

Result<bool, StateError> stamp_form(const fs::path& registry, const state::RegistryEntry& row, identity::TakenSet& used,
                                    WrittenForm& form, const identity::EntropySource& entropy) {
  // The members stamp_identity reads, as the row's value holds them: the row
  // writes `harness` and `provider` only when set, and never writes the legacy
  // per-harness session ids, so those name no identity here.
  static const std::string kNone;
  const std::string& harness = row.harness ? *row.harness : row.provider ? *row.provider : kNone;
  std::optional<std::string> sid = nonempty(row.harness_session_id);
  std::optional<std::string> jiv = sid ? std::nullopt : nonempty(row.jiv_id);
  bool minted = false;
  JIV_ASSIGN_OR_RETURN(form.identity, identity_key(registry, harness, sid, jiv, used, form.jiv_taken, minted, entropy));
  // The stamp changes the value only when it mints: an empty jiv_id takes the
  // new id in its place, a missing one is appended after every other member.
  try {
    if (minted && row.jiv_id) {
      state::RegistryEntry stamped = row;
      stamped.jiv_id = jiv;
      form.payload = state::encode_entry_text(stamped);
    } else {
      form.payload = state::encode_entry_text(row);
      if (minted) {
        form.payload.pop_back();
        form.payload += ",\"jiv_id\":";
        json_text::append_compact_string(form.payload, *jiv, false);
        form.payload += '}';
      }
    }
  } catch (const std::exception& e) {
    return Err(json_failure(e.what()));
  }
  return minted;
}

namespace {

// Adds a row's identity to the ones taken so far, refusing a second row of the same identity.
Result<void, StateError> take_identity(const fs::path& registry, identity::TakenSet& used, const std::string& ident) {
  if (used.count(ident)) return Err(failure(registry, fmt::format("duplicate registry identity {}", ident)));
  used.insert(ident);
  return {};
}

}  // namespace

Result<std::string, StateError> compact_checked(const Json& v) {
  try {
    return compact(v);
  } catch (const std::exception& e) {
    return Err(json_failure(e.what()));
  }
}

// same_content for objects without copying them: every member but writer_rev.
bool equal_but_writer_rev(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  size_t na = a.size() - (a.contains("writer_rev") ? 1 : 0);
  size_t nb = b.size() - (b.contains("writer_rev") ? 1 : 0);
  if (na != nb) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (it.key() == "writer_rev") continue;
    auto other = b.find(it.key());
    if (other == b.end() || !json_equal(it.value(), *other)) return false;
  }
  return true;
}

bool same_row(const state::RegistryEntry& a, const state::RegistryEntry& b) {
  if (!(a == b)) return false;
  if (!strict_equal(a.extra.get(), b.extra.get())) return false;
  if (!strict_box(a.pending_session_row, b.pending_session_row)) return false;
  if (!strict_box(a.spawn_provenance, b.spawn_provenance)) return false;
  if (a.screen_state.has_value() && !strict_box(a.screen_state->answerable, b.screen_state->answerable)) return false;
  return true;
}

void settle(RowMemo& memo, bool legacy) {
  RowMemo::Finished& finished = memo.finished_as[legacy ? 1 : 0];
  if (finished.settled) return;
  finished.settled = false;
  if (!finished.row || finished.notice) return;
  const state::RegistryEntry& row = *finished.row;
  if (!row.jiv_id || row.jiv_id->empty()) return;
  using state::AgentStatus;
  bool clears_exit = row.status == AgentStatus::Ready || row.status == AgentStatus::Idle ||
                     row.status == AgentStatus::Busy || row.status == AgentStatus::Live;
  if (clears_exit && row.exited_at) return;
  if (!state::validate_single_live_ref(row)) return;
  {
    state::RegistryEntry again = row;
    again.backfill_harness_aliases();
    if (!same_row(again, row)) return;
  }
  std::shared_ptr<const WrittenForm> form = memo.written;
  if (!form || !same_row(form->from, row)) {
    auto made = std::make_shared<WrittenForm>();
    identity::TakenSet used;
    auto minted = stamp_form(fs::path(), row, used, *made);
    if (!minted || *minted) return;
    made->from = row;
    form = made;
    memo.written = std::move(made);
  }
  finished.settled = form->payload == memo.text;
}

bool same_content(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) return equal_but_writer_rev(a, b);
  return json_equal(a, b);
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

namespace {

// ---- the thread's kept connection -------------------------------------------

// The kept connection to `db`, when the file is untouched since it was kept,
// with the stamp the file still has.
std::optional<store_conn::KeptConn> take_kept(const fs::path& db) { return state::internal::kept_conn().take(db); }

// What every open of a ready store does: a store that came up without its rows
// says so to every reader until they are written back, and a legacy file an
// old program wrote again is moved aside.
void after_ready(const std::optional<Json>& mark, const fs::path& registry, const fs::path& db) {
  if (mark) announce_reset(db, *mark);
  std::error_code ec;
  if (fs::is_regular_file(registry, ec)) refence_stray(registry);
}

void after_ready(Conn& c, const fs::path& registry, const fs::path& db) { after_ready(reset_mark(c), registry, db); }

// A connection for one read or write of the store file `db`, its transaction
// begun by `begin_sql`: the thread's kept one while the store is ready on it,
// else a fresh open. The kept connection is asked inside that transaction, so
// the answer, and the reset mark put in `mark`, belong to the snapshot the
// caller goes on to read, and no transaction of its own is spent on asking.
Result<ConnLease, StateError> lease(const fs::path& registry, const fs::path& db, std::string_view begin_sql,
                                    std::optional<Json>& mark, bool write) {
  mark.reset();
  if (auto kept = take_kept(db)) {
    ConnLease lent(std::move(kept->conn));
    if (write) {
      lent.taken = kept->file;
      lent.checkpoints_then = lent.conn.auto_checkpoints();
    }
    if (auto r = lent.conn.exec(begin_sql); !r) return Err(sql_failure(registry, r.error()));
    Readiness now = readiness(lent.conn);
    if (now.ready) {
      mark = std::move(now.mark);
      after_ready(mark, registry, db);
      return lent;
    }
    // Not ready on it: the connection closes, and a fresh open does the set-up.
    lent.taken.reset();
    lent.checkpoints_then.reset();
    Conn c = std::move(lent.conn);
    if (!c.autocommit()) (void)c.exec("ROLLBACK");
  }
  JIV_ASSIGN_OR_RETURN(auto c, open(registry));
  ConnLease lent(std::move(c));
  if (auto r = lent.conn.exec(begin_sql); !r) return Err(sql_failure(registry, r.error()));
  mark = reset_mark(lent.conn);
  return lent;
}

}  // namespace

ConnLease& ConnLease::operator=(ConnLease&& o) noexcept {
  if (this != &o) {
    end();
    conn = std::move(o.conn);
    taken = std::exchange(o.taken, std::nullopt);
    checkpoints_then = std::exchange(o.checkpoints_then, std::nullopt);
  }
  return *this;
}

void ConnLease::end() {
  std::optional<store_conn::FileStamp> at_take = std::exchange(taken, std::nullopt);
  std::optional<uint64_t> then = std::exchange(checkpoints_then, std::nullopt);
  if (!conn) return;
  Conn c = std::move(conn);
  if (!c.autocommit()) (void)c.exec("ROLLBACK");
  // A transaction that would not end, or a file that cannot be looked at, closes the connection.
  if (!c.autocommit()) return;
  // A write that started no checkpoint of its own leaves the file as it was
  // when the connection was taken: in WAL mode only a checkpoint writes the
  // database file, and the WAL keeps its inode while this connection holds it
  // open. Its stamp then stands without looking again. A checkpoint by another
  // connection during the write (under the graph lock, only a writer that
  // does not take it could make one) is missed, which only costs the next write a fresh open, as one
  // just after the write would. After a checkpoint of its own the file is
  // stamped again, so the connection's close at thread exit still sees its
  // own file and checkpoints as the last close does.
  std::optional<store_conn::FileStamp> stamp;
  if (at_take && then && c.auto_checkpoints() == then)
    stamp = at_take;
  else
    stamp = store_conn::stamp_file(c.path(), store_conn::Proof::Untouched);
  if (!stamp) return;
  state::internal::kept_conn().give_back(std::move(c), *stamp);
}

Result<Conn, StateError> open(const fs::path& registry) {
  auto db = registry_read::database_path(registry);
  if (!db) return Err(failure(registry, "registry has no state root"));
  auto conn = store_conn::open_write(*db);
  if (!conn) return Err(failure(registry, conn.error().message()));
  auto ready = conn->query_int(kReadyQuery);
  bool done = ready && ready->value_or(0) != 0;
  if (!done) {
    // Anything short of ready (a new store, a missing table, a failed look) takes
    // the full set-up, which also reports what failed.
    if (auto r = conn->exec(kTablesDdl); !r) return Err(sql_failure(registry, r.error()));
    JIV_ASSIGN_OR_RETURN(done, imported(*conn, registry));
  }
  if (!done) {
    bool did = false;
    std::optional<Json> reset;
    JIV_TRY(import_legacy(*conn, registry, did, reset));
    if (reset) journal_reset(registry, *reset);
    if (did) {
      if (reset) announce_reset(*db, *reset);
      return std::move(*conn);
    }
  }
  after_ready(*conn, registry, *db);
  return std::move(*conn);
}

Readiness readiness(Conn& c) {
  Readiness out;
  auto st = c.cached(kKeptReadyQuery);
  if (!st) return out;
  store_conn::Rewind rewind(*st);
  auto row = (*st)->step();
  out.ready = row && *row && (*st)->col_int(0) != 0;
  if (out.ready && !(*st)->is_null(1)) out.mark = reset_mark_of((*st)->col_view(1));
  return out;
}

namespace {

// The metadata object and the rows of the document, inside the caller's transaction.
Result<StoredDocument, StateError> load_stored(Conn& c, const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto meta, load_meta(c, registry));
  JIV_ASSIGN_OR_RETURN(auto rows, load_rows(c, registry));
  if (!meta.first.is_object()) return Err(failure(registry, "registry metadata is not an object"));
  return StoredDocument{std::move(meta.first), std::move(rows), 0, std::nullopt};
}

}  // namespace

Result<Json, StateError> load_document(Conn& c, const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto stored, load_stored(c, registry));
  return assemble(std::move(stored.meta), stored.rows);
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
  std::string jiv_taken;
  bool minted = false;
  for (auto& row_in : rows) {
    if (!row_in.is_object()) return Err(failure(registry, "registry row is not an object"));
    Json row = std::move(row_in);
    JIV_ASSIGN_OR_RETURN(auto ident, stamp_identity(registry, row, used, jiv_taken, minted));
    JIV_TRY(take_identity(registry, used, ident));
    JIV_ASSIGN_OR_RETURN(auto payload, compact_checked(row));
    ins->reset();
    ins->bind(1, ident).bind(2, ordinal).bind(3, payload);
    if (auto r = ins->run(); !r) return Err(sql_failure(registry, r.error()));
    ++ordinal;
  }
  JIV_ASSIGN_OR_RETURN(auto meta, compact_checked(doc));
  if (auto r = c.run("INSERT INTO registry_meta(key,value) VALUES ('document',?1) ON CONFLICT(key) DO UPDATE SET "
                     "value=excluded.value",
                     meta);
      !r)
    return Err(sql_failure(registry, r.error()));
  return {};
}

Result<int64_t, StateError> revision(Conn& c, const fs::path& registry) {
  auto r = cached_int(c, "SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision'");
  if (!r) return Err(sql_failure(registry, r.error()));
  if (!*r) return Err(failure(registry, "Query returned no rows"));
  return **r;
}

Result<Json, StateError> read(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto v, read_versioned(registry));
  return std::move(v.document);
}

Result<Versioned, StateError> read_versioned(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto stored, read_stored(registry));
  return Versioned{assemble(std::move(stored.meta), stored.rows), stored.revision, std::move(stored.reset_warning)};
}

Result<StoredDocument, StateError> read_stored(const fs::path& registry) {
  auto db = registry_read::database_path(registry);
  if (!db) return Err(failure(registry, "registry has no state root"));
  // The reset mark is read in the same snapshot as the revision: a cache keyed
  // by the revision then keeps the warning that belongs to it.
  std::optional<Json> mark;
  JIV_ASSIGN_OR_RETURN(auto lent, lease(registry, *db, "BEGIN DEFERRED", mark, false));
  Conn& c = lent.conn;
  JIV_ASSIGN_OR_RETURN(auto stored, load_stored(c, registry));
  JIV_ASSIGN_OR_RETURN(stored.revision, revision(c, registry));
  if (auto r = c.exec("COMMIT"); !r) return Err(sql_failure(registry, r.error()));
  if (mark) stored.reset_warning = reset_warning(*db, *mark);
  return stored;
}

Result<int64_t, StateError> read_revision(const fs::path& registry) {
  auto db = registry_read::database_path(registry);
  if (!db) return Err(failure(registry, "registry has no state root"));
  std::optional<Json> mark;
  JIV_ASSIGN_OR_RETURN(auto lent, lease(registry, *db, "BEGIN DEFERRED", mark, false));
  JIV_ASSIGN_OR_RETURN(auto rev, revision(lent.conn, registry));
  if (auto r = lent.conn.exec("COMMIT"); !r) return Err(sql_failure(registry, r.error()));
  return rev;
}

Result<graph_store::BoundedLock, StateError> hold_writes(const fs::path& registry) {
  if (!registry.has_parent_path()) return Err(failure(registry, "registry has no parent"));
  fs::path root = registry.parent_path();
  if (root.filename() == "agents") {
    if (!root.has_parent_path()) return Err(failure(registry, "registry has no state root"));
    root = root.parent_path();
  }
  // The graph lock places the backlog's anchor under the root itself (a
  // graph.json under the root's db folder names the root's backlog, wherever the
  // root keeps it today) and says where it found it. The database a write opens
  // is that anchor's: the lock and the store it guards come from one look at the root.
  auto lock = graph_store::BoundedLock::acquire(root / "db" / "graph.json", kLockBound);
  if (!lock && lock.error().kind == graph_store::StoreError::Kind::LockBusy)
    return Err(StateError::busy(fmt::format("registry store {}: {}", registry.string(), lock.error().message())));
  if (!lock) return Err(failure(registry, lock.error().message()));
  return std::move(*lock);
}

Result<Write, StateError> begin(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto lock, hold_writes(registry));
  Write w;
  w.lock_.emplace(std::move(lock));
  w.path_ = registry;
  fs::path db = w.lock_->anchor();
  db.replace_extension("db");
  std::optional<Json> mark;
  JIV_ASSIGN_OR_RETURN(w.conn_, lease(registry, db, "BEGIN IMMEDIATE", mark, true));
  JIV_ASSIGN_OR_RETURN(auto meta, load_meta(w.conn_.conn, registry));
  JIV_ASSIGN_OR_RETURN(auto rows, load_rows(w.conn_.conn, registry));
  if (!meta.first.is_object()) return Err(failure(registry, "registry metadata is not an object"));
  w.meta_ = std::move(meta.first);
  w.meta_text_ = std::move(meta.second);
  w.rows_ = std::move(rows);
  JIV_ASSIGN_OR_RETURN(auto rev, revision(w.conn_.conn, registry));
  w.revision_ = rev;
  w.reset_ = std::move(mark);
  return w;
}

const Json& Write::document() const {
  if (!document_) document_ = assemble(meta_, rows_);
  return *document_;
}

Result<bool, StateError> Write::commit(Json next) && {
  // Whatever happens below, the write ends here: connection first, lock last.
  EndOnExit end{*this};
  const Json& loaded = document();
  state::snapshot_registry(path_, loaded);
  if (same_content(next, loaded)) {
    if (auto r = conn_.conn.exec("ROLLBACK"); !r) return Err(sql_failure(path_, r.error()));
    return false;
  }
  JIV_TRY(save_document(conn_.conn, path_, std::move(next)));
  JIV_ASSIGN_OR_RETURN(auto reloaded, load_document(conn_.conn, path_));
  if (same_content(reloaded, loaded)) {
    if (auto r = conn_.conn.exec("ROLLBACK"); !r) return Err(sql_failure(path_, r.error()));
    return false;
  }
  // The rows a reset lost, written back, end the reset.
  if (reset_) {
    std::unordered_set<std::string> keys;
    if (auto a = reloaded.find("agents"); a != reloaded.end() && a->is_array())
      for (const auto& r : *a) keys.insert(reset_row_key(r));
    if (mark_restored(*reset_, [&](const std::string& k) { return keys.count(k) != 0; }))
      JIV_TRY(clear_reset(conn_.conn, path_));
  }
  if (auto r = conn_.conn.exec("UPDATE registry_meta SET value=CAST(value AS INTEGER)+1 WHERE key='revision'"); !r)
    return Err(sql_failure(path_, r.error()));
  if (auto r = conn_.conn.exec("COMMIT"); !r) return Err(sql_failure(path_, r.error()));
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
