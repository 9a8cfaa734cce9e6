// The process's copy of its last whole-graph export.
//
// What proves the copy current: the cache keeps a read connection of its own
// open on the store, and a mark is that connection's data version together
// with the store's wal-index header (which every commit, from any process,
// rewrites). Neither alone will do: the content stamp is not written by every
// table writer, and once the last connection closes and a checkpoint deletes
// the WAL, two different states can show the same empty header; while the
// cache's connection is open the WAL cannot go that way, and its data version
// moves on every commit of any other connection. A mark is only taken on a
// connection in autocommit mode, since one inside a transaction reads its own
// snapshot (or its own uncommitted rows), not the store as it stands.
//
// After this process's own write, the copy follows it when the header's change
// counter moved by exactly one between the read inside the write transaction
// and the one after the commit: then the only commit in between was that
// write. The rows reloaded are the rows written, every node at either end of
// or listing a relation that touches one of them, before and after the write
// (the relation triggers move rows of neighbours), and every row the store
// rewrote itself; a new, deleted or raw row drops the copy instead.
//
// After another connection's commit the copy catches up instead of being read
// again: it keeps, beside the rows, the bytes of every stored row they were
// built from, by table and rowid, with the nodes the row names (a relation row
// names up to three). A node none of whose rows is new, changed or gone exports
// the same row, so only the nodes such rows name or named, and those this
// process's followed writes reloaded since, are read again; the finished rows
// and the canonical form are patched at those rows alone. A
// new, deleted or moved node, any change to the raw rows, or claims that moved
// read the whole graph again.
//
// Beside its canonical form the copy keeps the texts the last locked mutation
// hashed for its content version, each linked to the canonical row its row was
// found alike to (the same members but for nulls, in order, with the same
// text). A link holds while that canonical row stays as it is but for its
// child list (which is written out and compared whenever a kept text is
// used): the rows the canonical form puts in place lose theirs, and a
// canonical form worked out whole loses them all.

#include "graph/store/internal/export_cache.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include <sqlite3.h>

#include "base/parallel/slices.h"
#include "graph/store/graph_db.h"
#include "graph/store/internal/prior_statuses.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/internal/spare_rows.h"
#include "graph/store/table_bridge.h"
#include "store/store_conn/kept_conn.h"

namespace jiv::backlog::export_cache {

namespace {

using model::NodeClaim;

bool same_claim(const NodeClaim& a, const NodeClaim& b) {
  return a.locked_by == b.locked_by && a.locked_by_harness == b.locked_by_harness &&
         a.locked_by_harness_session == b.locked_by_harness_session && a.locked_at == b.locked_at &&
         a.ordinary_holder == b.ordinary_holder;
}

bool same_claims(const std::map<std::string, NodeClaim>& a, const std::map<std::string, NodeClaim>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !same_claim(i->second, j->second)) return false;
  return true;
}

Json filled_row(Json row) {
  graph_store::fill_row_defaults(row);
  return row;
}

}  // namespace

// Outside the unnamed namespace: the process state holds an Entry.

// Every stored row an export is built from, as the bytes of the row's rowid
// and every column, kept per table in rowid order with the nodes the row
// names: a node all of whose rows keep their rowids and bytes gives the same
// exported row, so a new, changed or deleted row marks the nodes it names (and
// named) and no other row needs looking at.
//
// The bytes are kept whole and compared exactly: equal bytes are equal rows,
// with no chance of two rows passing for one. Each table's rows sit end to
// end in one buffer, so keeping them costs no allocation a row, and comparing
// an unchanged row costs less than hashing it would.
constexpr size_t kPrintTableCount = 12;
constexpr std::uint32_t kNoNode = UINT32_MAX;

// One stored row: its rowid, where its bytes sit in its table's buffer and the
// nodes it names (places in `Prints::ids`, kNoNode for an end that names none).
struct RowPrint {
  std::int64_t rowid = 0;
  std::size_t at = 0;
  std::size_t size = 0;
  std::array<std::uint32_t, 3> nodes{kNoNode, kNoNode, kNoNode};
};

struct TablePrints {
  std::vector<RowPrint> rows;  // in rowid order
  std::string bytes;           // every row's bytes, end to end
};

struct Prints {
  std::array<TablePrints, kPrintTableCount> tables;
  std::vector<std::string> ids;                          // every node id a row names, once
  std::unordered_map<std::string, std::uint32_t> id_at;  // its place in `ids`
  std::string raw;                                       // the raw rows' bytes, whole
  // A buffer of an earlier reading, reused for the next.
  std::string spare;
};

