// The work graph store's writes and reads at 1,000 and 10,000 nodes, each beside
// the raw SQLite statements the same change needs:
//  - a locked mutation (frame read, graph lock, whole-set pipeline, diff write)
//    and how long it holds the graph lock;
//  - a single-row write (BEGIN IMMEDIATE, re-read of the whole graph, diff
//    write, SQL status recompute, version stamp, commit) and its lock hold;
//  - a single-id row query at 10,000 nodes.
// The whole-graph re-read inside the write transaction is timed on its own, so
// its growth from 1,000 to 10,000 nodes can be read beside the 300 ms budget.
// The export is timed three times: served from the process's copy, with the
// copy dropped (read from the tables and kept again), and as a one-shot
// process's only read (from the tables, nothing kept).
// A fresh process's one write is timed in a process of its own (this program
// run again), beside the same process's one export: nothing is kept there
// from an earlier read, no row storage is warm, no write connection is open.
// The locked mutation is also set beside that export plus every row rendered
// and hashed once, which the version text asks of any write there.
// The warm mutation is timed once the copy holds what its first writes work
// out; those first writes after a read are timed on their own.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/parallel/slices.h"
#include "base/testkit/bench_util.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/bench_graph.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::bench::report;
using jiv::bench::report_one;
using jiv::bench::time_calls;
using jiv::graph_bench::node_id;

namespace {

fs::path graph() { return fs::path(jiv::env::var("JIV_STATE_DIR").value_or("")) / "graph.json"; }

void die(const std::string& what) {
  std::fprintf(stderr, "graph_bench: %s\n", what.c_str());
  std::exit(1);
}

// A state root of its own with `n` nodes: epics of 20 children, some with blockers.
void seed(int n) {
  jiv::graph_bench::state_root(fmt::format("graph-bench-{}-{}", n, getpid()), false);
  if (auto failed = jiv::graph_bench::write(graph(), jiv::graph_bench::rows(n, {.tags = true}))) die(*failed);
}

// What a fresh process does once, timed inside it: "export" reads the graph as
// a one-shot verb does, "floor" also renders and hashes every row read as a
// write's version text asks, "locked" renames node `id` through the locked
// mutation, "single" writes its rank through the single-row write. Prints the
// microseconds and leaves without tearing down, as a one-shot verb's exit does.
[[noreturn]] void fresh_once(const std::string& what, const std::string& id, int k) {
  auto start = std::chrono::steady_clock::now();
  if (what == "export" || what == "floor") {
    auto conn = jiv::backlog::read_connection(graph());
    if (!conn) die(conn.error().message());
    auto rows = jiv::backlog::export_rows(*conn);
    if (!rows) die("export");
    // What the stored form asks of any write on top of the read: the version
    // is a hash over every row's text, so each row is rendered once (in
    // slices, as a write renders them) and hashed in order.
    if (what == "floor") {
      std::vector<std::string> texts(rows->size());
      jiv::slices::in_slices(rows->size(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) gs::write_value((*rows)[i], 0, texts[i]);
      });
      jiv::digest::Sha256 h;
      for (const auto& t : texts) {
        h.update(t);
        h.update(std::string_view("\0", 1));
      }
      if (jiv::digest::hex(h.finish()).empty()) die("hash");
    }
  } else if (what == "locked") {
    gs::MutationStep step = [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
      (*gs::find_row(rows, id))["title"] = fmt::format("Fresh {}", k);
      return gs::StepAnswer::write;
    };
    if (auto out = gs::mutate_rows(graph(), std::chrono::seconds(30), std::nullopt, nullptr, step); !out)
      die(out.error().message());
  } else {
    auto r = jiv::backlog::mutate_single_row(graph(), "rank",
                                             [&](Rows& rows) -> jiv::Result<bool, jiv::backlog::DbError> {
                                               (*gs::find_row(rows, id))["rank"] = static_cast<double>(k);
                                               return true;
                                             });
    if (!r) die(r.error().message());
  }
  std::printf("%.1f\n", std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  std::fflush(stdout);
  _exit(0);
}

// `fresh_once` in `runs` processes of their own, each on the next node.
jiv::bench::Stats time_fresh(const std::string& what, int n, int& k, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    std::string id = node_id((k++ * 29) % n);
    int out[2];
    if (pipe(out) != 0) die("pipe");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string ks = std::to_string(k);
      execl("/proc/self/exe", "bench_graph_store", "--fresh", what.c_str(), id.c_str(), ks.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[64];
    for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) die("fresh " + what + " process failed");
    t.push_back(std::strtod(text.c_str(), nullptr));
  }
  return jiv::bench::summarize(std::move(t));
}

