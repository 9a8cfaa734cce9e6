#pragma once
// One source's result in a board read: what was read, or why nothing was.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::org_board {

/// Read: `value` set, no `error`. Failed: `error` set, no `value` (`truncated`
/// when a command hit its time limit). Not read for lack of budget: `error` is
/// the not-read text and `truncated` is set.
struct SourceRead {
  std::optional<std::string> error;
  std::optional<json_text::Json> value;
  bool truncated = false;

  static SourceRead read(json_text::Json v) { return SourceRead{std::nullopt, std::move(v), false}; }
  static SourceRead failed(std::string why, bool cut = false) { return SourceRead{std::move(why), std::nullopt, cut}; }
};

}  // namespace jiv::org_board
