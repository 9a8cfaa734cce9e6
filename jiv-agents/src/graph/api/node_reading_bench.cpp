// Node reading at 10,000 nodes: the nodes read out with their computed
// `_reading`, beside the raw SQLite statements that fetch the same tables.
//  - the four fields a reading draws on (thread rows, state prose, plan, details);
//  - whole nodes, as graph-get reads them (each API row built from its node),
//    beside plain rows encoded again, and their loading alone;
//  - every read above timed in rounds beside its raw select, with the spread
//    of the per-round ratios;
//  - the reading computed and attached alone, in memory.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/api/node_reading.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::bench::report;
using jiv::bench::Stats;
using jiv::bench::summarize;
using jiv::bench::time_calls_in_turn;

namespace {

constexpr int kNodes = 10000;
// Rounds of the reads in turn (and runs of the in-memory attach).
constexpr int kRuns = 15;

fs::path graph() { return fs::path(jiv::env::var("JIV_STATE_DIR").value_or("")) / "graph.json"; }

void die(const std::string& what) {
  std::fprintf(stderr, "node_reading_bench: %s\n", what.c_str());
  std::exit(1);
}

// Every record a reading weighs, spread over the nodes: a thread on every third
// node, state prose on every fifth, a plan on every seventh, details on all.
void seed() {
  fs::path root = fs::path(jiv::bench::scratch_dir()) / fmt::format("node-reading-bench-{}", getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  setenv("JIV_STATE_DIR", root.c_str(), 1);
  setenv("JIV_CLAIMS_ROOT", (root / "claims-root").c_str(), 1);
  Rows rows;
  for (int i = 0; i < kNodes; ++i) {
    Json r = Json::object();
    r["id"] = fmt::format("n-{:06x}", i);
    r["title"] = fmt::format("Benchmark node {}", i);
    r["details"] = "The original filing of the node.";
    if (i % 3 == 0)
      r["progress_notes"] =
          Json::array({Json{{"kind", "progress"}, {"text", "started"}, {"ts", "2026-01-01T00:00:00Z"}},
                       Json{{"kind", "finding"}, {"text", "found the cause"}, {"ts", "2026-01-02T00:00:00Z"}}});
    if (i % 5 == 0)
      r["current_state"] = Json{{"body", "Half done."}, {"revision", 2}, {"updated_at", "2026-01-03T00:00:00Z"}};
    if (i % 7 == 0) r["plan_path"] = "docs/plan.md";
    rows.push_back(std::move(r));
  }
  gs::apply_defaults(rows, false);
  gs::MutationStep step = [&](Rows& current) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
    for (auto& r : rows) current.push_back(r);
    return gs::StepAnswer::write;
  };
  auto out = gs::mutate_rows(graph(), std::chrono::seconds(120), std::nullopt, nullptr, step);
  if (!out) die(out.error().message());
}

jiv::backlog::RowQuery query_of(const std::optional<std::vector<std::string>>& fields) {
  jiv::backlog::RowQuery q;
  q.fields = fields;
  q.include_archived = true;
  q.with_blockers = true;
  return q;
}

// The nodes with their reading as graph-get reads them: a read of every node
// builds each API row straight from its node, others re-encode the rows.
Rows read_with_reading(const std::optional<std::vector<std::string>>& fields) {
  auto conn = jiv::backlog::read_connection(graph());
  if (!conn) die(conn.error().message());
  auto rows = jiv::node_reading::read_api_rows_with_reading(*conn, query_of(fields));
  if (!rows || rows->size() != static_cast<size_t>(kNodes)) die("query");
  return std::move(*rows);
}

// The same rows read as plain rows, then re-encoded in their API form.
Rows reencoded_with_reading(const std::optional<std::vector<std::string>>& fields) {
  auto conn = jiv::backlog::read_connection(graph());
  if (!conn) die(conn.error().message());
  auto rows = jiv::backlog::query_rows(*conn, query_of(fields), jiv::backlog::RowReadMode::Normal);
  if (!rows || rows->size() != static_cast<size_t>(kNodes)) die("query");
  return jiv::node_reading::api_rows_with_reading(std::move(*rows));
}

// The tables read with plain selects, each column fetched as SQLite returns it.
void raw_select(std::initializer_list<const char*> tables) {
  auto conn = jiv::store_conn::open_read(jiv::backlog::database_path(graph()));
  if (!conn) die(conn.error().message());
  size_t bytes = 0;
  for (const char* table : tables) {
    auto st = conn->prepare(fmt::format("SELECT * FROM {}", table));
    if (!st) die(st.error().message());
    for (;;) {
      auto more = st->step();
      if (!more) die(more.error().message());
      if (!*more) break;
      for (int c = 0; c < st->columns(); ++c) bytes += st->col_text(c).size();
    }
  }
  if (bytes == 0) die("raw select read nothing");
}

// One round runs each timed read once, the order reversed every other round,
// so a change in the machine's load falls on the reads and the raw selects
// alike; each read's figures are then set beside the raw select of its own rounds.
std::vector<std::vector<double>> in_turns(const std::vector<std::function<void()>>& reads, int rounds) {
  std::vector<std::vector<double>> micros(reads.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < reads.size(); ++k) {
      size_t i = r % 2 == 0 ? k : reads.size() - 1 - k;
      auto t0 = std::chrono::steady_clock::now();
      reads[i]();
      micros[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  return micros;
}

// The ratio of each round's read to that round's raw select: least, median and
// most, so that a figure moved by one heavy round shows as such.
void report_spread(const std::string& label, const std::vector<double>& subject, const std::vector<double>& raw) {
  std::vector<double> ratios;
  for (size_t i = 0; i < subject.size() && i < raw.size(); ++i)
    if (raw[i] > 0) ratios.push_back(subject[i] / raw[i]);
  Stats s = summarize(ratios);
  std::printf("%s: per-round ratio to the raw select least %.2fx, median %.2fx, most %.2fx (%zu rounds)\n",
              label.c_str(), s.min, s.p50, s.max, s.n);
}

}  // namespace

int main() {
  seed();
  const std::vector<std::string> reading_fields{"progress_notes", "current_state", "plan_path", "details"};
  {
    Rows check = read_with_reading(reading_fields);
    size_t with_reading = 0;
    for (const auto& r : check) with_reading += r.contains("_reading") ? 1 : 0;
    if (with_reading == 0) die("no node got a reading");
  }
  // Each read's caller is done with the rows and lets them go, as a verb that
  // has written them out does: they are freed off its road.
  enum { kRawFields, kFields, kRawWhole, kWhole, kReencoded, kLoaded, kReads };
  std::vector<std::function<void()>> reads(kReads);
  // The tables the query reads for these fields and the blockers' context.
  reads[kRawFields] = [] {
    raw_select({"nodes", "nodes_raw", "comments", "supersessions", "relations", "relations_unresolved"});
  };
  reads[kFields] = [&] { gs::let_go_rows(read_with_reading(reading_fields)); };
  reads[kRawWhole] = [] {
    raw_select({"nodes", "nodes_raw", "node_dispatch", "node_provenance", "supersessions", "sessions", "comments",
                "encounters", "findings", "pull_requests", "relations", "relations_unresolved", "node_costs"});
  };
  // Whole nodes as graph-get reads them, each API row built from its node.
  reads[kWhole] = [] { gs::let_go_rows(read_with_reading(std::nullopt)); };
  // The same nodes read as plain rows and encoded again.
  reads[kReencoded] = [] { gs::let_go_rows(reencoded_with_reading(std::nullopt)); };
  // The part of the whole-node read that loads the rows: what an export reads,
  // claims projected, before any default, readiness or re-encoding.
  reads[kLoaded] = [] {
    auto conn = jiv::backlog::read_connection(graph());
    if (!conn) die(conn.error().message());
    jiv::backlog::RowQuery q;
    q.include_archived = true;
    auto rows = jiv::backlog::query_rows(*conn, q, jiv::backlog::RowReadMode::Export);
    if (!rows || rows->size() != static_cast<size_t>(kNodes)) die("export read");
    gs::let_go_rows(std::move(*rows));
  };
  const auto micros = in_turns(reads, kRuns);
  auto stats = [&](int i) { return summarize(micros[i]); };

  const std::string fields_label =
      fmt::format("node reading, reading fields, {} nodes (query_rows + attach vs raw select)", kNodes);
  report(fields_label, stats(kFields), stats(kRawFields));
  report_spread(fields_label, micros[kFields], micros[kRawFields]);
  const std::string whole_label =
      fmt::format("node reading, whole nodes, {} nodes (query_rows + attach vs raw select)", kNodes);
  report(whole_label, stats(kWhole), stats(kRawWhole));
  report_spread(whole_label, micros[kWhole], micros[kRawWhole]);
  // The whole-node read above is the API read, each row built from its node:
  // its figures stand under this line's label too.
  report(fmt::format("node reading, whole nodes from their nodes, {} nodes (API read + attach vs raw select)", kNodes),
         stats(kWhole), stats(kRawWhole));
  report(fmt::format("node reading, whole nodes from their nodes, {} nodes (API read vs query_rows + re-encoding)",
                     kNodes),
         stats(kWhole), stats(kReencoded));
  report(fmt::format("node reading, whole nodes loaded alone, {} nodes (export read vs raw select)", kNodes),
         stats(kLoaded), stats(kRawWhole));

  Rows base = read_with_reading(reading_fields);
  auto attach = time_calls_in_turn({[&] {
                                      Rows copy = base;
                                      jiv::node_reading::attach_reading(copy);
                                    },
                                    [&] { Rows copy = base; }},
                                   kRuns);
  report(fmt::format("reading attached in memory, {} nodes (copy + attach vs copy)", kNodes), attach[0], attach[1]);
  // Each run seeds a graph of its own; none is left behind.
  std::error_code ec;
  fs::remove_all(fs::path(jiv::env::var("JIV_STATE_DIR").value_or("")), ec);
  return 0;
}