// What the copy holds.
struct Entry {
  Mark mark;
  std::optional<Prints> prints;  // of the store as it stood when the rows were read
  std::set<std::string> dirty;   // nodes reloaded by followed writes since the prints
  // Shared so that a hit copies the rows outside the lock, or not at all; held
  // elsewhere, they are replaced instead of changed.
  std::shared_ptr<Rows> rows;
  // The rows with their own defaults filled and finished, once asked for
  // twice, with what bringing them up to date needs; the positions of rows
  // put in place since are brought over when next asked.
  std::shared_ptr<Rows> finished;
  graph_store::FinishState finished_state;
  std::vector<size_t> finished_stale;
  bool finished_asked = false;
  // The finished rows' key places, once asked for; brought up to date with them.
  std::shared_ptr<std::vector<KeyPlaces>> finished_places;
  // The prior statuses of the finished rows, once asked for, with the
  // positions of rows put in place since, brought over when next asked.
  std::shared_ptr<graph_store::PriorStatuses> prior;
  std::vector<size_t> prior_stale;
  // The rows in the canonical form the write plan compares against, once asked
  // for; the positions of rows put in place since are brought over when next asked.
  std::shared_ptr<Rows> canonical;
  std::vector<size_t> stale;
  std::vector<RowPlace> places;
  std::unordered_map<std::string, size_t> index;  // node id to position
  std::map<std::string, NodeClaim> claims;
  // The single-row write's working rows, in step with `rows` as they stood at
  // `working_at`: any change to `rows` that does not mark the rows it moves
  // (catching up) also moves `mark`, which voids them.
  std::optional<Working> working;
  Mark working_at;
  // The last locked mutation's texts, linked to `canonical`'s rows; taken out
  // while a mutation uses them. `canonical_generation` moves whenever the
  // canonical rows change, so that texts kept against an older state lose
  // their links.
  std::optional<MutationTexts> texts;
  std::uint64_t canonical_generation = 0;
};

void DropEntry::operator()(Entry* e) const { delete e; }

namespace {

// The process-wide copy and its connection (graph_store::internal::ExportCopy).
using State = graph_store::internal::ExportCopy;

State& state() { return graph_store::internal::export_copy(); }

// Drops what a forked child inherited (the watcher's set leaves the parent's
// handle alone by itself).
void own_pid(State& s) {
  if (s.pid == getpid()) return;
  s.watched_db.clear();
  s.watched_inode = 0;
  s.entry.reset();
  s.pid = getpid();
}

std::optional<std::string> db_file(store_conn::Conn& conn) {
  if (!conn.raw()) return std::nullopt;
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (!name || !*name) return std::nullopt;
  return std::string(name);
}

// The watcher, checked out for one use while the caller holds the state's
// lock, and given back when the use ends.
class Watch {
 public:
  Watch(State& s, store_conn::KeptConn k) : s_(&s), k_(std::move(k)) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) = delete;
  ~Watch() {
    if (k_.conn) s_->watcher.give_back(std::move(k_.conn), k_.file);
  }

  store_conn::Conn& conn() { return k_.conn; }
  std::uint64_t inode() const { return k_.file.ino; }

  std::optional<std::int64_t> data_version() {
    auto st = k_.conn.cached("PRAGMA data_version");
    if (!st) return std::nullopt;
    auto row = (*st)->step();
    std::optional<std::int64_t> v;
    if (row && *row) v = (*st)->col_int(0);
    (*st)->reset();
    return v;
  }

  std::optional<store_conn::WalIndexView::Header> header() {
    // The view is made once the connection has read the store.
    auto view = k_.conn.wal_index();
    if (!view) return std::nullopt;
    return view->header();
  }

 private:
  State* s_;
  store_conn::KeptConn k_;
};

// The watcher on `db`, opened (or reopened when the path names another file).
std::optional<Watch> watch(State& s, const std::string& db) {
  auto file = store_conn::stamp_file(db, store_conn::Proof::SameFile);
  if (!file) return std::nullopt;
  if (auto k = s.watcher.take(db, *file)) return std::optional<Watch>(std::in_place, s, std::move(*k));
  // A new connection: no copy proved through the one before can be proved through it.
  s.entry.reset();
  s.watched_db.clear();
  s.watched_inode = 0;
  auto c = store_conn::open_read(db);
  if (!c) return std::nullopt;
  s.watched_db = db;
  s.watched_inode = file->ino;
  return std::optional<Watch>(std::in_place, s, store_conn::KeptConn{std::move(*c), *file});
}

// The store's mark through the watcher; the caller holds the lock.
std::optional<Mark> mark_locked(State& s, const std::string& db) {
  own_pid(s);
  auto w = watch(s, db);
  if (!w) return std::nullopt;
  auto dv = w->data_version();
  if (!dv) return std::nullopt;
  auto h = w->header();
  if (!h) return std::nullopt;
  Mark m;
  m.db = db;
  m.inode = w->inode();
  m.header.assign(h->begin(), h->end());
  m.data_version = *dv;
  return m;
}

