#pragma once
// How much of a lead's session the machine drives: user turns counted by who
// wrote them, and the tokens its subagents report, over the session and since
// the previous beat.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::json_text {
class SharedLine;
}

namespace jiv::wake_meter {

/// The wake meter's count taken one transcript line at a time, as
/// `wake_meter_text` takes it, for a pass that feeds several readers.
class Scan {
 public:
  Scan(bool codex, std::optional<double> since);
  void line(json_text::SharedLine& line);
  /// The meter's value over the lines taken.
  json_text::Json value() const;

 private:
  // One subagent task's token counts: its latest, and the last before and
  // after the since instant.
  struct TaskTokens {
    std::uint64_t latest = 0, before = 0;
    std::optional<std::uint64_t> after;
  };
  bool codex_;
  std::optional<double> since_;
  std::uint64_t machine_ = 0, user_ = 0;
  std::map<std::string, TaskTokens> tasks_;
};

/// {"machine", "user", "ratio", "over", "tokens_since", "tokens_session"} of a
/// transcript; `since` in epoch seconds. Never fails.
json_text::Json wake_meter_text(std::string_view harness, std::string_view transcript, std::optional<double> since);

/// The (task id, subagent tokens) pairs of the task notifications in a turn.
std::vector<std::pair<std::string, std::uint64_t>> parse_task_tokens(std::string_view text);

/// The text between the first `open` and the first `close` after it.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close);

}  // namespace jiv::wake_meter
