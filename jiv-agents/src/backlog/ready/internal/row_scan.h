#pragma once
// The whole-rows tables of a pass worked out in one walk over the rows: each
// row's members are far apart in memory, so each is read once for all of them.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "backlog/ready/internal/row_record.h"
#include "backlog/ready/row_helpers.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog_ready::row_scan {

/// What the tables read of one row, by its place among the rows.
struct RowFacts {
  const std::string* parent = nullptr;  ///< its `parent` when that is text
  bool shows_progress = false;
};

/// `container_ids`, `dependents_fanout` and each row's facts, from one walk.
struct Scan {
  IdSet containers;
  std::map<std::string, std::size_t> fanout;
  std::vector<RowFacts> facts;
};
/// The scan of the rows, read from their records (one a row, in their order).
Scan scan(const std::vector<json_text::Json>& rows, const std::vector<row_record::Record>& records);

/// `epics_with_child_progress` of the by-id table of `rows`, from their facts.
IdSet epics_with_child_progress(const std::vector<json_text::Json>& rows, const RowRefs& index,
                                const std::vector<RowFacts>& facts);
/// `in_progress_epic_ids` of `rows`, from their facts, their members read through `rd`.
IdSet in_progress_epic_ids(const std::vector<json_text::Json>& rows, const RowRefs& index,
                           const std::vector<RowFacts>& facts, const IdSet& progress, const IdSet& worked,
                           const row_record::Reader& rd);

}  // namespace jiv::backlog_ready::row_scan
