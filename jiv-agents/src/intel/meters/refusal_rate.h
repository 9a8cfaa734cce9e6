#pragma once
// How often an agent's recent tool calls came back refused or failed: each tool
// result sorted into named refusal buckets, and the share of a transcript's
// trailing calls that fell into any.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::json_text {
class SharedLine;
}

namespace jiv::refusal_rate {

/// The tool calls of a transcript taken one line at a time, as
/// `rate_from_text` takes them, for a pass that feeds several readers.
class Scan {
 public:
  explicit Scan(std::string_view harness);
  Scan(Scan&&) noexcept;
  Scan& operator=(Scan&&) noexcept;
  ~Scan();
  void line(json_text::SharedLine& line);
  /// `rate_from_text`'s value over the lines taken; once only.
  json_text::Json rate(std::size_t window, bool load_discounted);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The buckets whose pattern matches within the first 4000 characters of `text`,
/// in table order.
std::vector<std::string_view> buckets_of(std::string_view text);

/// The results of the last `window` tool calls of a Claude transcript, in call
/// order: each the text of the latest result for its id (a string content, or
/// its parts' texts joined), or none when no result came back or an earlier
/// call of the window already took it.
std::vector<std::optional<std::string>> claude_trailing_calls(std::string_view transcript, std::size_t window);

/// The refusal rate of the last `window` tool calls of a transcript (Codex rows
/// for the harness "codex", Claude rows for any other): {rate, rate_full,
/// refused, total, window, load_discounted}. While `load_discounted`, a call whose
/// only buckets are gate refusals or time-outs is not counted as refused. Never
/// fails; unreadable lines are skipped.
json_text::Json rate_from_text(std::string_view harness, std::string_view transcript, std::size_t window,
                               bool load_discounted);

}  // namespace jiv::refusal_rate
