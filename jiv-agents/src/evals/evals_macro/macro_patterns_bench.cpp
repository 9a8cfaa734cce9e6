// The JSON leaderboard's suspects over 50,000 rows of 200 patterns in 500
// sessions: every entry scored over the row keys and base rates counted once
// per run, beside the same entries each counting them again.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "evals/evals_macro/patterns.h"

using namespace jiv::bench;
using namespace jiv::evals_macro;

int main() {
  const int n = short_run() ? 5000 : 50000;
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(n));
  // A fixed sequence that spreads types, labels and sessions unevenly.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    Json event = {{"type", fmt::format("t{}", x % 20)},
                  {"ts", fmt::format("2025-05-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 86400 % 28, i / 3600 % 24,
                                     i / 60 % 60, i % 60)},
                  {"session_id", fmt::format("s{}", (x >> 8) % 500)},
                  {"data", {{"verdict", fmt::format("v{}", (x >> 20) % 10)}}}};
    rows.push_back(row_of(event));
  }
  rows = ordered(std::move(rows));
  const SessionIndex sessions = session_index(rows);
  const Leaderboard board = build_leaderboard(rows, false);

  std::size_t sink = 0;
  auto shared = [&] {
    const BaseRates rates = base_rates(rows, false);
    for (const auto& entry : board) sink += entry_json(entry, sessions, 20, rates).at("suspects").size();
  };
  auto each_again = [&] {
    for (const auto& entry : board) sink += entry_json(entry, rows, sessions, 20, false).at("suspects").size();
  };
  auto stats = time_calls_in_turn({shared, each_again}, rounds(5));
  report(fmt::format("evals-macro JSON leaderboard, {} rows, {} patterns", n, board.size()), stats[0], stats[1]);
  return sink == 0 ? 1 : 0;
}
