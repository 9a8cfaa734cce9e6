#pragma once
// The operator's clipboard, reached from the attached client. The local
// clipboard programs are tried first; when none takes the text, the terminal's
// own OSC 52 sequence is written, which a terminal that honours it (also across
// SSH) turns into a clipboard copy. A view copies through `copy`, which never
// blocks its caller: the delivery runs on a thread of its own and its outcome
// lands on the client's loop as a notice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::clipboard {

/// How a copy ended.
struct CopyOutcome {
  enum class Kind : uint8_t { Tool, Osc52, Failed };
  Kind kind = Kind::Failed;
  std::string tool;  ///< Tool: the program that took the text
  bool cut = false;  ///< Osc52: the text was longer than the limit and was cut
  bool operator==(const CopyOutcome&) const = default;
};

/// A clipboard program and its arguments.
struct ToolSpec {
  std::string name;
  std::vector<std::string> args;
};
/// The programs in the order they are tried.
const std::vector<ToolSpec>& tool_table();

/// The most bytes of a text the OSC 52 sequence carries.
inline constexpr std::size_t kOsc52Limit = 55500;

/// Hands the text to the first program of the table that takes it: started with
/// its standard output and error on the null device, fed the whole text and
/// waited for, it takes the text when the write succeeded and it exited 0. Its
/// name, or none when no program took it.
std::optional<std::string> copy_via_tool(std::string_view text);

/// The OSC 52 sequence for a text: ESC "]52;c;", the padded standard base64 of
/// at most the first kOsc52Limit bytes (cut back to a character boundary), BEL.
struct Osc52 {
  std::string bytes;
  bool cut = false;  ///< the text was longer than the limit
};
Osc52 osc52_payload(std::string_view text);

/// The programs' copier: the name of the program that took the text, or none.
using Copier = std::function<std::optional<std::string>(std::string_view text)>;
/// Writes bytes to the terminal and flushes them: 0, or the errno of a failed write.
using TerminalWriter = std::function<int(std::string_view bytes)>;
/// The copier first; when it gives none, the OSC 52 sequence through `writer`.
/// A failed write of the sequence is `Failed`.
CopyOutcome deliver_with(std::string_view text, const Copier& copier, const TerminalWriter& writer);

/// True when some directory of PATH holds a regular file named `program`; false with PATH unset.
bool on_path(std::string_view program);

/// The text's characters (Unicode scalar values; a byte that is not UTF-8 counts as one).
std::size_t char_count(std::string_view text);
/// The notice a copy of `count` characters ends with.
std::string notice_of(std::size_t count, const CopyOutcome& outcome);
/// Whether the outcome rings the terminal bell before its notice.
bool rings(const CopyOutcome& outcome);

// ---- the client's copies

/// Where the attached client's copies go; the client installs it at attach.
struct Route {
  Copier copier = copy_via_tool;
  TerminalWriter terminal;
  /// Posts (character count, outcome) to the client's loop, from the delivery's thread.
  std::function<void(std::size_t count, CopyOutcome outcome)> land;
  /// Starts the delivery off the caller's thread; empty: a detached thread.
  std::function<void(std::function<void()> task)> spawn;
};
/// Installs the route; an empty `terminal` uninstalls it. The last installation wins.
void install(Route route);

/// Copies `text` to the operator's clipboard without waiting: the delivery runs
/// off the caller's thread and its outcome lands through the route as the
/// client's notice ("copied N chars", or a bell and "copy failed: ..."). False,
/// copying nothing, while no route is installed (no client is attached).
bool copy(std::string text);

}  // namespace jiv::clipboard
