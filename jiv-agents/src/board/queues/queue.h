#pragma once
// One work queue of the board document.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/budget/source_read.h"

namespace jiv::org_board::queues {

struct Queue {
  std::string name, source, status, error;
  std::optional<std::uint64_t> count;  ///< unset when the source was not read
  std::vector<json_text::Json> rows;
  bool actionable = false;
  std::string note, verb;
};

/// The queue over `read`: a good read keeps `rows` and counts `total`, else the
/// rows; a failed one is "over_budget" when it was cut short, else
/// "unreadable", and keeps neither rows nor count.
Queue queue(std::string name, std::string source, const SourceRead& read, std::vector<json_text::Json> rows,
            bool actionable, std::string note, std::string verb, std::optional<std::uint64_t> total = std::nullopt);

/// The queue as the board document lists it, in its fixed key order.
json_text::Json queue_json(const Queue& q);

}  // namespace jiv::org_board::queues
