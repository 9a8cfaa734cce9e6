// The registry as the server reads it. The reader is lenient (a member of the
// wrong type reads as absent) except where a guard needs certainty: a row whose
// pane binding does not read could be the one hosting the target pane, so a
// guarded send refuses rather than guess.

#include "mux/agents/agents.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/state_layout/state_layout.h"
#include "registry/state/registry_read.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::mux_agents {
namespace {
using Json = json_text::Json;

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> nonempty_text(const Json* v) {
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return std::nullopt;
}

Result<std::vector<RegistryAgent>, std::string> classified(std::optional<DerivedRows> derived) {
  if (!derived) return Err(std::string("agents registry malformed - target agent state unknown"));
  if (derived->unreadable > 0)
    return Err(std::string("agents registry carries a row with no readable pane binding - target agent state unknown"));
  return std::move(derived->rows);
}

// Every guarded request reads the registry afresh, and most find it as the last
// one did. While the tables hold it (the registry path is the published fence,
// a directory), what the read gives is fixed by the store's contents, and the
// store's data version on one connection moves with every commit made through
// any other: an unchanged version on the same file means the same text, so
// the tables are not read again, and the same text at the same second gives
// the same rows. A version is only ever compared with one read on the same
// connection, and it is read before the text it is kept with, so a commit that
// lands in between moves it past the text and the next request reads again.
// Any other shape of the registry (a legacy file, none at all) is read in full
// each time.
struct HeldRead {
  std::filesystem::path registry, db;
  uint64_t conn = 0;  ///< the connection the version was read on
  int64_t version = 0;
  std::string text;
  uint64_t derived_at = 0;
  // Never changed in place: rows judged at another second are another object,
  // so whoever holds these may keep what it made of them.
  std::shared_ptr<const std::optional<DerivedRows>> derived;
};

// The store's version as one look found it. `db` points into the kept
// placement, so a look is only used under the lock it was taken under.
struct StoreLook {
  const std::filesystem::path* db = nullptr;
  uint64_t conn = 0;
  int64_t version = 0;
  bool holds(const HeldRead& h) const { return h.db.native() == db->native() && h.conn == conn && h.version == version; }
};

class GuardReads {
 public:
  /// The rows of the registry at `now`; none when its text does not read as rows.
  Result<std::optional<DerivedRows>, registry_read::IoError> read(uint64_t now) {
    const std::filesystem::path registry = registry_path();
    std::optional<HeldRead> taken;
    {
      std::lock_guard lock(mu_);
      auto look = look_at_store(registry);
      if (look && held_ && held_->registry.native() == registry.native() && look->holds(*held_)) {
        if (held_->derived_at != now) {
          held_->derived = std::make_shared<const std::optional<DerivedRows>>(derive_rows_counted(held_->text, now));
          held_->derived_at = now;
        }
        return *held_->derived;
      }
      if (look) taken = HeldRead{registry, *look->db, look->conn, look->version, {}, now, nullptr};
    }
    auto text = registry_read::registry_text(registry);
    if (!text) return Err(std::move(text.error()));
    auto derived = derive_rows_counted(*text, now);
    if (taken) {
      taken->text = std::move(*text);
      taken->derived = std::make_shared<const std::optional<DerivedRows>>(derived);
      std::lock_guard lock(mu_);
      held_ = std::move(taken);
    }
    return derived;
  }

  /// What `read` would give, when the held read answers it without waiting: the
  /// lock free, the store's version unmoved, the rows already judged at `now`.
  std::shared_ptr<const std::optional<DerivedRows>> held(uint64_t now) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !held_ || held_->derived_at != now) return nullptr;
    const std::filesystem::path registry = registry_path();
    if (held_->registry.native() != registry.native()) return nullptr;
    auto look = look_at_store(registry);
    if (!look || !look->holds(*held_)) return nullptr;
    return held_->derived;
  }

 private:
  // Where the store of `registry` is looked for: worked out from the path
  // alone, so it is kept while the path is the same; which of its places holds
  // the store is looked at anew on every look. None without a usable state root.
  const state_layout::Placement* placement_for(const std::filesystem::path& registry) {
    if (!placed_ || placed_->first != registry.native())
      placed_.emplace(registry.native(), registry_read::database_placement(registry));
    return placed_->second ? &*placed_->second : nullptr;
  }

  // The store's data version while the tables hold the registry, read on the
  // one connection this keeps to it; none when they may not hold it, or when it
  // cannot be read. Under the lock.
  std::optional<StoreLook> look_at_store(const std::filesystem::path& registry) {
    struct stat st {};
    if (::stat(registry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    const state_layout::Placement* placement = placement_for(registry);
    if (!placement) return std::nullopt;
    // The look that places the store also gives the file it found, which is
    // what the kept connection is proved by.
    const auto placed = registry_read::placed_database(*placement);
    if (!placed.dev_ino) return std::nullopt;
    store_conn::FileStamp file;
    file.dev = placed.dev_ino->first;
    file.ino = placed.dev_ino->second;
    const std::filesystem::path& db = placed.path;
    std::optional<store_conn::Conn> c;
    if (auto kept = kept_.take(db, file)) {
      c.emplace(std::move(kept->conn));
    } else {
      // Another connection counts its versions afresh.
      ++conn_serial_;
      // A busy store is not waited for: its version is then unknown, and the
      // registry is read in full on a connection that does wait.
      store_conn::OpenOptions at_once;
      at_once.busy_timeout = std::chrono::milliseconds(0);
      auto opened = store_conn::open_read(db, at_once);
      if (!opened) return std::nullopt;
      c.emplace(std::move(*opened));
    }
    std::optional<int64_t> version;
    if (auto q = c->cached("PRAGMA data_version")) {
      auto row = (*q)->step();
      if (row && *row) version = (*q)->col_int(0);
      // Rewound at once: a statement left on its row would hold a read snapshot.
      (*q)->reset();
    }
    if (!version) return std::nullopt;
    kept_.give_back(std::move(*c), file);
    return StoreLook{&db, conn_serial_, *version};
  }

  std::mutex mu_;
  // Proves the path still names the file the connection was opened on, and
  // leaves a connection a forked child inherited alone.
  store_conn::KeptConns kept_{store_conn::Proof::SameFile, 1};
  uint64_t conn_serial_ = 0;
  // The registry path's text and where its store is placed.
  std::optional<std::pair<std::string, std::optional<state_layout::Placement>>> placed_;
  std::optional<HeldRead> held_;
};

// The process's one set of guard reads, shared by every thread that reads for a
// request. Never destroyed: a child forked from the server must not close the
// connection it keeps.
GuardReads& guard_reads() {
  static GuardReads* reads = new GuardReads;
  return *reads;
}

}  // namespace

