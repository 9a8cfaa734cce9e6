#pragma once
// One field of a Markdown manifest (`key: value` on a line of its own), as the
// session manifests are read.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::backlog::birth {

/// The value of the first line that is `key:` after optional blanks: the rest of
/// it (blank lines after the colon skipped), trimmed, one pair of matching quotes
/// removed; nothing when no line has the key.
std::optional<std::string> scan_md_field(std::string_view text, std::string_view key);

}  // namespace jiv::backlog::birth
