#pragma once
// The no-merge posture: a target-family message (one whose first word is a
// target command) may carry "--no-merge", telling its agent not to merge its
// own pull request; across processes the posture travels as TARGET_NO_MERGE=1.
// The message is authoritative: a spawn sets the environment from it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::merge_posture {

/// The embedded vocabulary, parsed once per process.
struct Carrier {
  std::vector<std::string> spellings;
  std::string flag;
  std::string legacy_token;
};

/// The table; a table that does not load stops the program with its reason.
const Carrier& carrier();

/// What a spawn does to TARGET_NO_MERGE.
struct PostureAction {
  enum class Kind { Arm, Hold, Clear };
  Kind kind = Kind::Hold;
  std::optional<std::string> notice;  ///< Clear: printed on stderr
};

/// The first word (split on Unicode white space) is one of the spellings.
bool is_target_family(std::string_view message);

/// A target-family message whose words include the flag (spaces only delimit it).
bool message_carries_no_merge(std::string_view message);

/// A target-family message whose second word, or else whose last word of three
/// or more, is the legacy token, with that word made the flag and the words
/// joined by single blanks; any other message unchanged.
std::string normalize_legacy_no_merge(std::string_view message);

/// A target-family message without the flag, with the flag put in as its second
/// word and the words joined by single blanks; any other message unchanged.
std::string inject_no_merge(std::string_view message);

/// The action for a message, given the inherited TARGET_NO_MERGE.
PostureAction posture_action(std::string_view message, const std::optional<std::string>& inherited);

/// Sets or clears TARGET_NO_MERGE as the message decides; true when it printed a notice.
bool apply_env_from_message(std::string_view message);

}  // namespace jiv::merge_posture
