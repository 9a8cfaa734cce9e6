// Node codec throughput, and saving (new, unchanged and with one field changed)
// then loading 1,000 and 10,000 node aggregates in graph.db's node tables, each
// beside the same rows kept as plain JSON text in one SQLite column.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "graph/model/model.h"
#include "graph/tables/comments.h"
#include "graph/tables/costs.h"
#include "graph/tables/decisions.h"
#include "graph/tables/encounters.h"
#include "graph/tables/entities.h"
#include "graph/tables/findings.h"
#include "graph/tables/nodes.h"
#include "graph/tables/pull_requests.h"
#include "graph/tables/relations.h"
#include "graph/tables/schema_v4.h"
#include "graph/tables/sessions.h"
#include "store/store_conn/store_conn.h"

namespace {

namespace fs = std::filesystem;
namespace b = jiv::backlog;
using b::model::Json;
using b::model::Node;
using jiv::store_conn::Conn;

// A representative node row: scalars, provenance, a few list entries, an unknown key.
Json row(int i) {
  // Eight zero-padded hex digits, so i = 10 gives "ab-0000000a" and text order equals number
  // order. The links below build ids with the same format and must stay in step with it.
  std::string id = fmt::format("ab-{:08x}", i);
  Json r = Json::parse(R"({"status":"ready","title":"Make the board load faster","type":"task","priority":"p2",
    "rank":1.5,"project":"web","created_at":"2025-01-01T00:00:00Z","details":"Some details about the work.",
    "dispatch_verb":"/target","source":"inbox","source_harness":"claude","tags":["perf","ui"],
    "sessions":[{"phase":"execute","harness":"codex","session_id":"s-1","started_at":"2025-01-01T00:00:00Z",
                 "ended_at":"2025-01-01T01:00:00Z","effort":"high"}],
    "progress_notes":[{"ts":"2025-01-01T00:10:00Z","text":"started","kind":"comment"},
                      {"ts":"2025-01-01T00:50:00Z","text":"nearly there","kind":"comment"}],
    "findings":[{"finding_id":"f","body":"check the cache","created_at":"2025-01-01T00:30:00Z"}],
    "pr_number":12,"pr_url":"https://example.invalid/pr/12","merge_status":"open",
    "cost_sessions":[{"session_id":"s-1","cost_usd":0.42,"timestamp":"2025-01-01T01:00:00Z"}],
    "custom_field":{"a":1}})");
  r["id"] = id;
  r["slug"] = "slug-" + id;
  // The template gives every row the finding id "f"; the node's own id is added so that no two
  // nodes hold the same finding id.
  r["findings"][0]["finding_id"] = "f-" + id;
  // Links point only to lower numbers, so a save in list order has written the target before the
  // node that names it. Row 25 is blocked by row 24; row 0 has no link.
  if (i > 0) r["blocked_by"] = Json::array({fmt::format("ab-{:08x}", i - 1)});
  // Whole division makes a tree ten wide: rows 1 to 9 have parent 0, rows 10 to 19 have parent 1,
  // row 25 has parent 2.
  if (i > 0) r["parent"] = fmt::format("ab-{:08x}", i / 10);
  return r;
}

// Gives an empty store at `path`, whatever an earlier round left there. Anything worth keeping
// from the old file must be read out before this call.
Conn open_db(const fs::path& path) {
  // fs::remove on a missing file returns false and is no error, so the first open needs no special
  // case. The -wal and -shm side files go too, since they belong to the database just deleted and
  // not to the new one.
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  auto c = jiv::store_conn::open_write(path);
  if (!c) {
    fmt::print(stderr, "nodes_bench: {}\n", c.error().message());
    std::exit(1);
  }
  return std::move(*c);
}

// Ends the run on the first failed step, so a figure is never reported for a save that only partly
// worked.
void must(const jiv::Result<void, b::tables::TableError>& r) {
  if (!r) {
    fmt::print(stderr, "nodes_bench: {}\n", r.error().message());
    std::exit(1);
  }
}