// The statements a one-field change needs without the store around it.
void raw_update(const std::string& id, const std::string& title) {
  auto conn = jiv::backlog::open_connection(graph());
  if (!conn) die(conn.error().message());
  auto txn = jiv::store_conn::Txn::begin_immediate(*conn);
  if (!txn) die(txn.error().message());
  if (!conn->run("UPDATE nodes SET title = ?1, version = version + 1 WHERE id = ?2", title, id)) die("update");
  if (!jiv::backlog::stamp_version(*conn, "sqlite:bench")) die("stamp");
  if (!txn->commit()) die("commit");
}

void bench_size(int n) {
  auto start = std::chrono::steady_clock::now();
  seed(n);
  double seed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("graph_bench: %d nodes seeded in %.2fs\n", n, seed_s);
  int runs = n >= 10000 ? 5 : 15;
  int k = 0;

  // The first writes after a read work out what the copy keeps beside the
  // rows (the finished rows, their prior statuses, the canonical form, the
  // texts hashed), each once; the warm mutation below starts after them.
  auto warming = time_calls(
      [&] {
        std::string id = node_id((k++ * 37) % n);
        gs::MutationStep step = [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
          (*gs::find_row(rows, id))["title"] = fmt::format("Renamed {}", k);
          return gs::StepAnswer::write;
        };
        if (auto out = gs::mutate_rows(graph(), std::chrono::seconds(30), std::nullopt, nullptr, step); !out)
          die(out.error().message());
      },
      2);
  report_one(fmt::format("locked mutation while the copy is worked out (first two after a read), {} nodes", n),
             warming);
  auto locked = time_calls(
      [&] {
        std::string id = node_id((k++ * 37) % n);
        gs::MutationStep step = [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
          (*gs::find_row(rows, id))["title"] = fmt::format("Renamed {}", k);
          return gs::StepAnswer::write;
        };
        if (auto out = gs::mutate_rows(graph(), std::chrono::seconds(30), std::nullopt, nullptr, step); !out)
          die(out.error().message());
      },
      runs);
  auto raw = time_calls([&] { raw_update(node_id((k++ * 37) % n), fmt::format("Raw {}", k)); }, runs);
  report(fmt::format("locked mutation, {} nodes", n), locked, raw);
  // The same mutation when the process holds no copy of the export (its first
  // write, or the first after another process's): every table is read.
  auto locked_cold = time_calls(
      [&] {
        std::string id = node_id((k++ * 37) % n);
        gs::MutationStep step = [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
          (*gs::find_row(rows, id))["title"] = fmt::format("Renamed {}", k);
          return gs::StepAnswer::write;
        };
        jiv::backlog::export_cache::clear();
        if (auto out = gs::mutate_rows(graph(), std::chrono::seconds(30), std::nullopt, nullptr, step); !out)
          die(out.error().message());
      },
      runs);
  report(fmt::format("locked mutation without the export copy, {} nodes", n), locked_cold, raw);
  std::vector<double> lock_holds;
  for (int i = 0; i < runs; ++i) {
    std::string id = node_id((k++ * 41) % n);
    gs::MutationStep step = [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
      (*gs::find_row(rows, id))["title"] = fmt::format("Held {}", k);
      return gs::StepAnswer::write;
    };
    if (auto out = gs::mutate_rows(graph(), std::chrono::seconds(30), std::nullopt, nullptr, step); !out)
      die(out.error().message());
    lock_holds.push_back(std::chrono::duration<double, std::micro>(gs::last_lock_hold()).count());
  }
  report_one(fmt::format("locked mutation graph lock hold (lock taken to snapshot), {} nodes", n),
             jiv::bench::summarize(lock_holds));

  auto single = time_calls(
      [&] {
        std::string id = node_id((k++ * 53) % n);
        auto r = jiv::backlog::mutate_single_row(graph(), "rank",
                                                 [&](Rows& rows) -> jiv::Result<bool, jiv::backlog::DbError> {
                                                   (*gs::find_row(rows, id))["rank"] = static_cast<double>(k);
                                                   return true;
                                                 });
        if (!r) die(r.error().message());
      },
      runs);
  report(fmt::format("single-row write, {} nodes", n), single, raw);
  auto single_cold = time_calls(
      [&] {
        std::string id = node_id((k++ * 53) % n);
        jiv::backlog::export_cache::clear();
        auto r = jiv::backlog::mutate_single_row(graph(), "rank",
                                                 [&](Rows& rows) -> jiv::Result<bool, jiv::backlog::DbError> {
                                                   (*gs::find_row(rows, id))["rank"] = static_cast<double>(k);
                                                   return true;
                                                 });
        if (!r) die(r.error().message());
      },
      runs);
  report(fmt::format("single-row write without the export copy, {} nodes", n), single_cold, raw);

  // The re-read every typed write makes inside its BEGIN IMMEDIATE transaction.
  auto reread = time_calls(
      [&] {
        auto conn = jiv::backlog::open(graph());
        if (!conn) die(conn.error().message());
        auto txn = jiv::store_conn::Txn::begin_immediate(*conn);
        if (!txn) die(txn.error().message());
        if (!jiv::backlog::export_rows(*conn)) die("export");
      },
      runs);
  report_one(fmt::format("in-transaction whole-graph re-read, {} nodes", n), reread);
  std::vector<double> holds;
  for (int i = 0; i < runs; ++i) {
    std::string id = node_id((k++ * 11) % n);
    auto r = jiv::backlog::mutate_single_row_once(graph(), [&](Rows& rows) -> jiv::Result<bool, jiv::backlog::DbError> {
      (*gs::find_row(rows, id))["rank"] = static_cast<double>(k);
      return true;
    });
    if (!r) die(r.error().message());
    holds.push_back(std::chrono::duration<double, std::micro>(jiv::backlog::last_write_hold()).count());
  }
  report_one(fmt::format("single-row write lock hold (BEGIN IMMEDIATE to commit), {} nodes", n),
             jiv::bench::summarize(holds));

  if (n >= 10000) {
    std::string id = node_id(4321 % n);
    auto query = time_calls(
        [&] {
          auto conn = jiv::backlog::read_connection(graph());
          if (!conn) die(conn.error().message());
          jiv::backlog::RowQuery q;
          q.filter.id_in = std::vector<std::string>{id};
          q.include_archived = true;
          q.with_blockers = true;
          auto rows = jiv::backlog::query_rows(*conn, q, jiv::backlog::RowReadMode::Normal);
          if (!rows || rows->size() != 1) die("single-id query");
        },
        20);
    auto raw_query = time_calls(
        [&] {
          auto conn = jiv::store_conn::open_read(jiv::backlog::database_path(graph()));
          if (!conn) die(conn.error().message());
          auto st = conn->prepare("SELECT id, title, status, extras FROM nodes WHERE id = ?1");
          if (!st) die(st.error().message());
          st->bind(1, id);
          if (!st->step()) die("raw query");
        },
        20);
    report(fmt::format("single-id query, {} nodes", n), query, raw_query);
  }

  // Every write starts from this export, so it is timed against reading the same
  // node tables with plain selects, each column fetched as SQLite returns it.
  auto exported = time_calls(
      [&] {
        auto conn = jiv::backlog::read_connection(graph());
        if (!conn) die(conn.error().message());
        auto rows = jiv::backlog::export_rows(*conn);
        if (!rows || rows->size() != static_cast<size_t>(n)) die("export");
      },
      runs);
  auto raw_select = time_calls(
      [&] {
        auto conn = jiv::store_conn::open_read(jiv::backlog::database_path(graph()));
        if (!conn) die(conn.error().message());
        for (const char* table :
             {"nodes", "nodes_raw", "node_dispatch", "node_provenance", "supersessions", "sessions", "comments",
              "encounters", "findings", "pull_requests", "relations", "relations_unresolved", "node_costs"}) {
          auto st = conn->prepare(fmt::format("SELECT * FROM {}", table));
          if (!st) die(st.error().message());
          size_t bytes = 0;
          for (;;) {
            auto more = st->step();
            if (!more) die(more.error().message());
            if (!*more) break;
            for (int c = 0; c < st->columns(); ++c) bytes += st->col_text(c).size();
          }
          if (bytes == static_cast<size_t>(-1)) die("raw select");
        }
      },
      runs);
  report(fmt::format("whole-graph export, {} nodes (export_rows vs raw select of the node tables)", n), exported,
         raw_select);
  // The export above is served from the process's copy while nothing changed;
  // this one drops the copy first, so it reads every table as after another
  // process's write.
  auto cold = time_calls(
      [&] {
        jiv::backlog::export_cache::clear();
        auto conn = jiv::backlog::read_connection(graph());
        if (!conn) die(conn.error().message());
        auto rows = jiv::backlog::export_rows(*conn);
        if (!rows || rows->size() != static_cast<size_t>(n)) die("export");
      },
      runs);
  report(fmt::format("whole-graph export from the tables, {} nodes (copy dropped vs raw select)", n), cold, raw_select);
  // A one-shot verb reads the graph once and keeps no copy: the tables alone,
  // without the bookkeeping the row above pays for keeping each read.
  auto one_shot = time_calls(
      [&] {
        auto conn = jiv::backlog::read_connection(graph());
        if (!conn) die(conn.error().message());
        auto rows = jiv::backlog::export_with(*conn, jiv::backlog::nodes::node_claims_by_id(), nullptr);
        if (!rows || rows->size() != static_cast<size_t>(n)) die("export");
      },
      runs);
  report(fmt::format("whole-graph export of a one-shot process (nothing kept), {} nodes (vs raw select)", n), one_shot,
         raw_select);

  // A fresh process's one write against the same process's one read.
  auto fresh_export = time_fresh("export", n, k, runs);
  report_one(fmt::format("whole-graph export of a fresh process, {} nodes", n), fresh_export);
  auto fresh_locked = time_fresh("locked", n, k, runs);
  report(fmt::format("locked mutation of a fresh process, {} nodes (vs its export; goal <= 2.5x)", n), fresh_locked,
         fresh_export);
  // The floor the stored form sets a fresh process's write: its one read, and
  // every row rendered and hashed for the version text.
  auto fresh_floor = time_fresh("floor", n, k, runs);
  report_one(fmt::format("whole-graph export of a fresh process + rendering and hashing every row for the version, "
                         "{} nodes",
                         n),
             fresh_floor);
  report(fmt::format("locked mutation of a fresh process, {} nodes (vs its export + rendering and hashing every row)",
                     n),
         fresh_locked, fresh_floor);
  report(fmt::format("single-row write of a fresh process, {} nodes (vs its export; goal <= 1.5x)", n),
         time_fresh("single", n, k, runs), fresh_export);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--fresh") fresh_once(argv[2], argv[3], std::atoi(argv[4]));
  bench_size(1000);
  bench_size(10000);
  return 0;
}
