#pragma once
// The close rows of the question journal: how each closed question was
// closed, so a page left open can be closed the same way.

#include <map>
#include <string>
#include <string_view>

namespace jiv::attention {

/// The close of one question; a text the row lacks is empty.
struct Closed {
  std::string answer;
  std::string ts;
  std::string closed_by;
  std::string reason;
};

/// Question id to its close, from the journal text's "operator_question_closed"
/// rows; a later row of one id replaces an earlier one, and a line that does
/// not parse is passed over.
std::map<std::string, Closed> closes(std::string_view journal_text);

}  // namespace jiv::attention
