#pragma once
// Rows put straight into a journal's store, with the stored time chosen apart
// from the line, for the fold's cases an import would never produce (a numeric
// `ts`, equal stored times, a line no reader takes).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "journal/event_store/schema.h"

namespace jiv::event_cli::testing {

/// Appends (ts_ms, line) rows, in order, to the store of `journal` (created if needed).
inline void put_rows(const std::filesystem::path& journal,
                     const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  auto store = event_store::try_store_path(journal);
  ASSERT_TRUE(store) << store.error().text;
  std::filesystem::create_directories(store->parent_path());
  auto c = event_store::open_store(*store);
  ASSERT_TRUE(c) << c.error().text;
  static int serial = 0;
  for (const auto& [ts, line] : rows) {
    event_store::RowInput r;
    r.event_id = "evt:put-" + std::to_string(++serial);
    const auto h = event_store::sha256(r.event_id + line);
    r.row_hash.assign(h.begin(), h.end());
    r.ts_ms = ts;
    r.type = "stored";
    r.source = "test";
    r.line = line;
    auto n = event_store::insert_v2_row(*c, event_store::RowTable::events, r);
    ASSERT_TRUE(n && *n == 1) << line.substr(0, 80);
  }
}

/// Runs one statement on the store of `journal`, for the tests that damage or restamp it.
inline void store_sql(const std::filesystem::path& journal, const std::string& sql) {
  auto store = event_store::try_store_path(journal);
  ASSERT_TRUE(store);
  auto c = event_store::open_store(*store);
  ASSERT_TRUE(c) << c.error().text;
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace jiv::event_cli::testing
