#pragma once
// How much review a pull request needs before its session may end, as a rung of
// a fixed ladder, and whether the reviews at the head meet it; the reviewer lists
// the coverage machinery reads (required bots, optional bots, local peers), with
// the rule that a peer of the author's own model family cannot satisfy a
// cross-model gate; and the login matching the review code shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopcheck/coverage/reviewer_verdict.h"

namespace jiv::loopcheck::coverage::posture {

struct PeerEntry {
  std::string provider;
  std::optional<std::string> model, identity;
};

/// The keys of the `review` settings the posture reads.
struct ReviewSettings {
  std::optional<std::string> posture = {};
  std::optional<std::vector<std::string>> github_apps = {}, required_bots = {}, optional_apps = {};
  std::vector<std::string> reviewers = {};
  std::optional<bool> self_review_required = {};
  std::vector<PeerEntry> peers = {};
  std::optional<std::string> peer_identity = {};
};

struct PostureRung {
  std::uint32_t rung = 0;
  std::string_view name;
  std::vector<std::string_view> sources;
  std::string_view reviews, context, family;
};

struct PostureConfig {
  std::string name;
  std::vector<std::string> sources;
  std::string source;  ///< "explicit", "legacy" or "default"
  std::string reviews, context, family;
  std::uint32_t rung = 0;
  bool operator==(const PostureConfig&) const = default;
};

struct PostureVerdict {
  std::string name, source, reviews, context, family;
  std::vector<std::string> unsatisfied;
  std::uint32_t rung = 0;
  bool satisfied = false;
};

/// Logins no real reviewer has: a text between two NUL bytes.
inline constexpr std::string_view kSameModelPlaceholder{"\0jiv-peer-same-model\0", 21};
inline constexpr std::string_view kSameModelLocalPlaceholder{"\0jiv-peer-same-model-local\0", 27};

/// The rung of that exact name, or none.
std::optional<PostureRung> posture_rung(std::string_view name);
PostureConfig resolve_posture_config(const ReviewSettings& s);

/// One sentence per required kind that no verdict at the head meets, in order.
std::vector<std::string> posture_gaps(const std::vector<std::string>& kinds, const std::vector<ReviewerVerdict>& verdicts,
                                      const std::vector<std::string>& local_peers);
/// `verdicts`: the coverage report's reviewer verdicts.
PostureVerdict posture_verdict(const PostureConfig& config, const std::vector<ReviewerVerdict>& verdicts,
                               const std::vector<std::string>& local_peers);

/// "anthropic", "openai", "google", or none.
std::optional<std::string_view> harness_family(std::string_view name);
std::optional<std::string_view> peer_family(const PeerEntry& peer);

std::vector<std::string> resolved_required_bots_for_author(const ReviewSettings& s,
                                                           const std::optional<std::string>& author_harness);
std::vector<std::string> resolved_optional_bots(const ReviewSettings& s);
std::vector<std::string> resolved_local_peer_reviewers_for_author(const ReviewSettings& s,
                                                                  const std::optional<std::string>& author_harness);

bool login_matches_bot(std::string_view login, std::string_view bot);
bool login_equals(std::string_view a, std::string_view b);
bool is_bot_reviewer(std::string_view login, const std::vector<std::string>& bots);

}  // namespace jiv::loopcheck::coverage::posture
