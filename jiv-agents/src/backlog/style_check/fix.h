#pragma once
// The mechanical rewrites of the style check: wrapped lines joined and semicolon
// breaks split, pass after pass, with what no rewrite can mend left as residue.

#include <string>
#include <string_view>
#include <vector>

#include "backlog/style_check/style_check.h"

namespace jiv::backlog::style_check {

struct Fixed {
  std::string text;
  std::vector<Violation> residue;
};

/// `text` rewritten for `surface` until a pass changes nothing (at most ten
/// passes), and the violations left. The checks take no word cap.
Fixed fix(std::string_view text, std::string_view surface);

/// One pass: the reported wraps joined (from the last up), then every line free
/// of masked material with its semicolon breaks split.
std::string apply_fixes(std::string_view text, const std::vector<Violation>& violations);

}  // namespace jiv::backlog::style_check
