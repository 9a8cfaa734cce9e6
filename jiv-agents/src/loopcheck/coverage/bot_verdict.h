#pragma once
// What one review bot left on a pull request, reduced to one verdict for the
// head: a review or clean-pass comment that still counts, one only for a commit
// that no longer counts, a refusal (quota or authentication) or nothing. Pure
// over the PR view's reviews and comments and a freshness function; it runs and
// writes nothing. The built-in bot profiles and default nudge settings live here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopcheck/coverage/posture.h"
#include "review/freshness/freshness.h"

namespace jiv::loopcheck::coverage {

using review_freshness::Freshness;
using posture::login_matches_bot;
using FreshnessFn = std::function<Freshness(std::string_view reviewed)>;

/// The text at a JSON pointer of an object; empty when missing or not a text.
template <class J>
std::string string_at(const J& v, const char* pointer) {
  if (!v.is_object()) return {};
  const typename J::json_pointer p(pointer);
  if (!v.contains(p)) return {};
  const auto& x = v.at(p);
  return x.is_string() ? x.template get<std::string>() : std::string();
}

/// The array member `key` of an object; an empty array when there is none.
template <class J>
const J& array_member(const J& v, const char* key) {
  static const J empty = J::array();
  if (!v.is_object()) return empty;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : empty;
}

/// `v` when it is an array, else an empty one.
const nlohmann::json& array_or_empty(const nlohmann::json* v);

/// 2 fresh, 1 any carried form, 0 stale.
int freshness_rank(const Freshness& f);

struct BotVerdict {
  enum class Kind { reviewed, stale, refused, outstanding } kind = Kind::outstanding;
  std::string commit;     ///< reviewed and stale only
  Freshness freshness;    ///< reviewed and stale only
  bool operator==(const BotVerdict&) const = default;
};

struct CleanPass {
  Freshness freshness;
  std::string commit;
  std::optional<std::string> created_at;
};

struct BotProfile {
  std::string_view login, nudge_text, mention;
  std::vector<std::string_view> usage_limit_markers, auth_failure_markers, clean_pass_markers;
  bool nudge_by_default = false;
};
const std::vector<BotProfile>& bot_profiles();

/// The first profile whose login the given login contains, ignoring case.
const BotProfile* profile_by_author(std::string_view login);

bool body_is_usage_limit(std::string_view body);
bool refusal_comment_by(std::string_view bot, const nlohmann::json& comment);
std::optional<std::string> reviewed_commit_from_body(std::string_view body);
/// Whether the text after a clean-pass marker is only trailing matter (lower-cased, left-trimmed).
bool marker_tail_shaped(std::string_view tail);
std::optional<CleanPass> clean_pass_review(const nlohmann::json& comments, std::string_view bot, const FreshnessFn& fresh);
BotVerdict bot_verdict(std::string_view bot, const nlohmann::json& reviews, const nlohmann::json& comments,
                       const FreshnessFn& fresh);

}  // namespace jiv::loopcheck::coverage
