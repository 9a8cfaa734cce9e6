#pragma once
// Merge authority as the stop decision reads it: the command an attended operator
// runs to grant merge authority for one PR head, the subject such a grant is
// recorded under and the one decision text the gate takes as a grant. The merge
// slot of a base branch is in merge/authority/slot.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::merge_grant {

/// The one decision text the merge gate reads as a head-bound grant.
inline constexpr std::string_view kHeadGrantPhrase = "merge authorized for this head";

/// True when a decision's text grants the merge of the head it names.
inline bool is_head_grant_decision(std::string_view decision) { return decision == kHeadGrantPhrase; }

/// The parts of a head-bound grant's subject "merge-grant:{slug}#{pr}@{head}".
struct HeadGrantSubject {
  std::string slug;
  std::int64_t pr = 0;
  std::string head;  ///< 40 hexadecimal characters, their case kept
  bool operator==(const HeadGrantSubject&) const = default;
};

/// The slug, PR (above 0) and head a grant subject names; none for any other text.
std::optional<HeadGrantSubject> parse_head_grant_subject(std::string_view subject);

/// "jiv backlog decide 'merge-grant:{slug}#{pr}@{head}' 'merge authorized for this head' --authority operator".
std::string attended_grant_command(std::string_view slug, std::int64_t pr, std::string_view head);

}  // namespace jiv::merge_grant
