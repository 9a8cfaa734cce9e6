#pragma once
// The ready selection's process-wide state.

#include <cstddef>

namespace jiv::backlog_ready::internal {

/// Where a member was last found, by the key asked for: node rows read by one
/// query hold their members in one order, so the member a key named in the row
/// before usually sits at the same place in the next. Each thread keeps its own;
/// a hint is only a place to look first, and the key there is always compared.
struct MemberHint {
  const char* key = nullptr;  ///< the text of the key asked for (a literal's address)
  std::size_t size = 0;
  std::size_t at = 0;  ///< the member's place in the last row that held it
};
inline constexpr unsigned kMemberHintBits = 9;
inline constexpr std::size_t kMemberHints = std::size_t{1} << kMemberHintBits;
inline thread_local MemberHint t_member_hints[kMemberHints];

}  // namespace jiv::backlog_ready::internal