// The header's change counter, which every commit raises by one.
std::uint32_t change_counter(const std::vector<std::uint32_t>& header) { return header.size() > 2 ? header[2] : 0; }

// The tables the export reads: each statement names first the nodes its row
// belongs to, then gives the row's identity and every column, in rowid order.
struct PrintTable {
  const char* sql;
  int keys;
};
const PrintTable kPrintTables[] = {
    {"SELECT id, rowid, * FROM nodes ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM node_dispatch ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM node_provenance ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM supersessions ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM sessions ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM comments ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM encounters ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM findings ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM pull_requests ORDER BY rowid", 1},
    {"SELECT node_id, rowid, * FROM node_costs ORDER BY rowid", 1},
    {"SELECT node_id, related_node_id, listed_on, rowid, * FROM relations ORDER BY rowid", 3},
    {"SELECT node_id, related_node_id, listed_on, rowid, * FROM relations_unresolved ORDER BY rowid", 3},
};
static_assert(std::size(kPrintTables) == kPrintTableCount);

// Appends one column: its type, then its value, lengths spelled out so that
// no two different rows read alike (SQLite holds no value of 2^31 bytes or more).
void put_cell(std::string& out, const store_conn::Stmt& st, int c) {
  int type = st.type(c);
  out.push_back(static_cast<char>(type));
  auto put_raw = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  switch (type) {
    case SQLITE_INTEGER: {
      std::int64_t v = st.col_int(c);
      put_raw(&v, sizeof v);
      break;
    }
    case SQLITE_FLOAT: {
      double v = st.col_double(c);
      put_raw(&v, sizeof v);
      break;
    }
    case SQLITE_NULL:
      break;
    default: {
      std::string_view v = st.col_view(c);
      auto n = static_cast<std::uint32_t>(v.size());
      put_raw(&n, sizeof n);
      out.append(v);
    }
  }
}

// The place of `id` in the prints' ids, added when new.
std::uint32_t id_place(Prints& p, std::string_view id) {
  auto [it, added] = p.id_at.try_emplace(std::string(id), static_cast<std::uint32_t>(p.ids.size()));
  if (added) p.ids.push_back(it->first);
  return it->second;
}

// Brings `p` to the store as `conn` reads it, inside the caller's read
// transaction, and adds to `changed` (when given) every node a new, changed or
// deleted row names or named. A print's rows are matched by rowid, so that an
// unchanged row costs reading and comparing its bytes and nothing more; `p`
// empty reads every row as new. False when a table cannot be read; `p` is then
// of no use.
bool read_prints_in(store_conn::Conn& conn, Prints& p, std::set<std::string>* changed) {
  auto mark = [&](const RowPrint& r) {
    if (!changed) return;
    for (std::uint32_t n : r.nodes)
      if (n != kNoNode) changed->insert(p.ids[n]);
  };
  std::vector<RowPrint> now;
  for (size_t t = 0; t < kPrintTableCount; ++t) {
    auto st = conn.cached(kPrintTables[t].sql);
    if (!st) return false;
    store_conn::Rewind rewind(*st);
    const int keys = kPrintTables[t].keys;
    const int columns = (*st)->columns();
    std::vector<RowPrint>& was = p.tables[t].rows;
    const std::string& was_bytes = p.tables[t].bytes;
    // This reading's bytes go to the spare buffer, which then takes the place of the last.
    std::string& bytes = p.spare;
    bytes.clear();
    bytes.reserve(was_bytes.size() + 4096);
    now.clear();
    now.reserve(was.size() + 16);
    size_t at = 0;
    bool first = true;
    std::int64_t last = 0;
    for (;;) {
      auto more = (*st)->step();
      if (!more) return false;
      if (!*more) break;
      const std::int64_t rowid = (*st)->col_int(keys);
      // The statement orders by rowid; the walk below needs it so.
      if (!first && rowid <= last) return false;
      first = false;
      last = rowid;
      const size_t start = bytes.size();
      for (int c = keys; c < columns; ++c) put_cell(bytes, **st, c);
      const size_t size = bytes.size() - start;
      for (; at < was.size() && was[at].rowid < rowid; ++at) mark(was[at]);  // deleted
      if (at < was.size() && was[at].rowid == rowid) {
        const RowPrint& w = was[at++];
        if (w.size == size && std::memcmp(was_bytes.data() + w.at, bytes.data() + start, size) == 0) {
          RowPrint same = w;
          same.at = start;
          now.push_back(same);
          continue;
        }
        mark(w);  // changed: the nodes it named, and below those it names
      }
      RowPrint r;
      r.rowid = rowid;
      r.at = start;
      r.size = size;
      for (int k = 0; k < keys; ++k) {
        if ((*st)->type(k) != SQLITE_TEXT) continue;  // no node named at this end
        std::string_view id = (*st)->col_view(k);
        bool again = false;
        for (int j = 0; j < k; ++j) again = again || ((*st)->type(j) == SQLITE_TEXT && (*st)->col_view(j) == id);
        if (!again) r.nodes[static_cast<size_t>(k)] = id_place(p, id);
      }
      mark(r);
      now.push_back(r);
    }
    for (; at < was.size(); ++at) mark(was[at]);  // deleted
    was.swap(now);
    p.tables[t].bytes.swap(bytes);
  }
  auto raw = conn.cached("SELECT rowid, * FROM nodes_raw");
  if (!raw) return false;
  store_conn::Rewind rewind(*raw);
  p.raw.clear();
  for (;;) {
    auto more = (*raw)->step();
    if (!more) return false;
    if (!*more) break;
    for (int c = 0; c < (*raw)->columns(); ++c) put_cell(p.raw, **raw, c);
  }
  return true;
}

