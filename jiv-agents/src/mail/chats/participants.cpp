#include "mail/chats/participants.h"

#include <iterator>

#include "base/revision_cache/revision_cache.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "mail/chats/row_fields.h"
#include "mail/header/system_sender.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/kept_conn.h"

namespace jiv::chats {

using fields::text_of;

namespace {

Json null_or_text(const Json* row, const char* key) { return row ? fields::text_or_null(*row, key) : Json(nullptr); }

bool field_is(const Json& row, const char* key, std::string_view text) {
  const auto* v = text_of(row, key);
  return v && *v == text;
}

bool live(const Json& row) { return field_is(row, "liveness", "alive") || field_is(row, "status", "live"); }

bool starts_with(const std::string* v, std::string_view prefix) {
  return v && v->size() >= prefix.size() && v->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace {

// The store a held registry was loaded from: a store replaced by another file
// may start its revisions again.
struct StoreKey {
  std::string registry;
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const StoreKey&) const = default;
};

// Nothing until the store holds the imported registry: before that the legacy
// file is the registry and has no revision to compare.
constexpr std::string_view kRevisionQuery =
    "SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision' "
    "AND EXISTS(SELECT 1 FROM registry_meta WHERE key='imported')";

// The store's revision now, read on this thread's kept connection to `db` (the
// file `file`); nothing when it cannot be read.
std::optional<int64_t> stored_revision(const std::filesystem::path& db, const store_conn::FileStamp& file) {
  // Made on first use: a thread-local object sits in every thread's stack,
  // and most threads (a terminal's reader among them) never use this one.
  thread_local std::unique_ptr<store_conn::KeptConns> kept_made;
  if (!kept_made) kept_made = std::make_unique<store_conn::KeptConns>();
  store_conn::KeptConns& kept = *kept_made;
  // The revision last read, with the wal-index header it was read under:
  // every commit to the store, by anyone, writes a new header, so while the
  // header is the same the revision is too.
  struct Seen {
    std::filesystem::path db;
    store_conn::FileStamp file;
    store_conn::WalIndexView::Header header{};
    int64_t revision = 0;
  };
  thread_local std::unique_ptr<std::optional<Seen>> seen_made;
  if (!seen_made) seen_made = std::make_unique<std::optional<Seen>>();
  std::optional<Seen>& seen = *seen_made;
  std::optional<store_conn::Conn> c;
  if (auto k = kept.take(db, file)) c.emplace(std::move(k->conn));
  if (!c) {
    auto opened = store_conn::open_read(db);
    if (!opened) return std::nullopt;
    c.emplace(std::move(*opened));
  }
  std::optional<store_conn::WalIndexView::Header> header;
  if (auto view = c->wal_index()) header = view->header();
  if (header && seen && seen->db == db && seen->file == file && seen->header == *header) {
    kept.give_back(std::move(*c), file);
    return seen->revision;
  }
  seen.reset();
  auto st = c->cached(kRevisionQuery);
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  std::optional<int64_t> rev;
  if (row && *row && !(*st)->is_null(0)) rev = (*st)->col_int(0);
  // Rewound at once: a statement left on its row would hold the read snapshot.
  (*st)->reset();
  if (!row) return std::nullopt;
  if (rev && header) seen = Seen{db, file, *header, *rev};
  kept.give_back(std::move(*c), file);
  return rev;
}

void index_keys(std::unordered_map<std::string, std::string>& keys, const Json& row, const std::string& key,
                std::initializer_list<const char*> fields) {
  for (const char* f : fields)
    if (const auto* v = text_of(row, f)) keys.emplace(*v, key);  // the first row keeps an address
}

// The registry's rows and keys; `revision` is set when the store answered.
std::shared_ptr<const RegistryView> load_view(const std::filesystem::path& registry,
                                              std::optional<int64_t>& revision) {
  auto view = std::make_shared<RegistryView>();
  auto doc = registry_store::read_versioned(registry);
  if (!doc) return view;
  revision = doc->revision;
  if (!doc->document.is_object()) return view;
  auto agents = doc->document.find("agents");
  if (agents == doc->document.end() || !agents->is_array()) return view;
  auto& list = agents->get_ref<Json::array_t&>();
  view->rows.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  for (const auto& row : view->rows) {
    auto key = registry_key(row);
    if (!key) continue;
    index_keys(view->sender_keys, row, *key, {"jiv_id", "harness_session_id", "session_id"});
    index_keys(view->recipient_keys, row, *key, {"jiv_id", "session_id", "harness_session_id", "name"});
  }
  return view;
}

}  // namespace

std::shared_ptr<const RegistryView> registry_view() {
  // Made on first use: a thread-local object sits in every thread's stack,
  // and most threads (a terminal's reader among them) never use this one.
  using Held = revision_cache::RevisionCache<StoreKey, std::shared_ptr<const RegistryView>>;
  thread_local std::unique_ptr<Held> held_made;
  if (!held_made) held_made = std::make_unique<Held>();
  Held& held = *held_made;
  // Where the registry and its store may be follows from the agents home's
  // path alone, so it is worked out again only for another home; the look at
  // the files is made every time.
  struct Places {
    std::string home;
    std::filesystem::path registry;
    std::optional<state_layout::Placement> database;
  };
  thread_local std::unique_ptr<std::optional<Places>> places_made;
  if (!places_made) places_made = std::make_unique<std::optional<Places>>();
  std::optional<Places>& places = *places_made;
  {
    paths::AgentsHome home = paths::AgentsHome::from_env();
    if (!places || places->home != home.path().native()) {
      places.reset();
      std::filesystem::path registry = home.path() / "registry.json";
      auto database = registry_read::database_placement(registry);
      places = Places{home.path().native(), std::move(registry), std::move(database)};
    }
  }
  const std::filesystem::path& registry = places->registry;
  std::optional<StoreKey> key;
  // The look that placed the store gives its identity too.
  if (places->database)
    if (auto db = registry_read::placed_database(*places->database); db.dev_ino) {
      store_conn::FileStamp file;
      file.dev = db.dev_ino->first;
      file.ino = db.dev_ino->second;
      key = StoreKey{registry.string(), file.dev, file.ino};
      if (auto v = held.lookup(*key, stored_revision(db.path, file), revision_cache::WhenUnknown::Reload)) return *v;
    }
  // Held under the stamp taken before the load: a store replaced meanwhile is
  // another file at the next look, and loads again.
  std::optional<int64_t> loaded_at;
  auto view = load_view(registry, loaded_at);
  if (key && loaded_at) held.store(*key, *loaded_at, view);
  return view;
}

std::vector<Json> registry_rows() { return registry_view()->rows; }

const Json* registry_lookup(const std::vector<Json>& rows, std::string_view text) {
  if (text.empty()) return nullptr;
  for (const auto& row : rows) {
    if (field_is(row, "jiv_id", text) || field_is(row, "harness_session_id", text) ||
        field_is(row, "session_id", text) || field_is(row, "name", text))
      return &row;
    if (!row.is_object()) continue;
    auto aliases = row.find("aliases");
    if (aliases == row.end() || !aliases->is_array()) continue;
    for (const auto& a : *aliases)
      if (a.is_string() && a.get_ref<const std::string&>() == text) return &row;
  }
  return nullptr;
}

std::optional<std::string> registry_key(const Json& row) {
  if (const auto* v = text_of(row, "jiv_id"); v && !v->empty()) return *v;
  if (const auto* v = text_of(row, "harness_session_id")) return *v;
  if (const auto* v = text_of(row, "session_id")) return *v;
  return std::nullopt;
}

std::string resolve_key(std::string_view text, const std::vector<Json>& rows) {
  if (text.empty()) return {};
  if (const Json* row = registry_lookup(rows, text)) return registry_key(*row).value_or(std::string(text));
  if (text.size() >= 6) {
    const Json* only = nullptr;
    size_t found = 0;
    for (const auto& row : rows) {
      if (starts_with(text_of(row, "jiv_id"), text) || starts_with(text_of(row, "harness_session_id"), text) ||
          starts_with(text_of(row, "session_id"), text)) {
        only = &row;
        ++found;
      }
    }
    if (found == 1)
      if (auto key = registry_key(*only)) return *key;
  }
  return std::string(text);
}

Json participant_row(std::string_view key, const Json* row, const std::optional<std::string>& display) {
  const bool system = system_sender::is_system_sender(key);
  std::string name(key);
  if (const std::string* n = row ? text_of(*row, "name") : nullptr; n && !system)
    name = *n;
  else if (display && !display->empty() && !system)
    name = *display;
  Json rec = Json::object();
  rec["key"] = std::string(key);
  rec["name"] = name;
  rec["session_id"] = null_or_text(row, "harness_session_id");
  rec["jiv_id"] = null_or_text(row, "jiv_id");
  for (const char* k : {"harness", "model", "effort", "node"}) rec[k] = null_or_text(row, k);
  rec["live"] = row != nullptr && live(*row);
  rec["role_scope"] = null_or_text(row, "role_scope");
  Json level = nullptr;
  if (row && row->is_object())
    if (auto it = row->find("role_level"); it != row->end() && (it->is_number_unsigned() || it->is_number_integer())) {
      if (it->is_number_unsigned() || it->get<int64_t>() >= 0) level = it->get<uint64_t>();
    }
  rec["role_level"] = level;
  rec["created_at"] = null_or_text(row, "created_at");
  rec["exited_at"] = null_or_text(row, "exited_at");
  rec["system"] = system;
  rec["archive_scope"] = nullptr;
  return rec;
}

void note(Participants& map, const std::string& key, const Json* row, const std::optional<std::string>& display) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, participant_row(key, row, display));
    return;
  }
  if (row == nullptr) return;
  const auto* current = text_of(it->second, "name");
  const bool named_by_key = current && *current == key;
  if (named_by_key || (text_of(*row, "name") && !system_sender::is_system_sender(key)))
    it->second = participant_row(key, row, std::nullopt);
}

void vote(ScopeVotes& votes, const std::string& key, const std::string& scope, const std::string& ts) {
  auto& tally = votes[key][scope];
  ++tally.count;
  if (ts > tally.latest) tally.latest = ts;
}

}  // namespace jiv::chats
