#pragma once
// The boards' side of the backlog write verbs: a card move as the rank verb's
// argument vector (never a shell line), the line of a verb's output that
// stands for its result, and the run of one verb as a child `jiv`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::backlog_write {

/// Where a card moves, relative to the column or to an anchor card.
enum class RankMove { Top, Bottom, Before, After };

/// "top", "bottom", "before" or "after".
std::string_view move_word(RankMove move);

/// The arguments of the backlog rank verb moving `id`; an anchor is needed by
/// `Before` and `After` and ignored by the others.
Result<std::vector<std::string>, std::string> rank_argv(std::string_view id, RankMove move,
                                                         const std::optional<std::string>& anchor);

/// The last line of `text` with something on it, trimmed; none when every line is blank.
std::optional<std::string> last_line(std::string_view text);

/// Runs `jiv` (JIV_BIN, else this program) with `args`, feeding `input` when
/// given, within 10 s; the one line a board shows: the verb's last output line
/// ("updated" without one), its last error line on a failure ("the verb refused"
/// without one), the time-out, or "the verb could not start".
std::string run_verb(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt);

/// The same run with whether it succeeded: true only for an exit status of 0.
struct VerbOutcome {
  bool ok = false;
  std::string notice;
};
VerbOutcome run_verb_outcome(const std::vector<std::string>& args,
                             const std::optional<std::string>& input = std::nullopt);

}  // namespace jiv::backlog_write