// `read_prints_in` in a read transaction of its own on a connection in autocommit mode.
std::optional<Prints> read_prints(store_conn::Conn& conn, size_t nodes) {
  if (!conn.autocommit() || !conn.exec("BEGIN")) return std::nullopt;
  std::optional<Prints> p(std::in_place);
  p->id_at.reserve(nodes);
  p->ids.reserve(nodes);
  if (!read_prints_in(conn, *p, nullptr)) p.reset();
  (void)conn.exec("ROLLBACK");
  return p;
}

struct Reloaded {
  size_t at;
  Json row;
};

// The copy's rows for `ids` as `c` reads them now, each with its position in
// the copy: nothing when one of them is new, went, became raw or moved.
std::optional<std::vector<Reloaded>> reload(store_conn::Conn& c, const Entry& e, const std::vector<std::string>& ids) {
  std::vector<Reloaded> fresh;
  auto parts = nodes::load_parts_many(c, ids, std::nullopt);
  if (!parts) return std::nullopt;
  for (const auto& id : ids) {
    auto claim_at = e.claims.find(id);
    auto node = nodes::load_from_parts(**parts, id, claim_at == e.claims.end() ? NodeClaim{} : claim_at->second,
                                       std::nullopt);
    if (!node) return std::nullopt;
    auto pos = e.index.find(id);
    if (!*node) {
      // No node row: an id a relation names without a node, unless the copy
      // holds it (then it went, or became raw).
      if (pos != e.index.end()) return std::nullopt;
      continue;
    }
    // A node the copy does not hold is new; one that moved changes the order.
    if (pos == e.index.end() || e.places[pos->second].ordinal != (*node)->ordinal) return std::nullopt;
    const NodeClaim claim = (*node)->claim;
    Json row = std::move(**node).to_json();
    nodes::project_claim_value(row, claim);
    fresh.push_back({pos->second, std::move(row)});
  }
  return fresh;
}

// Marks the reloaded rows' positions for the finished rows to bring over when next asked.
void finished_moved(Entry& e, const std::vector<Reloaded>& fresh) {
  if (!e.finished) return;
  for (const auto& f : fresh) e.finished_stale.push_back(f.at);
  if (e.prior)
    for (const auto& f : fresh) e.prior_stale.push_back(f.at);
}

// Puts reloaded rows in place. Rows handed out stay as they were: a held copy
// is replaced, not changed.
void put_fresh(Entry& e, std::vector<Reloaded>& fresh) {
  finished_moved(e, fresh);
  if (e.canonical)
    for (const auto& f : fresh) e.stale.push_back(f.at);
  auto rows = e.rows.use_count() > 1 ? std::make_shared<Rows>(*e.rows) : e.rows;
  for (auto& f : fresh) (*rows)[f.at] = std::move(f.row);
  e.rows = std::move(rows);
}

