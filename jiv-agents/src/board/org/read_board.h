#pragma once
// The organisation board as one document, for readers that take it whole.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json_text/json_text.h"

namespace jiv::org_board {

/// How one board read is made.
struct BoardOpts {
  std::optional<std::filesystem::path> state;
  std::optional<std::filesystem::path> cwd;  ///< none: the current directory
  std::uint64_t budget_ms = 30000;
  std::uint64_t max_pr_reads = 50;
};

/// The board document. It never fails: what could not be read is reported
/// inside it, under "error" and in each queue's "status" and "error".
json_text::Json read_board(const BoardOpts& opts);

}  // namespace jiv::org_board
