#pragma once
// The facts of one pull request as merge authority reads them, from the
// answer of `jiv do pr info` or from a pull payload a caller already holds.
// A record without a number or a head is refused: a head is never guessed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::authorized_merge {

/// The facts a merge gate reads of a PR.
struct PrFacts {
  std::string head_sha;  ///< trimmed, never empty
  std::string head_ref;
  std::string base_ref;
  std::string url;
  std::string state = "OPEN";  ///< GitHub's word: "OPEN", "MERGED", "CLOSED"
  std::optional<std::string> body;
  std::uint64_t number = 0;
  bool auto_merge = false;  ///< GitHub's auto-merge already enabled
  bool operator==(const PrFacts&) const = default;
};

/// The facts of an answer of `jiv do pr info`.
Result<PrFacts, std::string> parse_pr_facts(const json_text::Json& answer);

/// The facts of a pull payload ("headRefOid", "headRefName", "baseRefName",
/// "html_url", "state", "body", "number", "auto_merge"); `fallback_number`
/// stands for a payload without its number.
Result<PrFacts, std::string> facts_from_pulls(const json_text::Json& pull,
                                              std::optional<std::uint64_t> fallback_number = std::nullopt);

namespace head_probe {

/// How long `jiv do pr info` may run.
inline constexpr std::uint64_t kHeadProbeSecs = 15;

/// The facts `jiv do pr info [N]` answers in `cwd`; every failure is its text.
Result<PrFacts, std::string> read(const std::filesystem::path& cwd, std::optional<std::uint64_t> pr);

}  // namespace head_probe

}  // namespace jiv::authorized_merge