// Brings the copy up to the store after commits it did not follow; the caller
// holds the lock, and the copy is of `db` under `claims`. On success the copy
// stands for `now`, the mark it was caught up at; else it is dropped.
bool catch_up(State& s, const std::string& db, const std::map<std::string, NodeClaim>& claims, Mark& now) {
  Entry& e = *s.entry;
  bool ok = [&] {
    if (!e.prints || !same_claims(e.claims, claims)) return false;
    std::optional<std::vector<Reloaded>> fresh;
    {
      auto w = watch(s, db);
      if (!w || !s.entry) return false;
      store_conn::Conn& c = w->conn();
      if (!c.exec("BEGIN")) return false;
      // The prints are brought up to the store in place: on any failure below
      // the copy is dropped with them.
      const std::string raw_was = e.prints->raw;
      std::set<std::string> changed = e.dirty;
      bool read = [&] {
        // What the export refuses to read, the copy does not serve either.
        auto version = backlog::meta(c, "version");
        if (!version || !*version) return false;
        return read_prints_in(c, *e.prints, &changed);
      }();
      if (read && e.prints->raw == raw_was)
        fresh = reload(c, e, std::vector<std::string>(changed.begin(), changed.end()));
      if (s.catch_up_probe) s.catch_up_probe();
      (void)c.exec("ROLLBACK");
    }  // the watcher goes back before the mark below takes it again
    // The reads above must have seen the store as it stood at `now`.
    auto again = mark_locked(s, db);
    if (!fresh || !again || !(*again == now) || !s.entry) return false;
    put_fresh(e, *fresh);
    e.mark = now;
    e.dirty.clear();
    // The defaulted rows and the canonical form were brought up to date with
    // the reloaded rows above, as after a followed write.
    return true;
  }();
  if (!ok) {
    s.entry.reset();
    return false;
  }
  ++s.stats.caught_up;
  return true;
}

}  // namespace

std::optional<Mark> mark_of(store_conn::Conn& conn) {
  if (!conn.autocommit()) return std::nullopt;
  auto db = db_file(conn);
  if (!db) return std::nullopt;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return mark_locked(s, *db);
}

std::optional<Rows> lookup(store_conn::Conn& conn, const std::map<std::string, NodeClaim>& claims, Mark* at) {
  if (!conn.autocommit()) return std::nullopt;
  auto db = db_file(conn);
  if (!db) return std::nullopt;
  State& s = state();
  std::shared_ptr<Rows> rows;
  {
    std::lock_guard<std::mutex> g(s.mu);
    own_pid(s);
    if (!s.entry || s.entry->mark.db != *db) return std::nullopt;
    auto now = mark_locked(s, *db);
    if (!s.entry || !now) return std::nullopt;
    if (!(*now == s.entry->mark)) {
      if (!catch_up(s, *db, claims, *now)) return std::nullopt;
    } else {
      if (!same_claims(s.entry->claims, claims)) return std::nullopt;
      ++s.stats.hits;
    }
    rows = s.entry->rows;
    if (at) *at = *now;
  }
  // A whole graph's rows are copied on a few threads: each row is a few
  // dozen allocations, and the copy is most of what a served export costs.
  Rows out(rows->size());
  slices::in_slices(out.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = (*rows)[i];
  });
  return out;
}

std::shared_ptr<const Rows> lookup_shared(store_conn::Conn& conn, const std::map<std::string, NodeClaim>& claims,
                                          Mark* at) {
  if (!conn.autocommit()) return nullptr;
  auto db = db_file(conn);
  if (!db) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (!s.entry || s.entry->mark.db != *db) return nullptr;
  auto now = mark_locked(s, *db);
  if (!s.entry || !now) return nullptr;
  if (!(*now == s.entry->mark)) {
    if (!catch_up(s, *db, claims, *now)) return nullptr;
  } else {
    if (!same_claims(s.entry->claims, claims)) return nullptr;
    ++s.stats.hits;
  }
  if (at) *at = *now;
  return s.entry->rows;
}

namespace {

// The key places of one row.
KeyPlaces key_places(const Json& row, graph_store::KeyOrder& key_order) {
  KeyPlaces out;
  if (!row.is_object()) return out;
  const auto& members = row.get_ref<const Json::object_t&>();
  const std::vector<size_t>* order = key_order.of(members);
  out.resize(members.size());
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::uint32_t>(order ? (*order)[k] : k);
  return out;
}

// Whether `places` can stand for `row`: as many places as members. Bringing
// finished rows up to date only ever adds members to a row, and only to the
// rows put in place, which have their places worked out again anyway.
bool places_fit(const KeyPlaces& places, const Json& row) {
  return places.size() == (row.is_object() ? row.size() : 0);
}

// Brings the finished rows over to the rows put in place since they were
// finished; the caller holds the lock. False, with the finished rows dropped,
// when they cannot be.
bool finished_up_to_date(Entry& e) {
  if (e.finished_stale.empty()) return true;
  auto made = e.finished.use_count() > 1 ? std::make_shared<Rows>(*e.finished) : e.finished;
  std::vector<size_t>& stale = e.finished_stale;
  std::sort(stale.begin(), stale.end());
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  bool ok = made->size() == e.rows->size() && (stale.empty() || stale.back() < made->size());
  if (ok) {
    for (size_t at : stale) (*made)[at] = filled_row((*e.rows)[at]);
    ok = graph_store::finish_changed(*made, stale, e.finished_state);
  }
  if (!ok) {
    stale.clear();
    e.finished.reset();
    e.finished_state = {};
    e.finished_places.reset();
    e.prior.reset();
    e.prior_stale.clear();
    return false;
  }
  if (e.finished_places && e.finished_places->size() == made->size()) {
    auto places = e.finished_places.use_count() > 1 ? std::make_shared<std::vector<KeyPlaces>>(*e.finished_places)
                                                    : e.finished_places;
    graph_store::KeyOrder key_order;
    for (size_t at : stale) (*places)[at] = key_places((*made)[at], key_order);
    for (size_t i = 0; i < made->size(); ++i)
      if (!places_fit((*places)[i], (*made)[i])) (*places)[i] = key_places((*made)[i], key_order);
    e.finished_places = std::move(places);
  } else {
    e.finished_places.reset();
  }
  stale.clear();
  e.finished = std::move(made);
  return true;
}

}  // namespace

