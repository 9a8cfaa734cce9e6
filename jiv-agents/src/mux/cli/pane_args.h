#pragma once
// The words of `jiv mux pane <verb>` as one typed command, or one line of
// refusal. The grammar is written by hand because its refusals are fixed word
// for word: flags are exact words, a flag's value is the next word whatever it
// looks like, and each verb reads only the fields it needs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"
#include "mux/wire/records.h"

namespace jiv::mux_cli {

/// A pane id, with the server written before its last colon.
struct PaneRef {
  std::optional<std::string> server;
  uint64_t pane = 0;
};

/// What `pane focus` aims at.
struct FocusTarget {
  enum class Kind { Pane, Selector, Fzf } kind = Kind::Pane;
  PaneRef pane;
  std::string selector;
};

struct LsCmd {
  std::optional<std::string> jiv_id;
};
struct ReadCmd {
  uint64_t pane = 0;
  std::optional<uint16_t> lines;
  std::optional<proto::BlockSel> block;
};
struct SplitCmd {
  uint64_t pane = 0;
  proto::Dir direction = proto::Dir::Right;
  bool focus = false;
};
struct BreakCmd {
  uint64_t pane = 0;
  std::optional<std::string> name;
};
struct FocusCmd {
  FocusTarget target;
};
struct RunCmd {
  proto::PanePlacement placement;
  std::vector<std::string> argv;
  std::optional<std::string> cwd, worker;
  std::optional<std::pair<uint16_t, uint16_t>> size;  ///< columns, rows
  bool claim = false;
};
struct SendCmd {
  std::optional<std::string> text;  ///< none: standard input
  std::optional<std::string> jiv_id, style_exception, source;
  uint64_t pane = 0;
  bool guarded = false, submit = false, raw = false, hold_pass = false;
};
struct WaitCmd {
  uint64_t pane = 0;
  std::optional<uint64_t> quiet_ms;
  std::optional<std::string> pattern;
  uint64_t timeout_ms = 30000;
  bool command_done = false;
};
struct KillCmd {
  uint64_t pane = 0;
  std::optional<std::string> hand_off_to;
};
struct ClaimCmd {
  uint64_t pane = 0;
  uint32_t holder_pid = 0;
};
struct ReleaseCmd {
  uint64_t pane = 0;
};
struct KeeperCmd {
  bool json = false;
  std::optional<uint64_t> stale_after;  ///< seconds
};

using PaneCmd = std::variant<LsCmd, ReadCmd, SplitCmd, BreakCmd, FocusCmd, RunCmd, SendCmd, WaitCmd, KillCmd, ClaimCmd,
                             ReleaseCmd, KeeperCmd>;

/// One parsed pane command with the server it names and the output form.
struct PaneArgs {
  PaneCmd cmd;
  std::optional<std::string> server;
  bool json = false;
};

/// The words after `jiv mux pane <verb>` (after `keeper list` for `keeper`).
Result<PaneArgs, std::string> parse_pane_args(std::string_view verb, std::span<const std::string> words);

/// "N" or "server:N", split at the last colon.
Result<PaneRef, std::string> parse_pane_ref(std::string_view text);

/// A pane reference, an agent selector, or a refusal for no or a blank word.
Result<FocusTarget, std::string> parse_focus_target(const std::optional<std::string>& word);

/// "24h", "90m", "30s", "2d" or bare seconds, saturating.
Result<uint64_t, std::string> parse_duration(std::string_view text);

/// The pane a split with no anchor halves: none when nothing changes, the
/// calling pane when known, else the refusal.
Result<std::optional<uint64_t>, std::string> anchor_or_refuse(bool split, bool at,
                                                              const std::optional<std::string>& from,
                                                              std::optional<uint64_t> calling);

/// The refusal of a split with nothing to anchor it.
inline constexpr const char* kSplitAnchorRefusal =
    "a --split needs an anchor: pass --from <portal N|worker name|current> to name the cell it halves";

}  // namespace jiv::mux_cli
