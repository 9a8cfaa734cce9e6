#pragma once
// The org board a lead's stop reads, reduced to what its decision needs: the
// actionable rows (and which of them wait for a worker), the queues it could
// not read and the sessions with open operator questions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::lead_termination {

struct OrgBoard {
  std::vector<std::string> rows;         ///< "{queue}:{id}" of every actionable row of every actionable queue
  std::vector<std::string> target_rows;  ///< those of the queues whose verb is "/jiv:target"
  std::vector<std::string> not_read;     ///< one note per queue that could not be read
  std::vector<std::string> question_sessions;
  std::optional<std::string> first_row;
  std::int64_t actionable = 0;  ///< the board's own count
  bool any_unreadable = false, questions_unreadable = false;
};

struct BoardError {
  std::string text;
  bool not_built = false;  ///< this build has no collector: nothing was read at all
  std::string message() const { return text; }
};

/// The board document reduced; "unparseable board payload: ..." when its
/// `actionable` is not a signed 64-bit integer.
Result<OrgBoard, BoardError> reduce_org_board(const json_text::Json& board);

/// The board of the lead at `manifest`, read for `cwd` under what is left of
/// the stop gate's read budget; refused without reading once that budget is spent.
Result<OrgBoard, BoardError> read_org_board(const std::string& jiv, const std::filesystem::path& cwd,
                                            const std::filesystem::path& manifest);

}  // namespace jiv::lead_termination