// The node tables as graph.db's write connection has them: the entity tables
// and the triggers that fill them, every touch trigger, and foreign keys on.
void schema(Conn& c) {
  // SQLite keeps this setting per connection and ignores a change to it inside a transaction, so
  // it is set on each newly opened store before anything is written.
  if (!c.exec("PRAGMA foreign_keys=ON;")) std::exit(1);
  for (auto f :
       {&b::entities::ensure_table, &b::nodes::ensure_table, &b::sessions::ensure_table, &b::comments::ensure_table,
        &b::encounters::ensure_table, &b::findings::ensure_table, &b::pull_requests::ensure_table,
        &b::relations::ensure_table, &b::costs::ensure_table, &b::decisions::ensure_table})
    must(f(c));
  // Triggers are added after all the tables, because SQLite refuses a trigger on a table that does
  // not exist yet. The pieces are joined with nothing between them, so each must end its own last
  // statement.
  std::string trig = b::entities::triggers() + b::nodes::triggers();
  for (auto t : {"sessions", "comments", "encounters", "pull_requests"}) trig += b::schema_v4::touch_trigger(t);
  trig += b::relations::triggers();
  for (auto t : {"node_costs", "findings"}) trig += b::schema_v4::touch_trigger(t);
  trig += b::decisions::triggers();
  if (!c.exec(trig)) std::exit(1);
}

// Saves each node's own row and then its lists, table by table. The same call serves as first save
// and as repeated save; which one it is depends only on what the store already holds.
void save_all(Conn& c, const std::vector<Node>& nodes) {
  // One transaction covers the whole list, so a timed call pays for a single commit and not for
  // one per node.
  auto txn = jiv::store_conn::Txn::begin_immediate(c);
  if (!txn) std::exit(1);
  for (const auto& n : nodes) {
    must(b::nodes::save(c, n));
    // An absent list is saved as an empty one, here and below, so each table's save runs for every
    // node and its cost is counted even when there is nothing to store.
    must(b::sessions::save(c, n.id, n.sessions.value_or(std::vector<b::model::SessionRecord>{})));
    must(b::comments::save(c, n.id, n.progress_notes.value_or(std::vector<b::model::Comment>{})));
    must(b::encounters::save(c, n.id, n.encounters.value_or(std::vector<b::model::Encounter>{})));
    must(b::findings::save(c, n.id, n.findings.value_or(std::vector<b::model::Finding>{})));
    // The other lists are fields of the node; this one is first composed from the node as a whole,
    // and that work is part of the timed save.
    must(b::pull_requests::save(c, n.id, b::pull_requests::compose(n)));
    must(b::costs::save(c, n.id, n.cost_sessions.value_or(std::vector<b::model::CostRecord>{})));
    must(b::relations::save(c, n.id, {n.relations.blocked_by, n.relations.related, n.relations.supersedes}));
  }
  if (!txn->commit()) std::exit(1);
}

// The floor of a save: what it must write, with nothing read or compared.
// Saving an unchanged node must still raise its version and refresh its stamp.
void floor_unchanged(Conn& c, const std::vector<Node>& nodes) {
  auto txn = jiv::store_conn::Txn::begin_immediate(c);
  auto st = c.prepare(
      "UPDATE nodes SET version = version + 1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1");
  if (!txn || !st) std::exit(1);
  for (const auto& n : nodes) {
    // The statement is compiled once and reused. SQLite refuses new bindings on a statement that
    // has run and not been reset, so the reset comes before the bind.
    st->reset();
    st->bind(1, n.id);
    if (!st->run()) std::exit(1);
  }
  if (!txn->commit()) std::exit(1);
}

// The rows a save of new nodes leaves in one table, by node, each a plain
// INSERT of its stored values; the row stamps are left to their defaults, as
// the save leaves them.
struct TableRows {
  // Its parameters ?1, ?2, ... follow the order of the values in each row of `by_node`.
  std::string insert;
  // From node id to that node's rows, each row holding one value per inserted column. A node with
  // two comments has two rows under its id; a node without rows in the table has no entry.
  std::map<std::string, std::vector<std::vector<std::variant<std::nullptr_t, std::int64_t, double, std::string>>>>
      by_node;
};

