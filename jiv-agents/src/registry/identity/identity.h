#pragma once
// Agent identifiers and the short forms people type: the jiv id (a random UUID v4
// the system mints per row), harness session ids, and their 8-character handles.
// Handles count characters (Unicode scalar values), not bytes. "ses_" ids keep
// their case everywhere; every other id is lowercased when shortened and compared
// ASCII-case-insensitively where a handle tier is asked for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "base/text/lower.h"

namespace jiv::identity {

/// Why no id could be minted: the entropy source's failure, or too many collisions.
struct MintError {
  std::string text;

  std::string message() const { return text; }
};

/// Fills a buffer with random bytes, or returns the operating system's error text.
using EntropySource = std::function<Result<void, MintError>(uint8_t* buf, size_t len)>;

/// The operating system's entropy source (getentropy).
Result<void, MintError> os_entropy(uint8_t* buf, size_t len);

/// Handles and names already in use; membership is exact text equality.
using TakenSet = std::set<std::string, std::less<>>;

/// A new jiv id, or "could not mint an jiv_id: {os error}".
Result<std::string, MintError> mint_jiv_id(const EntropySource& source = os_entropy);

/// A new jiv id whose first 8 characters are not in `taken`; after 64 colliding
/// draws "could not mint a unique jiv_id head after 64 draws".
Result<std::string, MintError> mint_unique_jiv_id(const TakenSet& taken, const EntropySource& source = os_entropy);

/// True when `text` splits on "-" into five groups of 8, 4, 4, 4 and 12 hex digits (either case).
bool is_uuid_shaped(std::string_view text);

/// The jiv handle (first group, lowercased) of a version-4 UUID-shaped id that
/// equals none of `excluded` (ASCII-case-insensitively); else nothing.
std::optional<std::string> jiv_handle(const std::optional<std::string>& jiv_id,
                                      const std::vector<std::string>& excluded);

/// The first 8 characters of an id (all when shorter), lowercased unless a "ses_" id.
std::string canonical_handle(std::string_view id);

/// The last 8 characters of an id (all when shorter), lowercased unless a "ses_" id.
std::string legacy_suffix_handle(std::string_view id);

/// How `query` (trimmed) names `session_id`: 0 full id, 1 canonical handle,
/// 2 legacy suffix handle; nothing when it does not, or either is empty.
std::optional<unsigned> session_handle_tier(std::string_view query, std::string_view session_id);

/// "claude", "codex" or "opencode" from the shape of a session id; else nothing.
std::optional<std::string> harness_of_session_id(std::string_view session_id);

/// True when `id` begins with the four bytes "ses_".
bool is_ses_id(std::string_view id);

/// `text` without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

using text::ascii_iequals;

/// A copy with A-Z lowercased and every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace jiv::identity
