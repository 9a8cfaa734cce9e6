// The cost of sending 100 local changes to the shared primary beside the bare
// HTTP exchange that carries them: `publish` of 100 folded changes, and a whole
// `flush` (outbox read, netting, publish, settling) of 100 queued node writes,
// each against one transaction of the same statements sent straight through
// the remote store client to the stand-in primary.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "fakes/hrana_server.h"
#include "graph/share/backlog_share_sync.h"
#include "graph/store/graph_db.h"
#include "graph/store/share_access.h"

namespace fs = std::filesystem;
using namespace jiv;
using backlog_share::Change;
using backlog_share::ChangeOp;
using store_remote::SqlValue;

namespace {

// Each run takes four timings, and each of them covers one batch of this many changes.
constexpr int kChanges = 100;
constexpr int kRuns = 30;

// Stops the whole benchmark at the first failure, so a failed call never enters the timings. The
// result is returned still wrapped, and callers dereference it or discard it.
template <class T>
T must(T r, const char* what) {
  if (!r) {
    fmt::print(stderr, "bench: {}: {}\n", what, r.error().message());
    std::exit(1);
  }
  return r;
}

// Times everything inside fn on a clock that does not jump back, so callers must do their
// preparation outside the lambda.
double micros_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The tag keeps ids apart between batches: "p3" yields p3-0 to p3-99, while the ordinals start
// again at 0. Values match the column names by position, so both lists must change together.
std::vector<Change> node_inserts(const std::string& tag) {
  std::vector<Change> out;
  for (int k = 0; k < kChanges; ++k) {
    std::string id = fmt::format("{}-{}", tag, k);
    out.push_back(Change{"nodes",
                         {"id", "ordinal", "slug", "title", "status", "priority"},
                         {},
                         {SqlValue::text(id), SqlValue::integer(k), SqlValue::text(id), SqlValue::text("t"),
                          SqlValue::text("idea"), SqlValue::text("p2")},
                         ChangeOp::Insert});
  }
  return out;
}

// The statements a publish sends, built beforehand, so that only the exchange is timed.
std::vector<store_remote::Statement> exchange_of(const std::vector<Change>& changes, const std::string& batch) {
  // changes() reports the rows touched by the latest completed write, so this statement has to
  // come directly after the change it records.
  const store_remote::Statement cas{"INSERT INTO backlog_cas (n) SELECT changes()", {}};
  std::vector<store_remote::Statement> s;
  s.push_back(store_remote::Statement{"SELECT 1 FROM backlog_seed", {}});
  for (const auto& c : changes) {
    auto [sql, params] = backlog_share::conditional(c);
    s.push_back(store_remote::Statement{sql, params});
    s.push_back(cas);
  }
  // The recorded counts are cleared within the same transaction. With the log row below, 100
  // changes make 1 + 200 + 1 + 1 = 203 statements.
  s.push_back(store_remote::Statement{"DELETE FROM backlog_cas", {}});
  s.push_back({"INSERT INTO backlog_changes (origin, batch, at, ops) VALUES (?1, ?2, ?3, ?4)",
               {SqlValue::text("bench"), SqlValue::text(batch), SqlValue::integer(0),
                SqlValue::text(backlog_share::ops_json(changes))}});
  return s;
}

}  // namespace

int main() {
  // The process id keeps simultaneous runs apart, and the removal clears what an earlier process
  // with the same id may have left.
  fs::path root = fs::path(bench::scratch_dir()) / fmt::format("jiv-share-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  fakes::HranaServer primary(root / "primary.db");
  auto remote = *must(store_remote::Remote::parse(primary.url()), "remote");
  // Opening, seeding and flushing all address the local replica through this one path.
  fs::path anchor = root / "replica/db/graph.json";
  {
    auto c = must(backlog::open(anchor), "open");
    (void)must(backlog_share::attach(*c), "attach");
  }
  (void)must(backlog_share::seed_with(jiv::graph_store::share_access(), remote, anchor), "seed");

  // The vectors form two pairs, each a measured operation and its baseline, with one sample per
  // run in each.
  std::vector<double> publish_us, exchange_us, flush_us, flush_base_us;
  uint64_t sent = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto changes = node_inserts(fmt::format("p{}", run));
    publish_us.push_back(micros_of([&] {
      (void)must(backlog_share::publish(remote, "bench", fmt::format("publish-{}", run), changes), "publish");
    }));
    // The x prefix and a separate batch name keep the baseline's rows distinct from those just
    // published to the same primary.
    auto stmts = exchange_of(node_inserts(fmt::format("x{}", run)), fmt::format("exchange-{}", run));
    exchange_us.push_back(micros_of([&] { (void)must(remote.transaction(stmts), "exchange"); }));

    // A flush of 100 node writes queued through the capture triggers.
    {
      auto c = must(backlog::open(anchor), "open");
      (void)must(backlog_share::attach(*c), "attach");
      // All the inserts share one transaction, so the queue is filled by a single commit. This
      // happens before the timer starts.
      std::string sql = "BEGIN;";
      // Here the number serves as both id suffix and ordinal: run 2 with k = 5 gives id f2-1005
      // and ordinal 1005.
      for (int k = 0; k < kChanges; ++k)
        sql += fmt::format(
            "INSERT INTO nodes (id, ordinal, slug, title, status, priority) VALUES ('f{0}-{1}', {1}, 'f{0}-{1}', 't', "
            "'idea', 'p2');",
            run, 1000 + k);
      (void)must(c->exec(sql + "COMMIT;"), "write");
    }
    // Only the flush is timed. The count it returns is overwritten in each run, so the report
    // shows that of the last one.
    flush_us.push_back(micros_of(
        [&] { sent = *must(backlog_share::flush_with(jiv::graph_store::share_access(), remote, anchor), "flush"); }));
    // This baseline is taken right after the flush of the same run, so both meet a primary of
    // nearly the same size.
    auto base = exchange_of(node_inserts(fmt::format("y{}", run)), fmt::format("flush-base-{}", run));
    flush_base_us.push_back(micros_of([&] { (void)must(remote.transaction(base), "exchange"); }));
  }
  bench::report(fmt::format("publish of {} changes vs the same exchange", kChanges), bench::summarize(publish_us),
                bench::summarize(exchange_us));
  bench::report(
      fmt::format("flush of {} queued node writes ({} changes) vs the exchange of {}", kChanges, sent, kChanges),
      bench::summarize(flush_us), bench::summarize(flush_base_us));
  fs::remove_all(root);
  return 0;
}