std::shared_ptr<const Rows> finished(const std::shared_ptr<const Rows>& rows, bool* ids_once) {
  if (ids_once) *ids_once = false;
  if (!rows) return nullptr;
  auto each_id_once = [](const Rows& made, const graph_store::FinishState& st) {
    return st.at.size() == made.size() && st.links.size() == made.size();
  };
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.mu);
    own_pid(s);
    if (!s.entry || s.entry->rows != rows) return nullptr;
    Entry& e = *s.entry;
    if (e.finished && finished_up_to_date(e)) {
      ++s.stats.finished;
      if (ids_once) *ids_once = each_id_once(*e.finished, e.finished_state);
      return e.finished;
    }
    // A copy read for one write only (the first after another process's)
    // would pay for a copy of the graph it never serves again.
    if (!e.finished && !e.finished_asked) {
      e.finished_asked = true;
      return nullptr;
    }
  }
  // Worked out outside the lock; kept only if the copy is still these rows.
  auto made = std::make_shared<Rows>(*rows);
  for (auto& r : *made) graph_store::fill_row_defaults(r);
  graph_store::FinishState state_made;
  graph_store::finish_defaults_keeping(*made, state_made);
  if (ids_once) *ids_once = each_id_once(*made, state_made);
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (s.entry && s.entry->rows == rows && !s.entry->finished) {
    s.entry->finished = made;
    s.entry->finished_state = std::move(state_made);
    s.entry->finished_stale.clear();
    s.entry->finished_places.reset();
  }
  return made;
}

std::shared_ptr<const std::vector<KeyPlaces>> finished_key_places(const std::shared_ptr<const Rows>& finished_rows) {
  if (!finished_rows) return nullptr;
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.mu);
    own_pid(s);
    if (!s.entry || s.entry->finished != finished_rows || !s.entry->finished_stale.empty()) return nullptr;
    if (s.entry->finished_places) return s.entry->finished_places;
  }
  // Worked out outside the lock: the caller holds the finished rows, which
  // are then never changed in place. Kept only if they are still the kept ones.
  auto made = std::make_shared<std::vector<KeyPlaces>>();
  made->reserve(finished_rows->size());
  graph_store::KeyOrder key_order;
  for (const auto& r : *finished_rows) made->push_back(key_places(r, key_order));
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (s.entry && s.entry->finished == finished_rows && s.entry->finished_stale.empty() && !s.entry->finished_places)
    s.entry->finished_places = made;
  return made;
}

std::shared_ptr<const graph_store::PriorStatuses> prior_statuses(const std::shared_ptr<const Rows>& rows,
                                                                 const std::shared_ptr<const Rows>& finished) {
  if (!rows || !finished) return nullptr;
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.mu);
    own_pid(s);
    if (!s.entry || s.entry->rows != rows || s.entry->finished != finished || !s.entry->finished_stale.empty())
      return nullptr;
    Entry& e = *s.entry;
    if (e.prior && !e.prior_stale.empty()) {
      // Held elsewhere, the prior statuses are replaced instead of changed.
      auto made = e.prior.use_count() > 1 ? std::make_shared<graph_store::PriorStatuses>(*e.prior) : e.prior;
      bool ok = graph_store::prior_statuses_changed(*made, *finished, *rows, e.prior_stale, &e.finished_state);
      e.prior_stale.clear();
      e.prior.reset();
      if (ok) e.prior = std::move(made);
    }
    if (e.prior) {
      ++s.stats.prior;
      return e.prior;
    }
  }
  // Worked out outside the lock; kept only if the copy is still these rows.
  auto made = graph_store::prior_statuses(*finished, *rows);
  if (!made) return nullptr;
  auto shared = std::make_shared<graph_store::PriorStatuses>(std::move(*made));
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (s.entry && s.entry->rows == rows && s.entry->finished == finished && !s.entry->prior) {
    s.entry->prior = shared;
    s.entry->prior_stale.clear();
  }
  return shared;
}

