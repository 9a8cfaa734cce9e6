#pragma once
// `jiv-agents board`: one board read printed as one line of JSON, its exit
// status the document's `exit_code`.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board/org/read_board.h"

namespace jiv::org_board {

/// The verb over the words after `board`: 2 on a bad flag (one line on `err`),
/// else the document's `exit_code` (1 when it has none that fits).
int run_board(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
/// The same over another reader of the board (tests give the document).
int run_board(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
              const std::function<json_text::Json(const BoardOpts&)>& read);
int run_board(const std::vector<std::string>& words);

}  // namespace jiv::org_board