// Takes every row the save left in each node table, in the order a save writes the tables.
std::vector<TableRows> capture_rows(Conn& c) {
  // Each table is paired with the column that names the owning node: `id` in nodes itself,
  // `listed_on` in the two relation tables, `node_id` elsewhere.
  static const std::pair<const char*, const char*> kTables[] = {{"nodes", "id"},
                                                                {"node_dispatch", "node_id"},
                                                                {"node_provenance", "node_id"},
                                                                {"supersessions", "node_id"},
                                                                {"sessions", "node_id"},
                                                                {"comments", "node_id"},
                                                                {"findings", "node_id"},
                                                                {"encounters", "node_id"},
                                                                {"pull_requests", "node_id"},
                                                                {"relations", "listed_on"},
                                                                {"relations_unresolved", "listed_on"},
                                                                {"node_costs", "node_id"}};
  std::vector<TableRows> out;
  for (const auto& [table, key] : kTables) {
    std::vector<std::string> cols;
    auto info = c.prepare("SELECT name, dflt_value FROM pragma_table_info(?1)");
    if (!info) std::exit(1);
    info->bind(1, table);
    while (*info->step()) {
      std::string name = info->col_text(0);
      // A stamp is left out only when it has a default to fall back on. Without one, an INSERT
      // that omitted it would store NULL, so such a column stays in the list.
      if ((name == "created_at" || name == "updated_at") && !info->is_null(1)) continue;
      cols.push_back(name);
    }
    std::string list, params;
    // Columns a, b, c give the list "a, b, c" and the parameters "?1, ?2, ?3".
    for (size_t i = 0; i < cols.size(); ++i) {
      list += (i ? ", " : "") + cols[i];
      params += fmt::format("{}?{}", i ? ", " : "", i + 1);
    }
    TableRows t;
    t.insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, list, params);
    // The owner column is selected once more after the values: with three columns the values are
    // at 0 to 2 and the owner at 3. Ordering by rowid needs ordinary rowid tables; a WITHOUT ROWID
    // table listed above would fail to prepare.
    auto st = c.prepare(fmt::format("SELECT {}, {} FROM {} ORDER BY rowid", list, key, table));
    if (!st) std::exit(1);
    int n = static_cast<int>(cols.size());
    while (*st->step()) {
      // The first row of a node makes its entry; later rows of the same node are appended to it in
      // rowid order.
      auto& row = t.by_node[st->col_text(n)].emplace_back();
      for (int i = 0; i < n; ++i) {
        // SQLite's storage classes: 1 is integer, 2 real and 3 text. The value keeps the class it
        // was stored with, so the later insert binds it as the same type; a null takes the default
        // branch.
        switch (st->type(i)) {
          case 1:
            row.emplace_back(st->col_int(i));
            break;
          case 2:
            row.emplace_back(st->col_double(i));
            break;
          case 3:
            row.emplace_back(st->col_text(i));
            break;
          default:
            row.emplace_back(nullptr);
        }
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Writes captured rows back node by node, and for each node table by table. The store needs the
// schema but no rows yet, or the inserts would repeat stored keys. `tables` must have been
// captured from a save of these same nodes, since rows are looked up by node id.
void floor_new(Conn& c, const std::vector<Node>& nodes, const std::vector<TableRows>& tables) {
  auto txn = jiv::store_conn::Txn::begin_immediate(c);
  if (!txn) std::exit(1);
  // inserts[k] belongs to tables[k]; the two lists must keep the same order and length.
  std::vector<jiv::store_conn::Stmt> inserts;
  for (const auto& t : tables) {
    auto st = c.prepare(t.insert);
    if (!st) std::exit(1);
    inserts.push_back(std::move(*st));
  }
  for (const auto& n : nodes)
    for (size_t k = 0; k < tables.size(); ++k) {
      // Not every node has rows in every table: the sample nodes carry no encounters, for example.
      auto it = tables[k].by_node.find(n.id);
      if (it == tables[k].by_node.end()) continue;
      for (const auto& row : it->second) {
        auto& st = inserts[k];
        st.reset();
        // Values count from 0 and SQLite parameters from 1, so value 0 goes to ?1. The visit picks
        // the bind overload for the type each value was stored as.
        for (size_t i = 0; i < row.size(); ++i)
          std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, row[i]);
        if (!st.run()) std::exit(1);
      }
    }
  if (!txn->commit()) std::exit(1);
}

// Reads every aggregate back: base rows, then each side table in batches.
size_t load_all(Conn& c) {
  auto st = c.prepare(std::string("SELECT ") + b::nodes::kBaseSelectList + " FROM nodes ORDER BY ordinal");
  std::vector<Node> out;
  std::vector<std::string> ids;
  while (*st->step()) {
    auto parts = b::nodes::map_base_row(*st);
    if (!parts) std::exit(1);
    Node n;
    n.id = parts->id;
    n.slug = parts->slug;
    n.title = parts->title;
    n.type = parts->kind;
    n.status = *b::model::Status::parse(parts->status);
    n.priority = *b::model::Priority::parse(parts->priority);
    n.rank = parts->rank;
    n.project = parts->project;
    n.details = parts->description;
    n.parent = parts->parent_id;
    n.created_at = parts->created_at;
    Json extras = Json::parse(parts->extras);
    // Taken out before the rest is handed on, so apply_residual does not see this key.
    extras.erase("child_lists_present");
    (void)n.apply_residual(std::move(extras));
    // The id is copied before the node is moved away on the next line; the other order would read
    // a moved-from string.
    ids.push_back(n.id);
    out.push_back(std::move(n));
  }
  // Each read returns a map from node id to that node's records and covers all the nodes in one
  // call, so the cost does not include a query per node.
  auto sessions = b::sessions::load_many(c, ids);
  auto notes = b::comments::load_many(c, ids);
  auto finds = b::findings::load_many(c, ids);
  auto prs = b::pull_requests::load_many(c, ids);
  auto costs = b::costs::load_many(c, ids);
  auto rel = b::relations::load_grouped_many(c, ids);
  if (!sessions || !notes || !finds || !prs || !costs || !rel) std::exit(1);
  // Joins the maps to the nodes by id. A node missing from a map keeps that field as it was. Each
  // finished node is also encoded to JSON, so the encoding is part of the load time.
  for (auto& n : out) {
    if (auto it = sessions->find(n.id); it != sessions->end()) n.sessions = it->second;
    if (auto it = notes->find(n.id); it != notes->end()) n.progress_notes = it->second;
    if (auto it = finds->find(n.id); it != finds->end()) n.findings = it->second;
    // Only the first record is kept, as the primary one. Taking front() relies on a group in the
    // map having at least one record.
    if (auto it = prs->find(n.id); it != prs->end()) n.primary_pr = it->second.front();
    if (auto it = costs->find(n.id); it != costs->end()) n.cost_sessions = it->second;
    if (auto it = rel->find(n.id); it != rel->end()) n.relations.blocked_by = it->second.blocked_by;
    (void)n.to_json();
  }
  return out.size();
}

// The baseline's single table. The statement has no IF NOT EXISTS and its result is dropped, so it
// belongs on a store that open_db has just made.
void plain_schema(Conn& c) {
  (void)c.exec("CREATE TABLE plain (id TEXT PRIMARY KEY, ordinal INTEGER, body TEXT NOT NULL)");
}

// An upsert, so one function serves new and repeated saves. A stored row is overwritten without
// being compared first, even when its text is equal.
void plain_save(Conn& c, const std::vector<Json>& rows) {
  auto txn = jiv::store_conn::Txn::begin_immediate(c);
  auto st = c.prepare(
      "INSERT INTO plain (id, ordinal, body) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET "
      "ordinal = excluded.ordinal, body = excluded.body");
  // The ordinal is the position in `rows`, so saving the list again in the same order gives each
  // row the ordinal it already had.
  std::int64_t i = 0;
  for (const auto& r : rows) {
    st->reset();
    st->bind(1, r["id"].get<std::string>()).bind(2, i++).bind(3, jiv::json_text::compact_dumps(r, false));
    if (!st->run()) std::exit(1);
  }
  if (!txn->commit()) std::exit(1);
}

// Parses every body in ordinal order and counts those that are JSON objects; the bool adds 1 or 0.
size_t plain_load(Conn& c) {
  auto st = c.prepare("SELECT body FROM plain ORDER BY ordinal");
  size_t n = 0;
  while (*st->step()) {
    Json v = Json::parse(st->col_text(0));
    n += v.is_object();
  }
  return n;
}

// A call timed as a whole, in microseconds.
template <class F>
auto timed(F fn) {
  // Returns a callable that owns its copy of `fn` and can be called once per round. What `fn`
  // itself captured by reference must still exist at each call.
  return [fn]() mutable {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
}

// Subject and baseline take turns, one call each per round, the first of each
// round alternating, so both meet the same machine and disk load: on a loaded
// machine a load swing between two separate series would be read as a ratio.
template <class A, class B>
std::pair<jiv::bench::Stats, jiv::bench::Stats> alternate(A subject, B baseline, int runs) {
  // With two runs the order is subject, baseline, baseline, subject. Both series get exactly
  // `runs` samples, and the returned pair has the subject first.
  std::vector<double> a, b;
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      a.push_back(subject());
      b.push_back(baseline());
    } else {
      b.push_back(baseline());
      a.push_back(subject());
    }
  }
  return {jiv::bench::summarize(std::move(a)), jiv::bench::summarize(std::move(b))};
}

}  // namespace