std::shared_ptr<const Rows> canonical(const std::shared_ptr<const Rows>& rows) {
  if (!rows) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (!s.entry || s.entry->rows != rows) return nullptr;
  Entry& e = *s.entry;
  if (!e.canonical) {
    auto made = std::make_shared<Rows>(*rows);
    graph_store::canonicalize_entries(*made);
    e.canonical = std::move(made);
    e.stale.clear();
    ++e.canonical_generation;
    if (e.texts) e.texts->forget_rows();
    return e.canonical;
  }
  if (!e.stale.empty()) {
    // Each row's own part of the canonical form (lock fields, key order) is
    // redone for the rows put in place, and of the children lists only those
    // the changed rows can reach. Rows already canonical stay as they are.
    auto made = e.canonical.use_count() > 1 ? std::make_shared<Rows>(*e.canonical) : e.canonical;
    std::sort(e.stale.begin(), e.stale.end());
    e.stale.erase(std::unique(e.stale.begin(), e.stale.end()), e.stale.end());
    // The kept texts lose their links to the rows put in place. Of the other
    // rows only child lists can change here, and those are never taken from
    // a kept text unseen.
    if (e.texts)
      for (size_t at : e.stale)
        if (at < e.texts->alike_to.size()) e.texts->alike_to[at] = MutationTexts::kNone;
    Rows was;
    was.reserve(e.stale.size());
    for (size_t at : e.stale) {
      was.push_back(std::move((*made)[at]));
      (*made)[at] = (*rows)[at];
    }
    graph_store::canonicalize_changed(*made, e.stale, was);
    e.canonical = std::move(made);
    e.stale.clear();
    ++e.canonical_generation;
  }
  ++s.stats.canonical;
  return e.canonical;
}

std::optional<Working> take_working(const std::shared_ptr<const Rows>& rows) {
  if (!rows) return std::nullopt;
  State& s = state();
  std::optional<Working> w;
  {
    std::lock_guard<std::mutex> g(s.mu);
    own_pid(s);
    if (!s.entry || !s.entry->working) return std::nullopt;
    Entry& e = *s.entry;
    if (e.rows.get() != rows.get() || !(e.working_at == e.mark)) {
      // Kept for rows that have moved since: of no use to any later write.
      w = std::move(e.working);
      e.working.reset();
      return std::nullopt;
    }
    w = std::move(e.working);
    e.working.reset();
    ++s.stats.working;
  }
  // `rows` stays as it is while the caller holds it, so the moved rows are
  // brought up to it outside the lock.
  if (w->rows.size() != rows->size() || w->known.size() != rows->size() || w->texts.size() != rows->size())
    return std::nullopt;
  for (size_t i = 0; i < rows->size(); ++i)
    if (!w->known[i]) {
      w->rows[i] = (*rows)[i];
      w->texts[i].clear();
    }
  return w;
}

void keep_working(const std::shared_ptr<const Rows>& rows, Working w) {
  if (!rows || w.rows.size() != rows->size() || w.known.size() != rows->size() || w.texts.size() != rows->size())
    return;
  State& s = state();
  std::unique_lock<std::mutex> g(s.mu);
  own_pid(s);
  if (!s.entry || s.entry->rows.get() != rows.get()) {
    // Not kept (no copy holds these rows, as in a fresh process): a graph's
    // worth of rows is freed beside the caller instead of in its way.
    g.unlock();
    graph_store::spare_rows::let_go(std::move(w.rows));
    return;
  }
  // The rows they replace are freed outside the lock, with `w`.
  if (s.entry->working)
    std::swap(w, *s.entry->working);
  else
    s.entry->working = std::move(w);
  s.entry->working_at = s.entry->mark;
}

std::optional<TakenTexts> take_mutation_texts(const Rows& canonical_rows) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (!s.entry || s.entry->canonical.get() != &canonical_rows) return std::nullopt;
  Entry& e = *s.entry;
  TakenTexts t;
  t.generation = e.canonical_generation;
  if (e.texts) {
    t.texts = std::move(*e.texts);
    e.texts.reset();
    ++s.stats.texts;
  }
  return t;
}

void keep_mutation_texts(const Rows& canonical_rows, std::uint64_t generation, MutationTexts texts) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (!s.entry) return;
  Entry& e = *s.entry;
  if (e.canonical.get() != &canonical_rows || e.canonical_generation != generation) texts.forget_rows();
  // The texts they replace are freed outside the lock, with `texts`.
  if (e.texts)
    std::swap(texts, *e.texts);
  else
    e.texts = std::move(texts);
}

bool worth_keeping() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return ++s.reads > 1;
}

void store(store_conn::Conn& conn, const Mark& before, const Rows& rows, std::vector<RowPlace> places,
           const std::map<std::string, NodeClaim>& claims) {
  if (places.size() != rows.size()) return;
  auto after = mark_of(conn);
  if (!after || !(*after == before)) return;
  store_shared(conn, before, std::make_shared<Rows>(rows), std::move(places), claims);
}

