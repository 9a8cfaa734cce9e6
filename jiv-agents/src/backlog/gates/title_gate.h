#pragma once
// The public title gate. Node titles publish to the roadmap and to one-line
// boards, so a write may not give a node a title that leaks a home-directory
// path or a session or UUID identifier, or one too long for one line. Only
// titles a write creates or changes are judged: a node whose title is
// unchanged is never refused, whatever its title holds.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::title_gate {

using graph_store::Rows;
using graph_store::StoreError;

/// The most characters (code points) a title may have.
inline constexpr std::size_t kTitleLimit = 200;
/// The most characters of a leaking match a refusal shows.
inline constexpr std::size_t kSampleLimit = 60;

/// The leak classes and their patterns, in the order they are tried.
inline constexpr std::pair<std::string_view, std::string_view> LEAK_PATTERNS[] = {
    {"home-path", R"((?:~/(?:[^\s]+)|/(?:Users|home)/[^\s/]+(?:/[^\s]+)?))"},
    {"session-id",
     R"((?i)\b(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|ses-[A-Za-z0-9_-]+)\b)"},
};

/// The names of every leak class whose pattern matches the title, in table
/// order; empty for a clean title. A class whose match the engine gave up on
/// counts as matching.
std::vector<std::string> title_leak_classes(std::string_view title);

/// The refusal of a title for the node `id`, or nothing when it is acceptable.
std::optional<std::string> refusal_message(std::string_view id, std::string_view title);

/// Passes unless a row after the write carries a new or changed title that
/// `refusal_message` refuses; the first such refusal is the store error.
Result<void, StoreError> enforce_title_gate(const Rows& before, const Rows& after);

}  // namespace jiv::backlog::title_gate