Result<std::vector<RegistryAgent>, std::string> classify_guard_registry(std::string_view text, uint64_t now) {
  return classified(derive_rows_counted(text, now));
}

std::optional<std::vector<RegistryAgent>> read_guard_agents(uint64_t now) {
  auto derived = guard_reads().read(now);
  if (!derived) {
    if (derived.error().not_found) return std::vector<RegistryAgent>{};
    return std::nullopt;
  }
  return plain_guard_agents(std::move(*derived));
}

Result<std::vector<RegistryAgent>, std::string> read_guard_agents_for_send(uint64_t now) {
  auto derived = guard_reads().read(now);
  if (!derived) {
    if (derived.error().not_found) return std::vector<RegistryAgent>{};
    return Err(std::string("agents registry unreadable - target agent state unknown"));
  }
  return send_guard_agents(std::move(*derived));
}

std::optional<std::optional<DerivedRows>> held_guard_rows(uint64_t now) {
  if (auto rows = guard_reads().held(now)) return *rows;
  return std::nullopt;
}

std::shared_ptr<const std::optional<DerivedRows>> held_guard_rows_shared(uint64_t now) { return guard_reads().held(now); }

std::optional<std::vector<RegistryAgent>> plain_guard_agents(std::optional<DerivedRows> rows) {
  if (!rows) return std::nullopt;
  return std::move(rows->rows);
}

Result<std::vector<RegistryAgent>, std::string> send_guard_agents(std::optional<DerivedRows> rows) {
  return classified(std::move(rows));
}

const RegistryAgent* bound_row(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane) {
  const RegistryAgent* found = nullptr;
  for (const auto& r : rows) {
    if (!r.mux || r.mux->session != session || r.mux->pane_id != pane) continue;
    if (found) return nullptr;
    found = &r;
  }
  return found;
}

const RegistryAgent* hosting_row(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane) {
  for (const auto& r : rows)
    if (r.mux && r.mux->session == session && r.mux->pane_id == pane) return &r;
  return nullptr;
}

ShellFlags shell_flags(const ShellFacts& f) {
  ShellFlags out;
  if (f.program || !f.marks_seen || f.block_open) return out;
  out.shell_idle = f.finished_blocks > 0;
  out.pristine_idle_shell = f.finished_blocks == 0 && !f.portal_seat;
  return out;
}

namespace {
uint64_t saturated(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return std::max<int64_t>(v.get<int64_t>(), 0);
  if (!v.is_number_float()) return 0;
  const double d = v.get<double>();
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}
std::optional<uint64_t> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}
}  // namespace

std::optional<std::map<std::string, TruthReading>> truth_map_from_list(std::string_view answer) {
  auto doc = json_text::parse(answer);
  if (!doc) return std::nullopt;
  const Json* agents = member(*doc, "agents");
  if (!agents || !agents->is_array()) return std::nullopt;
  std::map<std::string, TruthReading> out;
  for (const Json& e : *agents) {
    const Json* name = member(e, "name");
    if (!name || !name->is_string()) continue;
    std::string key = nonempty_text(member(e, "harness_session_id")).value_or(name->get<std::string>());
    TruthReading t;
    if (const Json* age = member(e, "last_activity_age_s"); age && age->is_number()) t.last_activity_age_s = saturated(*age);
    t.session_cost_cents = whole(member(e, "session_cost_cents"));
    t.session_tokens = whole(member(e, "session_tokens"));
    t.compaction_count = whole(member(e, "compaction_count"));
    if (const Json* b = member(e, "basis"); b && b->is_string()) t.basis = b->get<std::string>();
    out[std::move(key)] = std::move(t);
  }
  return out;
}

void drop_stale_rings(std::map<std::string, ActivityRing>& rings, uint64_t now) {
  std::erase_if(rings, [&](const auto& kv) {
    const auto& at = kv.second.sampled_at;
    return at && (now < *at ? 0 : now - *at) >= 600;
  });
}

uint64_t now_secs() { return time_text::now_epoch_secs(); }

}  // namespace jiv::mux_agents