void store_shared(store_conn::Conn& conn, const Mark& before, std::shared_ptr<Rows> shared,
                  std::vector<RowPlace> places, const std::map<std::string, NodeClaim>& claims) {
  if (!shared || places.size() != shared->size()) return;
  // Read after the rows: equal marks around both prove they saw one state.
  auto prints = read_prints(conn, shared->size());
  auto after = mark_of(conn);
  if (!after || !(*after == before)) return;
  const Rows& rows = *shared;
  Entry e;
  e.mark = *after;
  e.rows = std::move(shared);
  e.places = std::move(places);
  e.index.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (auto id = graph_store::entry_id_ref(rows[i]); id && !e.places[i].raw) e.index.insert_or_assign(*id, i);
  e.claims = claims;
  e.prints = std::move(prints);
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  // The watcher may have moved to another store while the rows were read.
  if (s.watched_db != after->db || s.watched_inode != after->inode) return;
  s.entry.reset(new Entry(std::move(e)));
  ++s.stats.stored;
}

Stats stats() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.stats;
}

void clear() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  s.entry.reset();
}

void set_catch_up_probe(std::function<void()> probe) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.catch_up_probe = std::move(probe);
}

// ---- This process's writes ----------------------------------------------------------

OwnWrite::OwnWrite(store_conn::Conn& conn) {
  auto db = db_file(conn);
  if (!db) return;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  if (!s.entry || s.entry->mark.db != *db) return;
  // Inside the write transaction no other commit can land, so the mark read
  // now is the state this write starts from.
  auto now = mark_locked(s, *db);
  if (!s.entry) return;
  if (!now || !(*now == s.entry->mark)) {
    // Another writer has committed since the copy was read: it can never be
    // served again.
    s.entry.reset();
    ++s.stats.dropped;
    return;
  }
  db_ = *db;
  change_in_ = change_counter(now->header);
  armed_ = true;
  seen_ = true;
}

void OwnWrite::around(store_conn::Conn& conn, const std::vector<std::string>& ids) {
  if (!armed_) return;
  auto st = conn.cached(
      "SELECT node_id, related_node_id, listed_on FROM relations WHERE node_id = ?1 OR related_node_id = ?1 OR "
      "listed_on = ?1 UNION ALL SELECT node_id, related_node_id, listed_on FROM relations_unresolved WHERE node_id = "
      "?1 OR related_node_id = ?1 OR listed_on = ?1");
  if (!st) {
    armed_ = false;
    return;
  }
  for (const auto& id : ids) {
    reload_.push_back(id);
    store_conn::Rewind rewind(*st);
    (*st)->bind(1, id);
    for (;;) {
      auto more = (*st)->step();
      if (!more) {
        armed_ = false;
        return;
      }
      if (!*more) break;
      for (int c = 0; c < 3; ++c) reload_.push_back((*st)->col_text(c));
    }
  }
}

void OwnWrite::committed() {
  if (!seen_) return;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  own_pid(s);
  auto drop = [&] {
    ++s.stats.dropped;
    if (s.entry && s.entry->mark.db == db_) s.entry.reset();
  };
  if (!armed_ || !s.entry || s.entry->mark.db != db_) return drop();
  auto w = watch(s, db_);
  if (!w || !s.entry) return drop();
  auto out = w->header();
  if (!out || out->at(2) != change_in_ + 1) return drop();
  Entry& e = *s.entry;
  // The working rows follow this write only when they were in step with the
  // copy it started from; the rows reloaded are taken from the copy when next asked.
  const bool working_follows = e.working && e.working_at == e.mark;

  std::set<std::string> unique(reload_.begin(), reload_.end());
  std::vector<std::string> ids(unique.begin(), unique.end());
  store_conn::Conn& c = w->conn();
  if (!c.exec("BEGIN")) return drop();
  auto fresh = reload(c, e, ids);
  (void)c.exec("ROLLBACK");
  // The reload and the data version must have read the state right after this
  // write: nothing else committed while they ran.
  auto dv = fresh ? w->data_version() : std::nullopt;
  auto again = w->header();
  if (!dv || !again || *again != *out) return drop();
  e.mark.header.assign(out->begin(), out->end());
  e.mark.data_version = *dv;
  if (working_follows) {
    for (const auto& f : *fresh) e.working->known.at(f.at) = 0;
    e.working_at = e.mark;
  } else {
    e.working.reset();
  }
  put_fresh(e, *fresh);
  // The prints still stand for the store before this write: these nodes are
  // read again when the copy next catches up.
  e.dirty.insert(unique.begin(), unique.end());
  ++s.stats.followed;
}

}  // namespace jiv::backlog::export_cache
