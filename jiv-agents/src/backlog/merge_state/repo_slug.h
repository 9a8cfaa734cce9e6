#pragma once
// The check that keeps an owner/repo taken from a node, a remote or an argument
// from naming any other endpoint or query once it is put into an API path.

#include <string_view>

namespace jiv::backlog::merge_state {

/// Exactly "owner/repo", each part of letters, digits, ".", "-" and "_" and
/// neither "." nor "..".
bool is_safe_slug(std::string_view slug);

}  // namespace jiv::backlog::merge_state