// One profiled save. Kept out of line so a profiler can count the timed saves
// alone (callgrind: --collect-atstart=no --toggle-collect='*profiled_round*'),
// without the set-up save and the store openings.
[[gnu::noinline]] void profiled_round(const std::function<void()>& save) { save(); }

// For a profiler: `bench_tables MODE ROUNDS` runs only one save of 1,000 nodes,
// ROUNDS times, and prints nothing. MODE is new, unchanged, floor-new (their
// rows by plain inserts) or floor-unchanged (the version update alone), and
// plain-new or plain-unchanged for the baseline.
int profile(const fs::path& dir, std::string_view what, int rounds) {
  std::vector<Json> rows;
  std::vector<Node> nodes;
  for (int i = 0; i < 1000; ++i) {
    rows.push_back(row(i));
    auto n = Node::from_json(rows.back());
    if (!n) return 1;
    // The sample rows carry no ordinal, so it is set here from the list position.
    n->ordinal = i;
    nodes.push_back(std::move(*n));
  }
  if (what == "plain-new" || what == "plain-unchanged") {
    Conn p = open_db(dir / "profile.db");
    plain_schema(p);
    // Done outside the profiled call: the table is filled first, so every counted round meets rows
    // that are already stored.
    if (what == "plain-unchanged") plain_save(p, rows);
    for (int r = 0; r < rounds; ++r) {
      if (what == "plain-new") {
        // Each round of new rows starts from an empty store, opened outside the profiled call.
        p = open_db(dir / "profile.db");
        plain_schema(p);
      }
      profiled_round([&] { plain_save(p, rows); });
    }
    fs::remove_all(dir);
    return 0;
  }
  // The modes that need an empty store each round. A mode matching none of the names runs like
  // `unchanged`.
  bool fresh = what == "new" || what == "floor-new";
  Conn c = open_db(dir / "profile.db");
  schema(c);
  std::vector<TableRows> stored;
  // Only `new` can skip this save. The unchanged modes need stored rows to work on, and
  // `floor-new` needs them to capture.
  if (!fresh || what == "floor-new") save_all(c, nodes);
  // The capture has to come before the loop, whose first open_db deletes the file these rows are
  // read from.
  if (what == "floor-new") stored = capture_rows(c);
  for (int r = 0; r < rounds; ++r) {
    if (fresh) {
      c = open_db(dir / "profile.db");
      schema(c);
    }
    profiled_round([&] {
      if (what == "floor-new")
        floor_new(c, nodes, stored);
      else if (what == "floor-unchanged")
        floor_unchanged(c, nodes);
      else
        save_all(c, nodes);
    });
  }
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  using namespace jiv::bench;
  // The process id in the name keeps two runs at the same time from deleting each other's stores.
  fs::path dir = fs::path(scratch_dir()) / fmt::format("nodes-bench-{}", getpid());
  fs::create_directories(dir);
  // Exactly two arguments select the profiling run. std::atoi gives 0 for text that is not a
  // number, and then no round is run.
  if (argc == 3) return profile(dir, argv[1], std::atoi(argv[2]));

  // Codec: decode and encode one row, against parsing and dumping the same text.
  std::vector<Json> sample;
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    sample.push_back(row(i));
    texts.push_back(jiv::json_text::compact_dumps(sample.back(), false));
  }
  const int kBatch = 2000;
  auto codec = time_calls(
      [&] {
        for (const auto& t : texts) {
          auto n = Node::from_json(Json::parse(t));
          if (!n) std::exit(1);
          (void)jiv::json_text::compact_dumps(n->to_json(), false);
        }
      },
      8);
  // The same parse and dump without a Node between them, so the gap to the series above is the
  // cost of from_json and to_json.
  auto plain_codec = time_calls(
      [&] {
        for (const auto& t : texts) (void)jiv::json_text::compact_dumps(Json::parse(t), false);
      },
      8);
  // p50 is in microseconds per pass over all the texts. A pass of 100,000 µs is 0.1 s, and 2000 /
  // 0.1 gives 20,000 rows/s. kBatch must equal the number of texts made above.
  fmt::print("node codec: {:.0f} rows/s decode+encode\n", kBatch / (codec.p50 / 1e6));
  report(fmt::format("node codec, {} rows (parse+decode+encode+dump vs parse+dump)", kBatch), codec, plain_codec);

  for (int count : {1000, 10000}) {
    std::vector<Json> rows;
    std::vector<Node> nodes;
    for (int i = 0; i < count; ++i) {
      rows.push_back(row(i));
      auto n = Node::from_json(rows.back());
      if (!n) return 1;
      n->ordinal = i;
      nodes.push_back(std::move(*n));
    }
    // With two rounds each side goes first once; with five the subject goes first in three.
    int runs = count >= 10000 ? 2 : 5;
    // Each timed save writes into a fresh store; the set-up is not timed.
    auto fresh_save = [&](auto prepare, auto write) {
      // `prepare` and `write` are captured by copy because they are parameters of fresh_save, gone
      // by the time the returned callable runs.
      return [&, prepare, write] {
        Conn c = open_db(dir / "fresh.db");
        prepare(c);
        auto t0 = std::chrono::steady_clock::now();
        write(c);
        // The elapsed time is computed before `c` is destroyed, so closing the store is not
        // counted, while the commit inside `write` is.
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      };
    };
    auto [save_t, save_p] = alternate(fresh_save(schema, [&](Conn& c) { save_all(c, nodes); }),
                                      fresh_save(plain_schema, [&](Conn& c) { plain_save(c, rows); }), runs);
    report(fmt::format("save {} new nodes (node tables vs one JSON column)", count), save_t, save_p);
    // This store and `plain` below stay open and filled for the remaining measurements of this
    // count, so the order of the sections matters: the repeated saves and the load all work on the
    // rows written here.
    Conn tables = open_db(dir / "tables.db");
    schema(tables);
    save_all(tables, nodes);
    // Captured right after the first save, before the repeated saves below raise the versions, so
    // the rows are those of newly saved nodes.
    auto stored = capture_rows(tables);
    auto [floor_t, floor_p] = alternate(fresh_save(schema, [&](Conn& c) { floor_new(c, nodes, stored); }),
                                        fresh_save(plain_schema, [&](Conn& c) { plain_save(c, rows); }), runs);
    report(fmt::format("floor of saving {} new nodes: their rows by plain inserts, nothing read (vs one JSON column)",
                       count),
           floor_t, floor_p);
    Conn plain = open_db(dir / "plain.db");
    plain_schema(plain);
    plain_save(plain, rows);
    auto [resave_t, resave_p] =
        alternate(timed([&] { save_all(tables, nodes); }), timed([&] { plain_save(plain, rows); }), runs);
    report(fmt::format("save {} unchanged nodes again (node tables vs one JSON column)", count), resave_t, resave_p);
    // The baseline is measured again and not taken from the previous series, so that each pair
    // shares the same alternating rounds.
    auto [vfloor_t, vfloor_p] =
        alternate(timed([&] { floor_unchanged(tables, nodes); }), timed([&] { plain_save(plain, rows); }), runs);
    report(fmt::format("floor of saving {} unchanged nodes: the version update alone (vs one JSON column)", count),
           vfloor_t, vfloor_p);
    // The usual write: each node differs from its stored row in one field.
    int round = 0;
    // Both sides share `round`, and it rises on every call, so a new title never equals the stored
    // one. With two runs the subject writes takes 1 and 4 and the baseline takes 2 and 3.
    auto retitle = [&](auto& list, auto set) {
      ++round;
      for (auto& item : list) set(item, fmt::format("Make the board load faster, take {}", round));
    };
    auto [changed_t, changed_p] = alternate(timed([&] {
                                              // Setting the titles is inside the timed call on
                                              // both sides, so it adds to both figures.
                                              retitle(nodes, [](Node& n, std::string t) { n.title = std::move(t); });
                                              save_all(tables, nodes);
                                            }),
                                            timed([&] {
                                              retitle(rows, [](Json& r, std::string t) { r["title"] = std::move(t); });
                                              plain_save(plain, rows);
                                            }),
                                            runs);
    report(fmt::format("save {} nodes each with one field changed (node tables vs one JSON column)", count), changed_t,
           changed_p);
    size_t loaded = 0;
    auto [load_t, load_p] =
        alternate(timed([&] { loaded = load_all(tables); }), timed([&] { (void)plain_load(plain); }), runs);
    // `loaded` holds the count of the last round. A load that lost or repeated nodes ends the run
    // before its time is reported.
    if (loaded != static_cast<size_t>(count)) {
      fmt::print(stderr, "nodes_bench: loaded {} of {}\n", loaded, count);
      return 1;
    }
    report(fmt::format("load {} nodes (node tables vs one JSON column)", count), load_t, load_p);
  }
  // Both stores are local to the loop body, so they are closed before their directory is removed.
  fs::remove_all(dir);
  return 0;
}
