#pragma once
// The org board a lead's stop reads: its actionable rows, the sources it could
// not read and the sessions with open operator questions.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::lead_termination {

struct OrgBoard {
  std::vector<std::string> actionable_ids;
  std::string next;
  std::vector<std::string> not_read;
  std::vector<std::string> open_question_sessions;
  bool questions_unreadable = false, sources_unreadable = false;
};

struct BoardError {
  std::string text;
  bool not_built = false;  ///< this build has no collector: nothing was read at all
  std::string message() const { return text; }
};

/// The board of the lead at `manifest`, collected through the `jiv` program.
Result<OrgBoard, BoardError> read_org_board(const std::string& jiv, const std::filesystem::path& cwd,
                                            const std::filesystem::path& manifest);

}  // namespace jiv::lead_termination
